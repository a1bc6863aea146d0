#include "engine/zero_scan.h"

#include <algorithm>
#include <cerrno>

#include "engine/zero_block.h"
#include "platform/error_text.h"
#include "platform/system_calls.h"

namespace {

constexpr size_t kBufferSize = TransferBuffer::kSize;
constexpr size_t kDefaultBlock = 4096;

// The destination's preferred block, where it is a power of two that the
// buffer holds a whole number of times.
size_t BlockSizeOf(const struct stat& status) {
    const auto size = static_cast<size_t>(status.st_blksize);
    const bool usable = size >= 512 && size <= kBufferSize && (size & (size - 1)) == 0;
    return usable ? size : kDefaultBlock;
}

} // namespace

ZeroScanCopy::ZeroScanCopy(const TransferFile& source, const TransferFile& destination)
    : source_(source), destination_(destination), blockSize_(BlockSizeOf(destination.status)) {}

Failure ZeroScanCopy::Copy(off_t from, off_t to, off_t& readEnd, off_t& writtenEnd) {
    readEnd = from;
    writtenEnd = 0;
    if (!reading_) {
        // From here on, everything listed is read, in order.
        AdviseSequential(source_.fd);
        reading_ = true;
    }
    char* buffer = buffer_.Get();
    if (buffer == nullptr) {
        return SystemFailure("read", source_.path, ENOMEM);
    }
    while (readEnd < to) {
        // Each read but the first starts on a block: a block cut in two by
        // where a read ended is never seen whole, and would be written, zeros
        // and all, as data.
        const auto aligned =
            static_cast<off_t>(kBufferSize - static_cast<size_t>(readEnd) % blockSize_);
        const auto want = static_cast<size_t>(std::min<off_t>(to - readEnd, aligned));
        // What was read before a failed read is written first.
        const SystemResult<size_t> got = ReadFull(buffer, want, readEnd);
        if (got.value == 0) {
            return got.Failed() ? SystemFailure("read", source_.path, got.error) : Failure{};
        }
        // Walk the destination's blocks in what was read (the first and the
        // last may be cut short by where reading started and stopped) and
        // write each run of blocks that is not all zeros at once.
        size_t runStart = 0;
        const auto writeRun = [&](size_t runEnd) {
            const off_t offset = readEnd + static_cast<off_t>(runStart);
            if (runEnd > runStart) {
                writtenEnd = offset + static_cast<off_t>(runEnd - runStart);
            }
            return WriteRun(buffer + runStart, runEnd - runStart, offset);
        };
        for (size_t at = 0; at < got.value;) {
            const auto intoBlock =
                static_cast<size_t>(readEnd + static_cast<off_t>(at)) % blockSize_;
            const size_t pieceEnd = std::min(got.value, at + blockSize_ - intoBlock);
            if (pieceEnd - at == blockSize_ && IsAllZero(buffer + at, blockSize_)) {
                if (Failure err = writeRun(at)) {
                    return err;
                }
                runStart = pieceEnd;
            }
            at = pieceEnd;
        }
        if (Failure err = writeRun(got.value)) {
            return err;
        }
        readEnd += static_cast<off_t>(got.value);
        if (got.Failed()) {
            return SystemFailure("read", source_.path, got.error);
        }
        if (got.value < want) {
            return {};
        }
    }
    return {};
}

Failure ZeroScanCopy::Probe(off_t from, off_t to, bool& holdsData) {
    holdsData = false;
    char* buffer = buffer_.Get();
    if (buffer == nullptr) {
        return SystemFailure("read", source_.path, ENOMEM);
    }
    const auto want = static_cast<size_t>(std::min<off_t>(to - from, kBufferSize));
    const SystemResult<size_t> got = ReadFull(buffer, want, from);
    if (got.Failed()) {
        return SystemFailure("read", source_.path, got.error);
    }
    if (IsAllZero(buffer, got.value)) {
        return {};
    }
    holdsData = true;
    return WriteRun(buffer, got.value, from);
}

// A read may answer with less than was asked (FUSE, a signal): this reads
// on until `want` bytes are in or the source ends. On a failed read, `value`
// still counts the bytes read before it. Where reading gave bytes, and where
// it met the end, are kept: they bound the copy.
SystemResult<size_t> ZeroScanCopy::ReadFull(char* buffer, size_t want, off_t from) {
    SystemResult<size_t> got;
    while (got.value < want) {
        const off_t at = from + static_cast<off_t>(got.value);
        const auto step = ReadAt(source_.fd, buffer + got.value, want - got.value, at);
        if (step.Failed()) {
            got.error = step.error;
            break;
        }
        if (step.value == 0) {
            endMet_ = std::min(endMet_, at);
            break;
        }
        got.value += step.value;
    }
    if (got.value > 0) {
        reached_ = std::max(reached_, from + static_cast<off_t>(got.value));
    }
    return got;
}

Failure ZeroScanCopy::WriteRun(const char* data, size_t size, off_t offset) {
    dataWritten_ += static_cast<off_t>(size);
    for (size_t done = 0; done < size;) {
        const auto put =
            WriteAt(destination_.fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (put.Failed()) {
            return SystemFailure("write", destination_.path, put.error);
        }
        done += put.value;
    }
    return {};
}
