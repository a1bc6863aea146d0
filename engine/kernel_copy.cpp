#include "engine/kernel_copy.h"

#include <cerrno>

#include "platform/error_text.h"

namespace {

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

} // namespace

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

Failure KernelCopyFailure(int error, std::string_view sourcePath,
                          std::string_view destinationPath) {
    return IsWriteError(error) ? SystemFailure("write", destinationPath, error)
                               : SystemFailure("read", sourcePath, error);
}
