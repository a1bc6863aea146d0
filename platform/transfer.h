#pragma once

#include <string_view>
#include <sys/stat.h>

#include "support/failure.h"

// One end of a transfer: an open file, the path it was opened by (for
// messages) and its status when opened.
struct TransferFile {
    int fd;
    std::string_view path;
    const struct stat& status;
};

// Appends every byte of `source`, from its position to the end that reading
// finds, to `destination`. A regular destination of a sparse source keeps
// the source's holes. A failure is the cause: "read SOURCE: ...",
// "write DESTINATION: ..." or "truncate DESTINATION: ...".
Failure TransferContent(const TransferFile& source, const TransferFile& destination);
