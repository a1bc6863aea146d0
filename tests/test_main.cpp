// The end-to-end tests' entry. Run as root, each test process first takes a
// mount namespace of its own: whatever a test mounts there (loop images,
// tmpfs, FUSE) goes away with the process, also when it is killed at its
// time limit, and its loop devices, set to clear themselves, go with the
// mounts. Daemons die with it too (see StartDaemon).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0) {
        // Mounts made here must not spread back to the machine's namespace.
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
