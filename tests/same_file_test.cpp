#include "command/same_file.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

struct Times {
    long mtimeSec;
    long mtimeNsec;
    long ctimeSec;
    long ctimeNsec;
};

struct SameFileCase {
    const char* name;
    dev_t devB;
    ino_t inoB;
    off_t sizeB;
    Times a;
    Times b;
    bool same;
};

struct stat StatusOf(dev_t dev, ino_t ino, off_t size, const Times& times) {
    struct stat status {};
    status.st_dev = dev;
    status.st_ino = ino;
    status.st_size = size;
    status.st_mtim.tv_sec = times.mtimeSec;
    status.st_mtim.tv_nsec = times.mtimeNsec;
    status.st_ctim.tv_sec = times.ctimeSec;
    status.st_ctim.tv_nsec = times.ctimeNsec;
    return status;
}

constexpr dev_t kDev = 10;
constexpr dev_t kOtherDev = 11;
constexpr ino_t kIno = 4242;
constexpr off_t kSize = 1400;
// Seen directly, on a clock that counts nanoseconds.
constexpr Times kFine = {1700000000, 243998208, 1700000001, 512345679};

class SameFile : public testing::TestWithParam<SameFileCase> {};

TEST_P(SameFile, Decides) {
    const SameFileCase& c = GetParam();
    const struct stat a = StatusOf(kDev, kIno, kSize, c.a);
    const struct stat b = StatusOf(c.devB, c.inoB, c.sizeB, c.b);
    EXPECT_EQ(IsSameFile(a, b), c.same);
    EXPECT_EQ(IsSameFile(b, a), c.same) << "the rule must not depend on the order";
}

INSTANTIATE_TEST_SUITE_P(
    Views, SameFile,
    testing::Values(
        // One device: the inode number decides, even where the file grew
        // and was written to between the two looks.
        SameFileCase{"OneDeviceGrownBetweenLooks",
                     kDev,
                     kIno,
                     kSize + 4096,
                     kFine,
                     {1700000009, 1, 1700000009, 2},
                     true},
        SameFileCase{"OneDeviceOtherInode", kDev, kIno + 1, kSize, kFine, kFine, false},
        SameFileCase{"TwoDevicesOtherInode", kOtherDev, kIno + 1, kSize, kFine, kFine, false},
        SameFileCase{"ViewOnAFineClock", kOtherDev, kIno, kSize, kFine, kFine, true},
        // Two files alike in all but one thing, each on a fine clock, copy.
        SameFileCase{"OtherSize", kOtherDev, kIno, kSize + 1, kFine, kFine, false},
        SameFileCase{"OtherModificationSecond",
                     kOtherDev,
                     kIno,
                     kSize,
                     kFine,
                     {1700000001, 243998208, 1700000001, 512345679},
                     false},
        SameFileCase{"OtherModificationNanosecond",
                     kOtherDev,
                     kIno,
                     kSize,
                     kFine,
                     {1700000000, 243998209, 1700000001, 512345679},
                     false},
        SameFileCase{"OtherChangeSecond",
                     kOtherDev,
                     kIno,
                     kSize,
                     kFine,
                     {1700000000, 243998208, 1700000002, 512345679},
                     false},
        SameFileCase{"OtherChangeNanosecond",
                     kOtherDev,
                     kIno,
                     kSize,
                     kFine,
                     {1700000000, 243998208, 1700000001, 512345678},
                     false},
        // An SMB share shows the same file's times in steps of 100 ns.
        SameFileCase{"ViewOnA100NanosecondClock",
                     kOtherDev,
                     kIno,
                     kSize,
                     kFine,
                     {1700000000, 243998200, 1700000001, 512345600},
                     true},
        SameFileCase{"OtherFileOnA100NanosecondClock",
                     kOtherDev,
                     kIno,
                     kSize,
                     kFine,
                     {1700000000, 243998300, 1700000001, 512345600},
                     false},
        SameFileCase{"OtherChangeOnA100NanosecondClock",
                     kOtherDev,
                     kIno,
                     kSize,
                     kFine,
                     {1700000000, 243998200, 1700000001, 512345500},
                     false},
        // A clock of whole seconds shows no nanoseconds at all.
        SameFileCase{"ViewOnASecondClock",
                     kOtherDev,
                     kIno,
                     kSize,
                     kFine,
                     {1700000000, 0, 1700000001, 0},
                     true},
        SameFileCase{"OtherFileOnASecondClock",
                     kOtherDev,
                     kIno,
                     kSize,
                     kFine,
                     {1700000000, 0, 1700000000, 0},
                     false},
        // A clock of 10 ns steps: two files tens of nanoseconds apart are
        // two, and a view of the fine time on such a clock is the file.
        SameFileCase{"OtherFileOnA10NanosecondClock",
                     kOtherDev,
                     kIno,
                     kSize,
                     {1700000000, 243998210, 1700000001, 512345670},
                     {1700000000, 243998230, 1700000001, 512345670},
                     false},
        SameFileCase{"ViewOnA10NanosecondClock",
                     kOtherDev,
                     kIno,
                     kSize,
                     kFine,
                     {1700000000, 243998200, 1700000001, 512345670},
                     true},
        // Samba shows the modification time as the change time: the view
        // says nothing of the change time, and the rest decides.
        SameFileCase{"ViewShowingTheModificationTimeAsChangeTime",
                     kOtherDev,
                     kIno,
                     kSize,
                     kFine,
                     {1700000000, 243998200, 1700000000, 243998200},
                     true},
        SameFileCase{"OtherFileOnAViewShowingTheModificationTimeAsChangeTime",
                     kOtherDev,
                     kIno,
                     kSize,
                     kFine,
                     {1700000000, 243998300, 1700000000, 243998300},
                     false},
        // On a fine clock, a change time equal to the modification time is
        // a real one (written, and not changed since), and is compared.
        SameFileCase{"OtherFileWrittenAndNotChangedSinceOnAFineClock",
                     kOtherDev,
                     kIno,
                     kSize,
                     kFine,
                     {1700000000, 243998208, 1700000000, 243998208},
                     false},
        // On a 10 ns clock too: no SMB view shows such a time.
        SameFileCase{"OtherFileWrittenAndNotChangedSinceOnA10NanosecondClock",
                     kOtherDev,
                     kIno,
                     kSize,
                     {1700000000, 243998210, 1700000001, 512345679},
                     {1700000000, 243998210, 1700000000, 243998210},
                     false},
        // Both on 100 ns clocks, one step apart.
        SameFileCase{"BothCoarseOneStepApart",
                     kOtherDev,
                     kIno,
                     kSize,
                     {1700000000, 243998200, 1700000001, 512345600},
                     {1700000000, 243998300, 1700000001, 512345600},
                     false}),
    [](const testing::TestParamInfo<SameFileCase>& param) {
        return std::string(param.param.name);
    });

} // namespace
