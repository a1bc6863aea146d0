#include "engine/transfer.h"

#include <cstdint>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "engine/byte_mover.h"
#include "engine/sparse_copy.h"
#include "platform/error_text.h"
#include "platform/system_calls.h"

namespace {

// A file no larger than this is copied as its blocks look, with no look at
// its listing: a hole in it would spare at most this much of the copy, less
// than the look's two system calls are worth (some 2 us of a 4 KiB copy's
// 250 us, on tmpfs).
constexpr off_t kLargestUnlookedSize = 4096;

// Whether the file is on tmpfs. Its status tells most files apart for
// nothing: tmpfs has no device of its own and prefers its page as a block,
// while a block file system shows its device and NFS and SMB their
// transfer size. Only files that look as tmpfs's do (FUSE's, btrfs's,
// overlayfs's too) are asked their file system's type, which on NFS and SMB
// would be a round trip to the server for every file.
bool IsOnTmpfs(int fd, const struct stat& status) {
    if (major(status.st_dev) != 0 || status.st_blksize != sysconf(_SC_PAGESIZE)) {
        return false;
    }
    const auto type = FileSystemTypeOf(fd);
    return !type.Failed() && type.value == kTmpfsType;
}

// Where to ask for the first hole of a file whose blocks look dense. Most
// file systems find it in their extent map: about 1 us at any size (ext4,
// XFS, btrfs; some 40 us per GiB where written ranges given by fallocate are
// still in the cache). tmpfs visits every page before it instead: 6-14 ms
// per GiB of a dense file, 1-3 % of copying it. Its blocks are the pages it
// holds, so blocks that cover the size with no page past the end are a page
// held for every page of the file, some perhaps given by fallocate and listed
// as holes: a dense copy takes no more room than its source, only the time
// to write zeros. There only the last quarter is asked: at most a quarter
// of the whole walk (1 ms per GiB measured, 0.2 % of the copy), and it still
// finds a range given ahead of the writes that fill it, or between written
// ends; a range given inside the first three quarters alone is copied as
// written zeros. Pages past the end (fallocate keeping the size, or a large
// page across it) can pay for real holes: there, and on every other file
// system, the whole file is asked.
off_t FirstOffsetToLook(int fd, const struct stat& status) {
    if (!IsOnTmpfs(fd, status)) {
        return 0;
    }
    const off_t page = status.st_blksize;
    const off_t lastPage = (status.st_size - 1) / page * page;
    // Blocks cover the size here: the difference cannot overflow.
    if (status.st_blocks * 512 - page > lastPage) {
        return 0;
    }
    return (status.st_size - status.st_size / 4) / page * page;
}

// Holes are counted in blocks; a file with fewer blocks than its size needs
// has some, and only its data needs moving. Blocks are also counted high
// (preallocated ranges, an SMB client that counts every byte of the size):
// where they look dense, the listing is asked for a hole before the end.
// The answer moves the file's position, which the dense road reads from: it
// is set back (some 0.1 us), and where it cannot be, the sparse road, which
// reads at offsets, is taken.
bool IsSparse(const TransferFile& source) {
    const struct stat& status = source.status;
    if (status.st_blocks * 512 < status.st_size) {
        return true;
    }
    if (status.st_size <= kLargestUnlookedSize) {
        return false;
    }
    const auto hole = Seek(source.fd, FirstOffsetToLook(source.fd, status), SEEK_HOLE);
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
