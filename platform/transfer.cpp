#include "platform/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <unistd.h>

#include "platform/error_text.h"
#include "platform/system_calls.h"

namespace {

// Under the kernel's cap on one transfer (2 GiB less a page).
constexpr size_t kChunkSize = size_t{1} << 30;
constexpr size_t kBufferSize = size_t{256} << 10;
constexpr uint64_t kToTheEnd = std::numeric_limits<uint64_t>::max();

// How bytes move, best first. A transfer only ever moves down this list.
enum class Method { kCopyFileRange, kSendFile, kReadWrite };

// The errors with which the kernel turns down a kernel-side copy between
// these two files as such, rather than failing to read or write them.
bool IsRefusal(int error) {
    switch (error) {
    case EXDEV:
    case ENOSYS:
    case EINVAL:
    case EOPNOTSUPP:
    case EPERM:
    case EACCES:
    case EBADF:
    case ETXTBSY:
    case ENOENT:
        return true;
    default:
        return false;
    }
}

// A kernel-side copy fails as a whole; these errors can only come from the
// destination's side, the rest are taken as the source's.
bool IsWriteError(int error) {
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
    case EPIPE:
        return true;
    default:
        return false;
    }
}

class Mover {
public:
    Mover(const TransferFile& source, const TransferFile& destination)
        : source_(source), destination_(destination), method_(FirstMethod(source, destination)) {}

    // Moves bytes from the current position of the source to the current
    // position of the destination until `limit` bytes have moved or the
    // source ends. `moved` counts what this call moved.
    Failure Move(uint64_t limit, uint64_t& moved) {
        moved = 0;
        while (moved < limit) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(limit - moved, kChunkSize));
            const SystemResult<size_t> step = Step(want);
            if (step.Failed()) {
                if (IsKernelSide() && totalMoved_ == 0 && IsRefusal(step.error)) {
                    FallBack();
                    continue;
                }
                return FailureOf(step.error);
            }
            if (step.value == 0) {
                // Files in /proc and /sys report a size unrelated to their
                // content, and the kernel-side copies trust the size: only
                // reading tells where such a file ends.
                if (IsKernelSide() && totalMoved_ == 0) {
                    method_ = Method::kReadWrite;
                    continue;
                }
                return {};
            }
            moved += step.value;
            totalMoved_ += step.value;
        }
        return {};
    }

private:
    static Method FirstMethod(const TransferFile& source, const TransferFile& destination) {
        if (!S_ISREG(source.status.st_mode)) {
            return Method::kReadWrite;
        }
        return S_ISREG(destination.status.st_mode) ? Method::kCopyFileRange : Method::kSendFile;
    }

    bool IsKernelSide() const { return method_ != Method::kReadWrite; }

    void FallBack() {
        method_ = method_ == Method::kCopyFileRange ? Method::kSendFile : Method::kReadWrite;
    }

    SystemResult<size_t> Step(size_t want) {
        switch (method_) {
        case Method::kCopyFileRange:
            return CopyFileRange(source_.fd, destination_.fd, want);
        case Method::kSendFile:
            return SendFile(source_.fd, destination_.fd, want);
        case Method::kReadWrite:
            break;
        }
        return ReadAndWrite(std::min(want, kBufferSize));
    }

    // Reads once and writes all that was read. A failed write sets
    // writeFailed_, so that FailureOf can tell it from a failed read.
    SystemResult<size_t> ReadAndWrite(size_t want) {
        if (!buffer_) {
            buffer_.reset(new (std::nothrow) char[kBufferSize]);
            if (!buffer_) {
                return {0, ENOMEM};
            }
        }
        const auto got = ReadSome(source_.fd, buffer_.get(), want);
        if (got.Failed() || got.value == 0) {
            return got;
        }
        for (size_t done = 0; done < got.value;) {
            const auto put = WriteSome(destination_.fd, buffer_.get() + done, got.value - done);
            if (put.Failed() || put.value == 0) {
                writeFailed_ = true;
                return {0, put.Failed() ? put.error : EIO};
            }
            done += put.value;
        }
        return got;
    }

    Failure FailureOf(int error) const {
        const bool onWrite = IsKernelSide() ? IsWriteError(error) : writeFailed_;
        return onWrite ? SystemFailure("write", destination_.path, error)
                       : SystemFailure("read", source_.path, error);
    }

    const TransferFile& source_;
    const TransferFile& destination_;
    Method method_;
    uint64_t totalMoved_ = 0;
    bool writeFailed_ = false;
    std::unique_ptr<char[]> buffer_;
};

// Holes are counted in blocks; a file with fewer blocks than its size needs
// has some, and only its data needs moving.
bool IsSparse(const struct stat& status) {
    return status.st_blocks * 512 < status.st_size;
}

// Copies the data extents of a sparse source to the same offsets of a
// regular destination, leaving the holes as holes, then sets the size.
// Returns false in `supported` where the file system cannot list extents.
Failure CopyExtents(Mover& mover, const TransferFile& source, const TransferFile& destination,
                    bool& supported) {
    supported = true;
    off_t position = 0;
    for (;;) {
        const auto data = Seek(source.fd, position, SEEK_DATA);
        if (data.Failed()) {
            if (data.error == ENXIO) {
                break; // nothing but a hole up to the end
            }
            if (position == 0 && (data.error == EINVAL || data.error == EOPNOTSUPP)) {
                supported = false;
                return {};
            }
            return SystemFailure("read", source.path, data.error);
        }
        const auto hole = Seek(source.fd, data.value, SEEK_HOLE);
        if (hole.Failed() && hole.error != ENXIO) {
            return SystemFailure("read", source.path, hole.error);
        }
        if (hole.Failed() || hole.value <= data.value) {
            break; // the file shrank under us
        }
        if (const auto at = Seek(source.fd, data.value, SEEK_SET); at.Failed()) {
            return SystemFailure("read", source.path, at.error);
        }
        if (const auto at = Seek(destination.fd, data.value, SEEK_SET); at.Failed()) {
            return SystemFailure("write", destination.path, at.error);
        }
        const auto extent = static_cast<uint64_t>(hole.value - data.value);
        uint64_t moved = 0;
        if (Failure err = mover.Move(extent, moved)) {
            return err;
        }
        if (moved < extent) {
            // Reading ended before the extent did (a file in /sys, or one
            // that shrank): the copy ends where reading ended, and is
            // exactly that long already.
            return {};
        }
        position = hole.value;
    }

    // The source ends in a hole, or shrank under us: the copy ends where
    // the source ends now.
    const auto end = Seek(source.fd, 0, SEEK_END);
    if (end.Failed()) {
        return SystemFailure("read", source.path, end.error);
    }
    if (end.value != position) {
        if (const int error = TruncateFile(destination.fd, end.value); error != 0) {
            return SystemFailure("truncate", destination.path, error);
        }
    }
    return {};
}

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
    Mover mover(source, destination);
    if (S_ISREG(source.status.st_mode) && S_ISREG(destination.status.st_mode) &&
        IsSparse(source.status)) {
        bool supported = false;
        if (Failure err = CopyExtents(mover, source, destination, supported); err || supported) {
            return err;
        }
    }
    uint64_t moved = 0;
    if (Failure err = mover.Move(kToTheEnd, moved)) {
        return err;
    }
    if (!S_ISREG(source.status.st_mode) || !S_ISREG(destination.status.st_mode)) {
        return {};
    }
    return TrimToShrunkSource(source, destination, moved);
}
