#include "platform/process_setup.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

void OccupyIfClosed(int fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
        return;
    }
    // open returns the lowest free number, which is `fd` since every lower
    // one is already open. Without /dev/null (a bare chroot), the root
    // directory as a path-only descriptor still holds the number.
    if (::open("/dev/null", O_RDWR) == -1) {
        static_cast<void>(::open("/", O_PATH));
    }
}

} // namespace

void PrepareProcess() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        OccupyIfClosed(fd);
    }
    static_cast<void>(::signal(SIGXFSZ, SIG_IGN));
}
