#pragma once

#include <sys/types.h>

// Where a file's data lies, as its file system lists it (SEEK_DATA and
// SEEK_HOLE). Some file systems list more than they store: FUSE and other
// network file systems list a whole file as data, squashfs whole blocks.

struct DataExtent {
    off_t start;
    off_t end;
};

enum class Listing {
    kData,     // `extent` is data, followed by a hole or the end
    kNoMore,   // from there to the end, the file is one hole
    kUnlisted, // the file system cannot list: take everything from there as data
};

struct NextData {
    Listing listing = Listing::kNoMore;
    DataExtent extent{};
    int error = 0; // a failed look; the rest is then meaningless
};

// The first data extent of `fd` at or after `from`. An answer of the file
// system that does not move forward is not followed: from there on, the file
// is unlisted.
NextData FindData(int fd, off_t from);
