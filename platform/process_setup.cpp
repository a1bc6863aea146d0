#include "platform/process_setup.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

void OccupyIfClosed(int fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
        return;
    }
    // Each call below returns the lowest free number, which is `fd` since
    // every lower one is already open. An epoll instance is a file that
    // cannot be opened again by name, so /dev/stdin or /proc/self/fd/N that
    // names it fails with ENXIO instead of quietly naming some other file;
    // a write to it fails at once. Should the kernel refuse one, the root
    // directory as a path-only descriptor still holds the number.
    if (::epoll_create1(0) == -1) {
        static_cast<void>(::open("/", O_PATH));
    }
}

} // namespace

void PrepareProcess() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        OccupyIfClosed(fd);
    }
    static_cast<void>(::signal(SIGXFSZ, SIG_IGN));
    static_cast<void>(::signal(SIGPIPE, SIG_IGN));
}
