#include "engine/transfer.h"

#include <algorithm>
#include <cstdint>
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
class SparseCopy {
public:
    SparseCopy(const TransferFile& source, const TransferFile& destination)
        : source_(source), destination_(destination), scan_(source, destination),
          allocated_(source.status.st_blocks * 512) {}

    Failure Run() {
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

private:
    Failure CopyExtent(const NextData& next, off_t& readEnd) {
        const DataExtent& extent = next.extent;
        // An unlisted extent runs to the largest offset: it is not counted,
        // it is scanned.
        if (next.listing == Listing::kUnlisted) {
            scanning_ = true;
        } else {
            listed_ += extent.end - extent.start;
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
    const off_t allocated_;
    off_t listed_ = 0;         // data the source's file system listed so far
    off_t position_ = 0;       // the source is copied up to here
    off_t destinationEnd_ = 0; // the destination's size now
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
