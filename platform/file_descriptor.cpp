#include "platform/file_descriptor.h"

#include <cerrno>
#include <unistd.h>

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        static_cast<void>(Close());
        fd_ = other.Release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    static_cast<void>(Close());
}

int FileDescriptor::Close() {
    const int fd = Release();
    if (fd < 0 || ::close(fd) == 0) {
        return 0;
    }
    // Repeating a close that a signal interrupted could close a descriptor
    // that another open has since been given; the kernel has released it.
    return errno == EINTR ? 0 : errno;
}

int FileDescriptor::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}
