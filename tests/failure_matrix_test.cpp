// The failure matrix: every system call that a copy makes on its two files,
// taken from a trace of the real run, is made to fail in turn, and the
// message, the exit status and both files must be as promised for that
// step. The walk follows each road the bytes can take.
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "road.h"
#include "run_program.h"
#include "sandbox.h"

namespace {

// Every permission bit: a new copy must be created with the read and write
// bits alone, and get the execute bits only once it is whole.
constexpr mode_t kSourceMode = 0777;
constexpr mode_t kCreationMode = kSourceMode & 0666; // the tests run with umask 0
constexpr mode_t kOldMode = 0604;
const std::string kOldContent = "older destination content";

// What the destination must hold after a run.
enum class DestState {
    Absent,       // never created
    Untouched,    // as before the run
    CreatedEmpty, // created, nothing written, creation mode
    Prefix,       // a prefix of the source, mode as when opened
    CutEmpty,     // cut to nothing after the transfer, mode as when opened
    CutWithMode,  // cut to nothing once the mode was set: the source's mode
    Complete,     // the whole source, the source's mode
};

struct Outcome {
    std::string line; // empty: silent success
    DestState state;
};

struct Road {
    const char* name;
    std::string rules; // injections that put the copy on this road
    bool existingDest; // a destination is there before the run
    bool sparseSource;
};

void PrintTo(const Road& road, std::ostream* os) {
    *os << road.name;
}

std::string ErrorName(int error) {
    switch (error) {
    case EIO:
        return "EIO";
    case ENOSPC:
        return "ENOSPC";
    case EINTR:
        return "EINTR";
    default:
        return std::to_string(error);
    }
}

std::string ErrorText(int error) {
    return error == EIO ? "input/output error" : "no space left on device";
}

bool WasInjected(const std::string& trace, const std::string& name, int error) {
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + "(", 0) == 0 &&
            line.find("= -1 " + ErrorName(error) + " ") != std::string::npos &&
            line.find("(INJECTED)") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The C library may take a file's status with any of these: musl on a
// 32-bit processor asks statx.
bool IsStatusCall(const std::string& name) {
    return name == "newfstatat" || name == "fstat" || name == "stat" || name == "statx";
}

bool IsTransferCall(const std::string& name) {
    return name == "copy_file_range" || name == "sendfile" || name == "splice" || name == "lseek" ||
           IsInFamily(name, kReadCalls) || IsInFamily(name, kWriteCalls);
}

// What failing `call` with `error` must do, given the calls before it.
Outcome Expect(const Call& call, int error, bool transferStarted, bool srcStatTaken,
               const Road& road) {
    if (error == EINTR) {
        return {"", DestState::Complete};
    }
    // The look at the paths before opening only watches for a FIFO named
    // as both ends; when it fails, the open that follows tells what is wrong.
    if (call.byPath) {
        return {"", DestState::Complete};
    }
    const std::string text = ErrorText(error);
    const DestState beforeOpen = road.existingDest ? DestState::Untouched : DestState::Absent;
    const std::string copyFailed = "failed to copy src to dst: ";
    if (call.name == "openat") {
        return call.file == "src"
                   ? Outcome{"failed to open source file src: open src: " + text, beforeOpen}
                   : Outcome{"failed to create destination file: dst: open dst: " + text,
                             beforeOpen};
    }
    if (IsStatusCall(call.name) && call.file == "src" && !srcStatTaken) {
        return {"failed to check stats for src: stat src: " + text, beforeOpen};
    }
    if (IsStatusCall(call.name) && call.file == "dst") {
        return {"failed to create destination file: dst: stat dst: " + text,
                road.existingDest ? DestState::Untouched : DestState::CreatedEmpty};
    }
    if (call.name == "ftruncate" && !transferStarted) {
        return {"failed to create destination file: dst: truncate dst: " + text,
                DestState::Untouched};
    }
    // A full or failing device met while the mode is set is a write the file
    // system had kept back (a writeback cache): nothing of the copy is known
    // to be on the device, so nothing is left of it.
    if (call.name == "fchmod") {
        return {copyFailed + "write dst: " + text, DestState::CutEmpty};
    }
    // The extent map only explains blocks: without it, holes are read. A
    // source whose blocks look dense is asked once for a hole: unanswered,
    // it is read whole; its position not set back, it is read at offsets.
    if (call.name == "ioctl" || (call.name == "lseek" && !road.sparseSource)) {
        return {"", DestState::Complete};
    }
    // A close that fails so (NFS writing the copy out then) may have lost
    // any part of it: the copy is cut to nothing, its mode already set.
    if (call.name == "close") {
        return call.file == "dst"
                   ? Outcome{copyFailed + "close dst: " + text, DestState::CutWithMode}
                   : Outcome{"", DestState::Complete};
    }
    if (call.name == "ftruncate") {
        return {copyFailed + "truncate dst: " + text, DestState::Prefix};
    }
    if (IsStatusCall(call.name)) {
        return {copyFailed + "stat src: " + text, DestState::Prefix};
    }
    // A kernel-side copy's full disk is the destination's; an I/O error
    // could be either file's, so the copy goes on by reading and writing,
    // which here succeeds.
    const bool kernelSide = call.name == "copy_file_range" || call.name == "sendfile";
    if (kernelSide && error == EIO) {
        return {"", DestState::Complete};
    }
    const bool onWrite = kernelSide || call.file == "dst";
    return {copyFailed + (onWrite ? "write dst: " : "read src: ") + text, DestState::Prefix};
}

class FailureMatrix : public testing::TestWithParam<Road> {
protected:
    void Prepare() {
        if (GetParam().sparseSource) {
            const int fd = ::open(box.Path("src").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            const std::string piece = PatternText(100 << 10);
            ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), 1 << 20),
                      static_cast<ssize_t>(piece.size()));
            ASSERT_EQ(::ftruncate(fd, 3 << 20), 0);
            ::close(fd);
        } else {
            box.Write("src", PatternText(600 << 10), 0600);
        }
        ASSERT_EQ(::chmod(box.Path("src").c_str(), kSourceMode), 0);
        source = box.Read("src");
        ::unlink(box.Path("dst").c_str());
        if (GetParam().existingDest) {
            box.Write("dst", kOldContent, kOldMode);
        }
    }

    // The road's own rules, and `rule` counted among the calls on `file` alone.
    std::vector<std::string> Strace(const std::string& log, const std::string& rule = "",
                                    const std::string& file = "") const {
        return TraceFileCalls(log, GetParam().rules + " " + rule,
                              file.empty() ? std::vector<std::string>{}
                                           : OnlyOn(box.Root().string(), file));
    }

    RunResult Run(const std::vector<std::string>& prefix) const {
        RunOptions options;
        options.workDir = box.Root();
        options.umask = 0;
        return RunCopyfile({"src", "dst"}, options, prefix);
    }

    void CheckDestination(DestState state) const {
        switch (state) {
        case DestState::Absent:
            EXPECT_FALSE(box.Exists("dst"));
            return;
        case DestState::Untouched:
            EXPECT_EQ(box.Read("dst"), kOldContent);
            EXPECT_EQ(box.Mode("dst"), kOldMode);
            return;
        case DestState::CreatedEmpty:
            EXPECT_EQ(box.Read("dst"), "");
            EXPECT_EQ(box.Mode("dst"), kCreationMode);
            return;
        case DestState::Prefix: {
            const std::string held = box.Read("dst");
            EXPECT_LE(held.size(), source.size());
            EXPECT_TRUE(source.compare(0, held.size(), held) == 0) << "not a prefix of the source";
            EXPECT_EQ(box.Mode("dst"), OpenedMode());
            return;
        }
        case DestState::CutEmpty:
            EXPECT_EQ(box.Read("dst").size(), 0U) << "the copy was not cut";
            EXPECT_EQ(box.Mode("dst"), OpenedMode());
            return;
        case DestState::CutWithMode:
            EXPECT_EQ(box.Read("dst").size(), 0U) << "the copy was not cut";
            EXPECT_EQ(box.Mode("dst"), kSourceMode);
            return;
        case DestState::Complete:
            EXPECT_TRUE(box.Read("dst") == source) << "content differs";
            EXPECT_EQ(box.Mode("dst"), kSourceMode);
            return;
        }
    }

    mode_t OpenedMode() const { return GetParam().existingDest ? kOldMode : kCreationMode; }

    Sandbox box;
    std::string source;
};

TEST_P(FailureMatrix, EveryCallFailsInTurn) {
    REQUIRE_STRACE();
    Prepare();
    const std::string roadLog = box.Path("road.trace").string();
    const RunResult clean = Run(Strace(roadLog));
    ASSERT_EQ(clean.out, "") << "the road itself must copy cleanly";
    const std::vector<Call> road = CallsOnTheFiles(ReadWhole(roadLog));
    ASSERT_GE(road.size(), 6U) << ReadWhole(roadLog);

    bool transferStarted = false;
    bool srcStatTaken = false;
    for (const Call& call : road) {
        if (!call.injected) {
            for (const int error : {EIO, ENOSPC, EINTR}) {
                const std::string rule = call.name + ":error=" + ErrorName(error) +
                                         ":when=" + std::to_string(call.ordinal);
                SCOPED_TRACE(GetParam().name + std::string(": ") + rule + " on " + call.text);
                Prepare();
                const std::string log = box.Path("run.trace").string();
                const RunResult result = Run(Strace(log, rule, call.file));
                if (!WasInjected(ReadWhole(log), call.name, error)) {
                    ADD_FAILURE() << call.name << " #" << call.ordinal
                                  << " is not on the road this run took";
                    continue;
                }
                const Outcome expected =
                    Expect(call, error, transferStarted, srcStatTaken, GetParam());
                EXPECT_EQ(result.out, expected.line.empty() ? "" : expected.line + "\n");
                EXPECT_EQ(result.err, "");
                EXPECT_EQ(result.exitStatus, 0);
                EXPECT_TRUE(box.Read("src") == source) << "the source changed";
                EXPECT_EQ(box.Mode("src"), kSourceMode);
                CheckDestination(expected.state);
            }
        }
        transferStarted = transferStarted || IsTransferCall(call.name);
        srcStatTaken =
            srcStatTaken || (IsStatusCall(call.name) && call.file == "src" && !call.byPath);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, FailureMatrix,
    testing::Values(Road{"KernelCopyToANewFile", "", false, false},
                    Road{"KernelCopyOverAnOldFile", "", true, false},
                    Road{"SendfileAcrossFileSystems", "copy_file_range:error=EXDEV", true, false},
                    Road{"ReadAndWrite", kReadWriteRoad, true, false},
                    Road{"SparseExtents", "", false, true},
                    Road{"SparseZeroScan", "copy_file_range:error=EXDEV", true, true}),
    [](const testing::TestParamInfo<Road>& param) { return param.param.name; });

} // namespace
