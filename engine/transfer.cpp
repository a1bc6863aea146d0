#include "engine/transfer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unistd.h>

#include "engine/byte_mover.h"
#include "engine/data_extents.h"
#include "engine/kernel_copy.h"
#include "engine/zero_scan.h"
#include "platform/error_text.h"
#include "platform/system_calls.h"

namespace {

// Holes are counted in blocks; a file with fewer blocks than its size needs
// has some, and only its data needs moving.
bool IsSparse(const struct stat& status) {
    return status.st_blocks * 512 < status.st_size;
}

// Copies a sparse source into a regular destination, data extent by data
// extent, leaving holes as holes. While the source's file system lists no
// more data than it has blocks for, and the kernel agrees to copy between
// the two files (one file system), each extent is copied inside the kernel,
// which on XFS and btrfs shares the blocks. Otherwise (FUSE, squashfs,
// another file system) every listed extent is read and its zero blocks are
// left holes.
//
// A hole is taken on the listing's word only while the listing accounts for
// the file's blocks. Where it does not (it lists less data than the blocks
// hold, or more, or the file has no blocks at all), the listing may be hiding
// data, as virtiofs, ZFS before write-back and tmpfs near the largest size
// do: then the first and the last block of every hole are read. A hole whose
// ends hold data is read whole, unless the data found so far accounts for
// every block of the file, and no more than that.
class SparseCopy {
public:
    SparseCopy(const TransferFile& source, const TransferFile& destination)
        : source_(source), destination_(destination), scan_(source, destination),
          allocated_(static_cast<uint64_t>(source.status.st_blocks) * 512) {}

    Failure Run() {
        if (Failure err = CopyListedData()) {
            return err;
        }
        if (ListingAccountsForTheBlocks()) {
            return {};
        }
        if (Failure err = CopyWhatHolesHide()) {
            return err;
        }
        // The source may have been cut while its holes were read: the copy
        // ends where it ends now.
        return EndAt(destinationEnd_);
    }

private:
    Failure CopyListedData() {
        bool sizeTaken = false;
        for (;;) {
            const NextData next = FindData(source_.fd, position_);
            if (next.error != 0) {
                return SystemFailure("read", source_.path, next.error);
            }
            if (next.listing == Listing::kNoMore) {
                // Only a hole follows: the copy takes the source's size. The
                // source may have grown since it was looked at, and what it
                // gained must not be left as zeros: it is looked at again
                // after its size is taken, until that finds nothing new.
                if (sizeTaken) {
                    return {};
                }
                const auto end = Seek(source_.fd, 0, SEEK_END);
                if (end.Failed()) {
                    return SystemFailure("read", source_.path, end.error);
                }
                if (Failure err = SetSize(end.value); err || end.value <= position_) {
                    return err;
                }
                sizeTaken = true;
                continue;
            }
            sizeTaken = false;
            off_t readEnd = 0;
            if (Failure err = CopyExtent(next, readEnd)) {
                return err;
            }
            if (readEnd < next.extent.end) {
                // Reading ended inside the extent (a file in /sys, or one
                // that shrank): the copy ends where reading ended, or where
                // the source ends now if that is sooner, as it is when the
                // source was cut below the extent before any of it was read.
                return EndAt(readEnd);
            }
            position_ = next.extent.end;
        }
    }

    // Beyond its data, a file system may count blocks of its own for a file
    // (indirect blocks, extent trees) and blocks preallocated past its end:
    // a sixty-fourth of the blocks is allowed for those.
    bool ListingAccountsForTheBlocks() const {
        return allocated_ > 0 && listed_ <= allocated_ && allocated_ - listed_ <= allocated_ / 64;
    }

    // Blocks bound the data only where they are at least the data listed
    // and found: a file system that counts fewer (compressed blocks, fresh
    // data counted late, as ZFS does) says nothing of where the rest lies.
    bool EveryBlockFound() const {
        const uint64_t found = listed_ + InSectors(scan_.DataWritten() - foundBefore_);
        return allocated_ > 0 && found <= allocated_ && found >= allocated_ - allocated_ / 64;
    }

    // Bytes counted in whole sectors, as blocks are. Unsigned: an extent
    // may end at the largest offset there is.
    static uint64_t InSectors(off_t bytes) {
        constexpr uint64_t kSector = 512;
        const auto count = static_cast<uint64_t>(bytes);
        return (count / kSector + (count % kSector != 0 ? 1 : 0)) * kSector;
    }

    // Walks the listing again and checks each hole it gives by reading.
    Failure CopyWhatHolesHide() {
        const off_t end = destinationEnd_;
        foundBefore_ = scan_.DataWritten();
        off_t position = 0;
        while (position < end) {
            const NextData next = FindData(source_.fd, position);
            if (next.error != 0) {
                return SystemFailure("read", source_.path, next.error);
            }
            // Where the listing gives up, the first walk read everything
            // from where it gave up then; what lies before that is checked.
            const off_t holeEnd = next.listing == Listing::kData ? std::min(next.extent.start, end)
                                                                 : std::min(end, unlistedFrom_);
            if (holeEnd > position) {
                if (Failure err = CheckHole(position, holeEnd)) {
                    // The copy already has the source's size: cut it where it
                    // is known to be exact, so that a failed copy is a prefix
                    // of the source, as on every other road, and never a
                    // whole-looking file with zeros where reading failed.
                    static_cast<void>(SetSize(position));
                    return err;
                }
            }
            if (next.listing != Listing::kData) {
                return {};
            }
            position = next.extent.end;
        }
        return {};
    }

    // Reads the hole's first and last block; where either holds data, the
    // listing is wrong about this hole, and the rest of it is read too
    // unless every block of the file is found already.
    Failure CheckHole(off_t from, off_t to) {
        const auto block = static_cast<off_t>(scan_.BlockSize());
        // Written so that a hole in the last block before the largest
        // offset does not overflow.
        const off_t firstEnd = from + std::min(to - from, block - from % block);
        const off_t lastStart = std::max(firstEnd, (to - 1) / block * block);
        bool firstHoldsData = false;
        if (Failure err = scan_.Probe(from, firstEnd, firstHoldsData)) {
            return err;
        }
        bool lastHoldsData = false;
        if (lastStart < to) {
            if (Failure err = scan_.Probe(lastStart, to, lastHoldsData)) {
                return err;
            }
        }
        if (!firstHoldsData && !lastHoldsData) {
            return {};
        }
        if (lastStart <= firstEnd || EveryBlockFound()) {
            return {};
        }
        off_t readEnd = 0;
        off_t writtenEnd = 0;
        return scan_.Copy(firstEnd, lastStart, readEnd, writtenEnd);
    }

    Failure CopyExtent(const NextData& next, off_t& readEnd) {
        const DataExtent& extent = next.extent;
        // An unlisted extent runs to the largest offset: it is not counted,
        // it is scanned.
        if (next.listing == Listing::kUnlisted) {
            scanning_ = true;
            unlistedFrom_ = std::min(unlistedFrom_, extent.start);
        } else {
            listed_ += InSectors(extent.end - extent.start);
            scanning_ = scanning_ || listed_ > allocated_;
        }
        readEnd = extent.start;
        if (!scanning_) {
            if (Failure err = CopyInKernel(extent, readEnd)) {
                return err;
            }
            if (readEnd == extent.end) {
                return {};
            }
            // The kernel stopped short, refused, or failed in a way that
            // does not say which file failed: reading from where it stopped
            // finds the real end, or the side that fails.
            scanning_ = true;
        }
        off_t writtenEnd = 0;
        Failure err = scan_.Copy(readEnd, extent.end, readEnd, writtenEnd);
        destinationEnd_ = std::max(destinationEnd_, writtenEnd);
        return err;
    }

    // Copies from `readEnd` on until the extent ends or the kernel stops;
    // fails only where the error can be the destination's alone.
    Failure CopyInKernel(const DataExtent& extent, off_t& readEnd) {
        while (readEnd < extent.end) {
            const auto want =
                static_cast<size_t>(std::min<off_t>(extent.end - readEnd, kKernelCopyChunk));
            const auto step = CopyFileRangeAt(source_.fd, readEnd, destination_.fd, readEnd, want);
            if (step.Failed() && NamesTheDestination(step.error)) {
                return SystemFailure("write", destination_.path, step.error);
            }
            if (step.Failed() || step.value == 0) {
                return {};
            }
            readEnd += static_cast<off_t>(step.value);
            destinationEnd_ = std::max(destinationEnd_, readEnd);
        }
        return {};
    }

    Failure EndAt(off_t readEnd) {
        const auto now = StatusOf(source_.fd);
        if (now.Failed()) {
            return SystemFailure("stat", source_.path, now.error);
        }
        return SetSize(std::min(readEnd, now.value.st_size));
    }

    Failure SetSize(off_t size) {
        if (size == destinationEnd_) {
            return {};
        }
        if (const int error = TruncateFile(destination_.fd, size); error != 0) {
            return SystemFailure("truncate", destination_.path, error);
        }
        destinationEnd_ = size;
        return {};
    }

    const TransferFile& source_;
    const TransferFile& destination_;
    ZeroScanCopy scan_;
    const uint64_t allocated_;
    uint64_t listed_ = 0;   // data the source's file system listed so far
    off_t foundBefore_ = 0; // data the zero scan wrote before the holes were checked
    off_t unlistedFrom_ = std::numeric_limits<off_t>::max(); // read whole from here on
    off_t position_ = 0;                                     // the source is copied up to here
    off_t destinationEnd_ = 0;                               // the destination's size now
    bool scanning_ = false;
};

// A source that shrank after its bytes were read must not leave the copy
// longer than the source now is: the copy ends where the source ends. A
// size that never shrank below its first value is not trusted for this,
// since files in /proc and /sys report sizes unrelated to their content.
Failure TrimToShrunkSource(const TransferFile& source, const TransferFile& destination,
                           uint64_t copied) {
    const auto now = StatusOf(source.fd);
    if (now.Failed()) {
        return SystemFailure("stat", source.path, now.error);
    }
    const off_t size = now.value.st_size;
    if (size >= source.status.st_size || static_cast<uint64_t>(size) >= copied) {
        return {};
    }
    if (const int error = TruncateFile(destination.fd, size); error != 0) {
        return SystemFailure("truncate", destination.path, error);
    }
    return {};
}

} // namespace

Failure TransferContent(const TransferFile& source, const TransferFile& destination) {
    const bool bothRegular = S_ISREG(source.status.st_mode) && S_ISREG(destination.status.st_mode);
    if (bothRegular && IsSparse(source.status)) {
        return SparseCopy(source, destination).Run();
    }
    uint64_t moved = 0;
    if (Failure err = MoveAllBytes(source, destination, moved)) {
        return err;
    }
    if (!bothRegular) {
        return {};
    }
    return TrimToShrunkSource(source, destination, moved);
}
