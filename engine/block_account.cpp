#include "engine/block_account.h"

#include <algorithm>

#include "platform/system_calls.h"

namespace {

constexpr uint64_t kDirectBlocks = 12;

} // namespace

void BlockAccount::SetPointerLevels() {
    const uint64_t pointers = blockSize_ / 4;
    const uint64_t square = pointers * pointers;
    const uint64_t cube = square * pointers;
    const uint64_t single = kDirectBlocks;
    const uint64_t twice = single + pointers;
    const uint64_t thrice = twice + square;
    levels_[0] = {single, pointers, pointers};
    levels_[1] = {twice, square, square};
    levels_[2] = {twice, square, pointers};
    levels_[3] = {thrice, cube, cube};
    levels_[4] = {thrice, cube, square};
    levels_[5] = {thrice, cube, pointers};
}

BlockAccount::BlockAccount(const struct stat& status)
    : allocated_(static_cast<uint64_t>(status.st_blocks) * 512),
      // Larger blocks would make the allowance larger; a file system with
      // them costs only a read of its holes.
      blockSize_(std::clamp<uint64_t>(static_cast<uint64_t>(status.st_blksize), 1024, 4096)) {
    SetPointerLevels();
}

uint64_t BlockAccount::InSectors(uint64_t bytes) {
    constexpr uint64_t kSector = 512;
    return (bytes / kSector + (bytes % kSector != 0 ? 1 : 0)) * kSector;
}

void BlockAccount::AddFoundAtEnd(off_t end) {
    const uint64_t cut = static_cast<uint64_t>(end) % blockSize_;
    if (cut != 0) {
        found_ += blockSize_ - cut;
    }
}

void BlockAccount::AddListed(off_t start, off_t end) {
    listed_ += InSectors(static_cast<uint64_t>(end - start));
    ++extents_;
    const uint64_t firstBlock = static_cast<uint64_t>(start) / blockSize_;
    const uint64_t lastBlock = (static_cast<uint64_t>(end) - 1) / blockSize_;
    for (PointerLevel& level : levels_) {
        if (lastBlock < level.first || firstBlock >= level.first + level.count) {
            continue;
        }
        const uint64_t from = std::max(firstBlock, level.first) - level.first;
        const uint64_t to = std::min(lastBlock - level.first, level.count - 1);
        uint64_t group = from / level.group;
        const uint64_t lastGroup = to / level.group;
        if (level.counted && group <= level.lastGroup) {
            group = level.lastGroup + 1;
        }
        if (group > lastGroup) {
            continue;
        }
        pointerBlocks_ += lastGroup - group + 1;
        level.lastGroup = lastGroup;
        level.counted = true;
    }
}

void BlockAccount::CountAgain(int fd) {
    constexpr size_t kPage = 128;
    MappedExtent page[kPage];
    // The map is asked first: once its write-back is done, the blocks count
    // all they will. The file may also have changed since it was opened.
    auto mapped = MapExtents(fd, 0, true, page, kPage);
    const auto now = StatusOf(fd);
    if (now.Failed()) {
        return;
    }
    allocated_ = static_cast<uint64_t>(now.value.st_blocks) * 512;
    const auto size = static_cast<uint64_t>(now.value.st_size);
    uint64_t beyond = 0;
    uint64_t entries = 0;
    uint64_t from = 0;
    while (!mapped.Failed()) {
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
            beyondData_ = beyond;
            mapEntries_ = entries;
            return;
        }
        if (next <= from) {
            // A map that does not move forward is not followed.
            return;
        }
        from = next;
        mapped = MapExtents(fd, from, false, page, kPage);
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
    if (listingWrong_) {
        return 0;
    }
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
