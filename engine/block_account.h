#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

// Weighs what a file system lists as a file's data against the blocks it
// counts for the file, to tell whether the listing can leave data out.
//
// Beyond its data, a file keeps blocks of its own: mapping blocks and
// preallocated ones. Measured with 4 KiB of data every 64 KiB or every
// 1 MiB (5, 1,908 and 20,000 extents), after write-back:
// - ext2, ext3: one pointer block per 1,024 mapped blocks, and one above
//   those per 1,024 of them: 1 block for 5 extents, 478 for 1,908 1 MiB
//   apart (2 MB for 8 MB of data), 314 for 20,000 64 KiB apart.
// - ext4: an extent block per 340 extents beyond the 4 the inode holds:
//   1 block for 5 extents, 7 for 1,908, 60 for 20,000.
// - XFS: unwritten (preallocated) extents beside the data, 122 MB of them
//   for 8 MB of data; beyond those, a mapping block per 250 extents of its
//   map: 18 blocks for 3,814, 161 for 39,998.
// - btrfs (its mapping is shared metadata), tmpfs: nothing beyond the
//   data. tmpfs counts a range given by fallocate as blocks but lists it as
//   a hole, and has no extent map.
// The allowance is shaped on those: a block a file that has data (an
// attribute block, the root of a tree), and the larger of what pointer
// blocks or extent blocks (one per 128 entries, two more past the 4 an
// inode holds) would need for the data listed.
class BlockAccount {
public:
    explicit BlockAccount(const struct stat& status);

    // Counts an extent the listing gives as data; extents come in order.
    void AddListed(off_t start, off_t end);

    // Counts the file's blocks again, as they are now, and takes off what
    // its extent map shows to be allocated beyond its data (unwritten
    // extents, extents past its end), asked once pending writes have
    // reached the blocks. Without a map (tmpfs, FUSE, network file
    // systems), only the count is new.
    void CountAgain(int fd);

    uint64_t Listed() const { return listed_; }
    uint64_t Allocated() const { return allocated_; }

    enum class Verdict {
        kUnbounded,   // no blocks, or fewer than the data: they bound nothing
        kUnexplained, // more blocks than the data and the allowance
        kExplained,   // the data, with the allowance, fills the blocks
    };

    // Weighs `found` bytes of data (the listed and any found by reading).
    Verdict Weigh(uint64_t found) const;
    // Weighs the data listed and what was found by reading outside it.
    Verdict Weigh() const { return Weigh(listed_ + InSectors(found_)); }

    // Bytes of data read where the listing gave none (a hole, or past where
    // it gave up).
    void AddFound(uint64_t bytes) { found_ += bytes; }
    // Data was found in the block that the file's end `end` cuts short: the
    // file system counts that block whole.
    void AddFoundAtEnd(off_t end);

    // Data was read where the listing gave a hole. Its word is then worth
    // nothing: blocks it leaves unexplained may be data as well as the file
    // system's own, and the allowance no longer explains them.
    void ListingShownWrong() { listingWrong_ = true; }
    bool ListingWrong() const { return listingWrong_; }

    // Bytes counted in whole sectors, as blocks are.
    static uint64_t InSectors(uint64_t bytes);

private:
    // Where blocks are mapped one by one (ext2, ext3), the first 12 are
    // named in the inode; the next P (the pointers a block holds) through a
    // pointer block; the next P * P through a double pointer block and one
    // pointer block per P; the next P * P * P through a triple one, one
    // double per P * P and one pointer block per P. Each level is one such
    // count: the blocks it covers, how many of them one pointer block maps,
    // and the last group of them the data listed so far reached.
    struct PointerLevel {
        uint64_t first;
        uint64_t count;
        uint64_t group;
        uint64_t lastGroup = 0;
        bool counted = false;
    };
    static constexpr size_t kPointerLevels = 6;

    void SetPointerLevels();
    uint64_t Allowance() const;

    uint64_t allocated_;
    uint64_t beyondData_ = 0; // unwritten and past the end, from the map
    uint64_t blockSize_;
    uint64_t listed_ = 0;
    uint64_t found_ = 0;
    uint64_t extents_ = 0;
    uint64_t mapEntries_ = 0;
    uint64_t pointerBlocks_ = 0; // counted so far
    bool listingWrong_ = false;
    PointerLevel levels_[kPointerLevels];
};
