// What a copy reads where the source's listing hides data that its blocks
// show. The holes are checked by reading, and that reading has a price:
// following a run found at a hole's end reads past the run at most as much
// as it read of it, and never more than one buffer; each walk over the holes
// stops once the data found explains the blocks. The same goes for a source
// whose size or listing is not to be trusted, or that changes while it is
// copied: what reading already gave is not read again, and a copy made
// again is made once. The copy that would read more is just as exact, so
// only a count shows the difference: fault_fs counts what is read through
// the source (--stats), which is opened for direct I/O, so that every read
// reaches it as the copy made it, with no read-ahead of the kernel's around
// it. It counts what its own copy_file_range moves as read too; where the
// kernel copies, the program's own reads are told apart in its trace.
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fault_fs_mount.h"
#include "road.h"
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
    off_t mostRead;                // what may be read through the source at most
    // fault_fs's change= on "src" (another writer changing it while it is
    // copied), or none.
    std::string change{};
    // The destination inside the mount, where the kernel copies between the
    // two (fault_fs passes copy_file_range on): the copy is then traced.
    bool intoMount = false;
    off_t mostReadByCopy = 0; // there, what the program's own reads may give at most
    // An offset of data that the listing must be seen to hide, or -1.
    off_t hiddenAt = -1;
    // Where set, the most reads the program may make of the source (the
    // copy is then traced): a run followed a block at a time reads no more
    // bytes, but makes a call for each block.
    int mostReadCalls = 0;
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

// The bytes that reading finds to be data: the blocks that are not all
// zeros.
off_t DataIn(const std::string& content) {
    off_t data = 0;
    for (size_t at = 0; at < content.size(); at += kBlock) {
        const std::string_view block = std::string_view(content).substr(at, kBlock);
        data += block.find_first_not_of('\0') != std::string_view::npos
                    ? static_cast<off_t>(block.size())
                    : 0;
    }
    return data;
}

// The bytes a traced copy's calls named `family` on the source gave or
// moved, as their results show.
off_t BytesOfCalls(const std::vector<Call>& calls, const std::string& family) {
    off_t bytes = 0;
    for (const Call& call : calls) {
        if (call.file == "src" && IsInFamily(call.name, family)) {
            const std::string result = call.text.substr(call.text.rfind(" = ") + 3);
            bytes += std::max<off_t>(0, std::strtoll(result.c_str(), nullptr, 10));
        }
    }
    return bytes;
}

std::vector<CostRow> CostRows() {
    std::vector<CostRow> rows;
    {
        // 16 MiB hidden at the start of a hole of 48 MiB: steps that went
        // on doubling would read as much again past it.
        // The steps reach a buffer in a few calls: 16 MiB takes some 70.
        const off_t run = 16 * kMiB;
        CostRow row{"LongRunIsReadPastByOneBufferAtMost",
                    3 * run,
                    {{0, run}},
                    {"src:hole-from=0", Blocks(run)},
                    Followed(run)};
        row.mostReadCalls = 2 * static_cast<int>(Followed(run) / kBuffer);
        rows.push_back(row);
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
        // 60 KiB hidden at the start of a hole of 8 MiB: steps that grew
        // faster than twofold would read past it by more than it holds
        // (tripled, by 104 KiB).
        const off_t run = 60 * kKiB;
        rows.push_back({"RunJustPastAStepIsReadPastByAsMuchAtMost",
                        8 * kMiB,
                        {{0, run}},
                        {"src:hole-from=0", Blocks(run)},
                        Followed(run)});
    }
    {
        // 60 KiB hidden at the start of a hole up to a size of 8 MiB and a
        // byte, whose last block holds that byte alone. The walk reads the
        // hole's first block and its last byte, and follows the run in
        // steps that double from a block up to the first not all data,
        // which ends at 64 KiB: 64 KiB and a byte in all. Read as part of
        // the hole's last block, the whole block before that byte would
        // cost 4 KiB more for every hole that ends a byte into a block.
        const off_t run = 60 * kKiB;
        rows.push_back({"HoleEndingAByteIntoABlockEndsInThatByte",
                        8 * kMiB + 1,
                        {{0, run}},
                        {"src:hole-from=0", Blocks(run)},
                        16 * kBlock + 1});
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
    {
        // 1 MiB of data and a hole of 1 MiB, whose size stays shown at
        // 2 MiB, as by a client that holds the size it saw before another
        // client cut the file; once the copy has read the data and looked
        // past it (the third look), the file is cut to 768 KiB. Reading
        // then ends before the size, and the copy is made again by one
        // plain read from the start, which holds the source as it now is:
        // the data is read once, and the 768 KiB left once more. Copying
        // it yet again for the change seen would read what is left twice
        // again.
        const off_t left = 768 * kKiB;
        rows.push_back({"CutWhileCopiedIsReadAgainOnlyOnce",
                        2 * kMiB,
                        {{0, kMiB}},
                        {"src:size=" + std::to_string(2 * kMiB)},
                        kMiB + left,
                        "seek,3,cut," + std::to_string(left)});
    }
    {
        // 1 MiB of data and a hole of 1 MiB, shown at 3 MiB, as a FUSE file
        // system guessing a size may show it; once the copy has looked past
        // the data (the third look), 4 KiB are written into the hole.
        // Reading ends before the size, so the copy is made by one plain
        // read from the start, which holds the source as it now is. Looked
        // at again for the change seen, the size would be contradicted
        // again, and the file read whole a second time.
        rows.push_back({"ChangedWhereTheSizeLiesIsReadWholeOnlyOnce",
                        2 * kMiB,
                        {{0, kMiB}},
                        {"src:size=" + std::to_string(3 * kMiB)},
                        3 * kMiB + 64 * kKiB,
                        "seek,3,write," + std::to_string(3 * kMiB / 2) + ",4096"});
    }
    {
        // 512 KiB of data, a hole, and 1 MiB of data from 3 MiB to the end,
        // shown at 1 MiB; once the copy has listed the second extent (the
        // fifth look), the file is cut to 2 MiB. Reading the extent gives
        // nothing, and the copy ends where reading now ends, 2 MiB: the
        // data, the last byte before the size and the rest from the size
        // on are read once. Nothing was read between 512 KiB and 3 MiB, so
        // the read that met the end at 3 MiB must not count as reading that
        // reached there: the copy would take 3 MiB for its end, and only a
        // later look, reading the rest again, would find where it ends.
        rows.push_back({"CutBelowAListedExtentEndsWhereReadingEnds",
                        4 * kMiB,
                        {{0, kMiB / 2}, {3 * kMiB, kMiB}},
                        {"src:size=" + std::to_string(kMiB)},
                        3 * kMiB / 2 + 64 * kKiB,
                        "seek,5,cut," + std::to_string(2 * kMiB)});
    }
    {
        // 256 KiB of data, a hole of 512 KiB and 256 KiB of data, shown at
        // 512 KiB; the listing answers a hole at the data it lists, and is
        // not followed: the file is read whole, once, up to where reading
        // ends, past the size (the hole kept shows the sparse road).
        // Reading again from the size, at each of the copy's two looks at
        // where it ends, would read the rest twice again.
        const off_t part = 256 * kKiB;
        rows.push_back({"ReadPastTheSizeIsNotReadAgain",
                        4 * part,
                        {{0, part}, {3 * part, part}},
                        {"src:size=" + std::to_string(2 * part), "src:hole-at-data"},
                        4 * part});
    }
    {
        // A hole of 512 KiB, then 512 KiB of data up to the end, copied by
        // the kernel within the mount: the kernel reached the end, so the
        // program reads no byte; its one read at the end finds nothing. A
        // look at the last byte would read it and write it again.
        const off_t half = 512 * kKiB;
        CostRow row{"KernelCopyToTheEndLeavesNothingToRead", 2 * half, {{half, half}}, {}, half};
        row.intoMount = true;
        rows.push_back(row);
    }
    {
        // 1 MiB of data and a hole of 1 MiB; once the copy has first looked
        // at the listing, another writer writes 1 MiB at 3 MiB, past the
        // end. The blocks counted at open cover half the data listed, so
        // the program reads the new data. Seen changed, the source is
        // copied again, weighed by its blocks as they now are, which cover
        // its data: the kernel copies all of it. Through the source, the
        // kernel and the program read 2 MiB a copy; the program's own
        // reads give 1 MiB. Weighed by the blocks counted at open, the
        // second copy would read the new data through the program again,
        // which on a network file system loses the server's own copy.
        CostRow row{"GrownWhileCopiedIsCopiedAgainByTheKernel",
                    2 * kMiB,
                    {{0, kMiB}},
                    {},
                    4 * kMiB,
                    "seek,1,write," + std::to_string(3 * kMiB) + "," + std::to_string(kMiB)};
        row.intoMount = true;
        row.mostReadByCopy = kMiB;
        rows.push_back(row);
    }
    {
        // A byte at 0 and 4 KiB at the very end of a file of 256 MiB less
        // 2,785 bytes, whose last block the end cuts to 1,311 bytes; the
        // listing gives no data (virtiofs over some hosts). The blocks are
        // those of the data: the first block, and the two the last 4 KiB
        // reach into. The ends walk finds the byte at the start, and
        // follows the run at the end into the block before the last: each
        // end's run, as much again past it, and a block. That explains the
        // blocks, and the middles are not read, as for the same file ending
        // on a block (16 KiB read). Counted by its length, the last block
        // would leave the 2,785 bytes of it past the end unexplained, and
        // the middles walk would read the whole file, more than a plain
        // read does.
        const off_t size = 256 * kMiB - 2785;
        CostRow row{"BlockCutByTheEndIsNotReadWhole",
                    size,
                    {{0, 1}, {size - kBlock, kBlock}},
                    {"src:no-data"},
                    Followed(kBlock) + Followed(2 * kBlock)};
        row.hiddenAt = size - kBlock;
        rows.push_back(row);
    }
    {
        // 1 MiB of data, a hole of 6 MiB and 100 bytes of data at the end:
        // the blocks hold a block for those 100 bytes, which the allowance
        // explains, so the hole is taken on the listing's word. Another
        // writer writes into the data as the copy first looks at the
        // listing; seen changed, the source is looked at again, and the
        // listing, never shown wrong, keeps its allowance: nothing is read
        // again. Without it the second look would read the 6 MiB hole.
        const off_t tail = 100;
        rows.push_back({"ChangedSourceWithAnHonestListingIsNotReadAgain",
                        7 * kMiB + tail,
                        {{0, kMiB}, {7 * kMiB, tail}},
                        {},
                        kMiB + tail + 2 * kBlock,
                        "seek,1,write,0," + std::to_string(kBlock)});
    }
    for (const off_t tail : {off_t{100}, off_t{1}}) {
        // 1 MiB of data and a hole up to a size 100 bytes (or one byte)
        // past a block, in whose last 12 KiB and tail the listing hides
        // data. The walk over the ends finds the data in the last block,
        // which the file system counts whole, and follows the run inward:
        // that explains the blocks. Counted by its bytes, the last block
        // would leave them unexplained, and every middle would be read;
        // counted whole at each read that finds data, they would seem too
        // few to bound anything, and the hole would be read whole.
        const off_t size = 8 * kMiB + tail;
        const off_t hidden = 12 * kKiB + tail;
        rows.push_back({tail == 1 ? "DataInTheLastByteExplainsItsWholeBlock"
                                  : "DataInTheLastBlockExplainsItsWholeBlock",
                        size,
                        {{0, kMiB}, {size - hidden, hidden}},
                        {"src:data-ends=" + std::to_string(kMiB)},
                        kMiB + kBlock + hidden + 16 * kKiB + kBlock});
    }
    return rows;
}

class ReadCost : public testing::TestWithParam<CostRow> {};

TEST_P(ReadCost, StaysWithinItsBound) {
    REQUIRE_FUSE();
    const CostRow& row = GetParam();
    const bool traced = row.intoMount || row.mostReadCalls > 0;
    if (traced) {
        REQUIRE_STRACE();
    }
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    const std::string dst = fs.Place("dst", row.intoMount);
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
    const std::string before = fs.box.Read(src);
    std::vector<std::string> rules = row.lies;
    rules.emplace_back("src:direct-io");
    if (!row.change.empty()) {
        rules.push_back("src:change=" + row.change);
    }
    const std::string statsLog = fs.box.Path("stats").string();
    ASSERT_TRUE(fs.Mount(rules, false, statsLog)) << "fault_fs did not mount";

    RunOptions options;
    options.workDir = fs.box.Path("work");
    options.timeLimitSeconds = 30;
    const std::string workDir = options.workDir.string();
    const std::string trace = fs.box.Path("copy.trace").string();
    std::vector<std::string> paths = OnlyOn(workDir, "src");
    const std::vector<std::string> dstPaths = OnlyOn(workDir, "dst");
    paths.insert(paths.end(), dstPaths.begin(), dstPaths.end());
    const RunResult result =
        RunCopyfile({"src", "dst"}, options,
                    traced ? TraceFileCalls(trace, "", paths) : std::vector<std::string>{});

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitStatus, 0);
    const std::string after = fs.box.Read(src);
    if (!row.change.empty()) {
        ASSERT_NE(after, before) << "the source did not change";
    }
    EXPECT_TRUE(fs.box.Read(dst) == after) << "the copy differs from the source";
    struct stat copy {};
    ASSERT_EQ(::stat(fs.box.Path(dst).c_str(), &copy), 0);
    EXPECT_LE(copy.st_blocks * 512, DataIn(after) + 64 * kKiB) << "the holes were filled";
    const uint64_t read = BytesReadThrough(statsLog, 0, "src");
    // The data was read, so the count reached the copy's reads.
    ASSERT_GE(read, static_cast<uint64_t>(DataOf(row.pieces)));
    EXPECT_LE(read, static_cast<uint64_t>(row.mostRead))
        << "the copy read " << read << " bytes of " << row.size;
    if (row.hiddenAt >= 0) {
        // Looked at once the copy is done, so that the look is no change's.
        const std::string onFuse = fs.box.Path("fuse/src").string();
        const int fd = ::open(onFuse.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const off_t listed = ::lseek(fd, row.hiddenAt, SEEK_DATA);
        ::close(fd);
        EXPECT_NE(listed, row.hiddenAt) << "the listing does not hide the data at " << row.hiddenAt;
    }
    if (row.mostReadCalls > 0) {
        const std::vector<Call> calls = CallsOnTheFiles(ReadWhole(trace));
        const auto reads = std::count_if(calls.begin(), calls.end(), [](const Call& call) {
            return call.file == "src" && IsInFamily(call.name, kReadCalls);
        });
        ASSERT_GT(reads, 0) << "the trace shows no read of the source";
        EXPECT_LE(reads, row.mostReadCalls) << "the copy read the source in " << reads << " calls";
    }
    if (row.intoMount) {
        const std::vector<Call> calls = CallsOnTheFiles(ReadWhole(trace));
        const bool listed = std::any_of(calls.begin(), calls.end(), [](const Call& call) {
            return call.file == "src" && call.text.find("SEEK_DATA") != std::string::npos;
        });
        ASSERT_TRUE(listed) << "the copy did not take the sparse road";
        ASSERT_GT(BytesOfCalls(calls, "copy_file_range"), 0) << "the kernel did not copy";
        const off_t readByCopy = BytesOfCalls(calls, kReadCalls);
        EXPECT_LE(readByCopy, row.mostReadByCopy)
            << "the program read " << readByCopy << " bytes of " << row.size;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReadCost, testing::ValuesIn(CostRows()),
                         [](const testing::TestParamInfo<CostRow>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
