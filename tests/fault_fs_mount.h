#pragma once

// The tests' fault-injecting FUSE file system (fault_fs), mounted in a
// sandbox for one test and unmounted, its daemon ended, on every way out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "run_program.h"
#include "sandbox.h"

std::string FaultFsPath();

// The most bytes read through one open file named `name`, as fault_fs's
// --stats log counts them in the lines it added after offset `from`.
uint64_t BytesReadThrough(const std::string& statsLog, size_t from, const std::string& name);

// What this machine lacks to mount fault_fs, or "".
std::string MissingForFuse();

#define REQUIRE_FUSE()                                                                             \
    if (const std::string missing = MissingForFuse(); !missing.empty()) {                          \
        GTEST_SKIP() << missing;                                                                   \
    }

// A fault_fs mount at `fuse` over `backing`, in a sandbox that also has a
// folder on another file system (`outside`) and a working folder (`work`)
// where "src" and "dst" name the files wherever they are.
class FaultFsFixture {
public:
    FaultFsFixture();
    ~FaultFsFixture();
    FaultFsFixture(const FaultFsFixture&) = delete;
    FaultFsFixture& operator=(const FaultFsFixture&) = delete;

    // Mounts with `faults` ("FILE:FAULT[=N]"); true once the mount is there.
    // With `statsLog`, fault_fs counts there the bytes read through each
    // file it closes.
    bool Mount(const std::vector<std::string>& faults, bool writeback = false,
               const std::string& statsLog = "");

    // Makes work/NAME name a file on the FUSE mount or outside it, and
    // returns where its bytes can be read without the FUSE in between.
    std::string Place(const std::string& name, bool onFuse);

    RunResult Copy(const std::string& rules = "");

    Sandbox box;

private:
    pid_t daemon_ = -1;
    bool mounted_ = false;
};
