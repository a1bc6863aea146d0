#include "engine/transfer.h"

#include <cstdint>
#include <unistd.h>

#include "engine/byte_mover.h"
#include "engine/sparse_copy.h"
#include "platform/error_text.h"
#include "platform/system_calls.h"

namespace {

// Holes are counted in blocks; a file with fewer blocks than its size needs
// has some, and only its data needs moving. Blocks are also counted high
// (preallocated ranges, an SMB client that counts every byte of the size):
// where they look dense, the listing is asked once for a hole before the
// end. The answer moves the file's position, which the dense road reads
// from: it is set back, and where it cannot be, the sparse road, which
// reads at offsets, is taken.
bool IsSparse(const TransferFile& source) {
    const struct stat& status = source.status;
    if (status.st_blocks * 512 < status.st_size) {
        return true;
    }
    if (status.st_size == 0) {
        return false;
    }
    const auto hole = Seek(source.fd, 0, SEEK_HOLE);
    if (hole.Failed()) {
        return false;
    }
    return hole.value < status.st_size || Seek(source.fd, 0, SEEK_SET).Failed();
}

// A source that shrank after its bytes were read must not leave the copy
// longer than the source now is, whichever road the bytes took: the copy
// ends where the source ends. A size that never shrank below its first
// value is not trusted for this, since files in /proc and /sys report
// sizes unrelated to their content.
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
    uint64_t moved = 0;
    if (bothRegular && IsSparse(source)) {
        if (Failure err = CopySparse(source, destination, moved)) {
            return err;
        }
        return TrimToShrunkSource(source, destination, moved);
    }
    if (Failure err = MoveAllBytes(source, destination, moved)) {
        return err;
    }
    if (!bothRegular) {
        return {};
    }
    return TrimToShrunkSource(source, destination, moved);
}
