#include "engine/copy_end.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/error_text.h"
#include "platform/system_calls.h"

namespace {

// Whether the source was written into, cut or punched since it was
// opened, as its times and size show: its listing and its blocks may then
// have answered for two files. A clock coarser than the change (one that
// ticks in seconds) may not show it; the walks over the holes then still
// copy the data the listing gives only later, and count the blocks again.
bool ChangedSinceOpened(const struct stat& then, const struct stat& now) {
    return now.st_size != then.st_size || now.st_mtim.tv_sec != then.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != then.st_mtim.tv_nsec ||
           now.st_ctim.tv_sec != then.st_ctim.tv_sec || now.st_ctim.tv_nsec != then.st_ctim.tv_nsec;
}

// Whether reading ends before `end`: it met an end there already, or,
// where it never got as far, the last byte before `end` is not there. A
// last byte that holds data is written: it lies where the copy has a hole.
Failure ReadingEndsBefore(const SparseFiles& files, off_t end, off_t kernelReached,
                          bool& endsSooner) {
    endsSooner = files.scan.EndMet() < end;
    if (endsSooner || end == 0 || std::max(files.scan.Reached(), kernelReached) >= end) {
        return {};
    }
    char byte = 0;
    const auto last = ReadAt(files.source.fd, &byte, sizeof byte, end - 1);
    if (last.Failed()) {
        return SystemFailure("read", files.source.path, last.error);
    }
    endsSooner = last.value == 0;
    if (last.value == 0 || byte == 0) {
        return {};
    }
    const auto put = WriteAt(files.destination.fd, &byte, sizeof byte, end - 1);
    if (put.Failed() || put.value != 1) {
        return SystemFailure("write", files.destination.path, put.Failed() ? put.error : ENOSPC);
    }
    return {};
}

Failure CopyByReadingFromTheStart(const SparseFiles& files) {
    if (Failure err = files.end.Set(0)) {
        return err;
    }
    off_t readEnd = 0;
    off_t writtenEnd = 0;
    Failure err = files.scan.Copy(0, std::numeric_limits<off_t>::max(), readEnd, writtenEnd);
    files.end.Grew(writtenEnd);
    if (err) {
        return err;
    }
    return files.end.Set(readEnd);
}

// Reading may give more than the size says (a size guessed short, a source
// grown since it was looked at): what it gives is copied, as a plain read
// gives it. One read at the end finds where it ends.
Failure CopyPastTheEnd(const SparseFiles& files, off_t& end) {
    if (files.scan.EndMet() <= end) {
        return {};
    }
    // Where reading went on to its end past the size (the listing's last
    // extent did), what lies between was read and copied then.
    if (files.scan.Reached() == files.scan.EndMet()) {
        end = files.scan.EndMet();
        return {};
    }
    off_t readEnd = 0;
    off_t writtenEnd = 0;
    Failure err = files.scan.Copy(end, std::numeric_limits<off_t>::max(), readEnd, writtenEnd);
    files.end.Grew(writtenEnd);
    if (!err) {
        end = readEnd;
    }
    return err;
}

} // namespace

Failure SettleEnd(const SparseFiles& files, off_t end, off_t kernelReached, off_t firstHole,
                  SettledEnd& settled) {
    const auto now = StatusOf(files.source.fd);
    if (now.Failed()) {
        return SystemFailure("stat", files.source.path, now.error);
    }
    if (ChangedSinceOpened(files.source.status, now.value)) {
        settled.changed = true;
        settled.statusNow = now.value;
    }
    end = std::min(end, now.value.st_size);
    bool endsSooner = false;
    if (Failure err = ReadingEndsBefore(files, end, kernelReached, endsSooner)) {
        static_cast<void>(files.end.Set(std::min(end, firstHole)));
        return err;
    }
    if (endsSooner) {
        settled.readWhole = true;
        return CopyByReadingFromTheStart(files);
    }
    if (Failure err = CopyPastTheEnd(files, end)) {
        static_cast<void>(files.end.Set(end));
        return err;
    }
    return files.end.Set(end);
}
