#pragma once

#include <limits>
#include <sys/types.h>

#include "engine/transfer_buffer.h"
#include "engine/transfer_file.h"
#include "platform/system_calls.h"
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

    // Reads [from, to), a block at most, and writes it to the same offsets
    // unless it is all zeros; `holdsData` tells which. It gives no hint of
    // the reading to come: a look is one block here and one far away.
    Failure Probe(off_t from, off_t to, bool& holdsData);

    size_t BlockSize() const { return blockSize_; }
    // Bytes found to be data and written so far, by Copy and Probe alike.
    off_t DataWritten() const { return dataWritten_; }
    // The furthest offset up to which reading gave bytes, and the nearest at
    // which it met the end of the source (the largest offset while none).
    off_t Reached() const { return reached_; }
    off_t EndMet() const { return endMet_; }

private:
    SystemResult<size_t> ReadFull(char* buffer, size_t want, off_t from);
    Failure WriteRun(const char* data, size_t size, off_t offset);

    const TransferFile& source_;
    const TransferFile& destination_;
    size_t blockSize_;
    TransferBuffer buffer_;
    off_t dataWritten_ = 0;
    off_t reached_ = 0;
    off_t endMet_ = std::numeric_limits<off_t>::max();
    bool reading_ = false;
};
