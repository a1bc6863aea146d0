#include "road.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "run_program.h"
#include "sandbox.h"

namespace {

// LeakSanitizer stops the world with ptrace, which a traced program cannot;
// sanitized builds check leaks in the untraced runs.
constexpr const char* kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0";

} // namespace

std::vector<std::string> TraceFileCalls(const std::string& log, const std::string& rules,
                                        const std::vector<std::string>& onlyOn) {
    std::vector<std::string> prefix = {
        "/usr/bin/strace",
        "-o",
        log,
        "-E",
        kNoLeakCheck,
        "-e",
        "trace=openat,stat,newfstatat,fstat,statx,ftruncate,copy_file_range,sendfile,splice,"
        "read,readv,pread64,preadv,preadv2,write,writev,pwrite64,pwritev,pwritev2,lseek,fchmod,"
        "close,ioctl"};
    if (!onlyOn.empty()) {
        prefix.push_back("-e");
        prefix.push_back("quiet=path-resolution");
    }
    for (const auto& path : onlyOn) {
        prefix.push_back("-P");
        prefix.push_back(path);
    }
    std::istringstream words(rules);
    for (std::string rule; words >> rule;) {
        prefix.push_back("-e");
        prefix.push_back("inject=" + rule);
    }
    return prefix;
}

std::string HoldRule() {
    const char* wanted = std::getenv("COPYFILE_TEST_HOLD_MICROSECONDS");
    return std::string("delay_exit=") + (wanted != nullptr && *wanted != '\0' ? wanted : "700000");
}

bool WaitUntilHeld(pid_t strace, const std::string& heldTrace,
                   const std::function<bool(pid_t)>& inCall) {
    return WaitUntil([&] {
        const pid_t copy = ChildOf(strace);
        return copy != 0 && inCall(copy) &&
               ReadWhole(heldTrace).find("(DELAYED)") != std::string::npos;
    });
}

bool IsInFamily(const std::string& name, const std::string& family) {
    std::istringstream names(family);
    for (std::string member; std::getline(names, member, ',');) {
        if (member == name) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> Inject(const std::string& rules) {
    return TraceFileCalls("/dev/null", rules);
}

std::vector<std::string> InjectOnTheFiles(const std::string& rules, const std::string& dir) {
    std::vector<std::string> paths = OnlyOn(dir, "src");
    const std::vector<std::string> dst = OnlyOn(dir, "dst");
    paths.insert(paths.end(), dst.begin(), dst.end());
    return TraceFileCalls("/dev/null", rules, paths);
}

std::vector<std::string> OnlyOn(const std::string& dir, const std::string& name) {
    return {name, std::filesystem::weakly_canonical(std::filesystem::path(dir) / name).string()};
}

namespace {

bool IsCopyBetween(const std::string& name) {
    return name == "copy_file_range" || name == "sendfile";
}

} // namespace

// The calls of a trace that touch the two files, from the first look at
// either path to the closing of the source.
std::vector<Call> CallsOnTheFiles(const std::string& trace, const std::string& src,
                                  const std::string& dst) {
    std::vector<Call> calls;
    std::map<std::string, int> srcCount;
    std::map<std::string, int> dstCount;
    std::optional<int> srcFd;
    std::optional<int> dstFd;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const size_t paren = line.find('(');
        if (paren == std::string::npos || line.find(" = ") == std::string::npos) {
            continue;
        }
        Call call;
        call.name = line.substr(0, paren);
        call.injected = line.find("(INJECTED)") != std::string::npos;
        call.text = line;
        const std::string args = line.substr(paren + 1);
        // stat("src", ...), newfstatat(AT_FDCWD, "src", ...) or
        // statx(AT_FDCWD, "src", ...), as the C library chooses.
        const auto namesPath = [&](const std::string& path) {
            return args.rfind('"' + path + '"', 0) == 0 ||
                   args.rfind("AT_FDCWD, \"" + path + '"', 0) == 0;
        };
        const bool isSrcPath = namesPath(src);
        const bool isDstPath = namesPath(dst);
        if (call.name != "openat" && (isSrcPath || isDstPath)) {
            // A look at a path before anything is opened.
            call.file = isSrcPath ? "src" : "dst";
            call.byPath = true;
        } else if (call.name == "openat") {
            const bool isSrc = args.find('"' + src + '"') != std::string::npos;
            const bool isDst = args.find('"' + dst + '"') != std::string::npos;
            if (!isSrc && !isDst) {
                continue;
            }
            call.file = isSrc ? "src" : "dst";
            (isSrc ? srcFd : dstFd) = std::atoi(line.substr(line.rfind(" = ") + 3).c_str());
        } else {
            const int fd = std::atoi(args.c_str());
            if (!srcFd || (fd != *srcFd && !(dstFd && fd == *dstFd))) {
                continue;
            }
            call.file = fd == *srcFd ? "src" : "dst";
        }
        const bool onSrc = call.file == "src" || IsCopyBetween(call.name);
        const bool onDst = call.file == "dst" || IsCopyBetween(call.name);
        const int srcOrdinal = onSrc ? ++srcCount[call.name] : 0;
        const int dstOrdinal = onDst ? ++dstCount[call.name] : 0;
        call.ordinal = call.file == "src" ? srcOrdinal : dstOrdinal;
        calls.push_back(call);
        if (call.name == "close" && call.file == "src") {
            break;
        }
    }
    return calls;
}

Call FindCall(const std::vector<Call>& calls, const std::string& name, const std::string& file,
              int nth) {
    for (const Call& call : calls) {
        if (call.name == name && call.file == file && --nth == 0) {
            return call;
        }
    }
    return {};
}
