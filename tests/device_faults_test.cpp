// Copies on a file system whose device fails: a FUSE file system of the
// tests' own (fault_fs) passes through to a folder and makes one file fail
// as a bad sector, a full or failing disk, short replies or a broken hole
// listing would. Each fault is met on each road the bytes can take; a
// silent run must leave an exact copy with the source's mode, and a failure
// must name the file whose call failed.
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "fault_fs_mount.h"
#include "road.h"
#include "run_program.h"
#include "sandbox.h"

namespace {

constexpr off_t kKiB = 1024;
constexpr off_t kMiB = 1024 * kKiB;
constexpr mode_t kSourceMode = 0640;

// Writes the source's bytes where they are held: all data, or data with
// holes between (the sparse roads).
void WriteSource(const Sandbox& box, const std::string& name, bool sparse) {
    const std::string path = box.Path(name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    const std::string data = PatternText(static_cast<size_t>(4 * kMiB));
    if (sparse) {
        ASSERT_EQ(::pwrite(fd, data.data(), 3 * kMiB / 2, 0), 3 * kMiB / 2);
        ASSERT_EQ(::pwrite(fd, data.data() + 3 * kMiB, kMiB, 3 * kMiB), kMiB);
        ASSERT_EQ(::ftruncate(fd, 4 * kMiB), 0);
    } else {
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), kSourceMode), 0);
}

off_t AllocatedBytes(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_blocks * 512 : -1;
}

// How `copy` differs from `want`, for a failure's message: their sizes and
// the first byte where they part.
std::string Difference(const std::string& copy, const std::string& want) {
    const size_t common = std::min(copy.size(), want.size());
    const auto at = static_cast<size_t>(
        std::mismatch(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(common),
                      want.begin())
            .first -
        copy.begin());
    std::string text = "the copy has " + std::to_string(copy.size()) + " bytes, against " +
                       std::to_string(want.size());
    if (at < common) {
        text += "; they first differ at byte " + std::to_string(at) + ", which the copy has as " +
                std::to_string(static_cast<unsigned char>(copy[at])) + " for " +
                std::to_string(static_cast<unsigned char>(want[at]));
    }
    return text;
}

struct DeviceRoad {
    const char* name;
    bool bothOnFuse; // else only the failing file is, the other outside
    const char* rules;
    bool sparse;
};

struct DeviceFault {
    const char* name;
    std::vector<std::string> faults; // "src:..." or "dst:..."
    std::string line;                // empty: the copy must succeed
    bool contentComplete;            // a failure after every byte was written
    bool sizeShown = true;           // else the source cannot be seen to be sparse
    bool writeback = false;          // the kernel's writeback cache on the mount
};

void PrintTo(const DeviceRoad& road, std::ostream* os) {
    *os << road.name;
}

void PrintTo(const DeviceFault& fault, std::ostream* os) {
    *os << fault.name;
}

constexpr const char* kFailed = "failed to copy src to dst: ";

const std::vector<DeviceRoad> kDeviceRoads = {
    {"InKernelWithinOneFileSystem", true, "", false},
    {"AcrossFileSystems", false, "", false},
    {"ReadAndWrite", true, kReadWriteRoad, false},
    {"SparseInKernel", true, "", true},
    {"SparseZeroScan", false, "", true},
};

const std::vector<DeviceFault> kDeviceFaults = {
    {"BadSectorInTheSource",
     {"src:read-eio=1052673"},
     std::string(kFailed) + "read src: input/output error",
     false},
    {"FailingDestination",
     {"dst:write-eio=1048576"},
     std::string(kFailed) + "write dst: input/output error",
     false},
    {"FailingDirectIoDestination",
     {"dst:direct-io", "dst:write-eio=1048576"},
     std::string(kFailed) + "write dst: input/output error",
     false},
    {"FullDestination",
     {"dst:write-enospc=1048576"},
     std::string(kFailed) + "write dst: no space left on device",
     false},
    {"ShortReads", {"src:short-read=4097"}, "", true},
    // Under a writeback cache, sendfile from such a source reports every
    // byte moved and leaves zeros after the first short read.
    {"ShortDirectReadsUnderAWritebackCache",
     {"src:direct-io", "src:short-read=4097"},
     "",
     true,
     true,
     true},
    {"ShortWrites", {"dst:short-write=4097"}, "", true},
    // What a close that fails this way left on the device is not known:
    // the copy is cut to nothing.
    {"FailingClose",
     {"dst:flush-eio"},
     std::string(kFailed) + "close dst: input/output error",
     false},
    {"OwnCopyFailsOnTheSource", {"src:copy-eio"}, "", true},
    {"OwnCopyFailsOnTheDestination", {"dst:copy-eio"}, "", true},
    {"OwnCopyUnsupported", {"dst:copy-eopnotsupp"}, "", true},
    {"DataListedBackwards", {"src:data-back"}, "", true},
    {"HoleListedAtTheData", {"src:hole-at-data"}, "", true},
    {"SizeShownAsZero", {"src:size-zero"}, "", true, false},
    // Listings that hide data, as real file systems give them: with no
    // blocks to check them against (virtiofs, ZFS before write-back), with
    // fewer blocks than the data (ZFS counts compressed blocks, and fresh
    // data late), and with the blocks the data really has.
    {"NoDataListedNoBlocks", {"src:no-data", "src:no-blocks"}, "", true},
    {"NoDataListed", {"src:no-data"}, "", true},
    {"NoDataListedAfterTheFirstMiBNoBlocks", {"src:data-ends=1048576", "src:no-blocks"}, "", true},
    {"NoDataListedAfterTheFirstMiB", {"src:data-ends=1048576"}, "", true},
    {"HoleListedInsideTheDataNoBlocks", {"src:hole-from=524288", "src:no-blocks"}, "", true},
    {"HoleListedInsideTheData", {"src:hole-from=524288"}, "", true},
    {"BadSectorInAHoleOfAListingOfNoData",
     {"src:no-data", "src:read-eio=1052673"},
     std::string(kFailed) + "read src: input/output error",
     false},
    {"NoDataListedFewerBlocks", {"src:no-data", "src:blocks=8"}, "", true},
    {"NoDataListedAfterTheFirstMiBFewerBlocks",
     {"src:data-ends=1048576", "src:blocks=8"},
     "",
     true},
    {"HoleListedInsideTheDataFewerBlocks", {"src:hole-from=524288", "src:blocks=8"}, "", true},
};

bool FailsOnSource(const DeviceFault& fault) {
    for (const auto& rule : fault.faults) {
        if (rule.rfind("src:", 0) == 0) {
            return true;
        }
    }
    return false;
}

class FailingDevice : public testing::TestWithParam<std::tuple<DeviceRoad, DeviceFault>> {};

TEST_P(FailingDevice, NamesTheFailingSideOrCopiesExactly) {
    REQUIRE_FUSE();
    const auto& [road, fault] = GetParam();
    FaultFsFixture fs;
    const bool srcOnFuse = road.bothOnFuse || FailsOnSource(fault);
    const bool dstOnFuse = road.bothOnFuse || !FailsOnSource(fault);
    const std::string src = fs.Place("src", srcOnFuse);
    const std::string dst = fs.Place("dst", dstOnFuse);
    WriteSource(fs.box, src, road.sparse);
    ASSERT_TRUE(fs.Mount(fault.faults, fault.writeback)) << "fault_fs did not mount";

    const RunResult result = fs.Copy(road.rules);

    EXPECT_EQ(result.out, fault.line.empty() ? "" : fault.line + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
    const std::string source = fs.box.Read(src);
    const std::string copy = fs.box.Read(dst);
    if (fault.contentComplete) {
        EXPECT_TRUE(copy == source) << "the copy differs from the source: " << copy.size() << " of "
                                    << source.size() << " bytes";
    } else {
        EXPECT_LT(copy.size(), source.size());
        EXPECT_TRUE(source.compare(0, copy.size(), copy) == 0) << "not a prefix of the source";
    }
    if (fault.line.empty()) {
        EXPECT_EQ(fs.box.Mode(dst), kSourceMode);
    }
    if (road.sparse && fault.line.empty() && fault.sizeShown) {
        EXPECT_LE(AllocatedBytes(fs.box.Path(dst)), AllocatedBytes(fs.box.Path(src)) + 64 * kKiB)
            << "the holes were filled";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FailingDevice,
                         testing::Combine(testing::ValuesIn(kDeviceRoads),
                                          testing::ValuesIn(kDeviceFaults)),
                         [](const testing::TestParamInfo<FailingDevice::ParamType>& param) {
                             return std::string(std::get<0>(param.param).name) + "_" +
                                    std::get<1>(param.param).name;
                         });

// With a writeback cache, writes land in the page cache and the device's
// failure shows only when they are written out: at the latest when the copy
// is closed. That must read as the lost write it is, and the copy must be a
// prefix of the source.
TEST(WritebackCache, FullDeviceMetOnlyWhenTheModeIsSetIsALostWrite) {
    REQUIRE_FUSE();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", false);
    const std::string dst = fs.Place("dst", true);
    WriteSource(fs.box, src, false);
    ASSERT_TRUE(fs.Mount({"dst:write-enospc=1048576"}, true)) << "fault_fs did not mount";

    const RunResult result = fs.Copy();

    // Write-back meets the full device while the copy is written or when its
    // mode is set, as the kernel's timing falls: in the first case the write
    // fails, in the second the mode is set and the close reports it.
    const std::string written = std::string(kFailed) + "write dst: no space left on device\n";
    const std::string closed = std::string(kFailed) + "close dst: no space left on device\n";
    EXPECT_TRUE(result.out == written || result.out == closed) << result.out;
    EXPECT_EQ(result.err, "");
    const std::string source = fs.box.Read(src);
    const std::string copy = fs.box.Read(dst);
    EXPECT_TRUE(source.compare(0, copy.size(), copy) == 0) << "not a prefix of the source";
}

// A device that fails past 300,000 bytes, met only when the mode is set: the
// writeback cache took every write and writes the copy out then. By then the
// copy's size is set: a sparse copy's (600,000 bytes of data, then a hole)
// by truncation, which the cache passes on at once, so that the device holds
// zeros where the data never reached it; a dense copy's by the kernel alone,
// which goes on showing it and reads zeros there once the copy's pages have
// left its cache. Both what the device holds and what a reader of the mount
// sees must be a prefix of the source.
struct LateLoss {
    const char* name;
    bool sparse;
    bool within; // the source is on the mount too
};

void PrintTo(const LateLoss& row, std::ostream* os) {
    *os << row.name;
}

constexpr size_t kLateLossData = 600000;
constexpr off_t kLateLossSparseSize = 646672;

class LostWriteMetWhenTheModeIsSet : public testing::TestWithParam<LateLoss> {};

TEST_P(LostWriteMetWhenTheModeIsSet, LeavesAPrefixOfTheSource) {
    REQUIRE_FUSE();
    REQUIRE_STRACE();
    const LateLoss& row = GetParam();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", row.within);
    const std::string dst = fs.Place("dst", true);
    fs.box.Write(src, PatternText(kLateLossData), kSourceMode);
    if (row.sparse) {
        ASSERT_EQ(::truncate(fs.box.Path(src).c_str(), kLateLossSparseSize), 0);
    }
    ASSERT_TRUE(fs.Mount({"dst:write-eio=300000"}, true)) << "fault_fs did not mount";
    const std::string log = fs.box.Path("copy.trace").string();
    RunOptions options;
    options.workDir = fs.box.Path("work");

    const RunResult result = RunCopyfile({"src", "dst"}, options, TraceFileCalls(log, ""));

    // The case: the device's failure met the change of mode, not a write.
    const Call modeSet = FindCall(CallsOnTheFiles(ReadWhole(log)), "fchmod", "dst");
    ASSERT_NE(modeSet.ordinal, 0) << "the mode was not set\n" << ReadWhole(log);
    if (modeSet.text.find("= -1 EIO ") == std::string::npos) {
        // Linux 5.10 changes a dense copy's mode without writing it out.
        GTEST_SKIP() << "this kernel did not write the copy out when its mode was set: "
                     << modeSet.text;
    }
    EXPECT_EQ(result.out, std::string(kFailed) + "write dst: input/output error\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
    const std::string source = fs.box.Read(src);
    {
        // What the kernel holds of the copy is dropped: a reader then sees
        // what the device gave back, at the size the kernel shows.
        const int fd = ::open(fs.box.Path("work/dst").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        ::close(fd);
    }
    for (const auto& [where, held] :
         {std::pair{"the device", fs.box.Read(dst)}, {"the mount", fs.box.Read("work/dst")}}) {
        EXPECT_TRUE(held.size() <= source.size() && source.compare(0, held.size(), held) == 0)
            << "what " << where
            << " holds is not a prefix of the source: " << Difference(held, source);
    }
}

INSTANTIATE_TEST_SUITE_P(WritebackCache, LostWriteMetWhenTheModeIsSet,
                         testing::Values(LateLoss{"SparseFromAnotherFileSystem", true, false},
                                         LateLoss{"DenseFromAnotherFileSystem", false, false},
                                         LateLoss{"SparseWithinTheMount", true, true},
                                         LateLoss{"DenseWithinTheMount", false, true}),
                         [](const testing::TestParamInfo<LateLoss>& param) {
                             return std::string(param.param.name);
                         });

} // namespace

namespace {

// A file system may show an open file another mode than its path showed
// (SMB with its POSIX extensions shows 0755 for any open file), wider or
// narrower: the copy gets no bit that either look denied.
struct ModeAnswers {
    const char* name;
    mode_t path;   // the file's own mode, which its path shows
    mode_t opened; // what the open file shows
};

void PrintTo(const ModeAnswers& c, std::ostream* os) {
    *os << c.name;
}

class TwoAnswers : public testing::TestWithParam<ModeAnswers> {};

TEST_P(TwoAnswers, LendTheCopyNoBitThatEitherDenied) {
    REQUIRE_FUSE();
    const ModeAnswers& answers = GetParam();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", false);
    fs.box.Write(src, "private bytes", answers.path);
    char rule[32];
    std::snprintf(rule, sizeof rule, "src:open-mode=0%o", static_cast<unsigned>(answers.opened));
    ASSERT_TRUE(fs.Mount({rule})) << "fault_fs did not mount";

    const RunResult result = fs.Copy();

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(fs.box.Read(dst), "private bytes");
    EXPECT_EQ(fs.box.Mode(dst), answers.path & answers.opened);
    // The case was reached: the path shows its own mode once nothing holds
    // the file open (a release comes a little after the close), the open
    // file the other.
    const std::string onFuse = fs.box.Path("fuse/src").string();
    EXPECT_TRUE(WaitUntil([&] { return fs.box.Mode("fuse/src") == answers.path; }));
    const int fd = ::open(onFuse.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat openStatus {};
    EXPECT_EQ(::fstat(fd, &openStatus), 0);
    ::close(fd);
    EXPECT_EQ(openStatus.st_mode & 07777, answers.opened);
}

INSTANTIATE_TEST_SUITE_P(OpenFile, TwoAnswers,
                         testing::Values(ModeAnswers{"ShownWiderThanItsPath", 0600, 0755},
                                         ModeAnswers{"ShownNarrowerThanItsPath", 0777, 0600}),
                         [](const testing::TestParamInfo<ModeAnswers>& param) {
                             return std::string(param.param.name);
                         });

} // namespace

namespace {

// The source changes while its holes are checked by reading: a listing
// that lists no data makes the copy walk the listing a second time and
// read each hole's ends. Right after the first look of that walk, another
// writer writes into the source, cuts it or punches it: fault_fs makes the
// change once it has answered that look and before the answer reaches the
// copy, so that the window is the same on every machine, under any load.
// The copy must then be the source before or after, or a prefix of it, and
// must end.
struct SourceChange {
    const char* name;
    const char* change; // fault_fs's, after "change=seek,K,"
};

void PrintTo(const SourceChange& c, std::ostream* os) {
    *os << c.name;
}

constexpr off_t kHoleCheckData = 512 * kKiB;
constexpr off_t kHoleCheckSize = 1024 * kKiB;

// 4 KiB written into the hole, the source cut below its data, its data punched.
const std::vector<SourceChange> kSourceChanges = {
    {"WrittenIntoTheHole", "write,786432,4096"},
    {"CutBelowTheData", "cut,262144"},
    {"DataPunched", "punch,0,524288"},
};

struct ChangedCopy {
    std::string before; // the source as the copy started
    std::string after;  // and as it ended
    std::string copy;
    std::string trace; // the copy's calls on the source
    int extents = 0;   // the data extents its own file system lists in the source
};

// The data extents the file system lists in the file at `path`.
int ExtentsOf(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    int extents = 0;
    for (off_t at = 0; fd >= 0; ++extents) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            break;
        }
        at = ::lseek(fd, data, SEEK_HOLE);
    }
    ::close(fd);
    return extents;
}

// Copies a source of `content` (and `size`, holes past the content; the
// ranges of `holes`, of zeros in `content`, punched) on fault_fs with
// `lies` onto a file outside, with `change` (fault_fs's, or none) made to
// the source; the copy's calls on it are traced, unless not `traced`: a
// trace makes a copy that makes many calls take several times as long. The
// copy must end and print `line`, or nothing.
ChangedCopy CopyChanged(const std::string& content, off_t size,
                        const std::vector<std::string>& lies, const std::string& change,
                        const std::vector<std::pair<off_t, off_t>>& holes = {},
                        const std::string& line = "", bool traced = true) {
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    fs.Place("dst", false);
    fs.box.Write(src, content, 0640);
    EXPECT_EQ(::truncate(fs.box.Path(src).c_str(), size), 0);
    for (const auto& [at, length] : holes) {
        const int fd = ::open(fs.box.Path(src).c_str(), O_WRONLY);
        EXPECT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, length), 0);
        ::close(fd);
    }
    std::vector<std::string> rules = lies;
    if (!change.empty()) {
        rules.push_back("src:change=" + change);
    }
    ChangedCopy changed;
    changed.extents = ExtentsOf(fs.box.Path(src));
    EXPECT_TRUE(fs.Mount(rules)) << "fault_fs did not mount";
    changed.before = fs.box.Read(src);
    RunOptions options;
    options.workDir = fs.box.Path("work");
    options.timeLimitSeconds = 30;
    const std::string workDir = fs.box.Path("work").string();
    const std::string log = fs.box.Path("copy.trace").string();
    const RunResult result = RunCopyfile({"src", "dst"}, options,
                                         traced ? TraceFileCalls(log, "", OnlyOn(workDir, "src"))
                                                : std::vector<std::string>{});
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, line.empty() ? "" : line + "\n");
    changed.after = fs.box.Read(src);
    changed.copy = fs.box.Read("outside/dst");
    changed.trace = traced ? ReadWhole(log) : "";
    return changed;
}

// Where the copy holds a byte that neither the source before the change
// nor after it holds there, or ends elsewhere than the source now ends;
// npos where every byte is one or the other, as a plain read made while the
// source changed gives it.
size_t NeitherBeforeNorAfter(const ChangedCopy& changed) {
    const std::string& copy = changed.copy;
    for (size_t at = 0; at < copy.size(); ++at) {
        const bool before = at < changed.before.size() && copy[at] == changed.before[at];
        const bool after = at < changed.after.size() && copy[at] == changed.after[at];
        if (!before && !after) {
            return at;
        }
    }
    return copy.size() == changed.after.size() ? std::string::npos : copy.size();
}

// The looks at the listing (SEEK_DATA, SEEK_HOLE) a copy made, as its trace
// shows them.
int ListingLooks(const std::string& trace) {
    int looks = 0;
    for (const Call& call : CallsOnTheFiles(trace, "src", "dst")) {
        looks += call.file == "src" && call.name == "lseek" &&
                         (call.text.find("SEEK_DATA") != std::string::npos ||
                          call.text.find("SEEK_HOLE") != std::string::npos)
                     ? 1
                     : 0;
    }
    return looks;
}

// The looks at the listing (SEEK_DATA, SEEK_HOLE) that a copy made before
// it first read the source, as its trace shows them.
int ListingLooksBeforeTheFirstRead(const std::string& trace) {
    int looks = 0;
    for (const Call& call : CallsOnTheFiles(trace, "src", "dst")) {
        if (call.file == "src" && IsInFamily(call.name, kReadCalls)) {
            break;
        }
        if (call.file == "src" && call.name == "lseek" &&
            (call.text.find("SEEK_DATA") != std::string::npos ||
             call.text.find("SEEK_HOLE") != std::string::npos)) {
            ++looks;
        }
    }
    return looks;
}

class HoleCheckRace : public testing::TestWithParam<SourceChange> {
protected:
    void SetUp() override {
        REQUIRE_FUSE();
        REQUIRE_STRACE();
    }
};

TEST_P(HoleCheckRace, CopyIsTheSourceBeforeOrAfterOrAPrefix) {
    const std::string data = PatternText(static_cast<size_t>(kHoleCheckData));
    const std::vector<std::string> lies = {"src:no-data"};
    // The second walk's first look is the last before the first read.
    const ChangedCopy unchanged = CopyChanged(data, kHoleCheckSize, lies, "");
    const int looks = ListingLooksBeforeTheFirstRead(unchanged.trace);
    ASSERT_GE(looks, 2) << "the holes were not checked:\n" << unchanged.trace;
    const ChangedCopy held = CopyChanged(data, kHoleCheckSize, lies,
                                         "seek," + std::to_string(looks) + "," + GetParam().change);
    const std::string& after = held.after;
    ASSERT_NE(held.before, after) << "the source did not change";
    const bool prefix =
        held.copy.size() <= after.size() && after.compare(0, held.copy.size(), held.copy) == 0;
    EXPECT_TRUE(held.copy == held.before || held.copy == after || prefix)
        << "the copy has " << held.copy.size() << " bytes; the source had " << held.before.size()
        << " and has " << after.size();
}

INSTANTIATE_TEST_SUITE_P(Changes, HoleCheckRace, testing::ValuesIn(kSourceChanges),
                         [](const testing::TestParamInfo<SourceChange>& param) {
                             return std::string(param.param.name);
                         });

// A source whose blocks look dense is asked once whether it holds a hole
// before its bytes are read in order. Right after that look, it is written
// into, cut or punched: the copy must be the source as it is after.
class DenseCheckRace : public HoleCheckRace {};

TEST_P(DenseCheckRace, CopyIsTheSourceAfterTheChange) {
    const std::string data = PatternText(static_cast<size_t>(kHoleCheckSize));
    const ChangedCopy unchanged = CopyChanged(data, kHoleCheckSize, {}, "");
    ASSERT_GE(ListingLooksBeforeTheFirstRead(unchanged.trace), 1)
        << "no look for a hole before the first read:\n"
        << unchanged.trace;
    // Nothing is read before the change: the copy is the source after it.
    const ChangedCopy held =
        CopyChanged(data, kHoleCheckSize, {}, std::string("seek,1,") + GetParam().change);
    ASSERT_NE(held.before, held.after) << "the source did not change";
    EXPECT_TRUE(held.copy == held.after)
        << "the copy has " << held.copy.size() << " bytes; the source has " << held.after.size();
}

INSTANTIATE_TEST_SUITE_P(Changes, DenseCheckRace, testing::ValuesIn(kSourceChanges),
                         [](const testing::TestParamInfo<SourceChange>& param) {
                             return std::string(param.param.name);
                         });

// A source cut once the copy has read past where it now ends: on every
// road, the copy ends where the source now ends, as it would have had the
// cut come before reading got there, and never holds the bytes cut off.
struct CutRow {
    std::string name;
    std::vector<std::string> lies;
    // Cut as the copy reads the source's last byte alone, as the sparse
    // road does where the source ends in a hole once it has looked at the
    // size for the last time; else at fault_fs's second read. The copy's
    // reads are fault_fs's only with direct I/O.
    bool atTheLastByte = false;
};

void PrintTo(const CutRow& row, std::ostream* os) {
    *os << row.name;
}

std::vector<CutRow> CutRows() {
    const std::vector<std::pair<const char*, std::vector<std::string>>> roads = {
        {"Dense", {}},
        {"Sparse", {}},
        {"NoDataListed", {"src:no-data"}},
        {"EmptyRunsListed", {"src:hole-at-data"}},
    };
    std::vector<CutRow> rows;
    for (const auto& [name, lies] : roads) {
        for (const bool directIo : {false, true}) {
            CutRow row{std::string(name) + (directIo ? "DirectIo" : "Cached"), lies};
            if (directIo) {
                row.lies.emplace_back("src:direct-io");
            }
            rows.push_back(row);
        }
    }
    // The sparse road sizes the copy at its last look at the source's size,
    // and only then reads the last byte of a source that ends in a hole:
    // cut as that byte is read, the copy must still end where the source
    // now ends. A user would otherwise get a 4 MiB copy of a file of 1,000
    // bytes, and no word of it.
    rows.push_back({"SparseAtTheLastByteDirectIo", {"src:direct-io"}, true});
    return rows;
}

// The place, among the copy's reads of the source, of the one that read
// the byte at `offset` alone and got it; 0 if none did.
int ReadOfTheByteAt(const std::string& trace, off_t offset) {
    const std::string at = ", " + std::to_string(offset);
    int reads = 0;
    for (const Call& call : CallsOnTheFiles(trace, "src", "dst")) {
        if (call.file != "src" || !IsInFamily(call.name, kReadCalls)) {
            continue;
        }
        ++reads;
        const std::string& text = call.text;
        if (text.find(at) != std::string::npos && text.size() >= 4 &&
            text.compare(text.size() - 4, 4, " = 1") == 0) {
            return reads;
        }
    }
    return 0;
}

class CutWhileRead : public testing::TestWithParam<CutRow> {
protected:
    void SetUp() override {
        REQUIRE_FUSE();
        REQUIRE_STRACE();
    }
};

TEST_P(CutWhileRead, CopyEndsWhereTheSourceNowEnds) {
    // 3 MiB of data (and 1 MiB of hole after it, on the sparse road), cut
    // to 1,000 bytes once fault_fs has answered its second read, by when
    // the copy has read a block at least, or the read of the last byte,
    // whose place the trace of a copy left uncut shows.
    const std::string data = PatternText(static_cast<size_t>(3 * kMiB));
    const off_t size = GetParam().name.rfind("Sparse", 0) == 0 ? 4 * kMiB : 3 * kMiB;
    int read = 2;
    if (GetParam().atTheLastByte) {
        const ChangedCopy whole = CopyChanged(data, size, GetParam().lies, "");
        read = ReadOfTheByteAt(whole.trace, size - 1);
        ASSERT_GT(read, 0) << "the copy did not read the last byte alone:\n" << whole.trace;
    }
    const ChangedCopy cut =
        CopyChanged(data, size, GetParam().lies, "read," + std::to_string(read) + ",cut,1000");
    ASSERT_EQ(cut.after.size(), 1000U) << "the source was not cut";
    if (GetParam().atTheLastByte) {
        ASSERT_EQ(ReadOfTheByteAt(cut.trace, size - 1), read)
            << "the cut did not come as the last byte was read:\n"
            << cut.trace;
    }
    EXPECT_EQ(cut.copy.size(), cut.after.size());
    EXPECT_TRUE(cut.copy == cut.after)
        << "the copy is not the source as it now is: " << Difference(cut.copy, cut.after);
}

INSTANTIATE_TEST_SUITE_P(Changes, CutWhileRead, testing::ValuesIn(CutRows()),
                         [](const testing::TestParamInfo<CutRow>& param) {
                             return param.param.name;
                         });

// The place, among a copy's looks at the listing, of the first look after
// its first read whose line holds `text`; 0 if there is none.
int LookAfterTheFirstRead(const std::string& trace, const std::string& text) {
    int looks = 0;
    bool read = false;
    for (const Call& call : CallsOnTheFiles(trace, "src", "dst")) {
        read = read || (call.file == "src" && IsInFamily(call.name, kReadCalls));
        if (call.file == "src" && call.name == "lseek" &&
            (call.text.find("SEEK_DATA") != std::string::npos ||
             call.text.find("SEEK_HOLE") != std::string::npos)) {
            ++looks;
            if (read && call.text.find(text) != std::string::npos) {
                return looks;
            }
        }
    }
    return 0;
}

// A source whose listing hides data, punched as the copy begins to check
// its holes: the listing then lists as data what the first walk over it met
// as a hole and did not copy. The copy must hold that data, where the
// source held it before the punch and holds it still. Its times stay as
// they were, as a clock that ticks in seconds may show them, so that they
// do not tell of the change.
TEST(ListingChangedBetweenWalks, DataListedOnlyLaterIsCopied) {
    REQUIRE_FUSE();
    REQUIRE_STRACE();
    const std::string data = PatternText(static_cast<size_t>(2 * kMiB));
    const std::vector<std::string> lies = {"src:hole-from=" + std::to_string(kMiB),
                                           "src:frozen-times"};
    // The first look at the start after the first read begins the second walk.
    const ChangedCopy unchanged = CopyChanged(data, 2 * kMiB, lies, "");
    ASSERT_EQ(unchanged.copy, data);
    const int looks = LookAfterTheFirstRead(unchanged.trace, " 0, SEEK_DATA");
    ASSERT_GT(looks, 0) << unchanged.trace;
    const off_t punchFrom = kMiB - 64 * kKiB;
    const off_t punchTo = kMiB + 256 * kKiB + 100;
    const ChangedCopy punched =
        CopyChanged(data, 2 * kMiB, lies,
                    "seek," + std::to_string(looks) + ",punch," + std::to_string(punchFrom) + "," +
                        std::to_string(punchTo - punchFrom));
    ASSERT_NE(punched.before, punched.after) << "the source was not punched";
    ASSERT_EQ(punched.copy.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        if (punched.copy[i] != punched.before[i] && punched.copy[i] != punched.after[i]) {
            FAIL() << "the copy differs from the source before and after the punch at " << i;
        }
    }
}

// The same, with a bad sector in the data listed only later: reading it
// fails, and the copy, which has the source's size by then, is cut where
// the walk stood, before that data, so that it is a prefix of the source as
// it was before the punch and as it is after.
TEST(ListingChangedBetweenWalks, ReadFailingInDataListedOnlyLaterLeavesAPrefix) {
    REQUIRE_FUSE();
    REQUIRE_STRACE();
    const std::string data = PatternText(static_cast<size_t>(2 * kMiB));
    std::vector<std::string> lies = {"src:hole-from=" + std::to_string(kMiB), "src:frozen-times"};
    const ChangedCopy unchanged = CopyChanged(data, 2 * kMiB, lies, "");
    ASSERT_EQ(unchanged.copy, data);
    const int looks = LookAfterTheFirstRead(unchanged.trace, " 0, SEEK_DATA");
    ASSERT_GT(looks, 0) << unchanged.trace;
    const off_t punchFrom = kMiB - 64 * kKiB;
    const off_t punchTo = kMiB + 256 * kKiB + 100;
    lies.push_back("src:read-eio=" + std::to_string(3 * kMiB / 2));
    const ChangedCopy punched =
        CopyChanged(data, 2 * kMiB, lies,
                    "seek," + std::to_string(looks) + ",punch," + std::to_string(punchFrom) + "," +
                        std::to_string(punchTo - punchFrom),
                    {}, std::string(kFailed) + "read src: input/output error");
    ASSERT_NE(punched.before, punched.after) << "the source was not punched";
    EXPECT_LE(punched.copy.size(), static_cast<size_t>(punchFrom));
    for (size_t i = 0; i < punched.copy.size(); ++i) {
        if (punched.copy[i] != punched.before[i] && punched.copy[i] != punched.after[i]) {
            FAIL() << "the copy differs from the source before and after the punch at " << i;
        }
    }
}

// A source whose listing hides the middle of its data, cut inside that
// data as the walk over the holes begins, with a bad sector at its very
// end. Following the run the listing hid, reading meets the end at the cut;
// the walk then looks at the last hole and fails there. The copy, which has
// the source's size by then, must be cut no further than where reading
// met the end: past it the copy holds zeros where the source held data
// before the cut, and then data it no longer holds.
TEST(ListingChangedBetweenWalks, CutThenAFailingReadLeavesAPrefix) {
    REQUIRE_FUSE();
    const off_t size = 2 * kMiB;
    std::string data(static_cast<size_t>(size), '\0');
    const std::string pattern = PatternText(static_cast<size_t>(kMiB + 256 * kKiB));
    data.replace(static_cast<size_t>(128 * kKiB), static_cast<size_t>(kMiB),
                 pattern.substr(0, static_cast<size_t>(kMiB)));
    data.replace(static_cast<size_t>(1280 * kKiB), static_cast<size_t>(128 * kKiB),
                 pattern.substr(0, static_cast<size_t>(128 * kKiB)));
    const off_t cutTo = kMiB;
    const ChangedCopy cut =
        CopyChanged(data, size,
                    {"src:hole-from=" + std::to_string(384 * kKiB), "src:direct-io",
                     "src:read-eio=" + std::to_string(size - 1000), "src:mtime-back"},
                    "seek,10,cut," + std::to_string(cutTo),
                    {{0, 128 * kKiB}, {1152 * kKiB, 128 * kKiB}, {1408 * kKiB, size - 1408 * kKiB}},
                    std::string(kFailed) + "read src: input/output error");
    ASSERT_EQ(cut.after.size(), static_cast<size_t>(cutTo)) << "the source was not cut";
    const std::vector<Call> calls = CallsOnTheFiles(cut.trace, "src", "dst");
    ASSERT_TRUE(std::any_of(calls.begin(), calls.end(),
                            [&](const Call& call) {
                                return IsInFamily(call.name, kReadCalls) &&
                                       call.text.find(", " + std::to_string(cutTo) + ")") !=
                                           std::string::npos &&
                                       call.text.substr(call.text.rfind(" = ")) == " = 0";
                            }))
        << "reading the run did not meet the end at the cut:\n"
        << cut.trace;
    EXPECT_LE(cut.copy.size(), static_cast<size_t>(cutTo));
    for (size_t i = 0; i < cut.copy.size(); ++i) {
        if (cut.copy[i] != cut.before[i] &&
            (i >= cut.after.size() || cut.copy[i] != cut.after[i])) {
            FAIL() << "the copy differs from the source before and after the cut at " << i;
        }
    }
}

// A dense source whose blocks are counted late (ZFS, just written) and
// whose listing gives no hole: nothing can be hidden, and the listing is
// walked once, also where the source is written into while it is copied
// (a copy with no hole taken unread holds what reading gave). On ZFS each
// further walk waits for the source's pending writes to reach the disk.
struct DenseListingRow {
    const char* name;
    std::string change; // fault_fs's, on "src", or none
    // The source grows once the copy has taken its size: the copy may end
    // there, as a read that met the end before the write, or where the
    // source now ends, but never past the size taken with zeros where the
    // source grew.
    bool grownOnceItsSizeIsTaken = false;
};

void PrintTo(const DenseListingRow& row, std::ostream* os) {
    *os << row.name;
}

class ListingWithoutHoles : public testing::TestWithParam<DenseListingRow> {};

TEST_P(ListingWithoutHoles, IsWalkedOnce) {
    REQUIRE_FUSE();
    REQUIRE_STRACE();
    const std::string data = PatternText(static_cast<size_t>(2 * kMiB));
    const ChangedCopy copied = CopyChanged(data, 2 * kMiB, {"src:blocks=8"}, GetParam().change);
    if (!GetParam().change.empty()) {
        ASSERT_NE(copied.before, copied.after) << "the source was not written into";
    }
    if (GetParam().grownOnceItsSizeIsTaken) {
        const std::vector<Call> calls = CallsOnTheFiles(copied.trace, "src", "dst");
        ASSERT_TRUE(std::any_of(calls.begin(), calls.end(),
                                [](const Call& call) {
                                    return call.name == "lseek" &&
                                           call.text.find("SEEK_END") != std::string::npos &&
                                           call.text.substr(call.text.rfind(" = ")) ==
                                               " = " + std::to_string(2 * kMiB);
                                }))
            << "the size was not taken before the source grew:\n"
            << copied.trace;
        EXPECT_TRUE(copied.copy == copied.before || copied.copy == copied.after)
            << "the copy is neither the source before it grew nor after: "
            << Difference(copied.copy, copied.after);
    } else {
        EXPECT_TRUE(copied.copy == copied.after) << "the copy differs from the source";
    }
    // The data at 0, where it ends, and that none follows.
    EXPECT_EQ(ListingLooks(copied.trace), 3) << copied.trace;
}

// The write lands in the data after the first look at the listing, before
// the data is read: the copy holds it, and the times show the change. Or
// 4 KiB are appended once the listing has shown that no data follows and
// the size is taken, before the copy looks at where it ends.
INSTANTIATE_TEST_SUITE_P(
    Changes, ListingWithoutHoles,
    testing::Values(DenseListingRow{"Unchanged", ""},
                    DenseListingRow{"WrittenWhileCopied", "seek,1,write,0,4096"},
                    DenseListingRow{"GrownOnceItsSizeIsTaken",
                                    "seek-stat,3,write," + std::to_string(2 * kMiB) + ",4096",
                                    true}),
    [](const testing::TestParamInfo<DenseListingRow>& param) {
        return std::string(param.param.name);
    });

// 1 MiB with a hole at 256 KiB and another after it, whose size stays
// shown at 2 MiB, cut to 768 KiB once the copy has listed it to its end:
// reading then ends before the size, and the copy is made again by a plain
// read, which holds the source as it now is. The listing is not walked
// again for the change: what it would add was read.
TEST(CutWhileCopied, CopyMadeAgainByAPlainReadIsNotListedAgain) {
    REQUIRE_FUSE();
    REQUIRE_STRACE();
    std::string data = PatternText(static_cast<size_t>(kMiB));
    data.replace(static_cast<size_t>(256 * kKiB), static_cast<size_t>(256 * kKiB),
                 static_cast<size_t>(256 * kKiB), '\0');
    const ChangedCopy cut =
        CopyChanged(data, 2 * kMiB, {"src:size=" + std::to_string(2 * kMiB)},
                    "seek,5,cut," + std::to_string(768 * kKiB), {{256 * kKiB, 256 * kKiB}});
    ASSERT_NE(cut.before, cut.after) << "the source was not cut";
    EXPECT_TRUE(cut.copy == cut.after) << Difference(cut.copy, cut.after);
    // The listing, its two extents and that none follows, and again once
    // the size is taken (6); the walk over the holes, which the blocks,
    // counted again after the cut, leave unbounded (5).
    EXPECT_EQ(ListingLooks(cut.trace), 11) << cut.trace;
}

// 1 MiB of data, a hole of 1 MiB and 1 MiB of data, cut to 1 MiB once the
// copy has listed the last extent, before it reads it: reading there meets
// the end, and the copy ends at 1 MiB, where the hole began. No hole lies
// before that end, so nothing rests on the blocks' word: the holes are not
// checked, and the source, though changed, is not looked at again. Each of
// those walks would wait, on ZFS, for the source's pending writes.
TEST(CutWhileCopied, ToWhereItsFirstHoleBeganIsNotWalkedAgain) {
    REQUIRE_FUSE();
    REQUIRE_STRACE();
    const std::string data = PatternText(static_cast<size_t>(3 * kMiB));
    const ChangedCopy cut =
        CopyChanged(data, 3 * kMiB, {}, "seek,4,cut," + std::to_string(kMiB), {{kMiB, kMiB}});
    ASSERT_EQ(cut.after.size(), static_cast<size_t>(kMiB)) << "the source was not cut";
    EXPECT_TRUE(cut.copy == cut.after) << Difference(cut.copy, cut.after);
    // The data at 0, where it ends, the data after the hole and where it
    // ends.
    EXPECT_EQ(ListingLooks(cut.trace), 4) << cut.trace;
}

// A source whose listing hides data, written into a hole or past its end
// while it is copied: the new data, listed as data, must not pass for the
// data the listing hid, and the copy is the source as it is after the
// write. Where its times stay as they were, as a clock that ticks in
// seconds may show them, they do not tell of the write; where they do, the
// source is looked at again, and the copy must keep what the first look
// found.
struct WriteRow {
    const char* name;
    std::string content; // the source's bytes, a hole after them up to `size`
    off_t size;
    std::vector<std::string> lies;
    // fault_fs's CALL,K for the write; empty: the first look at the start
    // after the first read, which begins the walks over the holes.
    std::string when;
    off_t at;
    off_t length;
    std::vector<std::pair<off_t, off_t>> holes{}; // punched in `content`
    // A byte of data that the listing hides and the write leaves alone, or
    // -1: the copy's looks must give a hole there, and a copy of the source
    // left unwritten must find it.
    off_t hidden = -1;
};

void PrintTo(const WriteRow& row, std::ostream* os) {
    *os << row.name;
}

// 5,098,996 bytes: data at [2 MiB, 2,111,490), zeros written up to
// 2,152,007, the 4,095 bytes there, and data at [2,210,167, 2,359,296),
// with holes between. The listing ends the data at 2,111,490 and gives a
// hole from there up to the block where 2,210,167 lies (2,207,744), over
// the zeros and the 4,095 bytes. The blocks are counted as a compressing
// file system counts them, which keeps none for zeros and counts fresh
// data late: 344 sectors, those of the data, throughout. The data listed
// leaves 9,728 bytes of them unexplained, more than the allowance of two
// blocks (the file's own, and a pointer block for data past its 12th
// block): the walks over the holes read the hole's middle and find the
// 4,095 bytes. As they begin, another writer appends 4,096 bytes, and the
// source, seen to change, is copied again from a new look. There the
// appended block, listed (7,680 bytes in sectors), leaves 2,048 bytes
// unexplained, which the allowance explains (four blocks now: the appended
// block lies past what one pointer block maps): the holes are taken on the
// listing's word, and a user gets zeros where the first look found the
// 4,095 bytes. The write comes as the walks begin, once the listing was
// looked at whole, and not at the copy's third look: the first look would
// then list the appended block too, weigh the blocks as the second does,
// and find nothing either.
WriteRow SecondLookRow() {
    const off_t size = 5098996;
    const off_t hiddenAt = 2152007;
    std::string content = PatternText(2359296);
    content.replace(2111490, static_cast<size_t>(hiddenAt) - 2111490,
                    static_cast<size_t>(hiddenAt) - 2111490, '\0');
    return {"SecondLookKeepsWhatTheFirstFound",
            content,
            size,
            {"src:hole-from=2111490", "src:blocks=344"},
            "",
            size,
            4096,
            {{0, 2 * kMiB}, {hiddenAt + 4095, 2210167 - (hiddenAt + 4095)}},
            hiddenAt};
}

std::vector<WriteRow> WriteRows() {
    // 64 KiB of data, then 4 KiB that the listing hides behind 64 KiB of
    // zeros written on each side.
    const std::string zeros(static_cast<size_t>(64 * kKiB), '\0');
    const std::string behindZeros = PatternText(static_cast<size_t>(64 * kKiB)) + zeros +
                                    PatternText(static_cast<size_t>(4 * kKiB)) + zeros;
    return {
        // 1 MiB hidden, and 1 MiB less a block written as the copy begins
        // to read: the blocks counted as the copy began do not hold the new
        // data. Weighed against those, the data listed would explain them:
        // they are counted again. Otherwise a user gets zeros for the
        // hidden MiB.
        {"BlocksCountedAgain",
         PatternText(static_cast<size_t>(2 * kMiB)),
         4 * kMiB,
         {"src:hole-from=" + std::to_string(kMiB), "src:direct-io", "src:frozen-times"},
         "read,2",
         3 * kMiB,
         kMiB - 4096},
        // 4 KiB hidden behind written zeros, on a compressing file system
        // that keeps no blocks for zeros: the blocks shown (fault_fs's,
        // the same throughout) are those of the data, the hidden 4 KiB and
        // 8 KiB more, which are written into the hole once the walks over
        // the holes begin. The walks find those 8 KiB listed where the
        // copy's first walk over the listing met a hole: the listing moved,
        // and the blocks it leaves unexplained may be data as well as the
        // file system's own. Otherwise the 4 KiB left pass for the file
        // system's own, and a user gets 4 KiB of zeros where the hidden
        // data was.
        {"ListedOnlyByTheWalks",
         behindZeros,
         kMiB,
         {"src:hole-from=" + std::to_string(64 * kKiB),
          "src:blocks=" + std::to_string((64 + 4 + 8) * kKiB / 512), "src:frozen-times"},
         "",
         kMiB / 2,
         8 * kKiB},
        SecondLookRow(),
    };
}

// Whether a copy's looks at the listing, as its trace shows them, gave the
// byte at `offset` as data: a look for the hole after data found at or
// before it that answered past it.
bool ListedAsData(const std::string& trace, off_t offset) {
    for (const Call& call : CallsOnTheFiles(trace, "src", "dst")) {
        const size_t hole = call.text.find(", SEEK_HOLE)");
        const size_t answer = call.text.rfind(" = ");
        if (call.file != "src" || call.name != "lseek" || hole == std::string::npos ||
            answer == std::string::npos || call.text.find(" = -1") != std::string::npos) {
            continue;
        }
        const size_t from = call.text.rfind(", ", hole - 1) + 2;
        if (std::stoll(call.text.substr(from, hole - from)) <= offset &&
            offset < std::stoll(call.text.substr(answer + 3))) {
            return true;
        }
    }
    return false;
}

// Whether a copy read the byte at `offset`, as its trace shows its reads
// at an offset (the last argument, or for preadv2 the one before its
// flags) and what they gave.
bool ReadTheByteAt(const std::string& trace, off_t offset) {
    for (const Call& call : CallsOnTheFiles(trace, "src", "dst")) {
        const bool atOffset = call.name == "pread64" || call.name == "preadv";
        size_t end = call.text.rfind(") = ");
        const size_t result = end + 4;
        if (call.file != "src" || (!atOffset && call.name != "preadv2") ||
            end == std::string::npos || call.text.find(" = -1") != std::string::npos) {
            continue;
        }
        if (!atOffset) {
            end = call.text.rfind(", ", end);
        }
        const size_t from = call.text.rfind(", ", end - 1) + 2;
        const off_t at = std::stoll(call.text.substr(from, end - from));
        if (at <= offset && offset < at + std::stoll(call.text.substr(result))) {
            return true;
        }
    }
    return false;
}

class WrittenWhileCopied : public testing::TestWithParam<WriteRow> {
protected:
    void SetUp() override {
        REQUIRE_FUSE();
        REQUIRE_STRACE();
    }
};

TEST_P(WrittenWhileCopied, NewDataDoesNotPassForTheDataTheListingHid) {
    const WriteRow& row = GetParam();
    std::string when = row.when;
    if (when.empty() || row.hidden >= 0) {
        const ChangedCopy unchanged = CopyChanged(row.content, row.size, row.lies, "", row.holes);
        if (row.hidden >= 0) {
            ASSERT_FALSE(ListedAsData(unchanged.trace, row.hidden))
                << "the listing does not hide the data at " << row.hidden << ":\n"
                << unchanged.trace;
            ASSERT_TRUE(unchanged.copy == unchanged.before)
                << "left unwritten, the copy is not exact: "
                << Difference(unchanged.copy, unchanged.before);
        }
        const int look = LookAfterTheFirstRead(unchanged.trace, " 0, SEEK_DATA");
        ASSERT_GT(look, 0) << "the holes were not walked:\n" << unchanged.trace;
        if (when.empty()) {
            when = "seek," + std::to_string(look);
        }
    }
    const ChangedCopy written = CopyChanged(
        row.content, row.size, row.lies,
        when + ",write," + std::to_string(row.at) + "," + std::to_string(row.length), row.holes);
    ASSERT_NE(written.before, written.after) << "the source was not written into";
    if (row.hidden >= 0) {
        ASSERT_TRUE(ReadTheByteAt(written.trace, row.hidden))
            << "the hidden data was never found:\n"
            << written.trace;
    }
    EXPECT_EQ(written.copy.size(), written.after.size());
    EXPECT_TRUE(written.copy == written.after) << "the copy is not the source after the write: "
                                               << Difference(written.copy, written.after);
}

INSTANTIATE_TEST_SUITE_P(Lies, WrittenWhileCopied, testing::ValuesIn(WriteRows()),
                         [](const testing::TestParamInfo<WriteRow>& param) {
                             return std::string(param.param.name);
                         });

// 1 MiB of data and 64 KiB more that the listing hides, a hole, and 1 MiB
// of data up to 4 MiB. As the copy ends its walk over the listing, another
// writer cuts or punches the last 64 KiB. The blocks, counted after that,
// then equal the data listed before it, and the hidden 64 KiB look
// explained; the source must be seen to have changed, and looked at again:
// listed anew, its blocks leave the 64 KiB unexplained, and the walk over
// the holes finds them. Each row's times show the change in one way only,
// as a clock that ticks in seconds may show it. Where that way did not
// count, a user would get zeros where the source held data throughout.
struct ShownChangeRow {
    const char* name;
    std::string times; // fault_fs's lies about the times
    std::string change;
};

void PrintTo(const ShownChangeRow& row, std::ostream* os) {
    *os << row.name;
}

class ChangeShownOneWay : public testing::TestWithParam<ShownChangeRow> {};

TEST_P(ChangeShownOneWay, SendsTheSourceRoundAgain) {
    REQUIRE_FUSE();
    REQUIRE_STRACE();
    const off_t hidden = 64 * kKiB;
    std::string data = PatternText(static_cast<size_t>(4 * kMiB));
    data.replace(static_cast<size_t>(kMiB + hidden), static_cast<size_t>(2 * kMiB - hidden),
                 static_cast<size_t>(2 * kMiB - hidden), '\0');
    std::vector<std::string> lies = {"src:hole-from=" + std::to_string(kMiB)};
    std::istringstream times(GetParam().times);
    for (std::string lie; times >> lie;) {
        lies.push_back("src:" + lie);
    }
    const std::vector<std::pair<off_t, off_t>> holes = {{kMiB + hidden, 2 * kMiB - hidden}};
    const ChangedCopy unchanged = CopyChanged(data, 4 * kMiB, lies, "", holes);
    ASSERT_TRUE(unchanged.copy == data) << Difference(unchanged.copy, data);
    ASSERT_FALSE(ListedAsData(unchanged.trace, kMiB))
        << "the listing does not hide the data at " << kMiB << ":\n"
        << unchanged.trace;
    // The walk over the holes begins with a look at the start, after the
    // first read: the change comes with the look before it.
    const int looks = LookAfterTheFirstRead(unchanged.trace, " 0, SEEK_DATA");
    ASSERT_GT(looks, 1) << "the holes were not walked:\n" << unchanged.trace;
    const ChangedCopy changed = CopyChanged(
        data, 4 * kMiB, lies, "seek," + std::to_string(looks - 1) + "," + GetParam().change, holes);
    ASSERT_NE(changed.after, changed.before) << "the source did not change";
    EXPECT_EQ(NeitherBeforeNorAfter(changed), std::string::npos)
        << "the copy is not the source as a read made while it changed gives it: "
        << Difference(changed.copy, changed.after);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeShownOneWay,
    testing::Values(
        // Every time held: only the size shows the cut.
        ShownChangeRow{"CutWithItsTimesHeld", "frozen-times",
                       "cut," + std::to_string(4 * kMiB - 64 * kKiB)},
        // The punch lands within the second of the last change of status:
        // only the modification time's seconds move.
        ShownChangeRow{"PunchedWithinTheSecondOfItsLastChange", "clock-in-seconds=0",
                       "punch," + std::to_string(4 * kMiB - 64 * kKiB) + ",65536"},
        // The modification time is put back after the punch, a second
        // later: only the change time's seconds move.
        ShownChangeRow{"PunchedWithItsModificationTimePutBack", "clock-in-seconds=1 mtime-back",
                       "punch," + std::to_string(4 * kMiB - 64 * kKiB) + ",65536"}),
    [](const testing::TestParamInfo<ShownChangeRow>& param) {
        return std::string(param.param.name);
    });

// The looks at the listing (SEEK_DATA, SEEK_HOLE) a copy made before it
// first read the source at `offset`, as its trace shows them, or 0.
int LooksBeforeReadingAt(const std::string& trace, off_t offset) {
    const std::string at = ", " + std::to_string(offset) + ")";
    int looks = 0;
    for (const Call& call : CallsOnTheFiles(trace, "src", "dst")) {
        if (call.file != "src") {
            continue;
        }
        if (call.name == "lseek" && (call.text.find("SEEK_DATA") != std::string::npos ||
                                     call.text.find("SEEK_HOLE") != std::string::npos)) {
            ++looks;
        } else if (IsInFamily(call.name, kReadCalls) && call.text.find(at) != std::string::npos) {
            return looks;
        }
    }
    return 0;
}

// A source of 256 KiB of data, a hole, 512 KiB more data that its listing
// hides, and a hole to 2 MiB, into whose end another writer puts 512 KiB as
// the copy begins to check the one hole the listing gives, and then puts
// the modification time back (touch -r, rsync --times, tar extracting over
// it). The new data, found at the hole's end, fills the blocks counted
// before the write, as the hidden data would: only the change time tells
// that the source changed, and the copy must be made again from a new look
// at it, or the hidden 512 KiB are zeros in the copy, neither the source
// before the write nor after it.
TEST(RewrittenWithItsTimeKept, ChangeTimeShowsTheChange) {
    REQUIRE_FUSE();
    REQUIRE_STRACE();
    if (COPYFILE_EMULATED) {
        GTEST_SKIP() << "under an emulator of another processor the program may be shown its times "
                        "in whole seconds (qemu-user's fstat for s390x): a change within a second "
                        "cannot show";
    }
    {
        const Sandbox box;
        box.Write("probe", "x");
        struct stat probe {};
        ASSERT_EQ(::stat(box.Path("probe").c_str(), &probe), 0);
        if (probe.st_ctim.tv_nsec == 0) {
            GTEST_SKIP() << "the times show no fraction of a second here (as under an emulator of "
                            "another processor): a change within a second cannot show";
        }
    }
    const off_t hiddenAt = 512 * kKiB;
    std::string data = PatternText(static_cast<size_t>(kMiB));
    std::fill(data.begin() + 256 * kKiB, data.begin() + hiddenAt, '\0');
    const std::vector<std::string> lies = {"src:data-ends=" + std::to_string(300 * kKiB),
                                           "src:mtime-back"};
    const std::vector<std::pair<off_t, off_t>> hole = {{256 * kKiB, 256 * kKiB}};
    const ChangedCopy unchanged = CopyChanged(data, 2 * kMiB, lies, "", hole);
    ASSERT_EQ(unchanged.copy, unchanged.before);
    // The look after which the hole's first block is read.
    const int looks = LooksBeforeReadingAt(unchanged.trace, 256 * kKiB);
    ASSERT_GT(looks, 0) << unchanged.trace;
    const ChangedCopy written =
        CopyChanged(data, 2 * kMiB, lies,
                    "seek," + std::to_string(looks) + ",write," + std::to_string(3 * hiddenAt) +
                        "," + std::to_string(hiddenAt),
                    hole);
    ASSERT_NE(written.before, written.after) << "the source was not written into";
    ASSERT_EQ(written.after.substr(static_cast<size_t>(hiddenAt), static_cast<size_t>(hiddenAt)),
              data.substr(static_cast<size_t>(hiddenAt)));
    EXPECT_EQ(written.copy.size(), written.after.size());
    EXPECT_TRUE(written.copy == written.after) << "the copy is not the source after the write";
}

// 1 MiB of data and a hole up to 1.5 MiB, shown 2 MiB long and with more
// blocks than the data: the walk over the holes' ends meets the source's
// end in the last block it shows. As the walk over the middles begins,
// another writer writes from 1.5 MiB up to 2 MiB, where the listing lists
// nothing. Reading has then answered at different offsets as no one file
// can, and only a plain read from the start tells what the file holds: the
// copy is made again so, and holds what the writer wrote. Its last byte,
// readable now, says nothing of the block before it, met as the end. Its
// times stay as they were, so that the source is not looked at again.
TEST(GrownAfterItsEndWasMet, CopyIsMadeAgainByAPlainRead) {
    REQUIRE_FUSE();
    REQUIRE_STRACE();
    const std::string data = PatternText(static_cast<size_t>(kMiB));
    const off_t size = 3 * kMiB / 2;
    const std::vector<std::string> lies = {"src:size=" + std::to_string(2 * kMiB),
                                           "src:blocks=" + std::to_string((kMiB + 64 * kKiB) / 512),
                                           "src:data-ends=" + std::to_string(kMiB),
                                           "src:frozen-times"};
    const ChangedCopy unchanged = CopyChanged(data, size, lies, "");
    ASSERT_EQ(unchanged.copy, unchanged.after);
    // The looks at the listing from its start: the copy of the listed
    // data, the walk over the ends, the walk over the middles.
    int looks = 0;
    int fromTheStart = 0;
    for (const Call& call : CallsOnTheFiles(unchanged.trace, "src", "dst")) {
        if (call.file == "src" && call.name == "lseek" &&
            (call.text.find("SEEK_DATA") != std::string::npos ||
             call.text.find("SEEK_HOLE") != std::string::npos)) {
            ++looks;
            if (call.text.find(" 0, SEEK_DATA") != std::string::npos && ++fromTheStart == 3) {
                break;
            }
        }
    }
    ASSERT_EQ(fromTheStart, 3) << "the middles were not walked\n" << unchanged.trace;
    const ChangedCopy grown =
        CopyChanged(data, size, lies,
                    "seek," + std::to_string(looks) + ",write," + std::to_string(size) + "," +
                        std::to_string(2 * kMiB - size));
    ASSERT_EQ(grown.after.size(), static_cast<size_t>(2 * kMiB)) << "the source did not grow";
    EXPECT_EQ(NeitherBeforeNorAfter(grown), std::string::npos);
    EXPECT_TRUE(grown.copy == grown.after) << Difference(grown.copy, grown.after);
}

// A source whose listing hides all but its first 420 KiB, punched once
// those are copied: most of the data listed is gone, the blocks left count
// fewer than it, and so bound nothing, and the ends of the one hole the
// listing now gives hold zeros. Only the source's times tell that it
// changed: the source is looked at once more, and the copy holds the data
// past the punch, each byte as before or after it.
TEST(PunchedWhileCopied, LookedAtAgainTheCopyHoldsTheDataPastThePunch) {
    REQUIRE_FUSE();
    REQUIRE_STRACE();
    const std::string data = PatternText(1454080) + std::string(110064, '\0');
    const std::vector<std::string> lies = {"src:data-ends=430714"};
    const ChangedCopy unchanged = CopyChanged(data, 1564144, lies, "");
    ASSERT_EQ(unchanged.copy, data);
    const int looks = LookAfterTheFirstRead(unchanged.trace, "");
    ASSERT_GT(looks, 0) << unchanged.trace;
    const ChangedCopy punched =
        CopyChanged(data, 1564144, lies, "seek," + std::to_string(looks) + ",punch,40960,1136718");
    ASSERT_NE(punched.before, punched.after) << "the source was not punched";
    EXPECT_EQ(NeitherBeforeNorAfter(punched), std::string::npos);
    const size_t pastThePunch = 40960 + 1136718;
    EXPECT_TRUE(punched.copy.substr(pastThePunch) == data.substr(pastThePunch))
        << "the data past the punch is not in the copy";
}

// A file that shows even one sector fewer than its size needs is taken for
// sparse, whatever its listing says (a compressing file system lists the
// whole file as data): read through the zero scan, its blocks of zeros stay
// holes in the copy.
TEST(FewerBlocksThanTheSize, BySectorStillKeepsTheZerosAsHoles) {
    REQUIRE_FUSE();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", false);
    std::string data = PatternText(static_cast<size_t>(kMiB));
    std::fill(data.begin() + 256 * kKiB, data.begin() + 768 * kKiB, '\0');
    fs.box.Write(src, data, kSourceMode);
    // 2,047 sectors: fewer than the 2,048 a MiB needs, and more than a MiB
    // divided by 513.
    ASSERT_TRUE(fs.Mount({"src:blocks=2047"})) << "fault_fs did not mount";
    const RunResult result = fs.Copy();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs.box.Read(dst) == data) << Difference(fs.box.Read(dst), data);
    EXPECT_LE(AllocatedBytes(fs.box.Path(dst)), 512 * kKiB + 64 * kKiB)
        << "the zeros were written as data";
}

// The zero scan leaves the destination's blocks of zeros as holes, in its
// preferred block where the buffer holds that a whole number of times, else
// in 4 KiB. A source of 16 KiB with 8 KiB of zeros inside, before a hole.
struct BlockSizeRow {
    const char* name;
    blksize_t shown; // the destination's preferred block, as fault_fs shows it
    off_t allocated; // the copy's blocks, on the 4 KiB blocks behind the mount
};

void PrintTo(const BlockSizeRow& row, std::ostream* os) {
    *os << row.name;
}

class PreferredBlock : public testing::TestWithParam<BlockSizeRow> {};

TEST_P(PreferredBlock, ZerosAreLeftInTheBlocksTheScanUses) {
    REQUIRE_FUSE();
    const BlockSizeRow& row = GetParam();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", false);
    const std::string dst = fs.Place("dst", true);
    std::string data = PatternText(static_cast<size_t>(16 * kKiB));
    std::fill(data.begin() + 4 * kKiB, data.begin() + 12 * kKiB, '\0');
    fs.box.Write(src, data, kSourceMode);
    ASSERT_EQ(::truncate(fs.box.Path(src).c_str(), kMiB), 0);
    data.resize(static_cast<size_t>(kMiB), '\0');
    ASSERT_TRUE(fs.Mount({"dst:blksize=" + std::to_string(row.shown)})) << "fault_fs did not mount";
    const RunResult result = fs.Copy();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs.box.Read(dst) == data) << Difference(fs.box.Read(dst), data);
    struct stat shown {};
    ASSERT_EQ(::stat(fs.box.Path("fuse/dst").c_str(), &shown), 0);
    ASSERT_EQ(shown.st_blksize, row.shown) << "the block size shown is not the lie's";
    EXPECT_EQ(AllocatedBytes(fs.box.Path(dst)), row.allocated);
}

INSTANTIATE_TEST_SUITE_P(Table, PreferredBlock,
                         testing::Values(
                             // NFS shows its transfer size, more than the buffer holds: 4 KiB
                             // blocks, and the two of zeros are holes.
                             BlockSizeRow{"LargerThanTheBufferIsScannedIn4KiB", 1 << 20, 8 * kKiB},
                             // As large as the buffer: one block, which holds data, written whole.
                             BlockSizeRow{"AsLargeAsTheBufferIsUsed", 256 << 10, 16 * kKiB}),
                         [](const testing::TestParamInfo<BlockSizeRow>& param) {
                             return std::string(param.param.name);
                         });

// A destination that prefers blocks of 512 bytes, the smallest a file
// system has, is scanned in those: a run of zeros inside one 4 KiB block is
// not written.
TEST(SmallestBlockSize, ZerosAreLeftIn512ByteBlocks) {
    REQUIRE_FUSE();
    REQUIRE_STRACE();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", false);
    const std::string dst = fs.Place("dst", true);
    std::string data = PatternText(static_cast<size_t>(4 * kKiB));
    std::fill(data.begin() + 512, data.begin() + 3584, '\0');
    fs.box.Write(src, data, kSourceMode);
    ASSERT_EQ(::truncate(fs.box.Path(src).c_str(), kMiB), 0);
    data.resize(static_cast<size_t>(kMiB), '\0');
    ASSERT_TRUE(fs.Mount({"dst:blksize=512"})) << "fault_fs did not mount";
    RunOptions options;
    options.workDir = fs.box.Path("work");
    const std::string log = fs.box.Path("copy.trace").string();
    const RunResult result = RunCopyfile({"src", "dst"}, options, TraceFileCalls(log, ""));
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs.box.Read(dst) == data) << Difference(fs.box.Read(dst), data);
    off_t written = 0;
    for (const Call& call : CallsOnTheFiles(ReadWhole(log), "src", "dst")) {
        const size_t equals = call.text.rfind("= ");
        if (call.file == "dst" && IsInFamily(call.name, kWriteCalls) &&
            equals != std::string::npos) {
            written += std::max<off_t>(0, std::stoll(call.text.substr(equals + 2)));
        }
    }
    EXPECT_EQ(written, 1024) << "only the two blocks of data are written:\n" << ReadWhole(log);
}

// A source whose listing gives up at an offset inside a block (a run of no
// length there): it is read whole from there, a buffer at a time. Its
// holes stay holes in the copy: no block of zeros is cut in two by where a
// read ends, and so none is written as data.
TEST(UnlistedFromInsideABlock, ZeroBlocksStayHoles) {
    REQUIRE_FUSE();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", false);
    {
        const int fd = ::open(fs.box.Path(src).c_str(), O_WRONLY | O_CREAT | O_TRUNC, kSourceMode);
        ASSERT_GE(fd, 0);
        const std::string block = PatternText(4096).replace(0, 1, 1, 'x');
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), 4096);
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 8 * kMiB - 4096), 4096);
        ASSERT_EQ(::ftruncate(fd, 8 * kMiB), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs.Mount({"src:empty-run=5000"})) << "fault_fs did not mount";

    const RunResult result = fs.Copy();

    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs.box.Read(dst) == fs.box.Read(src)) << "the copy differs from the source";
    // The two blocks of data, and the one where reading began, cut short.
    EXPECT_LE(AllocatedBytes(fs.box.Path(dst)), 3 * 4096) << "blocks of zeros were written";
}

// A source of more extents than the first walk can keep track of, whose
// listing hides 64 KiB of data between 2 MiB of written zeros on each side,
// after the last of them. The walks over the holes list the extents the
// first walk copied but could not keep again: copied again, they are data
// listed, not data found in holes, or they would explain the blocks the
// hidden data holds before its hole is read.
TEST(ManyExtents, ThoseCopiedAgainDoNotExplainHiddenData) {
    REQUIRE_FUSE();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", false);
    // The first walk keeps 16,384 extents; 1,100 more hold more than the
    // hidden data's blocks and the allowance for them.
    const size_t extents = 16384 + 1100;
    const auto hiddenFrom = static_cast<off_t>(extents * 8 * kKiB);
    {
        const int fd = ::open(fs.box.Path(src).c_str(), O_WRONLY | O_CREAT | O_TRUNC, kSourceMode);
        ASSERT_GE(fd, 0);
        const std::string block = PatternText(4096).replace(0, 1, 1, 'x');
        for (size_t i = 0; i <= extents; ++i) {
            ASSERT_EQ(::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i * 8 * kKiB)),
                      4096);
        }
        const std::string zeros(static_cast<size_t>(2 * kMiB), '\0');
        const std::string hidden = PatternText(static_cast<size_t>(64 * kKiB));
        off_t at = hiddenFrom + 4096;
        for (const std::string* piece : {&zeros, &hidden, &zeros}) {
            ASSERT_EQ(::pwrite(fd, piece->data(), piece->size(), at),
                      static_cast<ssize_t>(piece->size()));
            at += static_cast<off_t>(piece->size());
        }
        ::close(fd);
    }
    ASSERT_TRUE(fs.Mount({"src:hole-from=" + std::to_string(hiddenFrom + 4096)}))
        << "fault_fs did not mount";

    const RunResult result = fs.Copy();

    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs.box.Read(dst) == fs.box.Read(src)) << "the copy differs from the source";
}

// The source of ListingChangedBetweenWalks.DataListedOnlyLaterIsCopied,
// after more extents of 4 KiB than the copy's record of its first walk over
// the listing holds (16,384), and the same punch, as the walk over the
// holes begins (the copy's second look from the start). The data listed
// only later then lies past where the record knows what was copied, where
// data listed may have been copied then or met as a hole: it must be
// copied, not taken for copied, or a user gets zeros where the source held
// data before the punch and holds it still. So many extents are not
// traced: a trace takes several times as long.
TEST(ManyExtents, DataListedOnlyLaterPastTheRecordIsCopied) {
    REQUIRE_FUSE();
    constexpr int kRecorded = 16384;
    constexpr off_t kRuns = kRecorded + 64;
    const off_t caseFrom = kRuns * 8 * kKiB;
    const off_t size = caseFrom + 2 * kMiB;
    const std::string data = PatternText(static_cast<size_t>(size));
    std::vector<std::pair<off_t, off_t>> holes;
    for (off_t run = 0; run < kRuns; ++run) {
        holes.emplace_back(run * 8 * kKiB + 4 * kKiB, 4 * kKiB);
    }
    const off_t hiddenFrom = caseFrom + kMiB;
    const off_t punchFrom = hiddenFrom - 64 * kKiB;
    const off_t punchTo = hiddenFrom + 256 * kKiB + 100;
    const ChangedCopy punched = CopyChanged(
        data, size, {"src:hole-from=" + std::to_string(hiddenFrom), "src:frozen-times"},
        "walk,2,punch," + std::to_string(punchFrom) + "," + std::to_string(punchTo - punchFrom),
        holes, "", false);
    ASSERT_GT(punched.extents, kRecorded) << "the source has no more extents than the record holds";
    ASSERT_NE(punched.before, punched.after)
        << "the source was not punched: the holes were not walked";
    EXPECT_EQ(NeitherBeforeNorAfter(punched), std::string::npos)
        << "the copy is not the source before or after the punch: "
        << Difference(punched.copy, punched.after);
}

// A source of more extents than the record of the first walk over the
// listing holds, whose first extent past the record is zeros written as
// data, onto a destination that refuses every write past a point before
// them (the walk over the listing copies the zeros without writing them).
// The blocks shown leave 2 MiB unexplained, so that the holes are walked.
// As that walk begins, another writer writes 16 KiB into the hole just
// before the zeros: the walk lists the two as one extent, reads the 16 KiB,
// which the record knows were no data, and the destination refuses their
// write. The copy must fail naming the destination, cut where the walk
// stood; the copy of the zeros after them writes nothing and succeeds, and
// must not pass for the copy of the whole extent, or a refused write is
// never told.
TEST(ManyExtents, WriteRefusedInDataListedOnlyLaterIsReported) {
    REQUIRE_FUSE();
    constexpr int kRecorded = 16384;
    const off_t zerosFrom = kRecorded * 8 * kKiB + 60 * kKiB;
    const off_t zerosLength = 64 * kKiB;
    const off_t size = zerosFrom + 2 * zerosLength;
    const off_t writtenFrom = zerosFrom - 16 * kKiB;
    const off_t blocks = (kRecorded * 4 * kKiB + zerosLength + 2 * kMiB) / 512;
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", true);
    {
        const int fd = ::open(fs.box.Path(src).c_str(), O_WRONLY | O_CREAT | O_TRUNC, kSourceMode);
        ASSERT_GE(fd, 0);
        const std::string block = PatternText(4096).replace(0, 1, 1, 'x');
        for (off_t run = 0; run < kRecorded; ++run) {
            ASSERT_EQ(::pwrite(fd, block.data(), block.size(), run * 8 * kKiB), 4096);
        }
        const std::string zeros(static_cast<size_t>(zerosLength), '\0');
        ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), zerosFrom), zerosLength);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
    ASSERT_GT(ExtentsOf(fs.box.Path(src)), kRecorded)
        << "the source has no more extents than the record holds";
    // The walk over the holes begins with the copy's second look from the
    // start. So many extents are not traced: a trace takes several times as
    // long.
    ASSERT_TRUE(fs.Mount({"src:frozen-times", "src:blocks=" + std::to_string(blocks),
                          "dst:write-eio=" + std::to_string(writtenFrom),
                          "src:change=walk,2,write," + std::to_string(writtenFrom) + "," +
                              std::to_string(16 * kKiB)}))
        << "fault_fs did not mount";
    const std::string before = fs.box.Read(src);

    const RunResult result = fs.Copy();

    ASSERT_NE(fs.box.Read(src), before)
        << "the source was not written into: the holes were not walked";
    EXPECT_EQ(result.out, std::string(kFailed) + "write dst: input/output error\n");
    const std::string copy = fs.box.Read(dst);
    EXPECT_LE(copy.size(), static_cast<size_t>(writtenFrom));
    EXPECT_EQ(before.compare(0, copy.size(), copy), 0) << "the copy is not a prefix of the source";
}

} // namespace

namespace {

// A source listed as holding no data whose only data is at its very end:
// its last block, or only its last byte. With its blocks counted, they
// say one block is data; with none counted, they say nothing, and only
// the hole's last block, read whole, finds the data. With too few counted,
// the run of data at the end is followed until it ends.
struct EndCase {
    const char* name;
    size_t tail;
    const char* blocks; // a fault on the block count, or nothing
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class DataOnlyAtTheEnd : public testing::TestWithParam<EndCase> {};

TEST_P(DataOnlyAtTheEnd, ListedAsNoDataIsStillCopied) {
    REQUIRE_FUSE();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", false);
    const std::string backing = fs.box.Path(src).string();
    const int fd = ::open(backing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kSourceMode);
    ASSERT_GE(fd, 0);
    const std::string tail = PatternText(GetParam().tail).replace(0, 1, 1, '\x7f');
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), kMiB - static_cast<off_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
    std::vector<std::string> faults = {"src:no-data"};
    if (*GetParam().blocks != '\0') {
        faults.emplace_back(GetParam().blocks);
    }
    ASSERT_TRUE(fs.Mount(faults)) << "fault_fs did not mount";

    const RunResult result = fs.Copy();

    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs.box.Read(dst) == fs.box.Read(src)) << "the copy lost the data at the end";
    EXPECT_EQ(fs.box.Mode(dst), kSourceMode);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DataOnlyAtTheEnd,
    testing::Values(EndCase{"LastBlock", 4096, ""}, EndCase{"LastByte", 1, ""},
                    EndCase{"LastBlockNoBlocks", 4096, "src:no-blocks"},
                    EndCase{"LastByteNoBlocks", 1, "src:no-blocks"},
                    // One block counted for 64 KiB of data.
                    EndCase{"Last64KiBFewerBlocks", 64 * 1024, "src:blocks=8"}),
    [](const testing::TestParamInfo<EndCase>& param) { return std::string(param.param.name); });

} // namespace

namespace {

// Listings that lie, crossed with the block counts real file systems give:
// fewer than the data (compressed, or counted late), the file's own, more
// (preallocated) and none. The source is really sparse: 8 MiB with data in
// [0, 3 MiB) and [5 MiB, 6 MiB), and for one lie in its last byte too.
// Each lie invents a hole whose ends hold data, or zeros written there.
// The copy must be exact, and keep the real holes. Left out are the rows
// no reading short of the whole file can catch (the limit the README
// states): blocks that bound nothing, and a lie whose every invented hole
// has zeros at both ends.
enum class Blocks { kFewer, kHonest, kMore, kNone };

struct ListingLie {
    const char* name;
    std::string fault;     // fault_fs's, on "src"
    bool lastByte = false; // the source's last byte holds data, in a block only the lie hides
};

struct LieRow {
    std::string name;
    std::vector<std::string> faults;
    bool zerosAtTheEnds;
    bool sparseRoad; // both files on the FUSE mount, else only the source
    bool lastByte;
};

void PrintTo(const LieRow& row, std::ostream* os) {
    *os << row.name;
}

constexpr off_t kLieSize = 8 * kMiB;
constexpr off_t kLieData = 4 * kMiB;

std::vector<LieRow> LieRows() {
    const std::vector<ListingLie> lies = {
        {"NoDataListed", "src:no-data"},
        {"HoleListedInsideTheData", "src:hole-from=1048576"},
        {"NoDataListedAfterTheFirstMiB", "src:data-ends=1048576"},
        // The last block alone left out, its last byte data: fewer bytes
        // than the blocks a file system may keep of its own, so that with
        // honest blocks the holes are not read, and only the read of the
        // last byte of a file that ends in a hole finds it. Without that
        // read, a user gets a copy whose last byte is \0 where the
        // source's is not.
        {"LastBlockNotListed", "src:data-ends=" + std::to_string(6 * kMiB), true},
    };
    const std::vector<std::pair<const char*, Blocks>> counts = {
        {"FewerBlocks", Blocks::kFewer},
        {"HonestBlocks", Blocks::kHonest},
        {"MoreBlocks", Blocks::kMore},
        {"NoBlocks", Blocks::kNone},
    };
    std::vector<LieRow> rows;
    for (const bool sparseRoad : {true, false}) {
        for (const auto& lie : lies) {
            for (const auto& [countName, count] : counts) {
                // Other counts than the honest one make the walks read the
                // last hole's ends, and so the last block, as the other
                // lies' rows show.
                if (lie.lastByte && count != Blocks::kHonest) {
                    continue;
                }
                for (const bool zeros : {false, true}) {
                    const bool bound = count == Blocks::kHonest || count == Blocks::kMore ||
                                       (count == Blocks::kFewer && lie.fault == "src:no-data");
                    if (zeros && (!bound || lie.lastByte)) {
                        continue;
                    }
                    LieRow row;
                    row.name = std::string(sparseRoad ? "WithinFuse_" : "FromFuse_") + lie.name +
                               "_" + countName + (zeros ? "_ZerosAtTheEnds" : "_DataAtTheEnds");
                    row.faults = {lie.fault};
                    if (count == Blocks::kFewer) {
                        row.faults.emplace_back("src:blocks=8");
                    } else if (count == Blocks::kMore) {
                        row.faults.push_back("src:blocks=" + std::to_string(6 * kMiB / 512));
                    } else if (count == Blocks::kNone) {
                        row.faults.emplace_back("src:no-blocks");
                    }
                    row.zerosAtTheEnds = zeros;
                    row.sparseRoad = sparseRoad;
                    row.lastByte = lie.lastByte;
                    rows.push_back(row);
                }
            }
        }
    }
    return rows;
}

class LyingListing : public testing::TestWithParam<LieRow> {};

TEST_P(LyingListing, CopyIsExactAndKeepsTheRealHoles) {
    REQUIRE_FUSE();
    const LieRow& row = GetParam();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", row.sparseRoad);
    {
        const std::string path = fs.box.Path(src).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kSourceMode);
        ASSERT_GE(fd, 0);
        std::string first = PatternText(static_cast<size_t>(3 * kMiB));
        if (row.zerosAtTheEnds) {
            // The ends of every hole a lie invents: the file's first block,
            // and 1 MiB and 3 MiB, where the listed data is cut.
            for (const off_t at : {off_t{0}, kMiB, 3 * kMiB - 64 * kKiB}) {
                first.replace(static_cast<size_t>(at), 64 * kKiB, 64 * kKiB, '\0');
            }
        }
        const std::string second = PatternText(static_cast<size_t>(kMiB));
        ASSERT_EQ(::pwrite(fd, first.data(), first.size(), 0), 3 * kMiB);
        ASSERT_EQ(::pwrite(fd, second.data(), second.size(), 5 * kMiB), kMiB);
        ASSERT_EQ(::ftruncate(fd, kLieSize), 0);
        if (row.lastByte) {
            ASSERT_EQ(::pwrite(fd, "\x7f", 1, kLieSize - 1), 1);
        }
        ::close(fd);
    }
    ASSERT_TRUE(fs.Mount(row.faults)) << "fault_fs did not mount";
    if (row.lastByte) {
        // The case: the listing leaves the last block out, and the blocks
        // count it and nothing more.
        const std::string onFuse = fs.box.Path("fuse/src").string();
        const int fd = ::open(onFuse.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::lseek(fd, kLieSize - 1, SEEK_DATA), -1) << "the last block is listed";
        ::close(fd);
        ASSERT_EQ(AllocatedBytes(onFuse), kLieData + 4096)
            << "the blocks are not those of the data and the last block";
    }

    const RunResult result = fs.Copy();

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
    const std::string copy = fs.box.Read(dst);
    const std::string source = fs.box.Read(src);
    EXPECT_TRUE(copy == source) << Difference(copy, source);
    EXPECT_EQ(fs.box.Mode(dst), kSourceMode);
    EXPECT_LE(AllocatedBytes(fs.box.Path(dst)), kLieData + 64 * kKiB)
        << "the real holes were filled";
}

INSTANTIATE_TEST_SUITE_P(Table, LyingListing, testing::ValuesIn(LieRows()),
                         [](const testing::TestParamInfo<LieRow>& param) {
                             return param.param.name;
                         });

// A file that ends a byte past a block, with eight real holes and then
// 64 KiB of data that the listing hides in the middle of its last hole,
// more than the blocks a file system may keep of its own: the ends of every
// hole read as zeros, so only the walk over the middles finds it. The
// block the file's end cuts short counts whole only where data is found in
// it: the probes that find nothing must explain no blocks.
TEST(HiddenPastManyHoles, FileEndingInsideABlockHasItsDataCopied) {
    REQUIRE_FUSE();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", false);
    {
        const std::string path = fs.box.Path(src).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kSourceMode);
        ASSERT_GE(fd, 0);
        const std::string piece = PatternText(static_cast<size_t>(64 * kKiB));
        for (off_t at = 0; at < 4 * kMiB; at += 512 * kKiB) {
            ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), at), 64 * kKiB);
        }
        ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), 6 * kMiB), 64 * kKiB);
        ASSERT_EQ(::ftruncate(fd, 8 * kMiB + 1), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs.Mount({"src:data-ends=" + std::to_string(4 * kMiB)}))
        << "fault_fs did not mount";
    {
        const std::string onFuse = fs.box.Path("fuse/src").string();
        const int fd = ::open(onFuse.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::lseek(fd, 4 * kMiB, SEEK_DATA), -1) << "the data at 6 MiB is listed";
        ::close(fd);
    }

    const RunResult result = fs.Copy();

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitStatus, 0);
    const std::string copy = fs.box.Read(dst);
    const std::string source = fs.box.Read(src);
    EXPECT_TRUE(copy == source) << Difference(copy, source);
}

// A look at the source's status that fails part way through a sparse
// copy must be reported, and leave a prefix of the source:
// - after a listing that hides the second half of 1 MiB of data, on a file
//   that shows no blocks to check it against, the copy has the source's
//   size before its hole is checked: it must be cut before that hole, not
//   hold zeros where the source holds data;
// - where reading ended inside the data listed (the source was cut to
//   768 KiB once its listing gave that data), the copy's end is settled
//   there at once: a failure then is the copy's too, and not to be
//   forgotten by going on.
// The look that fails is the first after the first look for a hole; the
// one before it is made as the source is opened.
struct StatFailureRow {
    const char* name;
    std::vector<std::string> faults; // fault_fs's, on "src"
};

void PrintTo(const StatFailureRow& row, std::ostream* os) {
    *os << row.name;
}

struct StatFailureRun {
    RunResult result;
    std::string trace;
    std::string copy;
    std::string source; // after the run
};

// Copies 1 MiB of data and a hole of 1 MiB from fault_fs with `faults` to a
// file outside, traced on the source with the injection `rules`.
StatFailureRun CopyTracingTheSource(const std::vector<std::string>& faults,
                                    const std::string& rules) {
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", false);
    fs.box.Write(src, PatternText(static_cast<size_t>(kMiB)), kSourceMode);
    EXPECT_EQ(::truncate(fs.box.Path(src).c_str(), 2 * kMiB), 0);
    EXPECT_TRUE(fs.Mount(faults)) << "fault_fs did not mount";
    RunOptions options;
    options.workDir = fs.box.Path("work");
    const std::string log = fs.box.Path("copy.trace").string();
    StatFailureRun run;
    run.result = RunCopyfile({"src", "dst"}, options,
                             TraceFileCalls(log, rules, OnlyOn(options.workDir.string(), "src")));
    run.trace = ReadWhole(log);
    run.copy = fs.box.Read(dst);
    run.source = fs.box.Read(src);
    return run;
}

class SourceStatusFails : public testing::TestWithParam<StatFailureRow> {};

TEST_P(SourceStatusFails, IsReportedAndLeavesAPrefix) {
    REQUIRE_FUSE();
    REQUIRE_STRACE();
    const StatFailureRun clean = CopyTracingTheSource(GetParam().faults, "");
    ASSERT_EQ(clean.result.out, "");
    const std::vector<Call> calls = CallsOnTheFiles(clean.trace);
    const auto holeLook = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
        return call.file == "src" && call.text.find("SEEK_HOLE") != std::string::npos;
    });
    ASSERT_NE(holeLook, calls.end()) << "the source was not listed\n" << clean.trace;
    const auto look = std::find_if(holeLook, calls.end(), [](const Call& call) {
        return call.file == "src" &&
               (call.name == "fstat" || call.name == "newfstatat" || call.name == "statx");
    });
    ASSERT_NE(look, calls.end()) << "no look at the source after its listing\n" << clean.trace;

    const StatFailureRun failed = CopyTracingTheSource(
        GetParam().faults, look->name + ":error=EIO:when=" + std::to_string(look->ordinal));

    const std::vector<Call> failedCalls = CallsOnTheFiles(failed.trace);
    ASSERT_TRUE(std::any_of(failedCalls.begin(), failedCalls.end(),
                            [](const Call& call) { return call.injected; }))
        << "the look was not made to fail\n"
        << failed.trace;
    EXPECT_EQ(failed.result.out, std::string(kFailed) + "stat src: input/output error\n");
    EXPECT_LE(failed.copy.size(), failed.source.size());
    EXPECT_TRUE(failed.source.compare(0, failed.copy.size(), failed.copy) == 0)
        << "not a prefix of the source: " << Difference(failed.copy, failed.source);
}

INSTANTIATE_TEST_SUITE_P(Sparse, SourceStatusFails,
                         testing::Values(StatFailureRow{"AfterALyingListing",
                                                        {"src:hole-from=524288", "src:no-blocks"}},
                                         StatFailureRow{"WhereReadingEndedInsideTheData",
                                                        {"src:change=seek,2,cut,786432"}}),
                         [](const testing::TestParamInfo<StatFailureRow>& param) {
                             return std::string(param.param.name);
                         });

// The listing leaves out the last block, whose last byte is data, and the
// blocks count it and nothing more: only the look at the last byte of a
// file that ends in a hole finds it, and writes it. That write failing, or
// taking nothing (a full device), must be reported, and the copy, which
// has the source's size by then, cut before its first hole.
struct LastByteWriteRow {
    const char* name;
    std::string answer; // strace's, for the write of the last byte
    std::string line;
};

void PrintTo(const LastByteWriteRow& row, std::ostream* os) {
    *os << row.name;
}

class LastByteWrite : public testing::TestWithParam<LastByteWriteRow> {};

TEST_P(LastByteWrite, IsReportedAndLeavesAPrefix) {
    REQUIRE_FUSE();
    REQUIRE_STRACE();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", false);
    {
        const std::string path = fs.box.Path(src).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kSourceMode);
        ASSERT_GE(fd, 0);
        const std::string data = PatternText(static_cast<size_t>(3 * kMiB));
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), 3 * kMiB);
        ASSERT_EQ(::pwrite(fd, data.data(), static_cast<size_t>(kMiB), 5 * kMiB), kMiB);
        ASSERT_EQ(::pwrite(fd, "\x7f", 1, kLieSize - 1), 1);
        ::close(fd);
    }
    ASSERT_TRUE(fs.Mount({"src:data-ends=" + std::to_string(6 * kMiB)}))
        << "fault_fs did not mount";
    RunOptions options;
    options.workDir = fs.box.Path("work");
    const std::string workDir = options.workDir.string();
    // There already, so that its path resolves to where its descriptor will.
    fs.box.Write(dst, "", 0600);
    std::vector<std::string> paths = OnlyOn(workDir, "src");
    const std::vector<std::string> dstPaths = OnlyOn(workDir, "dst");
    paths.insert(paths.end(), dstPaths.begin(), dstPaths.end());
    const std::string log = fs.box.Path("copy.trace").string();
    ASSERT_EQ(RunCopyfile({"src", "dst"}, options, TraceFileCalls(log, "", paths)).out, "");
    const std::string source = fs.box.Read(src);
    ASSERT_TRUE(fs.box.Read(dst) == source) << "the last byte was not copied";
    const std::vector<Call> calls = CallsOnTheFiles(ReadWhole(log));
    // One byte at the last offset: pwrite64's size before it, or, where the
    // C library writes at an offset through pwritev2, its count of buffers.
    const std::string at = ", 1, " + std::to_string(kLieSize - 1);
    const auto last = std::find_if(calls.begin(), calls.end(), [&](const Call& call) {
        return call.file == "dst" && IsInFamily(call.name, kWriteCalls) &&
               call.text.find(at) != std::string::npos;
    });
    ASSERT_NE(last, calls.end()) << "the last byte was not written alone\n" << ReadWhole(log);
    fs.box.Write(dst, "", 0600);

    const RunResult result = RunCopyfile(
        {"src", "dst"}, options,
        TraceFileCalls(
            log, last->name + ":" + GetParam().answer + ":when=" + std::to_string(last->ordinal),
            paths));

    const std::vector<Call> failed = CallsOnTheFiles(ReadWhole(log));
    ASSERT_TRUE(
        std::any_of(failed.begin(), failed.end(), [](const Call& call) { return call.injected; }))
        << "the write was not made to fail\n"
        << ReadWhole(log);
    EXPECT_EQ(result.out, std::string(kFailed) + GetParam().line + "\n");
    const std::string copy = fs.box.Read(dst);
    EXPECT_LT(copy.size(), source.size());
    EXPECT_TRUE(source.compare(0, copy.size(), copy) == 0)
        << "not a prefix of the source: " << Difference(copy, source);
}

INSTANTIATE_TEST_SUITE_P(Lies, LastByteWrite,
                         testing::Values(LastByteWriteRow{"Fails", "error=EIO",
                                                          "write dst: input/output error"},
                                         LastByteWriteRow{"TakesNothing", "retval=0",
                                                          "write dst: no space left on device"}),
                         [](const testing::TestParamInfo<LastByteWriteRow>& param) {
                             return std::string(param.param.name);
                         });

// A run of data the listing hid, found at a hole's start and followed, and
// 12 KiB more hidden further into the hole: fewer bytes than the blocks a
// file system may keep of its own for a file this size, so that only the
// listing, once shown wrong, tells that the blocks left may be data. The
// data before the run is held with real holes between, which the walk
// reads first and finds empty, or as one run from the start, so that the
// run is the first thing the walk reads.
struct FoundRunLayout {
    const char* name;
    std::vector<std::pair<off_t, size_t>> pieces;
};

const std::vector<FoundRunLayout> kFoundRunLayouts = {
    {"HolesBeforeTheRun",
     {{300 * kKiB, 70 * kKiB}, {3 * kMiB, 4700 * kKiB}, {8000 * kKiB, 12 * kKiB}}},
    {"DataFromTheStart", {{0, 6 * kMiB + 64 * kKiB}, {8000 * kKiB, 12 * kKiB}}},
};

void PrintTo(const FoundRunLayout& layout, std::ostream* os) {
    *os << layout.name;
}

class FoundRun : public testing::TestWithParam<std::tuple<bool, FoundRunLayout>> {};

TEST_P(FoundRun, DataHiddenPastItIsCopied) {
    REQUIRE_FUSE();
    const auto& [withinFuse, layout] = GetParam();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", withinFuse);
    {
        const std::string path = fs.box.Path(src).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kSourceMode);
        ASSERT_GE(fd, 0);
        for (const auto& [offset, length] : layout.pieces) {
            const std::string text = PatternText(length);
            ASSERT_EQ(::pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(length));
        }
        ASSERT_EQ(::ftruncate(fd, 8 * kMiB + 100 * kKiB), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs.Mount({"src:data-ends=" + std::to_string(6 * kMiB)}))
        << "fault_fs did not mount";

    const RunResult result = fs.Copy();

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(fs.box.Read(dst) == fs.box.Read(src)) << "the copy differs from the source";
    EXPECT_LE(AllocatedBytes(fs.box.Path(dst)), AllocatedBytes(fs.box.Path(src)) + 64 * kKiB)
        << "the holes were filled";
}

INSTANTIATE_TEST_SUITE_P(Lies, FoundRun,
                         testing::Combine(testing::Bool(), testing::ValuesIn(kFoundRunLayouts)),
                         [](const testing::TestParamInfo<FoundRun::ParamType>& param) {
                             return std::string(std::get<0>(param.param) ? "WithinFuse"
                                                                         : "FromFuse") +
                                    "_" + std::get<1>(param.param).name;
                         });

} // namespace

namespace {

// Huge sources whose listing hides data that their blocks show, where
// reading every hole would take hours: the data is found by reading near
// the holes' ends, and the copy ends within the time limit, exact where
// the source holds data, with the source's size and its holes kept.
struct HugeCase {
    const char* name;
    std::vector<std::pair<off_t, std::string>> pieces; // the data
    std::vector<std::string> faults;                   // the lie, on "src"
};

void PrintTo(const HugeCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr off_t kHugeSize = off_t{4} << 40;

std::vector<HugeCase> HugeCases() {
    const std::string tail = "NEAR-THE-END";
    const auto end = [](size_t length) { return kHugeSize - static_cast<off_t>(length); };
    const std::string hidden = PatternText(64 * 1024).replace(0, 1, 1, '\x7f');
    return {
        // Linux 5.10's tmpfs lists data in the last block as a run of no
        // length there.
        {"EmptyDataRunAtTheLastBlock",
         {{end(tail.size()), tail}},
         {"src:empty-run=" + std::to_string(kHugeSize - 4096)}},
        {"NoDataListedDataInTheLastBlock", {{end(tail.size()), tail}}, {"src:no-data"}},
        // No blocks bound nothing, and the hole's ends hold no data: only
        // they are read.
        {"NoDataListedNoBlocksNoData", {}, {"src:no-data", "src:no-blocks"}},
        // Two holes: the first 2 TiB, the second ending in 64 KiB of data
        // that the listing leaves out.
        {"DataHiddenAtTheEndOfTheSecondHole",
         {{0, "first"}, {kHugeSize / 2, "middle"}, {end(hidden.size()), hidden}},
         {"src:data-ends=" + std::to_string(kHugeSize / 2 + 4096)}},
    };
}

class HugeHoles : public testing::TestWithParam<HugeCase> {};

TEST_P(HugeHoles, DataHiddenNearTheirEndsIsFoundWithoutReadingThem) {
    REQUIRE_FUSE();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", false);
    const std::string backing = fs.box.Path(src).string();
    {
        const int fd = ::open(backing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kSourceMode);
        ASSERT_GE(fd, 0);
        if (::ftruncate(fd, kHugeSize) != 0) {
            ::close(fd);
            GTEST_SKIP() << "this file system holds no file of 4 TiB";
        }
        for (const auto& [offset, text] : GetParam().pieces) {
            ASSERT_EQ(::pwrite(fd, text.data(), text.size(), offset),
                      static_cast<ssize_t>(text.size()));
        }
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs.Mount(GetParam().faults)) << "fault_fs did not mount";
    RunOptions options;
    options.workDir = fs.box.Path("work");
    options.timeLimitSeconds = 60;

    const RunResult result = RunCopyfile({"src", "dst"}, options);

    ASSERT_FALSE(result.timedOut) << "the copy read the holes";
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(std::filesystem::file_size(fs.box.Path(dst)), static_cast<uintmax_t>(kHugeSize));
    const int fd = ::open(fs.box.Path(dst).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const auto& [offset, text] : GetParam().pieces) {
        // The piece with a block of what surrounds it, which must be zeros.
        const off_t from = std::max<off_t>(0, offset - 4096);
        const off_t to =
            std::min<off_t>(kHugeSize, offset + static_cast<off_t>(text.size()) + 4096);
        std::string want(static_cast<size_t>(to - from), '\0');
        want.replace(static_cast<size_t>(offset - from), text.size(), text);
        std::string got(want.size(), '?');
        EXPECT_EQ(::pread(fd, got.data(), got.size(), from), static_cast<ssize_t>(got.size()));
        EXPECT_TRUE(got == want) << "the copy differs around offset " << offset;
    }
    ::close(fd);
    EXPECT_LE(AllocatedBytes(fs.box.Path(dst)), AllocatedBytes(fs.box.Path(src)) + 64 * kKiB)
        << "the holes were filled";
    EXPECT_EQ(fs.box.Mode(dst), kSourceMode);
}

INSTANTIATE_TEST_SUITE_P(Lies, HugeHoles, testing::ValuesIn(HugeCases()),
                         [](const testing::TestParamInfo<HugeCase>& param) {
                             return std::string(param.param.name);
                         });

// Blocks counted high hide no hole that the listing shows: an SMB client
// may count every byte of the size as a block. Within the file system and
// out of it, the copy keeps the source's holes.
class BlocksCountedHigh : public testing::TestWithParam<bool> {};

TEST_P(BlocksCountedHigh, HolesTheListingShowsAreKept) {
    REQUIRE_FUSE();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", GetParam());
    WriteSource(fs.box, src, true);
    ASSERT_TRUE(fs.Mount({"src:blocks=" + std::to_string(4 * kMiB / 512)}))
        << "fault_fs did not mount";

    const RunResult result = fs.Copy();

    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs.box.Read(dst) == fs.box.Read(src)) << "the copy differs from the source";
    EXPECT_EQ(fs.box.Mode(dst), kSourceMode);
    EXPECT_LE(AllocatedBytes(fs.box.Path(dst)), AllocatedBytes(fs.box.Path(src)) + 64 * kKiB)
        << "the holes were filled";
}

INSTANTIATE_TEST_SUITE_P(Roads, BlocksCountedHigh, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? "WithinFuse" : "FromFuse";
                         });

// A hole too small to lie at one of the places asked of a file on tmpfs,
// in a FUSE file whose blocks are counted high: FUSE shows no device and a
// page-sized block, as tmpfs does, but it is not tmpfs, and the listing is
// asked from the start, which shows the hole.
TEST(BlocksCountedHigh, SmallHoleOffTmpfsIsKept) {
    REQUIRE_FUSE();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", false);
    std::string data = PatternText(static_cast<size_t>(4 * kMiB));
    std::fill(data.begin() + 64 * kKiB, data.begin() + 128 * kKiB, '\0');
    fs.box.Write(src, data, kSourceMode);
    {
        const int fd = ::open(fs.box.Path(src).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 64 * kKiB, 64 * kKiB),
                  0);
        ::close(fd);
    }
    ASSERT_TRUE(fs.Mount({"src:blocks=" + std::to_string(4 * kMiB / 512)}))
        << "fault_fs did not mount";
    const RunResult result = fs.Copy();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs.box.Read(dst) == data) << "the copy differs from the source";
    EXPECT_LT(AllocatedBytes(fs.box.Path(dst)), 4 * kMiB) << "the hole was filled";
}

// A size that reading does not bear out: a network file system's client
// holding the size a file had before another client cut it, a FUSE file
// system guessing one. The source holds 1 MiB; its status shows 4 MiB and
// as many blocks (it looks dense), or 512 KiB; its listing shows the data
// and a hole after it. Whatever road the copy takes, it must be what a
// plain read yields: with the kernel's page cache, reading stops at the
// size shown or at the data, whichever is sooner; with direct I/O, at the
// data.
struct SizeRow {
    std::string name;
    off_t sizeShown;
    bool directIo;
    bool within; // the copy goes into the same mount
    // The last 256 KiB of the MiB are zeros, written: the copy made again
    // leaves them a hole, and still ends where reading ends.
    bool zerosAtTheEnd = false;
};

void PrintTo(const SizeRow& row, std::ostream* os) {
    *os << row.name;
}

std::vector<SizeRow> SizeRows() {
    std::vector<SizeRow> rows;
    for (const off_t shown : {4 * kMiB, kMiB / 2}) {
        for (const bool directIo : {false, true}) {
            for (const bool within : {false, true}) {
                rows.push_back({std::string(shown > kMiB ? "Larger" : "Smaller") +
                                    (directIo ? "DirectIo" : "Cached") +
                                    (within ? "WithinFuse" : "FromFuse"),
                                shown, directIo, within});
            }
        }
        rows.push_back({std::string(shown > kMiB ? "Larger" : "Smaller") + "EndingInZeros", shown,
                        false, false, true});
    }
    return rows;
}

bool KernelBefore(int major, int minor) {
    utsname name{};
    int haveMajor = 0;
    int haveMinor = 0;
    return ::uname(&name) == 0 && std::sscanf(name.release, "%d.%d", &haveMajor, &haveMinor) == 2 &&
           (haveMajor < major || (haveMajor == major && haveMinor < minor));
}

class SizeNotBorneOut : public testing::TestWithParam<SizeRow> {};

TEST_P(SizeNotBorneOut, CopyIsWhatReadingYields) {
    REQUIRE_FUSE();
    const SizeRow& row = GetParam();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", row.within);
    std::string content = PatternText(static_cast<size_t>(kMiB));
    if (row.zerosAtTheEnd) {
        content.replace(static_cast<size_t>(3 * kMiB / 4), static_cast<size_t>(kMiB / 4),
                        static_cast<size_t>(kMiB / 4), '\0');
    }
    fs.box.Write(src, content, kSourceMode);
    std::vector<std::string> faults = {"src:size=" + std::to_string(row.sizeShown),
                                       "src:blocks=" + std::to_string(row.sizeShown / 512)};
    if (row.directIo) {
        faults.emplace_back("src:direct-io");
    }
    ASSERT_TRUE(fs.Mount(faults)) << "fault_fs did not mount";
    const std::string reading = ReadWhole(fs.box.Path("fuse/src"));
    const auto wantRead = static_cast<size_t>(row.directIo ? kMiB : std::min(kMiB, row.sizeShown));
    ASSERT_EQ(reading.size(), wantRead) << "reading through the mount no longer reaches the case";
    struct stat shown {};
    ASSERT_EQ(::stat(fs.box.Path("fuse/src").c_str(), &shown), 0);
    ASSERT_EQ(shown.st_size, row.sizeShown);
    ASSERT_EQ(shown.st_blocks * 512, row.sizeShown);

    const RunResult result = fs.Copy();

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitStatus, 0);
    std::string copy = fs.box.Read(dst);
    // Before Linux 6.12, a page of this file first read past its data comes
    // back as zeros, within the size shown, where a plain read from the start
    // ends at the data: the copy may hold that page.
    if (!row.directIo && KernelBefore(6, 12) && copy.size() > reading.size() &&
        copy.size() - reading.size() <= 4096 &&
        copy.find_first_not_of('\0', reading.size()) == std::string::npos) {
        copy.resize(reading.size());
    }
    EXPECT_EQ(copy.size(), reading.size());
    EXPECT_TRUE(copy == reading) << "the copy is not what reading yields";
    EXPECT_EQ(fs.box.Mode(dst), kSourceMode);
}

INSTANTIATE_TEST_SUITE_P(Table, SizeNotBorneOut, testing::ValuesIn(SizeRows()),
                         [](const testing::TestParamInfo<SizeRow>& param) {
                             return param.param.name;
                         });

} // namespace
