// Races the copy must not lose: strace holds the program right after one of
// its calls while the test changes the files under it.
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "road.h"
#include "run_program.h"
#include "sandbox.h"

namespace {

constexpr const char* kHold = "delay_exit=700000"; // microseconds

// The process whose parent is `parent` (strace's one tracee), or 0.
pid_t ChildOf(pid_t parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold spaces, so read after ')'.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            return static_cast<pid_t>(std::stoi(name));
        }
    }
    return 0;
}

bool WaitUntil(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The file position of descriptor `fd` of process `pid`, or -1.
long long PositionOf(pid_t pid, int fd) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string key;
    long long value = -1;
    while (info >> key) {
        if (key == "pos:") {
            info >> value;
            return value;
        }
    }
    return -1;
}

// Whether process `pid` is stopped in the system call that /proc shows as
// `call`: its number and first arguments, in hexadecimal ("8 0x3 0x100004").
bool IsInCall(pid_t pid, const std::string& call) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(info, line);
    return line.rfind(call + " ", 0) == 0;
}

std::string FdTarget(pid_t pid, int fd) {
    std::error_code error;
    return std::filesystem::read_symlink(
               "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error)
        .string();
}

class Races : public testing::Test {
protected:
    void SetUp() override {
        if (!HaveStrace()) {
            GTEST_SKIP() << "needs /usr/bin/strace to hold the program between two calls";
        }
    }

    // The place of the `nth` call `name` on `file` in a clean run on `rules`'s road.
    Call Locate(const std::string& rules, const std::string& name, const std::string& file,
                int nth = 1) {
        const std::string log = box.Path("road.trace").string();
        RunOptions options;
        options.workDir = box.Root();
        EXPECT_EQ(RunCopyfile({"src", "probe"}, options, TraceFileCalls(log, rules)).out, "");
        std::filesystem::remove(box.Path("probe"));
        const std::string trace = ReadWhole(log);
        const Call call = FindCall(CallsOnTheFiles(trace, "src", "probe"), name, file, nth);
        EXPECT_NE(call.ordinal, 0) << name << " on " << file << " is not on this road:\n" << trace;
        return call;
    }

    // Runs "copyfile src dst" held after `call`; `meanwhile` runs once
    // `ready` says the program is being held.
    RunResult RunHeld(const std::string& rules, const Call& call,
                      const std::function<bool(pid_t)>& ready,
                      const std::function<void()>& meanwhile) {
        RunOptions options;
        options.workDir = box.Root();
        bool acted = false;
        options.whileRunning = [&](pid_t strace) {
            pid_t copy = 0;
            acted = WaitUntil([&] { return (copy = ChildOf(strace)) != 0 && ready(copy); });
            if (acted) {
                meanwhile();
            }
        };
        const std::string rule = call.name + ":" + kHold + ":when=" + std::to_string(call.ordinal);
        const RunResult result =
            RunCopyfile({"src", "dst"}, options,
                        TraceFileCalls("/dev/null", rules + " " + rule,
                                       OnlyOn(box.Root().string(), call.file)));
        EXPECT_TRUE(acted) << "the program was never seen held after " << rule;
        return result;
    }

    Sandbox box;
};

TEST_F(Races, DestinationSwappedForASymlinkLeavesItsTargetAlone) {
    box.Write("src", "the copy's content", 0750);
    box.Write("other", "someone else's file", 0600);
    const Call open = Locate("", "openat", "dst");
    const RunResult result = RunHeld(
        "", open, [&](pid_t copy) { return FdTarget(copy, 4) == box.Path("dst").string(); },
        [&] {
            std::filesystem::rename(box.Path("dst"), box.Path("dst.opened"));
            box.Symlink("other", "dst");
        });
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(box.Read("other"), "someone else's file");
    EXPECT_EQ(box.Mode("other"), 0600);
    EXPECT_EQ(box.Read("dst.opened"), "the copy's content");
    EXPECT_EQ(box.Mode("dst.opened"), 0750);
}

TEST_F(Races, SourceSwappedAfterOpeningLendsNoMode) {
    box.Write("src", "the bytes that were opened", 0640);
    const Call open = Locate("", "openat", "src");
    const RunResult result = RunHeld(
        "", open, [&](pid_t copy) { return FdTarget(copy, 3) == box.Path("src").string(); },
        [&] {
            std::filesystem::rename(box.Path("src"), box.Path("src.opened"));
            box.Write("src", "an impostor", 04755);
        });
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(box.Read("dst"), "the bytes that were opened");
    EXPECT_EQ(box.Mode("dst"), 0640);
}

// The source changes size after the first bytes moved; the copy must end
// as the source ends now, with nothing after it.
struct SizeChange {
    const char* name;
    std::string rules; // the road
    std::string call;  // the call after which the program is held
    long long heldAt;  // the source position that shows it is held there
    bool grow;
};

void PrintTo(const SizeChange& c, std::ostream* os) {
    *os << c.name;
}

class SourceChangesSize : public Races, public testing::WithParamInterface<SizeChange> {};

TEST_P(SourceChangesSize, CopyEndsWhereTheSourceEnds) {
    const size_t size = size_t{1} << 20;
    box.Write("src", PatternText(size), 0644);
    const SizeChange& change = GetParam();
    const Call held = Locate(change.rules, change.call, "src");
    const RunResult result = RunHeld(
        change.rules, held, [&](pid_t copy) { return PositionOf(copy, 3) == change.heldAt; },
        [&] {
            if (change.grow) {
                std::ofstream(box.Path("src"), std::ios::binary | std::ios::app)
                    << std::string(100000, 'g');
            } else {
                std::filesystem::resize_file(box.Path("src"), size / 8);
            }
        });
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitStatus, 0);
    const std::string finalSource = box.Read("src");
    EXPECT_EQ(finalSource.size(), change.grow ? size + 100000 : size / 8);
    EXPECT_TRUE(box.Read("dst") == finalSource)
        << "copy holds " << box.Read("dst").size() << " bytes, the source " << finalSource.size();
}

INSTANTIATE_TEST_SUITE_P(
    Roads, SourceChangesSize,
    testing::Values(SizeChange{"GrowsDuringKernelCopy", "", "copy_file_range", 1 << 20, true},
                    SizeChange{"ShrinksDuringKernelCopy", "", "copy_file_range", 1 << 20, false},
                    SizeChange{"GrowsDuringReadAndWrite", kReadWriteRoad, "read", 256 << 10, true},
                    SizeChange{"ShrinksDuringReadAndWrite", kReadWriteRoad, "read", 256 << 10,
                               false}),
    [](const testing::TestParamInfo<SizeChange>& param) { return param.param.name; });

// A sparse source that grows after its last data extent was found: what it
// gained must arrive, never zeros in its place, on the kernel's road and on
// the zero scan's.
class SparseSourceGrows : public Races, public testing::WithParamInterface<const char*> {};

TEST_P(SparseSourceGrows, AfterItsLastExtentItsNewBytesArrive) {
    const off_t hole = off_t{1} << 20;
    { std::ofstream(box.Path("src"), std::ios::binary) << ""; }
    std::filesystem::resize_file(box.Path("src"), static_cast<uintmax_t>(hole));
    std::ofstream(box.Path("src"), std::ios::binary | std::ios::app) << "data";
    // The third lseek looks for data after "data" and finds none.
    const Call held = Locate(GetParam(), "lseek", "src", 3);
    char lookingPastData[64];
    std::snprintf(lookingPastData, sizeof lookingPastData, "8 0x3 0x%llx 0x3",
                  static_cast<unsigned long long>(hole + 4));
    const RunResult result = RunHeld(
        GetParam(), held, [&](pid_t copy) { return IsInCall(copy, lookingPastData); },
        [&] { std::ofstream(box.Path("src"), std::ios::binary | std::ios::app) << "MORE"; });
    EXPECT_EQ(result.out, "");
    const std::string copy = box.Read("dst");
    const std::string finalSource = box.Read("src");
    EXPECT_GE(copy.size(), static_cast<size_t>(hole + 4));
    EXPECT_TRUE(finalSource.compare(0, copy.size(), copy) == 0)
        << "the copy is not a prefix of the source; it ends in \""
        << copy.substr(copy.size() > 8 ? copy.size() - 8 : 0) << "\"";
}

INSTANTIATE_TEST_SUITE_P(Roads, SparseSourceGrows,
                         testing::Values("", "copy_file_range:error=EXDEV"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param).empty() ? "KernelCopy" : "ZeroScan";
                         });

// A sparse source cut short after its first extent was copied, below what
// was copied: the copy ends where the source now ends.
class SparseSourceShrinks : public Races, public testing::WithParamInterface<const char*> {};

TEST_P(SparseSourceShrinks, BelowWhatWasCopiedTheCopyEndsWithIt) {
    const off_t piece = off_t{256} << 10;
    const std::string data = PatternText(static_cast<size_t>(piece));
    {
        std::ofstream out(box.Path("src"), std::ios::binary);
        out << data;
        out.seekp(off_t{2} << 20);
        out << data;
    }
    std::filesystem::resize_file(box.Path("src"), uintmax_t{4} << 20);
    // The third lseek looks for data after the first extent.
    const Call held = Locate(GetParam(), "lseek", "src", 3);
    char lookingPastFirst[64];
    std::snprintf(lookingPastFirst, sizeof lookingPastFirst, "8 0x3 0x%llx 0x3",
                  static_cast<unsigned long long>(piece));
    const RunResult result = RunHeld(
        GetParam(), held, [&](pid_t copy) { return IsInCall(copy, lookingPastFirst); },
        [&] { std::filesystem::resize_file(box.Path("src"), 100000); });
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(box.Read("src"), data.substr(0, 100000));
    EXPECT_TRUE(box.Read("dst") == box.Read("src"))
        << "the copy holds " << box.Read("dst").size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Roads, SparseSourceShrinks,
                         testing::Values("", "copy_file_range:error=EXDEV"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param).empty() ? "KernelCopy" : "ZeroScan";
                         });

} // namespace
