// How the bytes travel: kernel-side copies, their fallbacks, sparse files,
// files whose size says nothing of their content, and reflinks.
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <limits>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "road.h"
#include "run_program.h"
#include "sandbox.h"

namespace {

constexpr off_t kMiB = off_t{1} << 20;

off_t AllocatedBytes(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_blocks * 512;
}

// Writes `pieces` at their offsets into a file of `size` bytes that holds
// nothing else: the gaps are holes.
void WriteSparse(const Sandbox& box, const std::string& name, off_t size,
                 const std::vector<std::pair<off_t, std::string>>& pieces) {
    const int fd = ::open(box.Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    for (const auto& [offset, text] : pieces) {
        ASSERT_EQ(::pwrite(fd, text.data(), text.size(), offset),
                  static_cast<ssize_t>(text.size()));
    }
    ASSERT_EQ(::ftruncate(fd, size), 0);
    // Some file systems (btrfs) list data as it will be once written back.
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
}

RunResult RunIn(const Sandbox& box, const std::vector<std::string>& args,
                const std::vector<std::string>& prefix = {}) {
    RunOptions options;
    options.workDir = box.Root();
    return RunCopyfile(args, options, prefix);
}

struct SparseCase {
    const char* name;
    off_t size;
    std::vector<std::pair<off_t, std::string>> pieces;
};

void PrintTo(const SparseCase& c, std::ostream* os) {
    *os << c.name;
}

class SparseSource : public testing::TestWithParam<SparseCase> {};

TEST_P(SparseSource, CopiesDataAndKeepsTheHoles) {
    Sandbox box;
    WriteSparse(box, "src", GetParam().size, GetParam().pieces);
    const RunResult result = RunIn(box, {"src", "dst"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(box.Read("dst"), box.Read("src"));
    EXPECT_EQ(std::filesystem::file_size(box.Path("dst")), static_cast<uintmax_t>(GetParam().size));
    EXPECT_LE(AllocatedBytes(box.Path("dst")), AllocatedBytes(box.Path("src")));
    EXPECT_EQ(box.Mode("dst"), 0640);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SparseSource,
    testing::Values(SparseCase{"HolesAtStartMiddleAndEnd",
                               8 * kMiB,
                               {{kMiB, PatternText(64 << 10)}, {4 * kMiB + 17, "middle piece"}}},
                    SparseCase{"DataAtBothEnds", 6 * kMiB, {{0, "first"}, {6 * kMiB - 5, "last!"}}},
                    SparseCase{"OnlyAHole", 3 * kMiB, {}},
                    // The smallest: the copy's size is the only thing to set.
                    SparseCase{"OnlyAHoleOfOneByte", 1, {}}),
    [](const testing::TestParamInfo<SparseCase>& param) { return param.param.name; });

// Zeros that a file holds as data (a swap file, a preallocated image) are
// not holes: a source that does not look sparse is copied byte for byte,
// also across file systems, where the copy could have made them holes.
TEST(DenseSource, StoredZerosStayStored) {
    Sandbox box;
    box.Write("src", std::string(size_t{1} << 20, '\0'), 0600);
    ASSERT_GE(AllocatedBytes(box.Path("src")), kMiB);
    std::vector<std::string> copies = {"dst"};
    if (IsRoot() && box.MountTmpfs("other", "size=4m")) {
        copies.emplace_back("other/dst");
    }
    for (const std::string& copy : copies) {
        EXPECT_EQ(RunIn(box, {"src", copy}).out, "");
        EXPECT_EQ(box.Read(copy), box.Read("src"));
        EXPECT_GE(AllocatedBytes(box.Path(copy)), kMiB) << copy;
    }
}

// A source that looks dense is asked for a hole before its end; where that
// look fails (every listing call fails here), the file is read whole
// as the dense file it looks: exact, silent, its stored zeros kept stored,
// on the same file system and across to another.
TEST(DenseSource, FailedLookForAHoleCopiesItWhole) {
    REQUIRE_STRACE();
    Sandbox box;
    std::string content = PatternText(size_t{8} << 20);
    content.replace(size_t{2} << 20, size_t{4} << 20, size_t{4} << 20, '\0');
    box.Write("src", content, 0600);
    ASSERT_GE(AllocatedBytes(box.Path("src")), 8 * kMiB);
    std::vector<std::string> copies = {"dst"};
    if (IsRoot() && box.MountTmpfs("other", "size=16m")) {
        copies.emplace_back("other/dst");
    }
    for (const std::string& copy : copies) {
        SCOPED_TRACE(copy);
        const std::string log = box.Path("trace").string();
        EXPECT_EQ(RunIn(box, {"src", copy}, TraceFileCalls(log, "lseek:error=EIO")).out, "");
        const Call look = FindCall(CallsOnTheFiles(ReadWhole(log), "src", copy), "lseek", "src");
        // For a hole, or on tmpfs, for data at a place.
        EXPECT_TRUE(look.injected && (look.text.find("SEEK_HOLE") != std::string::npos ||
                                      look.text.find("SEEK_DATA") != std::string::npos))
            << "the look for a hole did not fail:\n"
            << ReadWhole(log);
        EXPECT_TRUE(box.Read(copy) == content) << "the copy differs";
        EXPECT_GE(AllocatedBytes(box.Path(copy)), 8 * kMiB) << "the stored zeros became holes";
    }
}

// A file system that cannot list data and holes, from the start
// (EOPNOTSUPP) or part way (EINVAL at the second look): the rest is read,
// and its holes are still kept.
class UnlistedSource : public testing::TestWithParam<const char*> {};

TEST_P(UnlistedSource, IsScannedAndKeepsItsHoles) {
    REQUIRE_STRACE();
    Sandbox box;
    WriteSparse(box, "src", 8 * kMiB, {{kMiB, PatternText(64 << 10)}, {6 * kMiB, "second piece"}});
    const RunResult result =
        RunIn(box, {"src", "dst"},
              TraceFileCalls("/dev/null", GetParam(), OnlyOn(box.Root().string(), "src")));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(box.Read("dst") == box.Read("src"));
    EXPECT_LE(AllocatedBytes(box.Path("dst")), AllocatedBytes(box.Path("src")));
}

INSTANTIATE_TEST_SUITE_P(Listings, UnlistedSource,
                         testing::Values("lseek:error=EOPNOTSUPP:when=1",
                                         "lseek:error=EINVAL:when=3"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param).find("EOPNOTSUPP") != std::string::npos
                                        ? "FromTheStart"
                                        : "PartWay";
                         });

// The zero scan leaves a block a hole only when every byte of it is zero:
// a block whose one data byte is its last is written.
TEST(ZeroScan, BlockWhoseOnlyDataIsItsLastByteIsWritten) {
    REQUIRE_STRACE();
    Sandbox box;
    WriteSparse(box, "src", kMiB, {{64 * 1024 + 4095, "x"}});
    const RunResult result = RunIn(box, {"src", "dst"}, Inject(kReadWriteRoad));
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(box.Read("dst") == box.Read("src")) << "the byte at 68 KiB - 1 was lost";
    EXPECT_EQ(box.Read("dst").at(64 * 1024 + 4095), 'x');
}

// tmpfs lists no data at all in a file of the largest size whose data is
// in its last block, while its blocks say it has some (Linux 6.1 and
// later; 5.10 lists a data run of no length there): the listing is not
// believed there, and the ends of the hole it gives are read. The copy
// holds the data, without reading the 8 EiB between. Where a kernel lists
// the file otherwise, the copy is still made and checked: what the kernel
// changed shows as a verdict on the copy.
TEST(SparseSource, TmpfsListingNoDataNearTheLargestSizeIsCheckedByReading) {
    REQUIRE_ROOT();
    Sandbox box;
    ASSERT_TRUE(box.MountTmpfs("tmp", "size=64m"));
    const off_t size = std::numeric_limits<off_t>::max();
    const std::string tail = "NEAR-THE-END";
    const off_t at = size - static_cast<off_t>(tail.size());
    WriteSparse(box, "tmp/max", size, {{at, tail}});
    {
        const int fd = ::open(box.Path("tmp/max").c_str(), O_RDONLY);
        const off_t data = ::lseek(fd, 0, SEEK_DATA);
        ::close(fd);
        if (data != -1 || AllocatedBytes(box.Path("tmp/max")) == 0) {
            std::cout << "note: this kernel's tmpfs lists data at " << data
                      << " in this file, not the listing of no data this test is about\n";
        }
    }
    RunOptions options;
    options.workDir = box.Root();
    options.timeLimitSeconds = 20;

    const RunResult result = RunCopyfile({"tmp/max", "tmp/copy"}, options);

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, "");
    const int fd = ::open(box.Path("tmp/copy").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The last block, which the file ends a byte short of, and the first.
    std::string last(4095, '?');
    EXPECT_EQ(::pread(fd, last.data(), last.size(), size - 4095), 4095);
    std::string first(4096, '?');
    EXPECT_EQ(::pread(fd, first.data(), first.size(), 0), 4096);
    ::close(fd);
    EXPECT_TRUE(last == std::string(4095 - tail.size(), '\0') + tail) << "the last block differs";
    EXPECT_TRUE(first == std::string(4096, '\0')) << "the first block differs";
    EXPECT_EQ(std::filesystem::file_size(box.Path("tmp/copy")), static_cast<uintmax_t>(size));
    EXPECT_LE(AllocatedBytes(box.Path("tmp/copy")), AllocatedBytes(box.Path("tmp/max")));
    EXPECT_EQ(box.Mode("tmp/copy"), 0640);
}

// On the sparse road data is written at offsets; a write there that takes
// nothing is a full device too, and must not be tried again for ever.
TEST(SparseSource, WriteAtAnOffsetThatTakesNothingIsAFullDevice) {
    REQUIRE_STRACE();
    Sandbox box;
    WriteSparse(box, "src", 4 * kMiB, {{kMiB, PatternText(64 << 10)}});
    RunOptions options;
    options.workDir = box.Root();
    options.timeLimitSeconds = 30;
    const std::string log = box.Path("trace").string();
    std::vector<std::string> paths = OnlyOn(box.Root(), "src");
    const std::vector<std::string> dst = OnlyOn(box.Root(), "dst");
    paths.insert(paths.end(), dst.begin(), dst.end());
    const RunResult result = RunCopyfile(
        {"src", "dst"}, options,
        TraceFileCalls(
            log, std::string("copy_file_range:error=EXDEV ") + kWriteCalls + ":retval=0:when=1",
            paths));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, "failed to copy src to dst: write dst: no space left on device\n");
    EXPECT_EQ(result.exitStatus, 0);
    const std::string trace = ReadWhole(log);
    EXPECT_NE(trace.find("= 0 (INJECTED)"), std::string::npos)
        << "no write of the family was answered with 0:\n"
        << trace;
}

TEST(SparseSource, IntoAFifoTheHolesArriveAsZeros) {
    Sandbox box;
    WriteSparse(box, "src", 40 << 10, {{(40 << 10) - 4, "tail"}});
    ASSERT_EQ(::mkfifo(box.Path("fifo").c_str(), 0600), 0);
    const int reader = ::open(box.Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(RunIn(box, {"src", "fifo"}).out, "");
    std::string received(64 << 10, '\0');
    const ssize_t got = ::read(reader, received.data(), received.size());
    ::close(reader);
    ASSERT_GT(got, 0);
    received.resize(static_cast<size_t>(got));
    EXPECT_EQ(received, std::string((40 << 10) - 4, '\0') + "tail");
}

// Files whose reported size is not their length: only reading finds the end.
class PseudoFile : public testing::TestWithParam<std::string> {};

TEST_P(PseudoFile, CopiesWhatReadingGives) {
    if (::access(GetParam().c_str(), R_OK) != 0) {
        GTEST_SKIP() << GetParam() << " is not readable here";
    }
    Sandbox box;
    EXPECT_EQ(RunIn(box, {GetParam(), "dst"}).out, "");
    const std::string expected = ReadWhole(GetParam());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(box.Read("dst"), expected);
}

INSTANTIATE_TEST_SUITE_P(ProcAndSys, PseudoFile,
                         testing::Values("/proc/version", "/proc/cpuinfo",
                                         "/sys/devices/system/cpu/possible",
                                         "/sys/kernel/mm/transparent_hugepage/enabled"));

// Bytes the traced run read from its source.
off_t BytesReadFromTheSource(const std::string& trace, const std::string& src = "src",
                             const std::string& dst = "dst") {
    off_t total = 0;
    for (const Call& call : CallsOnTheFiles(trace, src, dst)) {
        const bool read = IsInFamily(call.name, kReadCalls);
        const size_t equals = call.text.rfind("= ");
        if (call.file == "src" && read && equals != std::string::npos) {
            total += std::max<off_t>(0, std::stoll(call.text.substr(equals + 2)));
        }
    }
    return total;
}

TEST(Roads, SameFileSystemMovesInsideTheKernel) {
    REQUIRE_STRACE();
    Sandbox box;
    box.Write("src", PatternText(3 << 20), 0600);
    const std::string log = box.Path("trace").string();
    EXPECT_EQ(RunIn(box, {"src", "dst"}, TraceFileCalls(log, "")).out, "");
    EXPECT_EQ(box.Read("dst"), box.Read("src"));
    const std::vector<Call> calls = CallsOnTheFiles(ReadWhole(log));
    EXPECT_NE(FindCall(calls, "copy_file_range", "src").ordinal, 0) << ReadWhole(log);
    EXPECT_EQ(BytesReadFromTheSource(ReadWhole(log)), 0) << ReadWhole(log);
}

// A source of one block or less is copied as it looks, without a look at
// its listing: a hole in it could spare at most that block. One byte more
// and a dense-looking source is asked for a hole.
struct ListingLookCase {
    const char* name;
    size_t size;
    bool looked;
};

class ListingLook : public testing::TestWithParam<ListingLookCase> {};

TEST_P(ListingLook, IsMadeOnlyAboveOneBlock) {
    REQUIRE_STRACE();
    Sandbox box;
    box.Write("src", PatternText(GetParam().size), 0600);
    const std::string log = box.Path("trace").string();
    EXPECT_EQ(RunIn(box, {"src", "dst"}, TraceFileCalls(log, "")).out, "");
    EXPECT_EQ(box.Read("dst"), box.Read("src"));
    const std::vector<Call> calls = CallsOnTheFiles(ReadWhole(log));
    ASSERT_NE(FindCall(calls, "openat", "dst").ordinal, 0) << ReadWhole(log);
    const Call look = FindCall(calls, "lseek", "src");
    EXPECT_EQ(look.ordinal != 0, GetParam().looked) << ReadWhole(log);
    if (GetParam().looked) {
        // For a hole, or on tmpfs, for data at a place.
        EXPECT_TRUE(look.text.find("SEEK_HOLE") != std::string::npos ||
                    look.text.find("SEEK_DATA") != std::string::npos)
            << look.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ListingLook,
                         testing::Values(ListingLookCase{"Empty", 0, false},
                                         ListingLookCase{"OneBlock", 4096, false},
                                         ListingLookCase{"OneByteMore", 4097, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// tmpfs counts the pages given by fallocate and lists them as holes, and
// finds a hole by visiting every page before it. Where its pages cover the
// size and none lies past the end, eight places spread over the file are
// asked for data instead: a range given ahead of the writes, between
// written ends or before a written last quarter spans one, and a source
// whose given range lies between two is copied whole, into no more room
// than it holds. Pages past the end can pay for real holes: there the whole
// file is asked.
struct TmpfsLookCase {
    const char* name;
    off_t given;       // bytes given by fallocate from 0, within the size
    off_t givenBeyond; // bytes given past the end, the size kept
    off_t lastWritten; // bytes written at the end, besides the first page
    const char* look;  // the first look: the offset asked, and how
    bool holesKept;
};

class TmpfsLook : public testing::TestWithParam<TmpfsLookCase> {};

TEST_P(TmpfsLook, AsksWhereAHoleCanBeHidden) {
    REQUIRE_ROOT();
    REQUIRE_STRACE();
    const TmpfsLookCase& row = GetParam();
    constexpr off_t kSize = 4 * kMiB;
    constexpr off_t kPage = 4096;
    Sandbox box;
    ASSERT_TRUE(box.MountTmpfs("tmp", "size=64m"));
    const std::string first = PatternText(kPage);
    const std::string last(static_cast<size_t>(row.lastWritten), 'z');
    const int fd = ::open(box.Path("tmp/src").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    if (row.given > 0) {
        ASSERT_EQ(::fallocate(fd, 0, 0, row.given), 0);
    }
    if (row.givenBeyond > 0) {
        ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, kSize, row.givenBeyond), 0);
    }
    ASSERT_EQ(::pwrite(fd, first.data(), first.size(), 0), kPage);
    ASSERT_EQ(::pwrite(fd, last.data(), last.size(), kSize - row.lastWritten), row.lastWritten);
    ::close(fd);
    // The case: blocks that look dense over a listed hole.
    const int check = ::open(box.Path("tmp/src").c_str(), O_RDONLY);
    ASSERT_GE(check, 0);
    const off_t hole = ::lseek(check, 0, SEEK_HOLE);
    ::close(check);
    ASSERT_GE(AllocatedBytes(box.Path("tmp/src")), kSize);
    ASSERT_EQ(hole, kPage);

    const std::string log = box.Path("trace").string();
    EXPECT_EQ(RunIn(box, {"tmp/src", "tmp/dst"}, TraceFileCalls(log, "")).out, "");
    const std::string content =
        first + std::string(static_cast<size_t>(kSize - kPage - row.lastWritten), '\0') + last;
    EXPECT_TRUE(box.Read("tmp/dst") == content) << "the copy differs";
    const std::vector<Call> calls = CallsOnTheFiles(ReadWhole(log), "tmp/src", "tmp/dst");
    const Call look = FindCall(calls, "lseek", "src");
    EXPECT_NE(look.text.find(std::string(", ") + row.look), std::string::npos) << ReadWhole(log);
    const off_t copied = AllocatedBytes(box.Path("tmp/dst"));
    if (row.holesKept) {
        EXPECT_LE(copied, kPage + row.lastWritten);
    } else {
        EXPECT_GE(copied, kSize) << "the copy kept holes where none was asked for";
        EXPECT_LE(copied, AllocatedBytes(box.Path("tmp/src")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, TmpfsLook,
    testing::Values(
        TmpfsLookCase{"GivenAheadOfTheWrites", 4 * kMiB, 0, 0, "0, SEEK_DATA", true},
        TmpfsLookCase{"GivenBetweenWrittenEnds", 4 * kMiB, 0, 4096, "0, SEEK_DATA", true},
        TmpfsLookCase{"GivenBeforeAWrittenLastQuarter", 4 * kMiB, 0, kMiB, "0, SEEK_DATA", true},
        TmpfsLookCase{"GivenBetweenTwoPlaces", 128 * 1024, 0, 4 * kMiB - 128 * 1024, "0, SEEK_DATA",
                      false},
        TmpfsLookCase{"GivenPastTheEnd", 0, 4 * kMiB, 4096, "0, SEEK_HOLE", true},
        // Every page held and one past the end: blocks a page more than
        // the size takes, the least that shows pages past the end. The
        // size ends on a page, so the last page starts a page before it,
        // not at it.
        TmpfsLookCase{"GivenOnePagePastTheEnd", 4 * kMiB, 4096, 4096, "0, SEEK_HOLE", true}),
    [](const auto& row) { return std::string(row.param.name); });

// Across file systems the bytes are read and written, as GNU cp does:
// sendfile spares no time there and does not always move what reading gives.
TEST(Roads, AcrossFileSystemsReadAndWritten) {
    REQUIRE_ROOT();
    REQUIRE_STRACE();
    Sandbox box;
    box.Write("src", PatternText(3 << 20), 0604);
    ASSERT_TRUE(box.MountTmpfs("other", "size=16m"));
    const std::string log = box.Path("trace").string();
    EXPECT_EQ(RunIn(box, {"src", "other/dst"}, TraceFileCalls(log, "")).out, "");
    EXPECT_EQ(box.Read("other/dst"), box.Read("src"));
    EXPECT_EQ(box.Mode("other/dst"), 0604);
    const std::vector<Call> calls = CallsOnTheFiles(ReadWhole(log), "src", "other/dst");
    EXPECT_EQ(FindCall(calls, "sendfile", "dst").ordinal, 0) << ReadWhole(log);
    EXPECT_EQ(BytesReadFromTheSource(ReadWhole(log), "src", "other/dst"), 3 << 20)
        << ReadWhole(log);
}

// Each way the kernel may turn a kernel-side copy down, and a first answer
// of "nothing to copy": the copy must still arrive whole by the next road.
class Refused : public testing::TestWithParam<std::string> {};

TEST_P(Refused, FallsBackToAnIdenticalCopy) {
    REQUIRE_STRACE();
    Sandbox box;
    box.Write("src", PatternText((1 << 20) + 333), 0750);
    box.Write("dst", "old", 0600);
    const RunResult result = RunIn(box, {"src", "dst"}, Inject(GetParam()));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(box.Read("dst"), box.Read("src"));
    EXPECT_EQ(box.Mode("dst"), 0750);
}

std::vector<std::string> RefusalRules() {
    const std::vector<std::string> answers = {
        "error=EXDEV",  "error=ENOSYS", "error=EINVAL",  "error=EOPNOTSUPP", "error=EPERM",
        "error=EACCES", "error=EBADF",  "error=ETXTBSY", "error=ENOENT",     "retval=0"};
    std::vector<std::string> rules;
    for (const auto& answer : answers) {
        rules.push_back("copy_file_range:" + answer + ":when=1");
    }
    return rules;
}

INSTANTIATE_TEST_SUITE_P(EachAnswer, Refused, testing::ValuesIn(RefusalRules()));

// XFS shares the blocks of a copy with its source when asked through
// copy_file_range: the copy takes no new space for its data.
class XfsImage : public testing::Test {
protected:
    void SetUp() override {
        if (!IsRoot()) {
            GTEST_SKIP() << "needs root to attach a loop device and mount";
        }
        if (::access("/sbin/mkfs.xfs", X_OK) != 0 && ::access("/usr/sbin/mkfs.xfs", X_OK) != 0) {
            GTEST_SKIP() << "needs mkfs.xfs (package xfsprogs)";
        }
        const std::string image = box.Path("xfs.img").string();
        { std::ofstream(image).close(); }
        std::filesystem::resize_file(image, 320 * static_cast<uintmax_t>(kMiB));
        if (RunProgram({"mkfs.xfs", "-q", "-m", "reflink=1", image}).exitStatus != 0) {
            GTEST_SKIP() << "mkfs.xfs could not make a file system with reflinks";
        }
        std::filesystem::create_directory(box.Path("mnt"));
        if (RunProgram({"mount", "-o", "loop", image, box.Path("mnt").string()}).exitStatus != 0) {
            GTEST_SKIP() << "no loop device could be attached";
        }
        mounted = true;
    }

    void TearDown() override {
        if (mounted) {
            ::umount2(box.Path("mnt").c_str(), 0);
        }
    }

    Sandbox box;
    bool mounted = false;
};

bool AllExtentsShared(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    constexpr unsigned kMaxExtents = 64;
    std::vector<char> storage(sizeof(fiemap) + kMaxExtents * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(storage.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kMaxExtents;
    const bool mapped = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0;
    ::close(fd);
    if (!mapped || map->fm_mapped_extents == 0) {
        return false;
    }
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
        if ((map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) == 0) {
            return false;
        }
    }
    return true;
}

TEST_F(XfsImage, CopySharesItsBlocksWithTheSource) {
    box.Write("mnt/src", PatternText(size_t{32} << 20), 0644);
    ::sync();
    EXPECT_EQ(RunIn(box, {"mnt/src", "mnt/dst"}).out, "");
    EXPECT_EQ(box.Read("mnt/dst"), box.Read("mnt/src"));
    EXPECT_TRUE(AllExtentsShared(box.Path("mnt/dst")));
}

// A sparse source is shared whole, in one call, holes and all, where the
// file system shares blocks: no extent is listed or copied one by one.
TEST_F(XfsImage, SparseCopyIsSharedInOneCall) {
    REQUIRE_STRACE();
    const std::string piece = PatternText(4096);
    std::vector<std::pair<off_t, std::string>> pieces;
    for (off_t at = 0; at < 64 * kMiB; at += kMiB) {
        pieces.emplace_back(at, piece);
    }
    WriteSparse(box, "mnt/src", 64 * kMiB, pieces);
    ::sync();
    const std::string trace = box.Path("copy.trace").string();

    EXPECT_EQ(RunIn(box, {"mnt/src", "mnt/dst"}, TraceFileCalls(trace, "")).out, "");

    EXPECT_EQ(box.Read("mnt/dst"), box.Read("mnt/src"));
    EXPECT_TRUE(AllExtentsShared(box.Path("mnt/dst")));
    const std::string calls = ReadWhole(trace);
    EXPECT_NE(calls.find("FICLONE"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("copy_file_range"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("SEEK_DATA"), std::string::npos) << calls;
}

// Where the file system does not clone (refused here), a sparse source
// whose listing accounts exactly for its blocks is taken at its word: each
// extent is copied inside the kernel, which on XFS shares its blocks, and
// the holes stay holes.
TEST_F(XfsImage, SparseCopyWhoseListingMatchesItsBlocksSharesThem) {
    REQUIRE_STRACE();
    const std::string piece = PatternText(size_t{1} << 20);
    WriteSparse(box, "mnt/src", 16 * kMiB, {{0, piece}, {8 * kMiB, piece}});
    ::sync();
    struct stat source {};
    ASSERT_EQ(::stat(box.Path("mnt/src").c_str(), &source), 0);
    ASSERT_EQ(source.st_blocks * 512, 2 * kMiB)
        << "XFS keeps blocks beyond the data here: this test no longer reaches its case";

    EXPECT_EQ(RunIn(box, {"mnt/src", "mnt/dst"}, Inject("ioctl:error=EOPNOTSUPP")).out, "");

    EXPECT_EQ(box.Read("mnt/dst"), box.Read("mnt/src"));
    EXPECT_TRUE(AllExtentsShared(box.Path("mnt/dst")));
    struct stat copy {};
    ASSERT_EQ(::stat(box.Path("mnt/dst").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_blocks, source.st_blocks);
}

// Sparse files whose blocks hold more than their data, as real file
// systems keep them: ext3's pointer blocks (2 MB for 8 MB of data 1 MiB
// apart), XFS's preallocated extents beside strided writes, and a range
// given by fallocate inside a sparse ext4 file. Each is believed on what
// the file system says (its blocks and its extent map): the copy is exact,
// allocates no more than GNU cp's, and reads no hole: none of the source
// within the image (cloned on XFS, copied in the kernel on ext3 and ext4),
// no more than its data to another file system.
struct HonestFile {
    const char* name;
    std::vector<std::string> mkfs;
    bool fallocated; // else strided
    bool synced = true;
    // An attribute block, and a last piece that ends inside its block.
    bool attributeAndShortEnd = false;
};

struct HonestCopy {
    HonestFile file;
    bool toAnotherFileSystem;
};

void PrintTo(const HonestCopy& copy, std::ostream* os) {
    *os << copy.file.name << (copy.toAnotherFileSystem ? "ToAnotherFileSystem" : "");
}

class HonestSparseFile : public testing::TestWithParam<HonestCopy> {
protected:
    Sandbox box_;
    LoopImage image_{box_};
};

TEST_P(HonestSparseFile, IsBelievedWithoutReadingItsHoles) {
    REQUIRE_STRACE();
    const HonestFile& file = GetParam().file;
    REQUIRE_IMAGE(image_, file.mkfs);
    const std::string piece = PatternText(4096);
    std::vector<std::pair<off_t, std::string>> pieces;
    if (file.fallocated) {
        pieces = {{0, piece}, {80 * kMiB, piece}};
    } else {
        for (off_t at = 0; at < 160 * kMiB; at += kMiB) {
            pieces.emplace_back(at, piece);
        }
    }
    off_t size = 160 * kMiB;
    if (file.attributeAndShortEnd) {
        pieces.emplace_back(size, piece.substr(0, 100));
        size += 100;
    }
    if (file.synced) {
        WriteSparse(box_, "mnt/src", size, pieces);
    } else {
        // Written and copied at once: what the file system still holds back
        // is counted in its blocks, and shows in its map once written out.
        const int fd = ::open(box_.Path("mnt/src").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        ASSERT_GE(fd, 0);
        for (const auto& [offset, text] : pieces) {
            ASSERT_EQ(::pwrite(fd, text.data(), text.size(), offset),
                      static_cast<ssize_t>(text.size()));
        }
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
    if (file.attributeAndShortEnd) {
        const std::string note(2000, 'a');
        ASSERT_EQ(
            ::setxattr(box_.Path("mnt/src").c_str(), "user.note", note.data(), note.size(), 0), 0);
    }
    if (file.fallocated) {
        const int fd = ::open(box_.Path("mnt/src").c_str(), O_WRONLY);
        ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 32 * kMiB, 16 * kMiB), 0);
        ::close(fd);
    }
    if (file.synced) {
        ::sync();
    }
    const auto data = static_cast<off_t>(pieces.size() * piece.size());
    ASSERT_GT(AllocatedBytes(box_.Path("mnt/src")), data + 64 * 1024)
        << "the file system keeps no more than the data: this test no longer reaches its case";
    // The copies land in the image, or beside it on the sandbox's own file
    // system, where nothing can be cloned or copied inside the kernel.
    const std::string to = GetParam().toAnotherFileSystem ? "" : "mnt/";
    const std::string dir = box_.Path("mnt").string();
    ASSERT_EQ(RunProgram({"cp", box_.Path("mnt/src").string(), box_.Path(to + "gnu").string()})
                  .exitStatus,
              0);

    RunOptions options;
    options.workDir = dir;
    const std::string trace = box_.Path("copy.trace").string();
    const RunResult result = RunCopyfile({"src", box_.Path(to + "dst").string()}, options,
                                         TraceFileCalls(trace, "", OnlyOn(dir, "src")));

    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(box_.Read(to + "dst") == box_.Read("mnt/src")) << "the copy differs";
    ::sync();
    EXPECT_LE(AllocatedBytes(box_.Path(to + "dst")), AllocatedBytes(box_.Path(to + "gnu")));
    // Beyond the data, only the last byte is read, where the file ends in a
    // hole: reading must reach the end the copy takes.
    EXPECT_LE(BytesReadFromTheSource(ReadWhole(trace)),
              (GetParam().toAnotherFileSystem ? data : 0) + 1)
        << ReadWhole(trace);
}

std::vector<HonestCopy> HonestCopies() {
    const std::vector<HonestFile> files = {
        {"XfsStrided", {"mkfs.xfs", "-q", "-f"}, false},
        {"Ext3Strided", {"mkfs.ext3", "-q", "-F"}, false},
        {"Ext4FallocatedRange", {"mkfs.ext4", "-q", "-F"}, true},
        {"XfsStridedNotWrittenBack", {"mkfs.xfs", "-q", "-f"}, false, false},
        {"Ext3StridedWithAttributeBlockAndShortEnd", {"mkfs.ext3", "-q", "-F"}, false, true, true},
    };
    std::vector<HonestCopy> copies;
    for (const HonestFile& file : files) {
        copies.push_back({file, false});
        copies.push_back({file, true});
    }
    return copies;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, HonestSparseFile, testing::ValuesIn(HonestCopies()),
                         [](const testing::TestParamInfo<HonestCopy>& param) {
                             return std::string(param.param.file.name) +
                                    (param.param.toAnotherFileSystem ? "ToAnotherFileSystem" : "");
                         });

// On a block file system the listing finds a hole in its extent map at no
// cost, so a file whose blocks look dense is asked from its start, unlike
// on tmpfs: a range given by fallocate before a written last quarter (ext4
// lists it as a hole) stays a hole in the copy.
TEST(DenseLookingOnAnImage, IsAskedForAHoleFromItsStart) {
    REQUIRE_STRACE();
    Sandbox box;
    LoopImage image(box);
    REQUIRE_IMAGE(image, (std::vector<std::string>{"mkfs.ext4", "-q", "-F"}));
    constexpr off_t kSize = 4 * kMiB;
    const std::string first = PatternText(4096);
    const std::string last(static_cast<size_t>(kMiB), 'z');
    const std::string src = box.Path("mnt/src").string();
    const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fallocate(fd, 0, 0, kSize), 0);
    ASSERT_EQ(::pwrite(fd, first.data(), first.size(), 0), 4096);
    ASSERT_EQ(::pwrite(fd, last.data(), last.size(), kSize - kMiB), kMiB);
    ::close(fd);
    ASSERT_GE(AllocatedBytes(src), kSize) << "the blocks do not look dense";
    const std::string log = box.Path("trace").string();
    EXPECT_EQ(RunIn(box, {"mnt/src", "mnt/dst"}, TraceFileCalls(log, "")).out, "");
    const std::string content =
        first + std::string(static_cast<size_t>(kSize - 4096 - kMiB), '\0') + last;
    EXPECT_TRUE(box.Read("mnt/dst") == content) << "the copy differs";
    const Call look =
        FindCall(CallsOnTheFiles(ReadWhole(log), "mnt/src", "mnt/dst"), "lseek", "src");
    EXPECT_NE(look.text.find(", 0, SEEK_HOLE"), std::string::npos) << ReadWhole(log);
    EXPECT_LE(AllocatedBytes(box.Path("mnt/dst")), 4096 + kMiB + 64 * 1024)
        << "the range given by fallocate was copied as zeros";
}

// The extent map is asked after the listing was walked. Held there, on an
// ext4 file whose fallocated range only the map explains, the source is
// written into a hole or into that range, punched or cut: the copy must be
// the source before or after, or a prefix of it.
struct MapChange {
    const char* name;
    void (*change)(const std::string& path);
};

void PrintTo(const MapChange& c, std::ostream* os) {
    *os << c.name;
}

void WritePieceAt(const std::string& path, off_t at) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    const std::string news(4096, 'N');
    EXPECT_EQ(::pwrite(fd, news.data(), news.size(), at), 4096);
    ::close(fd);
}

class ExtentMapRace : public testing::TestWithParam<MapChange> {
protected:
    Sandbox box_;
    LoopImage image_{box_};
};

TEST_P(ExtentMapRace, CopyIsTheSourceBeforeOrAfterOrAPrefix) {
    REQUIRE_STRACE();
    REQUIRE_IMAGE(image_, (std::vector<std::string>{"mkfs.ext4", "-q", "-F"}));
    const std::string piece = PatternText(4096);
    WriteSparse(box_, "mnt/src", 64 * kMiB, {{0, piece}, {48 * kMiB, piece}});
    const std::string path = box_.Path("mnt/src").string();
    {
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 8 * kMiB, 16 * kMiB), 0);
        ::close(fd);
    }
    ::sync();
    // Not read from the file: ext4 lists an unwritten range whose pages are
    // cached as data, and the map would no longer be asked.
    std::string before(static_cast<size_t>(64 * kMiB), '\0');
    before.replace(0, piece.size(), piece).replace(48 * kMiB, piece.size(), piece);
    const std::string dir = box_.Path("mnt").string();
    RunOptions options;
    options.workDir = dir;
    options.timeLimitSeconds = 30;

    // The case: the map is asked, once the listing was walked.
    const std::string log = box_.Path("probe.trace").string();
    ASSERT_EQ(
        RunCopyfile({"src", "probe"}, options, TraceFileCalls(log, "", OnlyOn(dir, "src"))).out,
        "");
    ASSERT_NE(FindCall(CallsOnTheFiles(ReadWhole(log), "src", "probe"), "ioctl", "src").ordinal, 0)
        << "the extent map was not asked:\n"
        << ReadWhole(log);

    bool held = false;
    const std::string heldTrace = box_.Path("held.trace").string();
    options.whileRunning = [&](pid_t strace) {
        // ioctl is call 16 on x86-64, 54 on i386.
        held = WaitUntilHeld(strace, heldTrace, [](pid_t copy) {
            return IsInCall(copy, "16 0x3") || IsInCall(copy, "54 0x3");
        });
        if (held) {
            GetParam().change(path);
        }
    };
    const std::string rule = "ioctl:" + HoldRule() + ":when=1";
    const RunResult result =
        RunCopyfile({"src", "dst"}, options, TraceFileCalls(heldTrace, rule, OnlyOn(dir, "src")));

    EXPECT_TRUE(held) << "the copy was never seen held at the extent map";
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, "");
    const std::string after = box_.Read("mnt/src");
    const std::string copy = box_.Read("mnt/dst");
    const bool prefix = copy.size() <= after.size() && after.compare(0, copy.size(), copy) == 0;
    EXPECT_TRUE(copy == before || copy == after || prefix)
        << "the copy has " << copy.size() << " bytes; the source had " << before.size()
        << " and has " << after.size();
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ExtentMapRace,
    testing::Values(
        MapChange{"WrittenIntoAHole", [](const std::string& p) { WritePieceAt(p, 32 * kMiB); }},
        MapChange{"WrittenIntoTheFallocatedRange",
                  [](const std::string& p) { WritePieceAt(p, 12 * kMiB); }},
        MapChange{"DataPunched",
                  [](const std::string& p) {
                      const int fd = ::open(p.c_str(), O_WRONLY);
                      EXPECT_EQ(
                          ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), 0);
                      ::close(fd);
                  }},
        MapChange{"CutBelowTheData",
                  [](const std::string& p) { EXPECT_EQ(::truncate(p.c_str(), 1024), 0); }}),
    [](const testing::TestParamInfo<MapChange>& param) { return std::string(param.param.name); });

// btrfs lists the hole of a file that ends within a block of the largest
// size as starting at 2^63, past the largest offset: a negative one. The
// listing is not followed there; the last bytes are read. (The clone that
// btrfs would make of the whole file is refused, so that the listing is
// walked.)
TEST(BtrfsImage, FileEndingNearTheLargestSizeKeepsItsLastBytes) {
    REQUIRE_STRACE();
    if (!IsRoot()) {
        GTEST_SKIP() << "needs root to attach a loop device and mount";
    }
    if (::access("/sbin/mkfs.btrfs", X_OK) != 0 && ::access("/usr/sbin/mkfs.btrfs", X_OK) != 0) {
        GTEST_SKIP() << "needs mkfs.btrfs (package btrfs-progs)";
    }
    Sandbox box;
    const std::string image = box.Path("btrfs.img").string();
    { std::ofstream(image).close(); }
    std::filesystem::resize_file(image, 256 * static_cast<uintmax_t>(kMiB));
    ASSERT_EQ(RunProgram({"mkfs.btrfs", "-q", "-f", image}).exitStatus, 0);
    std::filesystem::create_directory(box.Path("mnt"));
    ASSERT_EQ(RunProgram({"mount", "-o", "loop", image, box.Path("mnt").string()}).exitStatus, 0);
    const off_t size = std::numeric_limits<off_t>::max() - 99; // 2^63 - 100
    WriteSparse(box, "mnt/src", size, {{0, "first"}, {size - 4, "last"}});
    {
        // The case: the hole after the last data is listed past the largest offset.
        const int fd = ::open(box.Path("mnt/src").c_str(), O_RDONLY);
        const off_t data = ::lseek(fd, size - 4, SEEK_DATA);
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        ::close(fd);
        ASSERT_TRUE(data >= 0 && hole < data)
            << "btrfs listed data at " << data << " and the hole after it at " << hole
            << ": this test no longer reaches the listing it is about";
    }

    const RunResult result = RunIn(box, {"mnt/src", "mnt/dst"}, Inject("ioctl:error=EOPNOTSUPP"));

    EXPECT_EQ(result.out, "");
    const int fd = ::open(box.Path("mnt/dst").c_str(), O_RDONLY);
    char tail[4] = {};
    char head[5] = {};
    EXPECT_EQ(::pread(fd, tail, sizeof tail, size - 4), 4);
    EXPECT_EQ(::pread(fd, head, sizeof head, 0), 5);
    struct stat status {};
    ::fstat(fd, &status);
    ::close(fd);
    EXPECT_EQ(std::string(head, sizeof head), "first");
    EXPECT_EQ(std::string(tail, sizeof tail), "last");
    EXPECT_EQ(status.st_size, size);
    ::umount2(box.Path("mnt").c_str(), 0);
}

} // namespace
