#include "fault_fs_mount.h"

#include <algorithm>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>

#include "road.h"

std::string FaultFsPath() {
    return FAULT_FS_PATH;
}

uint64_t BytesReadThrough(const std::string& statsLog, size_t from, const std::string& name) {
    const std::string text = ReadWhole(statsLog);
    std::istringstream lines(from < text.size() ? text.substr(from) : "");
    uint64_t most = 0;
    std::string file;
    uint64_t bytes = 0;
    while (lines >> file >> bytes) {
        if (file == name) {
            most = std::max(most, bytes);
        }
    }
    return most;
}

std::string MissingForFuse() {
    if (!IsRoot()) {
        return "needs root to mount a FUSE file system";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return "needs /dev/fuse (package fuse3)";
    }
    if (FaultFsPath().empty() || ::access(FaultFsPath().c_str(), X_OK) != 0) {
        return "needs the fault_fs test file system, built with libfuse3-dev";
    }
    return "";
}

FaultFsFixture::FaultFsFixture() {
    for (const char* dir : {"backing", "fuse", "outside", "work"}) {
        box.MakeDir(dir);
    }
}

FaultFsFixture::~FaultFsFixture() {
    if (mounted_) {
        ::umount2(box.Path("fuse").c_str(), MNT_DETACH);
    }
    StopDaemon(daemon_);
}

bool FaultFsFixture::Mount(const std::vector<std::string>& faults, bool writeback,
                           const std::string& statsLog) {
    std::vector<std::string> argv = {FaultFsPath()};
    if (writeback) {
        argv.emplace_back("--writeback");
    }
    if (!statsLog.empty()) {
        argv.emplace_back("--stats");
        argv.push_back(statsLog);
    }
    argv.push_back(box.Path("backing").string());
    argv.push_back(box.Path("fuse").string());
    argv.insert(argv.end(), faults.begin(), faults.end());
    daemon_ = StartDaemon(argv);
    mounted_ = WaitUntilMounted(box.Path("fuse"));
    return mounted_;
}

std::string FaultFsFixture::Place(const std::string& name, bool onFuse) {
    const std::string target = (onFuse ? "../fuse/" : "../outside/") + name;
    box.Symlink(target, "work/" + name);
    return (onFuse ? "backing/" : "outside/") + name;
}

RunResult FaultFsFixture::Copy(const std::string& rules) {
    RunOptions options;
    options.workDir = box.Path("work");
    return RunCopyfile({"src", "dst"}, options,
                       rules.empty() ? std::vector<std::string>{} : Inject(rules));
}
