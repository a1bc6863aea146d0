#pragma once

#include <cstddef>
#include <string_view>

#include "support/failure.h"

// What the kernel-side copies (copy_file_range, sendfile) are asked for at
// once, and what their errors mean.

// Under the kernel's cap on one transfer (2 GiB less a page).
inline constexpr size_t kKernelCopyChunk = size_t{1} << 30;

// The kernel turned down copying between these two files as such (another
// file system, a kind of file it cannot copy, no support), rather than
// failing to read or write them: another way of moving the bytes may work.
bool IsKernelCopyRefusal(int error);

// A failed kernel-side copy, named for the side it can only have come from:
// "write DESTINATION: ..." for the errors only writing gives (a full disk, a
// size limit, a broken pipe), "read SOURCE: ..." for the rest.
Failure KernelCopyFailure(int error, std::string_view sourcePath, std::string_view destinationPath);
