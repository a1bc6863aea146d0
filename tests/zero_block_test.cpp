#include "engine/zero_block.h"

#include "engine/transfer_file.h"
#include "engine/zero_scan.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

// One byte that is not zero, at every place of a block and of lengths that
// do not fill a whole round of the look: wherever it stands, it is seen.
class ZeroBlock : public testing::TestWithParam<size_t> {};

TEST_P(ZeroBlock, AnyOneNonZeroByteIsSeen) {
    const size_t size = GetParam();
    std::string block(size, '\0');
    EXPECT_TRUE(IsAllZero(block.data(), block.size()));
    for (size_t at = 0; at < size; ++at) {
        for (const char value : {'\x01', '\x80'}) {
            block[at] = value;
            EXPECT_FALSE(IsAllZero(block.data(), block.size()))
                << "byte " << at << " of " << size << " set to " << int{value};
            block[at] = '\0';
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ZeroBlock, testing::Values(1, 63, 64, 65, 127, 4096, 4099),
                         [](const testing::TestParamInfo<size_t>& param) {
                             return "Bytes" + std::to_string(param.param);
                         });

// Only the bytes asked about are looked at: data right after them does
// not make them data.
TEST_P(ZeroBlock, BytesPastTheBlockAreNotLookedAt) {
    const size_t size = GetParam();
    std::string bytes(size, '\0');
    bytes.append(64, '\xff');
    EXPECT_TRUE(IsAllZero(bytes.data(), size)) << size << " bytes";
}

TEST(ZeroBlock, NothingIsAllZero) {
    EXPECT_TRUE(IsAllZero(nullptr, 0));
}

} // namespace

namespace {

// The zero scan leaves holes in the destination's preferred block only where
// that is a power of two from 512 bytes to the buffer's size; any other
// (a network file system may show its transfer size, or a FUSE file system
// whatever it likes) is taken as 4 KiB.
struct PreferredBlockCase {
    blksize_t shown;
    size_t used;
};

class ScanBlock : public testing::TestWithParam<PreferredBlockCase> {};

TEST_P(ScanBlock, IsAPowerOfTwoTheBufferHolds) {
    struct stat status {};
    status.st_blksize = GetParam().shown;
    const TransferFile file{-1, "dst", status};
    const ZeroScanCopy scan(file, file);
    EXPECT_EQ(scan.BlockSize(), GetParam().used) << "shown " << GetParam().shown;
}

INSTANTIATE_TEST_SUITE_P(
    Shown, ScanBlock,
    testing::Values(PreferredBlockCase{512, 512}, PreferredBlockCase{3072, 4096},
                    PreferredBlockCase{65536, 65536}, PreferredBlockCase{98304, 4096},
                    PreferredBlockCase{256 * 1024, 256 * 1024},
                    PreferredBlockCase{512 * 1024, 4096}, PreferredBlockCase{256, 4096}),
    [](const testing::TestParamInfo<PreferredBlockCase>& param) {
        return std::to_string(param.param.shown);
    });

} // namespace
