#include "engine/transfer.h"

#include <cerrno>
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

// How many places of a file on tmpfs are asked whether they hold data.
constexpr off_t kPlacesAsked = 8;

// Whether a file whose blocks look dense is on tmpfs with no page past its
// end. Elsewhere the listing finds a hole in an extent map: about 1 us at
// any size (ext4, XFS, btrfs; some 40 us per GiB where written ranges given
// by fallocate are still in the cache). tmpfs visits every page before the
// first hole instead: 6-14 ms per GiB of a dense file, 1-3 % of copying it,
// and 5 % of the time a copy onto a full disk takes to fail. Its blocks are
// the pages it holds, so blocks that cover the size with none past the end
// are a page held for every page of the file, some perhaps given by
// fallocate and listed as holes: a dense copy takes no more room than the
// source, only the time to write zeros. Pages past the end (fallocate
// keeping the size, or a large page across it) can pay for real holes, and
// the whole file is asked.
bool PagesHeldForTheWholeFile(int fd, const struct stat& status) {
    if (!IsOnTmpfs(fd, status)) {
        return false;
    }
    const off_t page = status.st_blksize;
    const off_t lastPage = (status.st_size - 1) / page * page;
    // Blocks cover the size here: the difference cannot overflow.
    return status.st_blocks * 512 - page <= lastPage;
}

// What the looks for a hole found: whether there is one, and whether a look
// was answered, which moves the file's position. A look that fails finds
// no hole.
struct HoleLook {
    bool hole = false;
    bool moved = false;
};

// Whether one of a few places spread over the file, from its start, lies
// in a hole: SEEK_DATA answers at once with the place itself where it holds
// data, so the looks cost a fixed few microseconds at any size. A range
// given by fallocate ahead of the writes that fill it, or between written
// ends, spans one; a smaller one between them is copied as written zeros.
HoleLook HoleAtAPlace(int fd, const struct stat& status) {
    HoleLook look;
    const off_t page = status.st_blksize;
    for (off_t place = 0; place < kPlacesAsked; ++place) {
        const off_t at = status.st_size / kPlacesAsked * place / page * page;
        const auto data = Seek(fd, at, SEEK_DATA);
        if (data.Failed()) {
            look.hole = data.error == ENXIO;
            return look;
        }
        look.moved = true;
        if (data.value != at) {
            look.hole = true;
            return look;
        }
    }
    return look;
}

// Whether the listing gives a hole before the end, asked once from the
// start.
HoleLook HoleBeforeTheEnd(int fd, const struct stat& status) {
    const auto first = Seek(fd, 0, SEEK_HOLE);
    if (first.Failed()) {
        return {};
    }
    return {first.value < status.st_size, true};
}

// Holes are counted in blocks; a file with fewer blocks than its size needs
// has some, and only its data needs moving. Blocks are also counted high
// (preallocated ranges, an SMB client that counts every byte of the size):
// where they look dense, the listing is asked for a hole before the end.
// Where that look fails, the file is copied as the dense file it looks.
// The looks move the file's position, which the dense road reads from: it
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
    const HoleLook look = PagesHeldForTheWholeFile(source.fd, status)
                              ? HoleAtAPlace(source.fd, status)
                              : HoleBeforeTheEnd(source.fd, status);
    if (look.hole) {
        return true;
    }
    return look.moved && Seek(source.fd, 0, SEEK_SET).Failed();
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
