#include "engine/kernel_copy.h"

#include <cerrno>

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
