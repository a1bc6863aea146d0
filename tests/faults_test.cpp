// Failures a user meets that need a privilege or a fault to reach: another
// user's files, read-only and full file systems, limits, busy executables,
// and system calls made to fail or be interrupted.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "road.h"
#include "run_program.h"
#include "sandbox.h"

namespace {

const std::vector<std::string> kNobody = AsNobody();

class Faults : public testing::Test {
protected:
    RunResult Run(const std::vector<std::string>& args,
                  const std::vector<std::string>& prefix = {}) {
        RunOptions options;
        options.workDir = box.Root();
        options.umask = 0;
        if (prefix == kNobody) {
            options.executable = box.InstallCopyfile();
        }
        return RunCopyfile(args, options, prefix);
    }

    static void ExpectOneLine(const RunResult& result, const std::string& line) {
        EXPECT_EQ(result.out, line + "\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitStatus, 0);
    }

    Sandbox box;
};

TEST_F(Faults, UnreadableSourceAsAnotherUser) {
    REQUIRE_ROOT();
    box.Write("secret", "top secret", 0600);
    ExpectOneLine(Run({"secret", "dst"}, kNobody),
                  "failed to open source file secret: open secret: permission denied");
    EXPECT_FALSE(box.Exists("dst"));
}

TEST_F(Faults, UnwritableDestinationAsAnotherUser) {
    REQUIRE_ROOT();
    box.Write("src", "x", 0644);
    box.Write("dst", "root's", 0644);
    ExpectOneLine(Run({"src", "dst"}, kNobody),
                  "failed to create destination file: dst: open dst: permission denied");
    EXPECT_EQ(box.Read("dst"), "root's");
}

TEST_F(Faults, ModeChangeRefusedKeepsTheContent) {
    REQUIRE_ROOT();
    box.Write("src", "shared content", 0640);
    ASSERT_EQ(::chown(box.Path("src").c_str(), 65534, 65534), 0);
    box.Write("dst", "root owns this one", 0666);
    ExpectOneLine(Run({"src", "dst"}, kNobody), "failed to apply permission on dst");
    EXPECT_EQ(box.Read("dst"), "shared content");
    EXPECT_EQ(box.Mode("dst"), 0666);
}

TEST_F(Faults, WriteOnlyDestinationIsWritten) {
    REQUIRE_ROOT();
    box.Write("src", "only written, never read", 0640);
    ASSERT_EQ(::chown(box.Path("src").c_str(), 65534, 65534), 0);
    box.Write("dst", "older and longer content", 0200);
    ASSERT_EQ(::chown(box.Path("dst").c_str(), 65534, 65534), 0);
    const RunResult result = Run({"src", "dst"}, kNobody);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(box.Read("dst"), "only written, never read");
    EXPECT_EQ(box.Mode("dst"), 0640);
}

TEST_F(Faults, ReadOnlyFileSystem) {
    REQUIRE_ROOT();
    box.Write("src", "x", 0644);
    ASSERT_TRUE(box.MountTmpfs("ro", "size=1m", MS_RDONLY));
    ExpectOneLine(Run({"src", "ro/dst"}),
                  "failed to create destination file: ro/dst: open ro/dst: read-only file system");
}

// Two fresh tmpfs mounts number their first files alike: a file is known
// by its device and its inode number together, never by the number alone.
TEST_F(Faults, SameInodeNumberOnAnotherFileSystemIsAnotherFile) {
    REQUIRE_ROOT();
    ASSERT_TRUE(box.MountTmpfs("one", "size=1m"));
    ASSERT_TRUE(box.MountTmpfs("two", "size=1m"));
    box.Write("one/f", "the source", 0640);
    box.Write("two/f", "another file", 0600);
    struct stat one {};
    struct stat two {};
    ASSERT_EQ(::stat(box.Path("one/f").c_str(), &one), 0);
    ASSERT_EQ(::stat(box.Path("two/f").c_str(), &two), 0);
    ASSERT_EQ(one.st_ino, two.st_ino) << "the two files must share an inode number to show this";
    const RunResult result = Run({"one/f", "two/f"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(box.Read("two/f"), "the source");
    EXPECT_EQ(box.Mode("two/f"), 0640);
}

TEST_F(Faults, FullFileSystemReportsTheWriteAndKeepsWhatFit) {
    REQUIRE_ROOT();
    const std::string content = PatternText(size_t{3} << 20);
    box.Write("big", content, 0600);
    ASSERT_TRUE(box.MountTmpfs("full", "size=1m"));
    ExpectOneLine(Run({"big", "full/big"}),
                  "failed to copy big to full/big: write full/big: no space left on device");
    const std::string kept = box.Read("full/big");
    EXPECT_LT(kept.size(), content.size());
    EXPECT_EQ(kept, content.substr(0, kept.size()));
    // A new file is never more open than its source, even left half written.
    EXPECT_EQ(box.Mode("full/big"), 0600);
}

TEST_F(Faults, FileSizeLimitIsReportedNotFatal) {
    const std::string content = PatternText(size_t{2} << 20);
    box.Write("big", content, 0644);
    RunOptions options;
    options.workDir = box.Root();
    options.beforeExec = [] {
        const rlimit limit{size_t{1} << 20, size_t{1} << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
    const RunResult result = RunCopyfile({"big", "dst"}, options);
    ExpectOneLine(result, "failed to copy big to dst: write dst: file too large");
    EXPECT_EQ(box.Read("dst"), content.substr(0, size_t{1} << 20));
}

// A copy exactly as long as the file size limit passes no limit and must
// succeed on every road; one byte more must not.
struct SizeLimitRoad {
    const char* name;
    std::string rules;    // injections that put the copy on this road
    bool otherFileSystem; // the copy goes to a tmpfs mounted for it
    bool sparse;          // the source has a hole before its data
};

void PrintTo(const SizeLimitRoad& road, std::ostream* os) {
    *os << road.name;
}

class SizeLimit : public testing::TestWithParam<SizeLimitRoad> {
protected:
    static constexpr size_t kLimit = 8192;

    void SetUp() override {
        if (GetParam().otherFileSystem && !IsRoot()) {
            GTEST_SKIP() << "needs root to mount a tmpfs";
        }
        if (!GetParam().rules.empty() && !HaveStrace()) {
            GTEST_SKIP() << "needs /usr/bin/strace to put the copy on this road";
        }
        if (GetParam().otherFileSystem) {
            ASSERT_TRUE(box.MountTmpfs("other", "size=1m"));
        }
    }

    // A source of `size` bytes, mode 0750; sparse ones hold a hole first.
    std::string MakeSource(size_t size) {
        const std::string content = GetParam().sparse && size > 4096
                                        ? std::string(4096, '\0') + PatternText(size - 4096)
                                        : PatternText(size);
        const int fd = ::open(box.Path("src").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        const size_t skip = GetParam().sparse && size > 4096 ? 4096 : 0;
        EXPECT_EQ(::pwrite(fd, content.data() + skip, size - skip, static_cast<off_t>(skip)),
                  static_cast<ssize_t>(size - skip));
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
        EXPECT_EQ(::chmod(box.Path("src").c_str(), 0750), 0);
        return content;
    }

    RunResult CopyUnderLimit(rlim_t limit) {
        RunOptions options;
        options.workDir = box.Root();
        options.beforeExec = [limit] {
            const rlimit fileSize{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &fileSize);
        };
        const std::vector<std::string> prefix =
            GetParam().rules.empty() ? std::vector<std::string>{} : Inject(GetParam().rules);
        return RunCopyfile({"src", Destination()}, options, prefix);
    }

    std::string Destination() const { return GetParam().otherFileSystem ? "other/dst" : "dst"; }

    Sandbox box;
};

TEST_P(SizeLimit, ExactlyAtTheLimitCopies) {
    const std::string content = MakeSource(kLimit);
    const RunResult result = CopyUnderLimit(kLimit);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(box.Read(Destination()) == content);
    EXPECT_EQ(box.Mode(Destination()), 0750);
}

TEST_P(SizeLimit, EmptyUnderAZeroLimitCopies) {
    MakeSource(0);
    const RunResult result = CopyUnderLimit(0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(box.Read(Destination()), "");
    EXPECT_EQ(box.Mode(Destination()), 0750);
}

TEST_P(SizeLimit, OneByteOverIsReported) {
    const std::string content = MakeSource(kLimit + 1);
    const RunResult result = CopyUnderLimit(kLimit);
    EXPECT_EQ(result.out, "failed to copy src to " + Destination() + ": write " + Destination() +
                              ": file too large\n");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(box.Read(Destination()) == content.substr(0, kLimit));
}

INSTANTIATE_TEST_SUITE_P(
    Roads, SizeLimit,
    testing::Values(SizeLimitRoad{"SameFileSystem", "", false, false},
                    SizeLimitRoad{"AcrossFileSystems", "", true, false},
                    SizeLimitRoad{"Sendfile", "copy_file_range:error=EXDEV", false, false},
                    SizeLimitRoad{"ReadAndWrite", kReadWriteRoad, false, false},
                    SizeLimitRoad{"SparseExtents", "", false, true},
                    SizeLimitRoad{"SparseAcrossFileSystems", "", true, true}),
    [](const testing::TestParamInfo<SizeLimitRoad>& param) { return param.param.name; });

TEST_F(Faults, BusyExecutableIsNotTouched) {
    box.Write("src", "x", 0755);
    std::filesystem::copy_file("/bin/sleep", box.Path("busy"));
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The test's own look below may hold the file open for writing just
        // as this runs it: that refuses the exec for a moment.
        while (::execl(box.Path("busy").c_str(), "busy", "30", nullptr) == -1 && errno == ETXTBSY) {
            ::usleep(100);
        }
        ::_exit(127);
    }
    // Busy once the kernel refuses to open it for writing: the program's
    // /proc/PID/exe can name it a moment before (Linux 7.2, emulated), so
    // the refusal itself is waited for, not a while.
    const auto refused = [&] {
        const int fd = ::open(box.Path("busy").c_str(), O_WRONLY | O_CLOEXEC);
        const bool busy = fd < 0 && errno == ETXTBSY;
        if (fd >= 0) {
            ::close(fd);
        }
        return busy;
    };
    bool busy = false;
    for (int tries = 0; tries < 5000 && !busy; ++tries) {
        busy = refused();
        if (!busy) {
            ::usleep(1000);
        }
    }
    // Some kernels refuse it only while the program is being started, a
    // window that emulation makes long: once it sleeps (clock_nanosleep or
    // nanosleep), the kernel is asked again.
    // The numbers are x86-64's, which the emulators run their calls as too.
    const bool sleeps =
        busy && WaitUntil([&] { return IsInCall(pid, "230") || IsInCall(pid, "35"); });
    if (!sleeps || !refused()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (busy && !sleeps) {
            GTEST_SKIP()
                << "the busy program was not seen to sleep in clock_nanosleep or nanosleep";
        }
        GTEST_SKIP() << "this kernel lets a running program be opened for writing";
    }
    const RunResult result = Run({"src", "busy"});
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ExpectOneLine(result, "failed to create destination file: busy: open busy: text file busy");
}

// A clone that fails with an error other than "these files cannot be
// cloned" (an I/O error, a full device) may have shared some blocks before
// it stopped, so the copy starts again from an empty file; should its first
// write then fail, what is left must still be a prefix of the source:
// nothing, not a byte the cut left behind.
TEST_F(Faults, CloneFailedPartWayThenAFullDeviceLeavesAnEmptyCopy) {
    REQUIRE_STRACE();
    const std::string data = PatternText(size_t{64} << 10);
    {
        const int fd = ::open(box.Path("src").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 20), 0);
        ::close(fd);
    }
    const std::string log = box.Path("copy.trace").string();
    std::vector<std::string> paths = OnlyOn(box.Root().string(), "src");
    const std::vector<std::string> dstPaths = OnlyOn(box.Root().string(), "dst");
    paths.insert(paths.end(), dstPaths.begin(), dstPaths.end());
    const RunResult result = Run(
        {"src", "dst"},
        TraceFileCalls(log, "ioctl:error=EIO:when=1 copy_file_range:error=ENOSPC:when=1", paths));
    const std::string trace = ReadWhole(log);
    const std::vector<Call> calls = CallsOnTheFiles(trace);
    const Call clone = FindCall(calls, "ioctl", "dst");
    ASSERT_TRUE(clone.injected && clone.text.find("FICLONE") != std::string::npos)
        << "the clone was not made to fail\n"
        << trace;
    ASSERT_TRUE(FindCall(calls, "copy_file_range", "src").injected)
        << "the copy after it was not made to fail\n"
        << trace;
    ExpectOneLine(result, "failed to copy src to dst: write dst: no space left on device");
    EXPECT_EQ(box.Read("dst"), "");
}

struct InjectedFailure {
    std::string rule;
    std::string line;
};

void PrintTo(const InjectedFailure& c, std::ostream* os) {
    *os << c.rule;
}

class InjectedFailures : public testing::TestWithParam<InjectedFailure> {};

TEST_P(InjectedFailures, AreReportedInOneLine) {
    REQUIRE_STRACE();
    Sandbox box;
    box.Write("src", PatternText(size_t{1} << 20), 0640);
    box.Write("dst", "old", 0600);
    RunOptions options;
    options.workDir = box.Root();
    const RunResult result =
        RunCopyfile({"src", "dst"}, options, InjectOnTheFiles(GetParam().rule, box.Root()));
    EXPECT_EQ(result.out, GetParam().line + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(box.Read("src"), PatternText(size_t{1} << 20));
}

// Every call failing with EIO, ENOSPC and EINTR is the failure matrix's;
// these are the causes that must be told apart by the side they come from.
INSTANTIATE_TEST_SUITE_P(
    Table, InjectedFailures,
    testing::Values(
        InjectedFailure{"copy_file_range:error=EDQUOT:when=1",
                        "failed to copy src to dst: write dst: disk quota exceeded"},
        InjectedFailure{"copy_file_range:error=EXDEV write:error=EDQUOT:when=1",
                        "failed to copy src to dst: write dst: disk quota exceeded"},
        InjectedFailure{"copy_file_range:error=EROFS:when=1",
                        "failed to copy src to dst: write dst: read-only file system"},
        InjectedFailure{"copy_file_range:error=EXDEV write:error=EROFS:when=1",
                        "failed to copy src to dst: write dst: read-only file system"},
        // An error that could be either file's is put to reading
        // and writing, which names the side.
        InjectedFailure{"copy_file_range:error=ESTALE:when=1 read:error=ESTALE:when=1",
                        "failed to copy src to dst: read src: stale file handle"},
        InjectedFailure{"copy_file_range:error=EXDEV write:error=ESTALE:when=1",
                        "failed to copy src to dst: write dst: stale file handle"},
        InjectedFailure{std::string(kReadWriteRoad) + " write:error=EDQUOT:when=2",
                        "failed to copy src to dst: write dst: disk quota exceeded"},
        // A write that takes nothing is a full device: the
        // kernel's SMB client answers so on a full share.
        InjectedFailure{std::string(kReadWriteRoad) + " write:retval=0:when=2",
                        "failed to copy src to dst: write dst: no space left on device"},
        InjectedFailure{std::string(kReadWriteRoad) + " write:error=ENXIO:when=1",
                        "failed to copy src to dst: write dst: no such device or address"},
        InjectedFailure{"fchmod:error=EPERM", "failed to apply permission on dst"},
        InjectedFailure{"fchmod:error=EDQUOT",
                        "failed to copy src to dst: write dst: disk quota exceeded"},
        InjectedFailure{"fchmod:error=EFBIG",
                        "failed to copy src to dst: write dst: file too large"}));

// One file reached twice, directly and through a view of it on another
// device: an overlay's merged folder over its upper folder, or a bindfs
// mount of a folder. Truncating the one would empty the other, so the copy
// is refused either way round. Two files on two devices with one inode
// number and one size and modification time, but another change time, are
// two files: the copy goes ahead. That holds where one of them was written
// and not changed since on a clock of 10 ns steps (its change time equal to
// its modification time, both ending in one zero), which is no SMB view.
struct ViewCase {
    const char* name;
    const char* kind; // "overlay", "bindfs", or "tmpfs" and "ext4" (two fresh ones)
    bool viewIsSource;
};

void PrintTo(const ViewCase& c, std::ostream* os) {
    *os << c.name;
}

class SameFileThroughAView : public testing::TestWithParam<ViewCase> {
protected:
    void TearDown() override {
        if (viewMounted_) {
            ::umount2(box.Path("view").c_str(), MNT_DETACH);
        }
        for (const std::string& image : images_) {
            ::umount2(box.Path(image).c_str(), MNT_DETACH);
        }
        StopDaemon(daemon_);
    }

    // An ext4 image at `name` holding "f", inode 12 in each, its times set
    // to the nanosecond by debugfs, since the kernel stamps a change time
    // with its own clock.
    std::string MountExt4WithFile(const std::string& name, const std::string& text,
                                  const std::string& changeSecond, long changeNanoseconds) {
        const std::string image = box.Path(name + ".img").string();
        const std::string content = box.Path(name + ".content").string();
        box.Write(name + ".content", text, 0644);
        const long modifiedNanoseconds = 243998210;
        const std::string script = "write " + content + " f\n" + "sif f mode 0100640\n" +
                                   "sif f mtime @1700000000\n" + "sif f mtime_extra " +
                                   std::to_string(modifiedNanoseconds << 2) + "\n" +
                                   "sif f ctime @" + changeSecond + "\n" + "sif f ctime_extra " +
                                   std::to_string(changeNanoseconds << 2) + "\n";
        if (RunProgram({"truncate", "-s", "8M", image}).exitStatus != 0 ||
            RunProgram({"mkfs.ext4", "-q", "-F", "-I", "256", image}).exitStatus != 0 ||
            RunProgram({"sh", "-c", "printf '" + script + "' | debugfs -w -f - " + image})
                    .exitStatus != 0) {
            return "mkfs.ext4 or debugfs failed";
        }
        if (RunProgram({"mount", "-o", "loop", image, box.Path(name).string()}).exitStatus != 0) {
            return "no loop device could be attached";
        }
        images_.push_back(name);
        return "";
    }

    // Makes "real/f" and mounts the view of "real" at "view"; for "tmpfs",
    // "real" and "view" are two fresh tmpfs mounts holding a file "f" each.
    // Returns why not where it cannot.
    std::string MountView(const std::string& kind) {
        for (const char* dir : {"real", "view"}) {
            box.MakeDir(dir);
        }
        if (kind == "tmpfs") {
            if (!box.MountTmpfs("real", "size=1m") || !box.MountTmpfs("view", "size=1m")) {
                return "tmpfs could not be mounted";
            }
            box.Write("view/f", "other file\n", 0600);
        }
        if (kind == "ext4") {
            if (RunProgram({"sh", "-c", "command -v mkfs.ext4 && command -v debugfs"}).exitStatus !=
                0) {
                return "needs mkfs.ext4 and debugfs (package e2fsprogs)";
            }
            std::string missing =
                MountExt4WithFile("real", "kept file!\n", "1700000000", 243998210);
            if (missing.empty()) {
                missing = MountExt4WithFile("view", "other file\n", "1700000001", 512345679);
            }
            return missing;
        }
        box.Write("real/f", "kept file!\n", 0640);
        if (kind == "overlay") {
            box.MakeDir("lower");
            box.MakeDir("work");
            const std::string options = "lowerdir=" + box.Path("lower").string() +
                                        ",upperdir=" + box.Path("real").string() +
                                        ",workdir=" + box.Path("work").string();
            if (RunProgram(
                    {"mount", "-t", "overlay", "overlay", "-o", options, box.Path("view").string()})
                    .exitStatus != 0) {
                return "overlayfs could not be mounted over the sandbox";
            }
            viewMounted_ = true;
        }
        if (kind == "bindfs") {
            if (::access("/dev/fuse", R_OK | W_OK) != 0 ||
                RunProgram({"sh", "-c", "command -v bindfs"}).exitStatus != 0) {
                return "needs bindfs and /dev/fuse (packages bindfs fuse3)";
            }
            daemon_ =
                StartDaemon({"bindfs", "-f", box.Path("real").string(), box.Path("view").string()});
            viewMounted_ = WaitUntilMounted(box.Path("view"));
            if (!viewMounted_) {
                return "bindfs did not mount";
            }
        }
        return "";
    }

    Sandbox box;

private:
    pid_t daemon_ = -1;
    bool viewMounted_ = false;
    std::vector<std::string> images_;
};

TEST_P(SameFileThroughAView, IsRefusedAndKeepsEveryByte) {
    REQUIRE_ROOT();
    const ViewCase& c = GetParam();
    if (const std::string missing = MountView(c.kind); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const bool sameFile = std::string(c.kind) != "tmpfs" && std::string(c.kind) != "ext4";
    if (std::string(c.kind) == "tmpfs") {
        // Alike in all but the change time, which cannot be set: two
        // changes in one tick of the clock that stamps them share it, so the
        // second is made again until its time is another, to the second:
        // some systems (an emulator of another processor among them) show
        // no fraction of a second.
        const timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
        ASSERT_EQ(::utimensat(AT_FDCWD, box.Path("real/f").c_str(), times, 0), 0);
        struct stat first {};
        ASSERT_EQ(::stat(box.Path("real/f").c_str(), &first), 0);
        ASSERT_TRUE(WaitUntil([&] {
            struct stat second {};
            return ::utimensat(AT_FDCWD, box.Path("view/f").c_str(), times, 0) == 0 &&
                   ::stat(box.Path("view/f").c_str(), &second) == 0 &&
                   second.st_ctim.tv_sec != first.st_ctim.tv_sec;
        }));
    }
    struct stat real {};
    struct stat view {};
    ASSERT_EQ(::stat(box.Path("real/f").c_str(), &real), 0);
    ASSERT_EQ(::stat(box.Path("view/f").c_str(), &view), 0);
    ASSERT_TRUE(real.st_dev != view.st_dev && real.st_ino == view.st_ino &&
                real.st_size == view.st_size)
        << "the two names must show one inode number and size on two devices to reach the case";
    ASSERT_EQ(real.st_ctim.tv_nsec == view.st_ctim.tv_nsec &&
                  real.st_ctim.tv_sec == view.st_ctim.tv_sec,
              sameFile)
        << "the change times must be equal for one file and differ for two";
    if (std::string(c.kind) == "ext4") {
        if (real.st_mtim.tv_nsec == 0) {
            GTEST_SKIP() << "the times show no fraction of a second here (as under an emulator of "
                            "another processor)";
        }
        ASSERT_TRUE(real.st_mtim.tv_sec == view.st_mtim.tv_sec &&
                    real.st_mtim.tv_nsec == view.st_mtim.tv_nsec &&
                    real.st_ctim.tv_sec == real.st_mtim.tv_sec &&
                    real.st_ctim.tv_nsec == real.st_mtim.tv_nsec && real.st_mtim.tv_nsec % 100 != 0)
            << "one file's change time must equal its modification time on a 10 ns clock, and the "
               "other's modification time the same, to reach the case";
    }
    const std::string src = c.viewIsSource ? "view/f" : "real/f";
    const std::string dst = c.viewIsSource ? "real/f" : "view/f";
    RunOptions options;
    options.workDir = box.Root();
    options.timeLimitSeconds = 10;

    const RunResult result = RunCopyfile({src, dst}, options);

    EXPECT_EQ(result.exitStatus, 0);
    if (sameFile) {
        EXPECT_EQ(result.out, "failed to copy " + src + " to " + dst +
                                  ": source and destination are the same file\n");
        EXPECT_EQ(box.Read("real/f"), "kept file!\n");
        EXPECT_EQ(box.Mode("real/f"), 0640);
    } else {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(box.Read(dst), box.Read(src));
        EXPECT_EQ(box.Mode(dst), box.Mode(src));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SameFileThroughAView,
    testing::Values(
        ViewCase{"OverlayMergedFileAsSource", "overlay", true},
        ViewCase{"OverlayMergedFileAsDestination", "overlay", false},
        ViewCase{"BindfsFileAsSource", "bindfs", true},
        ViewCase{"BindfsFileAsDestination", "bindfs", false},
        ViewCase{"AnotherFileAlikeButForItsChangeTime", "tmpfs", true},
        ViewCase{"AnotherFileWrittenAndNotChangedSinceOnA10NanosecondClock", "ext4", true},
        ViewCase{"ToAnotherFileWrittenAndNotChangedSinceOnA10NanosecondClock", "ext4", false}),
    [](const testing::TestParamInfo<ViewCase>& param) { return param.param.name; });

} // namespace
