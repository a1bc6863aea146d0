#pragma once

#include <sys/types.h>

#include "engine/transfer_buffer.h"
#include "engine/transfer_file.h"
#include "support/failure.h"

// Copies ranges of a source to the same offsets of a regular destination
// by reading them, and writes only the destination blocks that hold
// something other than zeros: every aligned block of zeros (the block being
// the destination's st_blksize, or 4 KiB) is left a hole. This keeps holes
// that the source's file system does not list.
class ZeroScanCopy {
public:
    ZeroScanCopy(const TransferFile& source, const TransferFile& destination);

    // Copies [from, to), or up to the source's end if it comes first.
    // `readEnd` is where reading stopped; `writtenEnd` is the end of the
    // last block written, at most `readEnd` (0 if none was).
    Failure Copy(off_t from, off_t to, off_t& readEnd, off_t& writtenEnd);

private:
    Failure WriteRun(const char* data, size_t size, off_t offset) const;

    const TransferFile& source_;
    const TransferFile& destination_;
    size_t blockSize_;
    TransferBuffer buffer_;
    bool reading_ = false;
};
