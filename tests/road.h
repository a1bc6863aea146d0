#pragma once

// Which system calls a copy makes on its two files, read from a trace, so
// that a test can make one of them fail or wait by its place in the run.
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// One system call of a traced run that concerns the source or destination.
struct Call {
    std::string name; // as strace names it
    std::string file; // "src" or "dst"; for a copy between the two, "src"
    // Its place among the calls of that name that touch `file`: the count
    // that strace's when= uses once the trace is limited to `file` (see
    // OnlyOn). Counting only these keeps it free of whatever a sanitizer's
    // runtime does with other files.
    int ordinal = 0;
    bool injected = false;
    bool byPath = false; // made on the path, before the file was opened
    std::string text;    // the trace line, for messages
};

// A prefix for RunCopyfile: strace writing the calls that can touch the
// files to `log`, with the space-separated injection `rules` applied. With
// `onlyOn`, only calls on those paths are traced, injected and counted.
std::vector<std::string> TraceFileCalls(const std::string& log, const std::string& rules,
                                        const std::vector<std::string>& onlyOn = {});

// A prefix that only applies the injection `rules`, tracing to nowhere.
std::vector<std::string> Inject(const std::string& rules);

// The same, with the rules' when= counting only the calls on the files "src"
// and "dst" of `dir`: an emulator's or a runtime's own calls do not count.
std::vector<std::string> InjectOnTheFiles(const std::string& rules, const std::string& dir);

// The strace rule that holds the program after a call long enough for a
// test to change the files meanwhile: delay_exit=700000 (microseconds), or
// COPYFILE_TEST_HOLD_MICROSECONDS where the tests run slowly (an emulated
// machine under load, where a test's own thread may not run for most of a
// second).
std::string HoldRule();

// Waits until the copy that `strace` runs is held in a call, as `inCall`
// tells from the copy's process id, and strace has written that call's
// line, marked "(DELAYED)", to `heldTrace`: the line comes once the call
// has ended, and before that the program may only be on its way into the
// call, not having looked at the files yet. False if that never comes.
bool WaitUntilHeld(pid_t strace, const std::string& heldTrace,
                   const std::function<bool(pid_t)>& inCall);

// The system calls that read a file, write one, or copy between two inside
// the kernel: each C library picks its own (musl 1.2.6 writes at an offset
// with pwritev2), so a fault is set on the whole family.
inline constexpr const char* kReadCalls = "read,readv,pread64,preadv,preadv2";
inline constexpr const char* kWriteCalls = "write,writev,pwrite64,pwritev,pwritev2";

// Whether the call `name` is one of `family`, a comma-separated list.
bool IsInFamily(const std::string& name, const std::string& family);

// Rules that refuse both kernel-side copies, so the bytes go through read and write.
inline constexpr const char* kReadWriteRoad = "copy_file_range:error=EXDEV sendfile:error=EINVAL";

// The paths under which strace sees the file `name` in `dir`, the working
// folder of the run: as the program names it, and as its descriptors resolve.
std::vector<std::string> OnlyOn(const std::string& dir, const std::string& name);

// The calls of a trace of "copyfile SRC DST" that touch the two files, from
// the first look at either path to the closing of the source.
std::vector<Call> CallsOnTheFiles(const std::string& trace, const std::string& src = "src",
                                  const std::string& dst = "dst");

// The `nth` call named `name` on `file`, or a call with ordinal 0.
Call FindCall(const std::vector<Call>& calls, const std::string& name, const std::string& file,
              int nth = 1);
