#include "engine/block_account.h"

#include <algorithm>

#include "platform/system_calls.h"

namespace {

// Where blocks are mapped one by one (ext2, ext3), the first 12 are named
// in the inode; the next P (the pointers a block holds) through a pointer
// block; the next P * P through a double pointer block and one pointer
// block per P; the next P * P * P through a triple one, one double per
// P * P and one pointer block per P. Each row is one such count: the
// blocks it covers, and how many of them one pointer block maps.
struct PointerLevel {
    uint64_t first;
    uint64_t count;
    uint64_t group;
};

constexpr uint64_t kDirectBlocks = 12;
constexpr int kLevels = 6;

void PointerLevels(uint64_t pointers, PointerLevel (&levels)[kLevels]) {
    const uint64_t single = kDirectBlocks;
    const uint64_t twice = single + pointers;
    const uint64_t thrice = twice + pointers * pointers;
    const uint64_t square = pointers * pointers;
    const uint64_t cube = square * pointers;
    levels[0] = {single, pointers, pointers};
    levels[1] = {twice, square, square};
    levels[2] = {twice, square, pointers};
    levels[3] = {thrice, cube, cube};
    levels[4] = {thrice, cube, square};
    levels[5] = {thrice, cube, pointers};
}

} // namespace

BlockAccount::BlockAccount(const struct stat& status)
    : allocated_(static_cast<uint64_t>(status.st_blocks) * 512),
      // Larger blocks would make the allowance larger; a file system with
      // them costs only a read of its holes.
      blockSize_(std::clamp<uint64_t>(static_cast<uint64_t>(status.st_blksize), 1024, 4096)) {}

uint64_t BlockAccount::InSectors(uint64_t bytes) {
    constexpr uint64_t kSector = 512;
    return (bytes / kSector + (bytes % kSector != 0 ? 1 : 0)) * kSector;
}

void BlockAccount::AddListed(off_t start, off_t end) {
    listed_ += InSectors(static_cast<uint64_t>(end - start));
    ++extents_;
    PointerLevel levels[kLevels];
    PointerLevels(blockSize_ / 4, levels);
    const uint64_t firstBlock = static_cast<uint64_t>(start) / blockSize_;
    const uint64_t lastBlock = (static_cast<uint64_t>(end) - 1) / blockSize_;
    for (int i = 0; i < kLevels; ++i) {
        const PointerLevel& level = levels[i];
        if (lastBlock < level.first || firstBlock >= level.first + level.count) {
            continue;
        }
        const uint64_t from = std::max(firstBlock, level.first) - level.first;
        const uint64_t to = std::min(lastBlock - level.first, level.count - 1);
        uint64_t group = from / level.group;
        const uint64_t lastGroup = to / level.group;
        if (groupCounted_[i] && group <= lastGroup_[i]) {
            group = lastGroup_[i] + 1;
        }
        if (group > lastGroup) {
            continue;
        }
        pointerBlocks_ += lastGroup - group + 1;
        lastGroup_[i] = lastGroup;
        groupCounted_[i] = true;
    }
}

void BlockAccount::CountAgain(int fd) {
    uint64_t beyond = 0;
    uint64_t entries = 0;
    const bool mapped = MapBeyondData(fd, beyond, entries);
    // After the map's write-back, the blocks count all they will; the file
    // may also have changed since it was opened.
    const auto now = StatusOf(fd);
    if (now.Failed()) {
        return;
    }
    allocated_ = static_cast<uint64_t>(now.value.st_blocks) * 512;
    if (mapped) {
        beyondData_ = beyond;
        mapEntries_ = entries;
    }
}

bool BlockAccount::MapBeyondData(int fd, uint64_t& beyond, uint64_t& entries) {
    constexpr size_t kPage = 128;
    MappedExtent page[kPage];
    uint64_t from = 0;
    const auto status = StatusOf(fd);
    if (status.Failed()) {
        return false;
    }
    const auto size = static_cast<uint64_t>(status.value.st_size);
    for (;;) {
        // Writing back once is enough: what is written meanwhile is a race
        // the copy loses either way.
        const auto mapped = MapExtents(fd, from, from == 0, page, kPage);
        if (mapped.Failed()) {
            return false;
        }
        bool last = mapped.value == 0;
        uint64_t next = from;
        for (size_t i = 0; i < mapped.value; ++i) {
            const MappedExtent& extent = page[i];
            const uint64_t end = extent.start + extent.length;
            if (extent.unwritten) {
                beyond += extent.length;
            } else if (end > size) {
                beyond += end - std::max(extent.start, size);
            }
            ++entries;
            next = std::max(next, end);
            last = last || extent.last;
        }
        if (last) {
            return true;
        }
        if (next <= from) {
            // A map that does not move forward is not followed.
            return false;
        }
        from = next;
    }
}

BlockAccount::Verdict BlockAccount::Weigh(uint64_t found) const {
    const uint64_t capacity = allocated_ - std::min(allocated_, beyondData_);
    if (allocated_ == 0 || found > capacity) {
        return Verdict::kUnbounded;
    }
    return capacity - found <= Allowance() ? Verdict::kExplained : Verdict::kUnexplained;
}

uint64_t BlockAccount::Allowance() const {
    const uint64_t entries = std::max(extents_, mapEntries_);
    constexpr uint64_t kInInode = 4;
    const uint64_t perExtentBlock = blockSize_ / 32;
    const uint64_t extentBlocks = entries <= kInInode ? 0 : entries / perExtentBlock + 2;
    // A block for an attribute block or a tree's root, once there is data
    // for it to belong to: a file with no data listed must have none of its
    // blocks left unexplained.
    const uint64_t perFile = listed_ > 0 ? 1 : 0;
    return blockSize_ * (perFile + std::max(pointerBlocks_, extentBlocks));
}
