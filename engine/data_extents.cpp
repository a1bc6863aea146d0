#include "engine/data_extents.h"

#include <cerrno>
#include <limits>
#include <unistd.h>

#include "platform/system_calls.h"

NextData FindData(int fd, off_t from) {
    NextData next;
    const auto data = Seek(fd, from, SEEK_DATA);
    if (data.Failed()) {
        if (data.error == EINVAL || data.error == EOPNOTSUPP) {
            next.listing = Listing::kUnlisted;
            next.extent = {from, std::numeric_limits<off_t>::max()};
        } else if (data.error != ENXIO) {
            next.error = data.error;
        }
        return next;
    }
    const auto hole = Seek(fd, data.value, SEEK_HOLE);
    if (hole.Failed() && hole.error != ENXIO) {
        next.error = hole.error;
        return next;
    }
    // ENXIO here, or a hole before the data, means the file shrank between
    // the two looks: it now ends before that data.
    if (hole.Failed() || hole.value <= data.value) {
        return next;
    }
    next.listing = Listing::kData;
    next.extent = {data.value, hole.value};
    return next;
}
