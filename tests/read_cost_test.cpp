// What a copy reads where the source's listing hides data that its blocks
// show. The holes are checked by reading, and that reading has a price:
// following a run found at a hole's end reads past the run at most as much
// as it read of it, and never more than one buffer; each walk over the holes
// stops once the data found explains the blocks. The copy that would read
// more is just as exact, so only a count shows the difference: fault_fs
// counts what is read through the source (--stats), which is opened for
// direct I/O, so that every read reaches it as the copy made it, with no
// read-ahead of the kernel's around it.
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fault_fs_mount.h"
#include "run_program.h"
#include "sandbox.h"

namespace {

constexpr off_t kKiB = 1024;
constexpr off_t kMiB = 1024 * kKiB;
constexpr off_t kBlock = 4 * kKiB;
constexpr off_t kBuffer = 256 * kKiB; // what the copy reads at most in one call

struct Piece {
    off_t at;
    off_t length;
    bool zeros = false; // written zeros: data to the file system, zeros to a reader
};

struct CostRow {
    const char* name;
    off_t size;
    std::vector<Piece> pieces;
    std::vector<std::string> lies; // fault_fs's, on "src"
    off_t mostRead;                // what the copy may read at most
};

void PrintTo(const CostRow& row, std::ostream* os) {
    *os << row.name;
}

off_t DataOf(const std::vector<Piece>& pieces) {
    off_t data = 0;
    for (const Piece& piece : pieces) {
        data += piece.zeros ? 0 : piece.length;
    }
    return data;
}

std::string Blocks(off_t bytes) {
    return "src:blocks=" + std::to_string(bytes / 512);
}

// What following a run found at a hole's start may read: the run, as much
// again past it but one buffer at the most, and the hole's last block.
off_t Followed(off_t run) {
    return run + std::min(run, kBuffer) + kBlock;
}

std::vector<CostRow> CostRows() {
    std::vector<CostRow> rows;
    {
        // 16 MiB hidden at the start of a hole of 48 MiB: steps that went
        // on doubling would read as much again past it.
        const off_t run = 16 * kMiB;
        rows.push_back({"LongRunIsReadPastByOneBufferAtMost",
                        3 * run,
                        {{0, run}},
                        {"src:hole-from=0", Blocks(run)},
                        Followed(run)});
    }
    {
        // 104 KiB hidden at the start of a hole of 8 MiB: the step that
        // reads past the run's end holds some data, not only data.
        const off_t run = 104 * kKiB;
        rows.push_back({"ShortRunEndsWhereAStepIsNotAllData",
                        8 * kMiB,
                        {{0, run}},
                        {"src:hole-from=0", Blocks(run)},
                        Followed(run)});
    }
    {
        // 1 MiB hidden in the first hole; after it, 1,000 real holes of
        // 12 KiB between 4 KiB of listed data each. Once the run is found
        // the blocks are explained, and no other hole is looked at.
        const off_t run = kMiB;
        CostRow row{"EndsWalkStopsOnceTheBlocksAreExplained", 0, {{0, run}}, {}, 0};
        off_t at = run + 12 * kKiB;
        for (int i = 0; i < 1000; ++i, at += 16 * kKiB) {
            row.pieces.push_back({at, kBlock});
        }
        row.size = at;
        row.lies = {"src:hole-from=0", Blocks(DataOf(row.pieces))};
        // One byte more: the file ends in a hole that reading never got to,
        // and its last byte is looked at.
        row.mostRead = DataOf(row.pieces) - run + Followed(run) + 1;
        rows.push_back(row);
    }
    {
        // Data hidden in the middle of the first hole, between zeros at its
        // ends (written zeros, which a compressing file system counts as no
        // blocks); after it, 56 real holes of 960 KiB. The second walk
        // reads the first hole's middle and stops there: the listed data,
        // every hole's ends and that one middle, where reading every
        // middle would read the whole 64 MiB.
        CostRow row{"MiddlesWalkStopsOnceTheBlocksAreExplained",
                    64 * kMiB,
                    {{0, kMiB}, {kMiB, 64 * kKiB, true}, {kMiB + 64 * kKiB, 4 * kMiB - 64 * kKiB}},
                    {},
                    0};
        for (off_t at = 8 * kMiB; at < row.size; at += kMiB) {
            row.pieces.push_back({at, 64 * kKiB});
        }
        row.lies = {"src:hole-from=" + std::to_string(kMiB), Blocks(DataOf(row.pieces))};
        const off_t listed = kMiB + 56 * (64 * kKiB);
        const off_t holes = 57;
        const off_t firstMiddle = 7 * kMiB - 2 * kBlock;
        row.mostRead = listed + holes * 2 * kBlock + firstMiddle;
        rows.push_back(row);
    }
    return rows;
}

class ReadCost : public testing::TestWithParam<CostRow> {};

TEST_P(ReadCost, StaysWithinItsBound) {
    REQUIRE_FUSE();
    const CostRow& row = GetParam();
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", false);
    {
        const std::string path = fs.box.Path(src).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        ASSERT_GE(fd, 0);
        for (const Piece& piece : row.pieces) {
            const std::string bytes =
                piece.zeros ? std::string(static_cast<size_t>(piece.length), '\0')
                            : PatternText(static_cast<size_t>(piece.length)).replace(0, 1, 1, 'x');
            ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), piece.at), piece.length);
        }
        ASSERT_EQ(::ftruncate(fd, row.size), 0);
        ::close(fd);
    }
    std::vector<std::string> rules = row.lies;
    rules.emplace_back("src:direct-io");
    const std::string statsLog = fs.box.Path("stats").string();
    ASSERT_TRUE(fs.Mount(rules, false, statsLog)) << "fault_fs did not mount";

    const RunResult result = fs.Copy();

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(fs.box.Read(dst) == fs.box.Read(src)) << "the copy differs from the source";
    struct stat copy {};
    ASSERT_EQ(::stat(fs.box.Path(dst).c_str(), &copy), 0);
    EXPECT_LE(copy.st_blocks * 512, DataOf(row.pieces) + 64 * kKiB) << "the holes were filled";
    const uint64_t read = BytesReadThrough(statsLog, 0, "src");
    // The data was read, so the count reached the copy's reads.
    ASSERT_GE(read, static_cast<uint64_t>(DataOf(row.pieces)));
    EXPECT_LE(read, static_cast<uint64_t>(row.mostRead))
        << "the copy read " << read << " bytes of " << row.size;
}

INSTANTIATE_TEST_SUITE_P(Table, ReadCost, testing::ValuesIn(CostRows()),
                         [](const testing::TestParamInfo<CostRow>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
