// Races the copy must not lose: strace holds the program right after one of
// its calls while the test changes the files under it.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "road.h"
#include "run_program.h"
#include "sandbox.h"

namespace {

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

std::string FdTarget(pid_t pid, int fd) {
    std::error_code error;
    return std::filesystem::read_symlink(
               "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error)
        .string();
}

// The `ordinal`th call `name` on `file`, for a road known without a trace.
Call CallOn(const std::string& name, const std::string& file, int ordinal) {
    Call call;
    call.name = name;
    call.file = file;
    call.ordinal = ordinal;
    return call;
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
    // `ready` says the program is being held. The calls on `call.file` are
    // traced to held.trace.
    RunResult RunHeld(const std::string& rules, const Call& call,
                      const std::function<bool(pid_t)>& ready,
                      const std::function<void()>& meanwhile) {
        RunOptions options;
        options.workDir = box.Root();
        // Every held case is small: a hang is soon a time-out.
        options.timeLimitSeconds = 30;
        bool acted = false;
        const std::string heldTrace = box.Path("held.trace").string();
        options.whileRunning = [&](pid_t strace) {
            acted = WaitUntilHeld(strace, heldTrace, ready);
            if (acted) {
                meanwhile();
            }
        };
        const std::string rule =
            call.name + ":" + HoldRule() + ":when=" + std::to_string(call.ordinal);
        const RunResult result = RunCopyfile(
            {"src", "dst"}, options,
            TraceFileCalls(heldTrace, rules + " " + rule, OnlyOn(box.Root().string(), call.file)));
        EXPECT_TRUE(acted) << "the program was never seen held after " << rule;
        return result;
    }

    // The look at the source's path, the first call on it: stat, newfstatat
    // or statx, as the C library chooses. A regular file shows which.
    Call LookAtTheSourcePath() {
        box.Write("probe", "", 0600);
        RunOptions options;
        options.workDir = box.Root();
        const std::string log = box.Path("probe.trace").string();
        static_cast<void>(RunCopyfile({"probe", "probe.copy"}, options, TraceFileCalls(log, "")));
        std::filesystem::remove(box.Path("probe.copy"));
        const std::vector<Call> calls = CallsOnTheFiles(ReadWhole(log), "probe", "probe.copy");
        EXPECT_FALSE(calls.empty() || !calls.front().byPath) << ReadWhole(log);
        return CallOn(calls.empty() ? "stat" : calls.front().name, "src", 1);
    }

    // Whether `copy` is in such a look: stat (call 4 on x86-64), newfstatat
    // (262, and 0xffffff9c is AT_FDCWD) or statx (332).
    static bool IsLookingAtAPath(pid_t copy) {
        return IsInCall(copy, "4") || IsInCall(copy, "262 0xffffff9c") ||
               IsInCall(copy, "332 0xffffff9c");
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

// Between the look at the source's path and its opening, the file is
// swapped for another of another mode: a private file for one open to all,
// or the other way round. The copy may hold either's bytes, but never a bit
// of mode that the looked-at or the opened file lacked.
struct Swap {
    const char* name;
    mode_t looked;
    mode_t opened;
};

void PrintTo(const Swap& c, std::ostream* os) {
    *os << c.name;
}

class SourceSwappedBeforeOpening : public Races, public testing::WithParamInterface<Swap> {};

TEST_P(SourceSwappedBeforeOpening, GetsNoBitEitherFileLacked) {
    box.Write("src", "the looked-at file", GetParam().looked);
    const RunResult result = RunHeld("", LookAtTheSourcePath(), IsLookingAtAPath, [&] {
        std::filesystem::rename(box.Path("src"), box.Path("src.looked"));
        box.Write("src", "the opened file", GetParam().opened);
    });
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(box.Read("dst"), "the opened file");
    EXPECT_EQ(box.Mode("dst"), GetParam().looked & GetParam().opened);
}

INSTANTIATE_TEST_SUITE_P(Modes, SourceSwappedBeforeOpening,
                         testing::Values(Swap{"PrivateForOpenToAll", 0600, 0777},
                                         Swap{"OpenToAllForPrivate", 0777, 0600}),
                         [](const testing::TestParamInfo<Swap>& param) {
                             return std::string(param.param.name);
                         });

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
    EXPECT_EQ(result.exitStatus, 0) << "signal " << result.signal << "; trace:\n"
                                    << ReadWhole(box.Path("held.trace"));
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

// A sparse source cut short while it is being copied: the copy ends where
// the source now ends. The source holds data at 0 and at 2 MiB in a 4 MiB
// file; the program is held after one of its listing calls, and the source
// is cut meanwhile.
struct SparseCut {
    const char* name;
    std::string rules; // the road
    int lseek;         // the listing call after which the program is held
    std::string args;  // what /proc shows of that call
    off_t cutTo;
};

void PrintTo(const SparseCut& c, std::ostream* os) {
    *os << c.name;
}

class SparseSourceShrinks : public Races, public testing::WithParamInterface<SparseCut> {};

TEST_P(SparseSourceShrinks, TheCopyEndsWhereTheSourceEnds) {
    const off_t piece = off_t{256} << 10;
    const std::string data = PatternText(static_cast<size_t>(piece));
    {
        std::ofstream out(box.Path("src"), std::ios::binary);
        out << data;
        out.seekp(off_t{2} << 20);
        out << data;
    }
    std::filesystem::resize_file(box.Path("src"), uintmax_t{4} << 20);
    const SparseCut& cut = GetParam();
    const Call held = Locate(cut.rules, "lseek", "src", cut.lseek);
    const RunResult result = RunHeld(
        cut.rules, held, [&](pid_t copy) { return IsInCall(copy, cut.args); },
        [&] { std::filesystem::resize_file(box.Path("src"), static_cast<uintmax_t>(cut.cutTo)); });
    EXPECT_EQ(result.out, "");
    const std::string source = box.Read("src");
    ASSERT_EQ(source.size(), static_cast<size_t>(cut.cutTo));
    EXPECT_TRUE(box.Read("dst") == source)
        << "the copy holds " << box.Read("dst").size() << " bytes, the source " << source.size();
}

// lseek is call 8 on x86-64; whence 3 is SEEK_DATA, 4 SEEK_HOLE.
INSTANTIATE_TEST_SUITE_P(
    Roads, SparseSourceShrinks,
    testing::Values(
        // Looking for data after the first extent; cut below what was copied.
        SparseCut{"BelowWhatWasCopiedKernelCopy", "", 3, "8 0x3 0x40000 0x3", 100000},
        SparseCut{"BelowWhatWasCopiedZeroScan", "copy_file_range:error=EXDEV", 3,
                  "8 0x3 0x40000 0x3", 100000},
        // The second extent is listed and about to be copied; cut between the
        // two extents, so reading it finds nothing at all.
        SparseCut{"BelowTheExtentBeingCopiedKernelCopy", "", 4, "8 0x3 0x200000 0x4", 1 << 20},
        SparseCut{"BelowTheExtentBeingCopiedZeroScan", "copy_file_range:error=EXDEV", 4,
                  "8 0x3 0x200000 0x4", 1 << 20}),
    [](const testing::TestParamInfo<SparseCut>& param) { return param.param.name; });

// A hole punched over the data just listed, between the look for data and
// the look for the hole after it, is what a healthy file system does: the
// data moved. The listing is asked again, not distrusted; distrusted, the
// rest of a 1 TiB file would be read, for minutes.
TEST_F(Races, HolePunchedBetweenTheTwoLooksIsNotReadInFull) {
    const off_t size = off_t{1} << 40;
    const off_t punched = off_t{1} << 20;
    {
        const int fd = ::open(box.Path("src").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, PatternText(65536).data(), 65536, punched), 65536);
        ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    }
    const Call held = CallOn("lseek", "src", 1);
    const RunResult result = RunHeld(
        "", held, [&](pid_t copy) { return IsInCall(copy, "8 0x3 0x0 0x3"); },
        [&] {
            const int fd = ::open(box.Path("src").c_str(), O_WRONLY);
            ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, punched, 65536),
                      0);
            ::close(fd);
        });
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, "");
    const std::string trace = ReadWhole(box.Path("held.trace"));
    EXPECT_TRUE(
        std::regex_search(trace, std::regex(R"(lseek\(3, 1048576, SEEK_HOLE\) *= 1048576\n)")))
        << "the hole was not listed at the data; the case was not reached:\n"
        << trace;
    struct stat copy {};
    ASSERT_EQ(::stat(box.Path("dst").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_size, size);
    EXPECT_LT(copy.st_blocks * 512, off_t{1} << 20) << "the copy's holes were filled";
    const int fd = ::open(box.Path("dst").c_str(), O_RDONLY);
    char tail[4] = {};
    std::string atPunched(65536, 'x');
    EXPECT_EQ(::pread(fd, tail, sizeof tail, size - 4), 4);
    EXPECT_EQ(::pread(fd, atPunched.data(), atPunched.size(), punched), 65536);
    ::close(fd);
    EXPECT_EQ(std::string(tail, 4), "tail");
    EXPECT_EQ(atPunched, std::string(65536, '\0'));
}

// Between the look at the source's path and its opening, a FIFO becomes a
// directory: the opened file is refused as a directory, and the destination
// is not touched.
TEST_F(Races, FifoSwappedForADirectoryLeavesTheDestinationAlone) {
    ASSERT_EQ(::mkfifo(box.Path("src").c_str(), 0600), 0);
    box.Write("dst", "precious", 0600);
    const RunResult result = RunHeld("", LookAtTheSourcePath(), IsLookingAtAPath, [&] {
        std::filesystem::remove(box.Path("src"));
        std::filesystem::create_directory(box.Path("src"));
    });
    EXPECT_EQ(result.out, "failed to copy src to dst: read src: is a directory\n");
    EXPECT_EQ(box.Read("dst"), "precious");
    EXPECT_EQ(box.Mode("dst"), 0600);
}

// A file under a write lease (an SMB oplock, an NFS delegation) is opened
// once its holder has given the lease up, as the kernel asks it to; the
// open waits for that rather than failing.
TEST(Leases, LeasedSourceIsCopiedOnceTheHolderYields) {
    REQUIRE_ROOT();
    Sandbox box;
    box.Write("src", "leased content", 0640);
    int toTest[2];
    ASSERT_EQ(::pipe2(toTest, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        sigset_t io;
        sigemptyset(&io);
        sigaddset(&io, SIGIO);
        sigprocmask(SIG_BLOCK, &io, nullptr);
        const int fd = ::open(box.Path("src").c_str(), O_RDWR);
        const char taken = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'L' : 'X';
        static_cast<void>(::write(toTest[1], &taken, 1));
        timespec wait{30, 0};
        if (::sigtimedwait(&io, nullptr, &wait) == SIGIO) {
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
            static_cast<void>(::write(toTest[1], "B", 1));
        }
        ::_exit(0);
    }
    ::close(toTest[1]);
    char taken = 0;
    ASSERT_EQ(::read(toTest[0], &taken, 1), 1);
    ASSERT_EQ(taken, 'L') << "the helper could not take a write lease";
    RunOptions options;
    options.workDir = box.Root();
    options.timeLimitSeconds = 20;
    const RunResult result = RunCopyfile({"src", "dst"}, options);
    char broken = 0;
    EXPECT_EQ(::read(toTest[0], &broken, 1), 1);
    EXPECT_EQ(broken, 'B') << "the lease was never broken";
    ::close(toTest[0]);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(box.Read("dst"), "leased content");
    EXPECT_EQ(box.Mode("dst"), 0640);
}

} // namespace
