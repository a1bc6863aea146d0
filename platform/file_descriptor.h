#pragma once

// Sole owner of an open file descriptor: closes it when it goes out of scope,
// whatever way the scope is left.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int Get() const { return fd_; }

    // Closes now and returns 0, or the error number of a failed close. The
    // descriptor is released either way: Linux frees it even when close fails.
    [[nodiscard]] int Close();

private:
    int Release();

    int fd_ = -1;
};
