#pragma once

#include <string_view>
#include <sys/stat.h>

// One end of a transfer: an open file, the path it was opened by (for
// messages) and its status when opened.
struct TransferFile {
    int fd;
    std::string_view path;
    const struct stat& status;
};
