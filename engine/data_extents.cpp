#include "engine/data_extents.h"

#include <cerrno>
#include <limits>
#include <unistd.h>

#include "platform/system_calls.h"

namespace {

// Everything from `from` on is to be read as data.
NextData Unlisted(off_t from) {
    NextData next;
    next.listing = Listing::kUnlisted;
    next.extent = {from, std::numeric_limits<off_t>::max()};
    return next;
}

// A listing answer that does not move forward past `from` (data before the
// offset asked, a hole at or before the data, an offset past the largest a
// file can have) is either a file that shrank under the look, and then ends
// before `from`, or a file system whose listing cannot be trusted: followed,
// it would loop or leave data as a hole. The rest is then read instead.
NextData NotForward(int fd, off_t from) {
    const auto status = StatusOf(fd);
    if (status.Failed()) {
        NextData next;
        next.error = status.error;
        return next;
    }
    if (status.value.st_size <= from) {
        return {};
    }
    return Unlisted(from);
}

// One look: SEEK_DATA from `from`, then SEEK_HOLE from the data found. An
// answer that does not move forward sets `notForwardFrom` to the offset
// from which the rest would have to be read.
NextData LookOnce(int fd, off_t from, off_t& notForwardFrom) {
    notForwardFrom = -1;
    const auto data = Seek(fd, from, SEEK_DATA);
    if (data.Failed()) {
        if (data.error == EINVAL || data.error == EOPNOTSUPP) {
            return Unlisted(from);
        }
        NextData next;
        next.error = data.error == ENXIO ? 0 : data.error;
        return next;
    }
    if (data.value < from) {
        notForwardFrom = from;
        return {};
    }
    const auto hole = Seek(fd, data.value, SEEK_HOLE);
    if (hole.Failed()) {
        // ENXIO: the file shrank between the two looks and now ends before
        // that data.
        NextData next;
        next.error = hole.error == ENXIO ? 0 : hole.error;
        return next;
    }
    if (hole.value <= data.value) {
        notForwardFrom = data.value;
        return {};
    }
    NextData next;
    next.listing = Listing::kData;
    next.extent = {data.value, hole.value};
    return next;
}

} // namespace

NextData FindData(int fd, off_t from) {
    off_t notForwardFrom = -1;
    NextData next = LookOnce(fd, from, notForwardFrom);
    if (notForwardFrom < 0) {
        return next;
    }
    // A healthy file system gives a hole at the data it has just listed when
    // that data is punched out between the two looks. Looking again from the
    // same offset then finds where the data went; only a file system that
    // answers so twice is taken for one whose listing cannot be trusted.
    next = LookOnce(fd, from, notForwardFrom);
    if (notForwardFrom < 0) {
        return next;
    }
    return NotForward(fd, notForwardFrom);
}
