/* The reference for the per-call rows: a static C program, linked with
 * musl, that makes the system calls copyfile makes to copy a small regular
 * file, and nothing else, but for three: the read copyfile makes after the
 * kernel's copy, which tells it where reading ends (a file whose size says
 * nothing of its content), and the second descriptor of the copy it keeps
 * across the copy's close and then closes, which lets it cut a copy whose
 * close meets a lost write. What copyfile costs per call beyond it is the
 * cost of those calls and of its own code. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv) {
    struct stat path, in, out;
    /* The start-up calls: are the standard streams open, and the two
     * signals that would end a copy silently ignored. */
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1)
            return 1;
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    if (argc != 3 || stat(argv[1], &path) != 0)
        return 1;
    int src = (int)syscall(SYS_openat, AT_FDCWD, argv[1], O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (src < 0 || fstat(src, &in) != 0)
        return 1;
    int dst = (int)syscall(SYS_openat, AT_FDCWD, argv[2], O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC,
                           in.st_mode & 0666);
    if (dst < 0 || fstat(dst, &out) != 0)
        return 1;
    if (out.st_size != 0 && ftruncate(dst, 0) != 0)
        return 1;
    for (;;) {
        ssize_t moved = copy_file_range(src, NULL, dst, NULL, 1 << 30, 0);
        if (moved < 0)
            return 1;
        if (moved == 0)
            break;
    }
    if (fstat(src, &in) != 0 || fchmod(dst, in.st_mode & 07777) != 0)
        return 1;
    close(dst);
    close(src);
    return 0;
}
