#include "engine/zero_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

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

// The bytes are OR-ed together a word at a time, 64 bytes to a round, which
// the compiler turns into vector instructions; a round that finds anything
// ends the look. memcmp is no shortcut here: musl's compares byte by byte,
// at a third of the speed of reading the file from FUSE.
bool IsAllZero(const char* data, size_t size) {
    constexpr size_t kRound = 64;
    size_t at = 0;
    for (; at + kRound <= size; at += kRound) {
        uint64_t any = 0;
        for (size_t word = 0; word < kRound; word += sizeof any) {
            uint64_t bytes = 0;
            std::memcpy(&bytes, data + at + word, sizeof bytes);
            any |= bytes;
        }
        if (any != 0) {
            return false;
        }
    }
    for (; at < size; ++at) {
        if (data[at] != 0) {
            return false;
        }
    }
    return true;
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
        const auto want = static_cast<size_t>(std::min<off_t>(to - readEnd, kBufferSize));
        const auto got = ReadAt(source_.fd, buffer, want, readEnd);
        if (got.Failed()) {
            return SystemFailure("read", source_.path, got.error);
        }
        if (got.value == 0) {
            return {};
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
    }
    return {};
}

Failure ZeroScanCopy::WriteRun(const char* data, size_t size, off_t offset) const {
    for (size_t done = 0; done < size;) {
        const auto put =
            WriteAt(destination_.fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (put.Failed() || put.value == 0) {
            return SystemFailure("write", destination_.path, put.Failed() ? put.error : EIO);
        }
        done += put.value;
    }
    return {};
}
