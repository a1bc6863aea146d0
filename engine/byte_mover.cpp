#include "engine/byte_mover.h"

#include <array>
#include <cerrno>
#include <sys/stat.h>
#include <utility>

#include "engine/kernel_copy.h"
#include "engine/transfer_buffer.h"
#include "platform/error_text.h"
#include "platform/system_calls.h"

namespace {

// How bytes move, best first. A transfer only ever moves down this list.
// Between file systems the bytes are read and written: sendfile would spare
// no time there (within a few percent of reading and writing, measured from
// ext4 to tmpfs), and it does not always move what reading gives: from a
// FUSE file opened for direct I/O whose reads answer short, it reports every
// byte moved and leaves zeros after the first short read; the kernel's SMB
// client drops its connection under it; ZFS takes it a pipe's worth at a
// time, each piece a transaction that waits for space near a full pool.
enum class Method { kCopyFileRange, kReadWrite };

// Measured against 4096 on a 4 KiB copy: 3 % less CPU time.
constexpr size_t kEndReadSize = 512;

class Mover {
public:
    Mover(const TransferFile& source, const TransferFile& destination)
        : source_(source), destination_(destination), method_(FirstMethod(source, destination)) {}

    Failure MoveAll(uint64_t& moved) {
        moved = 0;
        for (;;) {
            const SystemResult<size_t> step = Step();
            if (step.Failed()) {
                if (!IsKernelSide() || NamesTheDestination(step.error)) {
                    return FailureOf(step.error);
                }
                // A refusal (another file system, a kind of file the kernel
                // cannot copy), or an error that may be the source's, the
                // destination's or the kernel road's own: go on from here by
                // reading and writing, which names the side that fails, or
                // finishes the copy.
                method_ = Method::kReadWrite;
                continue;
            }
            if (step.value == 0) {
                // Where a kernel-side copy stops is the size the source
                // showed, or less: a file system may answer with less than
                // was asked and then with nothing, files in /proc and /sys
                // report sizes unrelated to their content, and a size may
                // be a client's or a FUSE file system's guess. Only reading
                // tells where a file ends: one read, at the least.
                if (IsKernelSide()) {
                    method_ = Method::kReadWrite;
                    readingForTheEnd_ = true;
                    continue;
                }
                return {};
            }
            moved += step.value;
        }
    }

private:
    static Method FirstMethod(const TransferFile& source, const TransferFile& destination) {
        return S_ISREG(source.status.st_mode) && S_ISREG(destination.status.st_mode)
                   ? Method::kCopyFileRange
                   : Method::kReadWrite;
    }

    bool IsKernelSide() const { return method_ != Method::kReadWrite; }

    SystemResult<size_t> Step() {
        if (method_ == Method::kCopyFileRange) {
            return CopyFileRange(source_.fd, destination_.fd, kKernelCopyChunk);
        }
        return ReadAndWrite();
    }

    // Reads once and writes all that was read. A failed write sets
    // writeFailed_, so that FailureOf can tell it from a failed read.
    SystemResult<size_t> ReadAndWrite() {
        // The read after a kernel-side copy mostly finds only the end: it
        // goes into a small buffer of its own, since the transfer buffer,
        // mapped and unmapped for it, costs some 30 us, an eighth of a
        // 4 KiB copy. Bytes that it finds are followed through the other.
        std::array<char, kEndReadSize> endBuffer;
        const bool forTheEnd = std::exchange(readingForTheEnd_, false);
        char* buffer = forTheEnd ? endBuffer.data() : buffer_.Get();
        if (buffer == nullptr) {
            return {0, ENOMEM};
        }
        const auto got =
            ReadSome(source_.fd, buffer, forTheEnd ? endBuffer.size() : TransferBuffer::kSize);
        if (got.Failed() || got.value == 0) {
            return got;
        }
        for (size_t done = 0; done < got.value;) {
            const auto put = WriteSome(destination_.fd, buffer + done, got.value - done);
            if (put.Failed()) {
                writeFailed_ = true;
                return {0, put.error};
            }
            done += put.value;
        }
        return got;
    }

    Failure FailureOf(int error) const {
        return IsKernelSide() || writeFailed_ ? SystemFailure("write", destination_.path, error)
                                              : SystemFailure("read", source_.path, error);
    }

    const TransferFile& source_;
    const TransferFile& destination_;
    Method method_;
    bool readingForTheEnd_ = false;
    bool writeFailed_ = false;
    TransferBuffer buffer_;
};

} // namespace

Failure MoveAllBytes(const TransferFile& source, const TransferFile& destination, uint64_t& moved) {
    return Mover(source, destination).MoveAll(moved);
}
