#pragma once

#include <cstddef>

// What the kernel-side copies (copy_file_range) are asked for at once, and
// what their errors mean.

// Under the kernel's cap on one transfer (2 GiB less a page).
inline constexpr size_t kKernelCopyChunk = size_t{1} << 30;

// Only writing gives this error (a full disk or quota, a read-only file
// system, a reader that left), so a kernel-side copy that meets it can be
// blamed on the destination. Any other error of a kernel-side copy (EIO
// above all) could have come from either file, or from the kernel's road
// alone: reading and writing from where the copy stands tells which.
bool NamesTheDestination(int error);
