#include "run_program.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string ReadAllFrom(int fd) {
    std::string text;
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

// argv as execvp takes it: pointers into `argv`, ending in a null pointer.
std::vector<char*> ExecArguments(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    return args;
}

std::string CommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& arg : argv) {
        if (!line.empty()) {
            line += ' ';
        }
        line += '\'';
        line += arg;
        line += '\'';
    }
    return line;
}

// Waits for `pid` until `limit` from now; then kills its process group.
// Returns true if it had to.
bool WaitWithin(pid_t pid, std::chrono::seconds limit, int& status, rusage& usage) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid || (done == -1 && errno != EINTR)) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
    const int outFd = ::memfd_create("stdout", MFD_CLOEXEC);
    const int errFd = ::memfd_create("stderr", MFD_CLOEXEC);
    int inPipe[2];
    if (outFd < 0 || errFd < 0 || ::pipe2(inPipe, O_CLOEXEC) != 0) {
        return {};
    }

    std::vector<char*> args = ExecArguments(argv);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // A group of its own, so that a time-out ends a tracer and its
        // tracee alike.
        ::setpgid(0, 0);
        if (::chdir(options.workDir.c_str()) != 0) {
            ::_exit(126);
        }
        ::umask(options.umask);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(inPipe[0], STDIN_FILENO);
        ::dup2(outFd, STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        for (const int fd : options.closedStreams) {
            ::close(fd);
        }
        // Descriptors the test runner leaked would shift the numbers the
        // program's own files get.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // A run that hangs fails its test instead of stalling the suite.
        ::alarm(120);
        if (options.beforeExec) {
            options.beforeExec();
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }

    ::close(inPipe[0]);
    // A child that never reads its input must not take the test run down.
    ::signal(SIGPIPE, SIG_IGN);
    // A thread only where there is input to feed: under qemu-user, a fork
    // made while another thread ends (a feeder of the run before) can leave
    // the child stuck in the emulator before it runs a line of its own.
    std::thread feeder;
    const auto feed = [&options, input = inPipe[1]] {
        const std::string& text = options.stdinText;
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t put = ::write(input, text.data() + done, text.size() - done);
            if (put <= 0) {
                break;
            }
            done += static_cast<size_t>(put);
        }
        ::close(input);
    };
    if (options.stdinText.empty()) {
        feed();
    } else {
        feeder = std::thread(feed);
    }

    if (options.whileRunning) {
        options.whileRunning(pid);
    }
    int status = 0;
    rusage usage{};
    const bool timedOut =
        WaitWithin(pid, std::chrono::seconds(options.timeLimitSeconds), status, usage);
    if (feeder.joinable()) {
        feeder.join();
    }

    RunResult result;
    result.timedOut = timedOut;
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (timedOut) {
        ADD_FAILURE() << "timed out after " << options.timeLimitSeconds
                      << " s: " << CommandLine(argv);
    }
    result.out = ReadAllFrom(outFd);
    result.err = ReadAllFrom(errFd);
    ::close(outFd);
    ::close(errFd);
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

pid_t StartDaemon(const std::vector<std::string>& argv) {
    std::vector<char*> args = ExecArguments(argv);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(126); // the test ended before the signal was asked for
        }
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

void StopDaemon(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    // A file system daemon ends by itself once unmounted; one that does not
    // within a second is killed.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) != 0) {
            return;
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::string CopyfilePath() {
    return COPYFILE_PATH;
}

RunResult RunCopyfile(const std::vector<std::string>& args, const RunOptions& options,
                      const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    argv.push_back(options.executable.empty() ? CopyfilePath() : options.executable);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, options);
}

std::vector<std::string> AsNobody() {
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

bool WaitUntil(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

pid_t ChildOf(pid_t parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold spaces, so read after ')'.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            return static_cast<pid_t>(std::stoi(name));
        }
    }
    return 0;
}

bool IsInCall(pid_t pid, const std::string& call) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(info, line);
    return line.rfind(call + " ", 0) == 0;
}

bool IsRoot() {
    return ::geteuid() == 0;
}

bool HaveStrace() {
    return ::access("/usr/bin/strace", X_OK) == 0;
}
