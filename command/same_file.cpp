#include "command/same_file.h"

#include <ctime>

namespace {

constexpr long kNanosecondsPerSecond = 1'000'000'000;
constexpr long kSmbClockStep = 100;

// The step of the clock that wrote a time, as far as its nanoseconds show
// it: a clock that counts in 100 ns steps or whole seconds leaves zeros where
// a finer one has digits. A fine clock's time that happens to end in zeros
// reads as coarser than it is, which can only make two times a little more
// alike, never two readings of one time different.
long ClockStep(long nanoseconds) {
    long step = 1;
    while (step < kNanosecondsPerSecond && nanoseconds % (step * 10) == 0) {
        step *= 10;
    }
    return step;
}

// Both clocks truncate (SMB counts 100 ns steps of the time the server
// keeps), so a time read through a coarser view is the finer one cut down.
bool IsSameTime(const struct timespec& a, const struct timespec& b) {
    if (a.tv_sec != b.tv_sec) {
        return false;
    }
    const long stepA = ClockStep(a.tv_nsec);
    const long stepB = ClockStep(b.tv_nsec);
    const long step = stepA > stepB ? stepA : stepB;
    return a.tv_nsec / step == b.tv_nsec / step;
}

// Samba keeps no change time of the kind SMB means, and shows the
// modification time in its place, on its 100 ns clock: such a view says
// nothing of when the file last changed. On a finer clock, or one of whole
// seconds, a change time equal to the modification time is a real one (a
// file written and not changed since), and still counts.
bool ShowsNoChangeTime(const struct stat& status) {
    const long step = ClockStep(status.st_mtim.tv_nsec);
    return status.st_ctim.tv_sec == status.st_mtim.tv_sec &&
           status.st_ctim.tv_nsec == status.st_mtim.tv_nsec && step >= kSmbClockStep &&
           step < kNanosecondsPerSecond;
}

} // namespace

// Two distinct files on two devices alike in all of this are one an
// untouched clone of the other (a snapshot, an image of the file system),
// whose bytes and mode the destination already holds, so refusing them
// loses nothing; or, rarely, two files made alike and last changed within
// one step of the coarser clock, whose copy is refused though it could have
// been made. On one device the size and times are not compared: a file
// written to between the two looks is still itself.
bool IsSameFile(const struct stat& a, const struct stat& b) {
    if (a.st_ino != b.st_ino) {
        return false;
    }
    if (a.st_dev == b.st_dev) {
        return true;
    }
    const bool changeTimesAgree =
        IsSameTime(a.st_ctim, b.st_ctim) || ShowsNoChangeTime(a) || ShowsNoChangeTime(b);
    return a.st_size == b.st_size && IsSameTime(a.st_mtim, b.st_mtim) && changeTimesAgree;
}
