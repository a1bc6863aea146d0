/* The first process of a virtual machine that tests copyfile on a real
 * kernel, as a 32-bit program on a 64-bit one: files past 2 GiB, from a
 * sparse file and from a pipe. It prints one line per case, "ok NAME" or
 * "not ok NAME: WHY", then "done", and powers the machine off.
 *
 * The initial RAM disk holds it as /init, and copyfile as /copyfile. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define MIB (1024 * 1024LL)
#define GIB (1024 * MIB)

static void say(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length > (int)sizeof line - 1) {
        length = sizeof line - 1;
    }
    (void)write(STDOUT_FILENO, line, (size_t)length);
}

/* Runs copyfile SRC DST with standard input from `input` (or none) and
 * returns what it printed, in `out`. */
static int run_copyfile(const char* src, const char* dst, int input, char* out, size_t room) {
    int output[2];
    if (pipe(output) != 0) {
        return -1;
    }
    pid_t child = fork();
    if (child == 0) {
        if (input >= 0) {
            dup2(input, STDIN_FILENO);
        }
        dup2(output[1], STDOUT_FILENO);
        execl("/copyfile", "copyfile", src, dst, (char*)NULL);
        _exit(127);
    }
    close(output[1]);
    if (input >= 0) {
        close(input);
    }
    size_t got = 0;
    ssize_t step;
    while (got + 1 < room && (step = read(output[0], out + got, room - 1 - got)) > 0) {
        got += (size_t)step;
    }
    out[got] = '\0';
    close(output[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

static int read_at(const char* path, off_t offset, char* buffer, size_t size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    ssize_t got = pread(fd, buffer, size, offset);
    close(fd);
    return got == (ssize_t)size ? 0 : -1;
}

/* 3 GiB with "head" at its start and "tail" at its end, holes between. */
static void sparse_case(void) {
    const off_t size = 3 * GIB;
    int fd = open("/t/sparse", O_WRONLY | O_CREAT | O_TRUNC, 0640);
    if (fd < 0 || pwrite(fd, "head", 4, 0) != 4 || pwrite(fd, "tail", 4, size - 4) != 4) {
        say("not ok sparse: cannot make the source: %s\n", strerror(errno));
        return;
    }
    close(fd);
    char out[512];
    run_copyfile("/t/sparse", "/t/sparse.copy", -1, out, sizeof out);
    struct stat status;
    char head[4];
    char tail[4];
    if (out[0] != '\0') {
        say("not ok sparse: copyfile printed: %s", out);
    } else if (stat("/t/sparse.copy", &status) != 0 || status.st_size != size) {
        say("not ok sparse: the copy has %lld bytes of %lld\n", (long long)status.st_size,
            (long long)size);
    } else if (read_at("/t/sparse.copy", 0, head, 4) != 0 || memcmp(head, "head", 4) != 0 ||
               read_at("/t/sparse.copy", size - 4, tail, 4) != 0 || memcmp(tail, "tail", 4) != 0) {
        say("not ok sparse: the copy's first or last bytes differ\n");
    } else {
        say("ok sparse: 3 GiB, its first and last bytes in place\n");
    }
    unlink("/t/sparse");
    unlink("/t/sparse.copy");
}

/* 2.5 GiB through a pipe, each MiB opening with its number. */
static void pipe_case(void) {
    const long long mibs = 2560;
    int ends[2];
    if (pipe(ends) != 0) {
        say("not ok pipe: no pipe: %s\n", strerror(errno));
        return;
    }
    pid_t writer = fork();
    if (writer == 0) {
        static char chunk[MIB];
        close(ends[0]);
        for (long long i = 0; i < mibs; ++i) {
            memcpy(chunk, &i, sizeof i);
            for (size_t done = 0; done < sizeof chunk;) {
                ssize_t put = write(ends[1], chunk + done, sizeof chunk - done);
                if (put <= 0) {
                    _exit(1);
                }
                done += (size_t)put;
            }
        }
        _exit(0);
    }
    close(ends[1]);
    char out[512];
    run_copyfile("/proc/self/fd/0", "/t/piped", ends[0], out, sizeof out);
    waitpid(writer, NULL, 0);
    struct stat status;
    long long last = -1;
    if (out[0] != '\0') {
        say("not ok pipe: copyfile printed: %s", out);
    } else if (stat("/t/piped", &status) != 0 || status.st_size != mibs * MIB) {
        say("not ok pipe: the copy has %lld bytes of %lld\n", (long long)status.st_size,
            mibs * MIB);
    } else if (read_at("/t/piped", (mibs - 1) * MIB, (char*)&last, sizeof last) != 0 ||
               last != mibs - 1) {
        say("not ok pipe: the last MiB of the copy is not the last one written\n");
    } else {
        say("ok pipe: 2.5 GiB, its last MiB in place\n");
    }
    unlink("/t/piped");
}

int main(void) {
    mkdir("/dev", 0755);
    mkdir("/proc", 0755);
    mkdir("/t", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    mount("proc", "/proc", "proc", 0, NULL);
    int console = open("/dev/console", O_WRONLY);
    if (console >= 0) {
        dup2(console, STDOUT_FILENO);
        dup2(console, STDERR_FILENO);
    }
    if (mount("tmpfs", "/t", "tmpfs", 0, "size=3500m") != 0) {
        say("not ok tmpfs: %s\n", strerror(errno));
    } else {
        sparse_case();
        pipe_case();
    }
    say("done\n");
    sync();
    reboot(RB_POWER_OFF);
    return 0;
}
