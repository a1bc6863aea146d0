#include "platform/system_calls.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h> // _IOWR
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

template <typename T, typename Raw> SystemResult<T> ResultOf(Raw raw) {
    if (raw == -1) {
        return {T{}, errno};
    }
    return {static_cast<T>(raw), 0};
}

// A write that takes nothing of what it was given is a device that has no
// room left: the kernel's SMB client answers so on a full share where it
// writes directly, rather than with ENOSPC. Taking it for that, as GNU's
// tools do, also keeps every caller from waiting on a write that never
// moves.
SystemResult<size_t> WrittenOf(ssize_t raw, size_t count) {
    if (raw == 0 && count != 0) {
        return {0, ENOSPC};
    }
    return ResultOf<size_t>(raw);
}

// The extent map request, as the kernel's interface defines it (stable
// across kernels and processors). The C library the executable links with
// carries no kernel headers.
struct MapRequest {
    uint64_t start;
    uint64_t length;
    uint32_t flags;
    uint32_t mappedExtents;
    uint32_t extentCount;
    uint32_t reserved;
};

struct MapExtent {
    uint64_t logical;
    uint64_t physical;
    uint64_t length;
    uint64_t reserved64[2];
    uint32_t flags;
    uint32_t reserved[3];
};

static_assert(sizeof(MapRequest) == 32 && sizeof(MapExtent) == 56, "the kernel's layout");

constexpr unsigned long kClone = _IOW(0x94, 9, int);              // FICLONE
constexpr unsigned long kMapExtents = _IOWR('f', 11, MapRequest); // FS_IOC_FIEMAP
constexpr uint32_t kMapAfterSync = 0x1;                           // FIEMAP_FLAG_SYNC
constexpr uint32_t kExtentLast = 0x1;                             // FIEMAP_EXTENT_LAST
constexpr uint32_t kExtentUnwritten = 0x800;                      // FIEMAP_EXTENT_UNWRITTEN

int ErrorOf(int raw) {
    return raw == -1 ? errno : 0;
}

// Standard output can be a pipe or socket that its owner made non-blocking:
// a line cut short, or lost, would read as a success, so a full one is
// waited for. Not for ever, though: a socket whose peer stops reading while
// this waits is never reported writable, nor hung up, yet the next write
// fails at once. The wait is cut into slices, after each of which the caller
// writes again; an error or hang-up ends a slice at once.
int WaitUntilWritable(int fd) {
    constexpr int kSliceMilliseconds = 100;
    pollfd writable{fd, POLLOUT, 0};
    return ErrorOf(RepeatIfInterrupted([&] { return ::poll(&writable, 1, kSliceMilliseconds); }));
}

} // namespace

// openat itself, not open(): musl's open() follows an O_CLOEXEC open with
// fcntl(F_SETFD, FD_CLOEXEC) for kernels older than 2.6.23, which ignored
// the flag. Every kernel this runs on sets it in the open, so that second
// call would only cost time.
SystemResult<FileDescriptor> OpenFile(const char* path, int flags, mode_t mode) {
    // The C library's open adds O_LARGEFILE; a call made directly must too,
    // or a 32-bit kernel stops every read and write of the file at 2 GiB. A
    // 64-bit kernel adds it itself.
    const long fd = RepeatIfInterrupted(
        [&] { return ::syscall(SYS_openat, AT_FDCWD, path, flags | O_LARGEFILE, mode); });
    if (fd == -1) {
        return {FileDescriptor(), errno};
    }
    return {FileDescriptor(static_cast<int>(fd)), 0};
}

SystemResult<FileDescriptor> DuplicateFile(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy == -1) {
        return {FileDescriptor(), errno};
    }
    return {FileDescriptor(copy), 0};
}

SystemResult<struct stat> StatusOf(int fd) {
    SystemResult<struct stat> result;
    result.error = ErrorOf(RepeatIfInterrupted([&] { return ::fstat(fd, &result.value); }));
    return result;
}

SystemResult<struct stat> StatusOfPath(const char* path) {
    SystemResult<struct stat> result;
    result.error = ErrorOf(RepeatIfInterrupted([&] { return ::stat(path, &result.value); }));
    return result;
}

int TruncateFile(int fd, off_t length) {
    return ErrorOf(RepeatIfInterrupted([&] { return ::ftruncate(fd, length); }));
}

int ChangeMode(int fd, mode_t mode) {
    return ErrorOf(RepeatIfInterrupted([&] { return ::fchmod(fd, mode); }));
}

SystemResult<size_t> ReadSome(int fd, void* buffer, size_t count) {
    return ResultOf<size_t>(RepeatIfInterrupted([&] { return ::read(fd, buffer, count); }));
}

SystemResult<size_t> WriteSome(int fd, const void* buffer, size_t count) {
    return WrittenOf(RepeatIfInterrupted([&] { return ::write(fd, buffer, count); }), count);
}

SystemResult<size_t> CopyFileRange(int in, int out, size_t count) {
    return ResultOf<size_t>(RepeatIfInterrupted(
        [&] { return ::copy_file_range(in, nullptr, out, nullptr, count, 0); }));
}

SystemResult<size_t> ReadAt(int fd, void* buffer, size_t count, off_t offset) {
    return ResultOf<size_t>(
        RepeatIfInterrupted([&] { return ::pread(fd, buffer, count, offset); }));
}

SystemResult<size_t> WriteAt(int fd, const void* buffer, size_t count, off_t offset) {
    return WrittenOf(RepeatIfInterrupted([&] { return ::pwrite(fd, buffer, count, offset); }),
                     count);
}

SystemResult<size_t> CopyFileRangeAt(int in, off_t inOffset, int out, off_t outOffset,
                                     size_t count) {
    // The kernel advances the offsets it is given; these are copies.
    return ResultOf<size_t>(RepeatIfInterrupted(
        [&] { return ::copy_file_range(in, &inOffset, out, &outOffset, count, 0); }));
}

int CloneFile(int in, int out) {
    // Made directly: the C libraries disagree on the request's type.
    return ErrorOf(static_cast<int>(
        RepeatIfInterrupted([&] { return ::syscall(SYS_ioctl, out, kClone, in); })));
}

SystemResult<size_t> MapExtents(int fd, uint64_t from, bool afterSync, MappedExtent* extents,
                                size_t capacity) {
    constexpr size_t kPage = 128;
    struct {
        MapRequest header;
        MapExtent extent[kPage];
    } request{};
    request.header.start = from;
    request.header.length = ~uint64_t{0} - from;
    request.header.flags = afterSync ? kMapAfterSync : 0;
    request.header.extentCount = static_cast<uint32_t>(std::min(capacity, kPage));
    if (RepeatIfInterrupted([&] { return ::syscall(SYS_ioctl, fd, kMapExtents, &request); }) ==
        -1) {
        return {0, errno};
    }
    const size_t mapped =
        std::min<size_t>(request.header.mappedExtents, request.header.extentCount);
    for (size_t i = 0; i < mapped; ++i) {
        const MapExtent& extent = request.extent[i];
        extents[i] = {extent.logical, extent.length, (extent.flags & kExtentUnwritten) != 0,
                      (extent.flags & kExtentLast) != 0};
    }
    return {mapped, 0};
}

SystemResult<off_t> Seek(int fd, off_t offset, int whence) {
    return ResultOf<off_t>(RepeatIfInterrupted([&] { return ::lseek(fd, offset, whence); }));
}

SystemResult<uint64_t> FileSystemTypeOf(int fd) {
    struct statfs status {};
    if (const int error = ErrorOf(RepeatIfInterrupted([&] { return ::fstatfs(fd, &status); }));
        error != 0) {
        return {0, error};
    }
    return {static_cast<uint64_t>(status.f_type), 0};
}

void AdviseSequential(int fd) {
    static_cast<void>(::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL));
}

int WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto written = WriteSome(fd, text.data(), text.size());
        if (written.Failed() && written.error == EAGAIN) {
            if (const int error = WaitUntilWritable(fd); error != 0) {
                return error;
            }
            continue;
        }
        if (written.Failed()) {
            return written.error;
        }
        text.remove_prefix(written.value);
    }
    return 0;
}
