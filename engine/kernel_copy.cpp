#include "engine/kernel_copy.h"

#include <cerrno>

bool IsKernelCopyRefusal(int error) {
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

// EFBIG is left out on purpose: the kernel-side copies check the size limit
// before they look for the source's end, so a copy exactly as long as the
// limit meets it with nothing left to write.
bool NamesTheDestination(int error) {
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EPIPE:
        return true;
    default:
        return false;
    }
}

bool SendFileMayWriteInto(uint32_t fileSystemType) {
    constexpr uint32_t kCifs = 0xFF534D42;
    constexpr uint32_t kSmb2 = 0xFE534D42;
    constexpr uint32_t kSmb = 0x517B;
    constexpr uint32_t kZfs = 0x2FC12FC1;
    return fileSystemType != kCifs && fileSystemType != kSmb2 && fileSystemType != kSmb &&
           fileSystemType != kZfs;
}
