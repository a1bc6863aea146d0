// How a file's blocks are weighed against the data its file system lists:
// the layouts real file systems gave, measured, must be explained; a lie
// just beyond the allowance, or data listed where no blocks are, must not.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "engine/block_account.h"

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

} // namespace
