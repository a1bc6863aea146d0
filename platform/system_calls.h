#pragma once

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/file_descriptor.h"

// Thin wrappers over the Linux calls the copy makes. Each repeats a call that
// a signal interrupted and reports failure as an error number, never errno.

// Calls `call` until it returns something other than -1 with errno EINTR.
template <typename Call> auto RepeatIfInterrupted(Call call) {
    auto result = call();
    while (result == -1 && errno == EINTR) {
        result = call();
    }
    return result;
}

// A value, or the error number of the call that should have produced it.
template <typename T> struct [[nodiscard]] SystemResult {
    T value{};
    int error = 0;

    bool Failed() const { return error != 0; }
};

// Opens `path` (a NUL-terminated string) relative to the working directory.
SystemResult<FileDescriptor> OpenFile(const char* path, int flags, mode_t mode = 0);
// A second descriptor of the same open file, closed on exec.
SystemResult<FileDescriptor> DuplicateFile(int fd);
SystemResult<struct stat> StatusOf(int fd);
// Follows symbolic links.
SystemResult<struct stat> StatusOfPath(const char* path);

// These return 0 or an error number.
[[nodiscard]] int TruncateFile(int fd, off_t length);
[[nodiscard]] int ChangeMode(int fd, mode_t mode);

// Each moves at most `count` bytes and returns how many it moved; 0 means end
// of file (or, for the kernel-side copies, nothing the call could move). A
// write that takes none of a non-empty buffer fails with ENOSPC.
SystemResult<size_t> ReadSome(int fd, void* buffer, size_t count);
SystemResult<size_t> WriteSome(int fd, const void* buffer, size_t count);
// Copies at the file positions of `in` and `out`, and advances them.
SystemResult<size_t> CopyFileRange(int in, int out, size_t count);

// The same at explicit offsets, leaving the file positions alone.
SystemResult<size_t> ReadAt(int fd, void* buffer, size_t count, off_t offset);
SystemResult<size_t> WriteAt(int fd, const void* buffer, size_t count, off_t offset);
SystemResult<size_t> CopyFileRangeAt(int in, off_t inOffset, int out, off_t outOffset,
                                     size_t count);

SystemResult<off_t> Seek(int fd, off_t offset, int whence);

// The magic number of the file system `fd` is on (fstatfs's f_type).
SystemResult<uint64_t> FileSystemTypeOf(int fd);
// tmpfs's, as the kernel's interface defines it.
inline constexpr uint64_t kTmpfsType = 0x01021994;

// Makes `out`, an empty regular file, share all of `in`'s blocks, holes
// kept (FICLONE); 0 or an error number. Only file systems that share
// blocks between files can (XFS, btrfs, and servers that clone).
[[nodiscard]] int CloneFile(int in, int out);

// One extent of a file's map as its file system keeps it (FS_IOC_FIEMAP).
struct MappedExtent {
    uint64_t start;
    uint64_t length;
    bool unwritten; // allocated, and reads as zeros: preallocated
    bool last;      // the map has no extent after this one
};

// Up to `capacity` extents of `fd`'s map from offset `from` on (at most 128
// a call), with `afterSync` once the file's pending writes have reached its
// blocks; returns how many. 0 means no extent is mapped there.
SystemResult<size_t> MapExtents(int fd, uint64_t from, bool afterSync, MappedExtent* extents,
                                size_t capacity);

// Tells the kernel that `fd` will be read from start to end, so that it reads
// ahead further. Only a hint: failure changes nothing.
void AdviseSequential(int fd);

// Writes all of `text`, or stops at the first failure; returns 0 or an error
// number. A non-blocking `fd` that is full is waited for.
[[nodiscard]] int WriteAll(int fd, std::string_view text);
