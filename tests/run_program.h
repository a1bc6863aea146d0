#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// What a finished run of a program left behind.
struct RunResult {
    std::string out;
    std::string err;
    int exitStatus = -1;   // -1 when it did not exit normally
    int signal = 0;        // the signal that ended it, if one did
    bool timedOut = false; // killed at RunOptions::timeLimit
    double cpuSeconds = 0; // user and system time of the program and its children
};

struct RunOptions {
    std::filesystem::path workDir = ".";
    std::string stdinText;          // fed through a pipe
    std::vector<int> closedStreams; // standard descriptors to start closed
    mode_t umask = 022;
    // Runs in the child just before exec (set limits, drop privileges, ...).
    std::function<void()> beforeExec;
    // Runs in the caller while the program runs, given its process id.
    std::function<void(pid_t)> whileRunning;
    // For RunCopyfile: the executable to run instead of CopyfilePath().
    std::string executable;
    // A run still going after this long is killed, with everything it
    // started, and fails the test as a time-out naming the command. A case
    // whose copy is small sets a shorter limit, so that a hang shows as a
    // hang, soon.
    int timeLimitSeconds = 100;
};

// Runs argv[0] (found on PATH unless it holds a slash) with the arguments
// that follow, and waits for it.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts argv[0] (a file system's daemon, say) in the background. It is
// killed when the thread that started it ends, however that ends, so that a
// test killed at its time limit leaves no daemon behind.
pid_t StartDaemon(const std::vector<std::string>& argv);

// Ends a daemon that StartDaemon started, if it has not ended yet.
void StopDaemon(pid_t pid);

// The absolute path of the copyfile executable under test.
std::string CopyfilePath();

// Runs copyfile with `args`, under `prefix` (such as strace or setpriv) if
// one is given.
RunResult RunCopyfile(const std::vector<std::string>& args, const RunOptions& options,
                      const std::vector<std::string>& prefix = {});

// A prefix that runs the program as uid and gid 65534 with no other groups.
std::vector<std::string> AsNobody();

// Calls `ready` every 2 ms until it returns true (then true) or 20 s pass.
bool WaitUntil(const std::function<bool()>& ready);

// Whether process (or thread) `pid` is stopped in the system call that /proc
// shows as `call`: its number and first arguments, in hexadecimal
// ("8 0x3 0x100004"). The numbers are the running kernel's: under an
// emulator, the host's.
bool IsInCall(pid_t pid, const std::string& call);

// The process whose parent is `parent` (a tracer's one tracee), or 0.
pid_t ChildOf(pid_t parent);

bool IsRoot();
bool HaveStrace();

#define REQUIRE_ROOT()                                                                             \
    if (!IsRoot()) {                                                                               \
        GTEST_SKIP() << "needs root to switch user, mount, make devices or set limits";            \
    }

#define REQUIRE_STRACE()                                                                           \
    if (!HaveStrace()) {                                                                           \
        GTEST_SKIP() << "needs /usr/bin/strace to trace or inject faults";                         \
    }
