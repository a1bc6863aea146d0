// How a file's blocks are weighed against the data its file system lists:
// the layouts real file systems gave, measured, must be explained; a lie
// just beyond the allowance, or data listed where no blocks are, must not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/block_account.h"
#include "platform/file_descriptor.h"
#include "sandbox.h"

// Beside the enum, for the tests' messages to find.
static void PrintTo(BlockAccount::Verdict verdict, std::ostream* os) {
    constexpr const char* kNames[] = {"kUnbounded", "kUnexplained", "kExplained"};
    *os << kNames[static_cast<int>(verdict)];
}

namespace {

constexpr off_t kKiB = 1024;
constexpr off_t kMiB = 1024 * kKiB;

struct Extent {
    off_t start;
    off_t end;
};

// `count` extents of `length` bytes, `stride` bytes apart from offset 0.
std::vector<Extent> Strided(int count, off_t stride, off_t length = 4 * kKiB) {
    std::vector<Extent> extents;
    for (int i = 0; i < count; ++i) {
        extents.push_back({i * stride, i * stride + length});
    }
    return extents;
}

struct Layout {
    const char* name;
    std::vector<Extent> listed;
    off_t beyondData; // blocks the file has beyond what is listed; negative: fewer
    BlockAccount::Verdict verdict;
    blksize_t blockSize = 4096; // as the file system reports it
};

void PrintTo(const Layout& layout, std::ostream* os) {
    *os << layout.name;
}

using Verdict = BlockAccount::Verdict;

const std::vector<Layout> kLayouts = {
    // Measured after write-back, 4 KiB blocks.
    {"Ext2Ext3OrExt4FiveExtents64KiBApart", Strided(5, 64 * kKiB), 4096, Verdict::kExplained},
    {"Ext2Extents1MiBApart", Strided(1908, kMiB), 1957888, Verdict::kExplained},
    {"Ext2Extents64KiBApart", Strided(20000, 64 * kKiB), 1286144, Verdict::kExplained},
    {"Ext4Extents1MiBApart", Strided(1908, kMiB), 28672, Verdict::kExplained},
    {"Ext4Extents64KiBApart", Strided(20000, 64 * kKiB), 245760, Verdict::kExplained},
    {"BtrfsOrTmpfs", Strided(1908, kMiB), 0, Verdict::kExplained},
    // One extent of 1.25 MiB: a pointer block and a block for the file.
    {"AtTheAllowance", Strided(1, 0, 1280 * kKiB), 8 * kKiB, Verdict::kExplained},
    {"JustBeyondTheAllowance", Strided(1, 0, 1280 * kKiB), 8 * kKiB + 512, Verdict::kUnexplained},
    {"SixteenKiBHidden", Strided(1, 0, 1280 * kKiB), 16 * kKiB, Verdict::kUnexplained},
    // NFS reports its transfer size (1 MiB) as the block size: the
    // allowance stays that of 4 KiB blocks.
    {"SixteenKiBHiddenUnderLargeReportedBlocks", Strided(1, 0, 1280 * kKiB), 16 * kKiB,
     Verdict::kUnexplained, 1 << 20},
    // Data hidden just past what a layout may keep: a pointer block shared
    // by every extent counts once, and four extents fit in an ext4 inode.
    {"Ext4SixtyFourExtents64KiBApart", Strided(64, 64 * kKiB), 4096, Verdict::kExplained},
    {"Ext4SixtyFourExtentsWith32KiBHidden", Strided(64, 64 * kKiB), 4096 + 32 * kKiB,
     Verdict::kUnexplained},
    {"Ext4FourExtentsInTheInode", Strided(4, 8 * kKiB), 0, Verdict::kExplained},
    {"Ext4FourExtentsInTheInodeWith8KiBHidden", Strided(4, 8 * kKiB), 8 * kKiB,
     Verdict::kUnexplained},
    // Where ext2 and ext3 need each pointer block, at 4 KiB blocks: twelve
    // blocks are named in the inode, the next 1,024 through one pointer
    // block, the next through a double one and a pointer block per 1,024,
    // and from 4 GiB and 4 MiB on through a triple one as well. Each is
    // weighed at its allowance and a sector beyond it.
    {"TwelveBlocksNeedNoPointerBlock", Strided(1, 0, 12 * 4 * kKiB), 4096, Verdict::kExplained},
    {"TwelveBlocksAndASectorMore", Strided(1, 0, 12 * 4 * kKiB), 4096 + 512, Verdict::kUnexplained},
    {"ThirteenBlocksNeedOne", Strided(1, 0, 13 * 4 * kKiB), 2 * 4096, Verdict::kExplained},
    {"ThirteenBlocksAndASectorMore", Strided(1, 0, 13 * 4 * kKiB), 2 * 4096 + 512,
     Verdict::kUnexplained},
    {"OnePointerBlockFullNeedsNoDouble", Strided(1, 0, 1036 * 4 * kKiB), 2 * 4096,
     Verdict::kExplained},
    {"OnePointerBlockFullAndASectorMore", Strided(1, 0, 1036 * 4 * kKiB), 2 * 4096 + 512,
     Verdict::kUnexplained},
    {"OneBlockPastItNeedsTheDoubleAndAPointerBlock", Strided(1, 0, 1037 * 4 * kKiB), 4 * 4096,
     Verdict::kExplained},
    {"OneBlockPastItAndASectorMore", Strided(1, 0, 1037 * 4 * kKiB), 4 * 4096 + 512,
     Verdict::kUnexplained},
    {"PastFourGiBNeedsTheTripleTheDoubleAndAPointerBlock",
     {{5 * (off_t{1} << 30), 5 * (off_t{1} << 30) + 4 * kKiB}},
     4 * 4096,
     Verdict::kExplained},
    {"PastFourGiBAndASectorMore",
     {{5 * (off_t{1} << 30), 5 * (off_t{1} << 30) + 4 * kKiB}},
     4 * 4096 + 512,
     Verdict::kUnexplained},
    // Past the first 1,036 blocks, a pointer block per 1,024 blocks: one
    // for a first extent, and two more for a second that starts in that
    // group and reaches two groups further, with the double pointer block.
    {"ExtentReachingTwoGroupsPastTheLastCounted",
     {{1036 * 4 * kKiB, 1037 * 4 * kKiB}, {1038 * 4 * kKiB, 4108 * 4 * kKiB}},
     5 * 4096,
     Verdict::kExplained},
    {"ExtentReachingTwoGroupsPastAndASectorMore",
     {{1036 * 4 * kKiB, 1037 * 4 * kKiB}, {1038 * 4 * kKiB, 4108 * 4 * kKiB}},
     5 * 4096 + 512,
     Verdict::kUnexplained},
    // Extent blocks, at 4 KiB blocks and 8 KiB apart (no pointer block
    // needed but one): none while four extents fit in the inode, then one per
    // 128 extents and two more.
    {"Ext4FiveExtentsNeedExtentBlocks", Strided(5, 8 * kKiB), 3 * 4096, Verdict::kExplained},
    {"Ext4SixtyFourExtentsAtTheAllowance", Strided(64, 64 * kKiB), 3 * 4096, Verdict::kExplained},
    {"Ext4SixtyFourExtentsAndASectorMore", Strided(64, 64 * kKiB), 3 * 4096 + 512,
     Verdict::kUnexplained},
    {"Ext4TwoHundredFortyEightExtentsAndASectorMore", Strided(248, 8 * kKiB), 4 * 4096 + 512,
     Verdict::kUnexplained},
    {"Ext4TwoHundredFiftySixExtentsAtTheAllowance", Strided(256, 8 * kKiB), 5 * 4096,
     Verdict::kExplained},
    // A file system that prefers blocks under 1 KiB is weighed in blocks of
    // 1 KiB, ext2's smallest: a block's allowance for 8 KiB, and a pointer
    // block once a byte reaches the 13th block.
    {"SmallBlocksEightKiB", Strided(1, 0, 8 * kKiB), 1024, Verdict::kExplained, 512},
    {"SmallBlocksAByteIntoTheThirteenth", Strided(1, 0, 12 * kKiB + 1), 2048, Verdict::kExplained,
     512},
    // Nothing listed: no block may be left unexplained.
    {"NoDataListedOneBlock", {}, 4096, Verdict::kUnexplained},
    {"FewerBlocksThanTheData", Strided(1, 0, 4 * kMiB), -(4 * kMiB - 4096), Verdict::kUnbounded},
    {"NoBlocks", Strided(3, kMiB), -(3 * 4096), Verdict::kUnbounded},
};

class BlockAccountLayout : public testing::TestWithParam<Layout> {};

TEST_P(BlockAccountLayout, IsWeighedAsRealFileSystemsNeed) {
    const Layout& layout = GetParam();
    off_t listed = 0;
    for (const Extent& extent : layout.listed) {
        listed += extent.end - extent.start;
    }
    struct stat status {};
    status.st_blksize = layout.blockSize;
    status.st_blocks = (listed + layout.beyondData) / 512;
    BlockAccount account(status);
    for (const Extent& extent : layout.listed) {
        account.AddListed(extent.start, extent.end);
    }
    EXPECT_EQ(account.Weigh(account.Listed()), layout.verdict);
}

INSTANTIATE_TEST_SUITE_P(Measured, BlockAccountLayout, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& param) {
                             return std::string(param.param.name);
                         });

// Data found by reading counts as the listed does: once it fills the blocks
// they are explained, and data beyond them leaves them bounding nothing.
TEST(BlockAccount, DataFoundByReadingExplainsTheBlocksUntilItExceedsThem) {
    struct stat status {};
    status.st_blksize = 4096;
    status.st_blocks = 2 * kMiB / 512;
    BlockAccount account(status);
    account.AddListed(0, kMiB);
    EXPECT_EQ(account.Weigh(kMiB), Verdict::kUnexplained);
    EXPECT_EQ(account.Weigh(2 * kMiB), Verdict::kExplained);
    EXPECT_EQ(account.Weigh(2 * kMiB + 4096), Verdict::kUnbounded);
}

// Blocks the allowance would give the file system's own explain nothing
// once reading found data where the listing gave a hole: the listing may
// hide as much again.
TEST(BlockAccount, NoAllowanceOnceTheListingIsShownWrong) {
    struct stat status {};
    status.st_blksize = 4096;
    status.st_blocks = (8 * kMiB + 4096) / 512;
    BlockAccount account(status);
    account.AddListed(0, 8 * kMiB);
    ASSERT_EQ(account.Weigh(8 * kMiB), Verdict::kExplained);
    account.ListingShownWrong();
    EXPECT_EQ(account.Weigh(8 * kMiB), Verdict::kUnexplained);
    EXPECT_EQ(account.Weigh(8 * kMiB + 4096), Verdict::kExplained);
}

// A preferred block larger than 4 KiB (NFS shows its transfer size, ZFS its
// record) is weighed as 4 KiB: an allowance of 512 blocks is then 2 MiB,
// and 512 bytes more than that leave the blocks unexplained. 65,152
// extents of 512 bytes, 8 KiB apart, need 511 extent blocks and fewer
// pointer blocks, and the file one block more.
TEST(BlockAccount, LargePreferredBlockIsWeighedAsFourKiB) {
    constexpr off_t kExtents = 65152;
    constexpr off_t kLength = 512;
    constexpr off_t kAllowance = 512 * 4096;
    for (const off_t beyond : {kAllowance, kAllowance + 512}) {
        struct stat status {};
        status.st_blksize = 1024 * 1024;
        status.st_blocks = (kExtents * kLength + beyond) / 512;
        BlockAccount account(status);
        for (off_t i = 0; i < kExtents; ++i) {
            account.AddListed(i * 8 * kKiB, i * 8 * kKiB + kLength);
        }
        ASSERT_EQ(account.Listed(), static_cast<uint64_t>(kExtents * kLength));
        EXPECT_EQ(account.Weigh(account.Listed()),
                  beyond == kAllowance ? Verdict::kExplained : Verdict::kUnexplained)
            << beyond << " bytes beyond the data";
    }
}

// Files on real ext4 and XFS whose map holds what their data does not
// explain: unwritten ranges inside the size, ranges kept past the end
// (fallocate, and XFS's preallocation for a file that grows), and maps
// longer than a page of 128 entries. Each account is weighed at its exact
// edges: found data of the blocks less what the map shows beyond the data
// is bounded, a byte more is not; the data the allowance leaves room for is
// explained, a byte less is not.
constexpr off_t kExt4LargestSize = ((off_t{1} << 32) - 1) * 4 * kKiB;

struct MapCase {
    const char* name;
    off_t size;
    std::vector<Extent> data;        // written; see AllowanceFor
    std::vector<Extent> unwritten;   // fallocate'd inside the size
    std::vector<Extent> keptPastEnd; // fallocate'd with FALLOC_FL_KEEP_SIZE
    bool writtenBack = true;         // else counted again with its writes pending
    bool appended = false;           // written by growing it, 64 KiB at a time
    const char* onlyOn = nullptr;    // the one file system that has this case
};

struct MapCaseOn {
    const char* fileSystem;
    std::vector<std::string> mkfs;
    MapCase file;
};

void PrintTo(const MapCaseOn& c, std::ostream* os) {
    *os << c.fileSystem << c.file.name;
}

// The file's whole map in one request, once its writes have reached its
// blocks, and its blocks then.
struct WholeMap {
    uint64_t entries = 0;
    uint64_t beyondData = 0; // unwritten, or past the end
    uint64_t allocated = 0;
    bool complete = false;
};

WholeMap MapInOneRequest(int fd) {
    constexpr unsigned kCapacity = 2048;
    std::vector<char> storage(sizeof(fiemap) + kCapacity * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(storage.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kCapacity;
    WholeMap whole;
    struct stat status {};
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || ::fstat(fd, &status) != 0) {
        return whole;
    }
    const auto size = static_cast<uint64_t>(status.st_size);
    whole.allocated = static_cast<uint64_t>(status.st_blocks) * 512;
    whole.entries = map->fm_mapped_extents;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
        const fiemap_extent& extent = map->fm_extents[i];
        const uint64_t end = extent.fe_logical + extent.fe_length;
        if ((extent.fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0) {
            whole.beyondData += extent.fe_length;
        } else if (end > size) {
            whole.beyondData += end - std::max<uint64_t>(extent.fe_logical, size);
        }
    }
    whole.complete = map->fm_mapped_extents == 0 ||
                     (map->fm_mapped_extents < kCapacity &&
                      (map->fm_extents[map->fm_mapped_extents - 1].fe_flags & FIEMAP_EXTENT_LAST));
    return whole;
}

std::vector<Extent> ListedByHoles(int fd, off_t size) {
    std::vector<Extent> listed;
    for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < size;
         at = ::lseek(fd, at, SEEK_DATA)) {
        const off_t end = ::lseek(fd, at, SEEK_HOLE);
        listed.push_back({at, end});
        at = end;
    }
    return listed;
}

bool operator==(const Extent& a, const Extent& b) {
    return a.start == b.start && a.end == b.end;
}

std::ostream& operator<<(std::ostream& os, const Extent& extent) {
    return os << "[" << extent.start << ", " << extent.end << ")";
}

uint64_t Bytes(const std::vector<Extent>& extents) {
    uint64_t bytes = 0;
    for (const Extent& extent : extents) {
        bytes += static_cast<uint64_t>(extent.end - extent.start);
    }
    return bytes;
}

// The allowance at 4 KiB blocks for the cases' data, which reaches past the
// 12 blocks an inode names but within the 1,036 that one pointer block adds
// to them (or, the largest size's last block, past all that pointer blocks
// can map, which needs none): a block for the file, and the more of that
// pointer block and the extent blocks for the larger of the extents listed
// and the map's entries (none for 4, else one per 128 and two more).
uint64_t AllowanceFor(uint64_t entries) {
    const uint64_t extentBlocks = entries <= 4 ? 0 : entries / 128 + 2;
    return 4096 * (1 + std::max<uint64_t>(1, extentBlocks));
}

class BlockAccountOnImage : public testing::TestWithParam<MapCaseOn> {
protected:
    Sandbox box_;
    LoopImage image_{box_};
};

TEST_P(BlockAccountOnImage, TakesOffExactlyWhatTheMapShowsBeyondTheData) {
    const MapCase& file = GetParam().file;
    REQUIRE_IMAGE(image_, GetParam().mkfs);
    const FileDescriptor fd(
        ::open(box_.Path("mnt/file").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.Get(), 0);
    const std::string block = PatternText(4096);
    if (file.appended) {
        for (off_t at = 0; at < file.size; at += 64 * kKiB) {
            const std::string piece = PatternText(64 * kKiB);
            ASSERT_EQ(::write(fd.Get(), piece.data(), piece.size()), 64 * kKiB);
        }
    } else {
        // Set first, so that no write grows the file.
        ASSERT_EQ(::ftruncate(fd.Get(), file.size), 0);
        for (const Extent& extent : file.data) {
            for (off_t at = extent.start; at < extent.end; at += 4096) {
                ASSERT_EQ(::pwrite(fd.Get(), block.data(), block.size(), at), 4096);
            }
        }
    }
    for (const Extent& range : file.unwritten) {
        ASSERT_EQ(::fallocate(fd.Get(), 0, range.start, range.end - range.start), 0);
    }
    for (const Extent& range : file.keptPastEnd) {
        ASSERT_EQ(::fallocate(fd.Get(), FALLOC_FL_KEEP_SIZE, range.start, range.end - range.start),
                  0);
    }
    if (file.writtenBack) {
        ASSERT_EQ(::fsync(fd.Get()), 0);
    }
    ASSERT_EQ(ListedByHoles(fd.Get(), file.size), file.data);
    struct stat status {};
    ASSERT_EQ(::fstat(fd.Get(), &status), 0);
    ASSERT_EQ(status.st_blksize, 4096);

    BlockAccount account(status);
    for (const Extent& extent : file.data) {
        account.AddListed(extent.start, extent.end);
    }
    account.CountAgain(fd.Get());

    const WholeMap map = MapInOneRequest(fd.Get());
    ASSERT_TRUE(map.complete) << "the map did not fit one request";
    const uint64_t layoutBeyond = Bytes(file.unwritten) + Bytes(file.keptPastEnd);
    if (file.appended) {
        ASSERT_GT(map.beyondData, 0U)
            << "XFS keeps nothing past the end of a growing file: this test no longer reaches "
               "its case";
    } else {
        ASSERT_EQ(map.beyondData, layoutBeyond) << "the map is not the layout";
    }
    const uint64_t listed = Bytes(file.data);
    const uint64_t capacity = map.allocated - map.beyondData;
    const uint64_t allowance = AllowanceFor(std::max<uint64_t>(file.data.size(), map.entries));
    // Reached: a map over pages, or blocks beyond the data that no
    // allowance would explain.
    ASSERT_TRUE(map.entries > 128 || map.allocated - listed > allowance)
        << map.entries << " entries, " << map.allocated << " bytes of blocks for " << listed;
    ASSERT_EQ(account.Listed(), listed);

    SCOPED_TRACE(testing::Message()
                 << "blocks " << map.allocated << ", beyond the data " << map.beyondData
                 << ", map entries " << map.entries << ", allowance " << allowance);
    ASSERT_GT(capacity, allowance);
    EXPECT_EQ(account.Allocated(), map.allocated);
    EXPECT_EQ(account.Weigh(), Verdict::kExplained);
    EXPECT_NE(account.Weigh(capacity), Verdict::kUnbounded);
    EXPECT_EQ(account.Weigh(capacity + 1), Verdict::kUnbounded);
    EXPECT_EQ(account.Weigh(capacity - allowance), Verdict::kExplained);
    EXPECT_EQ(account.Weigh(capacity - allowance - 1), Verdict::kUnexplained);
}

std::vector<MapCaseOn> MapCases() {
    const std::vector<MapCase> files = {
        {"ManyExtents", 600 * 4 * kKiB, Strided(300, 8 * kKiB), {}, {}},
        // Two extents listed, six in the map.
        {"UnwrittenInside",
         4 * kMiB,
         {{0, 64 * kKiB}, {kMiB, kMiB + 64 * kKiB}},
         {{256 * kKiB, 768 * kKiB},
          {1280 * kKiB, 1536 * kKiB},
          {2 * kMiB, 2560 * kKiB},
          {3 * kMiB, 3584 * kKiB}},
         {}},
        // Three listed, four in the map: all an inode holds.
        {"KeptPastTheEnd",
         4 * kMiB,
         {{0, 4 * kKiB}, {kMiB, kMiB + 4 * kKiB}, {2 * kMiB, 2 * kMiB + 4 * kKiB}},
         {},
         {{4 * kMiB, 6 * kMiB}}},
        // What lies beyond the data is on the map's last page.
        {"ManyExtentsUnwrittenAndKeptPastTheEnd",
         8 * kMiB,
         Strided(300, 8 * kKiB),
         {{4 * kMiB, 5 * kMiB}},
         {{8 * kMiB, 10 * kMiB}}},
        {"ManyExtentsNotWrittenBack", 600 * 4 * kKiB, Strided(300, 8 * kKiB), {}, {}, false},
        {"GrownWithPreallocationPastTheEnd", 2 * kMiB, {{0, 2 * kMiB}}, {}, {}, true, true, "Xfs"},
        // The last extent ends at the largest size ext4 gives a file (2^32 - 1
        // blocks), where the map can be asked nothing more: the walk must end
        // at the extent flagged last.
        {"EndingAtTheLargestSize",
         kExt4LargestSize,
         {{0, 64 * kKiB}, {kExt4LargestSize - 4 * kKiB, kExt4LargestSize}},
         {{kMiB, 2 * kMiB}},
         {},
         true,
         false,
         "Ext4"},
    };
    std::vector<MapCaseOn> cases;
    for (const MapCase& file : files) {
        for (const MapCaseOn& on : {MapCaseOn{"Ext4", {"mkfs.ext4", "-q", "-F"}, file},
                                    MapCaseOn{"Xfs", {"mkfs.xfs", "-q", "-f"}, file}}) {
            if (file.onlyOn == nullptr || std::string(file.onlyOn) == on.fileSystem) {
                cases.push_back(on);
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, BlockAccountOnImage, testing::ValuesIn(MapCases()),
                         [](const testing::TestParamInfo<MapCaseOn>& param) {
                             return std::string(param.param.fileSystem) + param.param.file.name;
                         });

} // namespace
