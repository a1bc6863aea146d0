#pragma once

// Which system calls a copy makes on its two files, read from a trace, so
// that a test can make one of them fail or wait by its place in the run.
#include <string>
#include <vector>

// One system call of a traced run that concerns the source or destination.
struct Call {
    std::string name; // as strace names it
    int ordinal = 0;  // its place among all calls of that name in the run
    std::string file; // "src" or "dst"
    bool injected = false;
    std::string text; // the trace line, for messages
};

// A prefix for RunCopyfile: strace writing the calls that can touch the
// files to `log`, with the space-separated injection `rules` applied.
std::vector<std::string> TraceFileCalls(const std::string& log, const std::string& rules);

// The calls of a trace of "copyfile SRC DST" that touch the two files, from
// the opening of the source to its closing.
std::vector<Call> CallsOnTheFiles(const std::string& trace, const std::string& src = "src",
                                  const std::string& dst = "dst");

// The `nth` call named `name` on `file`, or a call with ordinal 0.
Call FindCall(const std::vector<Call>& calls, const std::string& name, const std::string& file,
              int nth = 1);
