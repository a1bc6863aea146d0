#pragma once

#include <cstddef>
#include <cstdint>

// What the kernel-side copies (copy_file_range, sendfile) are asked for at
// once, and what their errors mean.

// Under the kernel's cap on one transfer (2 GiB less a page).
inline constexpr size_t kKernelCopyChunk = size_t{1} << 30;

// The kernel turned down copying between these two files as such (another
// file system, a kind of file it cannot copy, no support), rather than
// failing to read or write them: another way of moving the bytes may work.
bool IsKernelCopyRefusal(int error);

// Only writing gives this error (a full disk or quota, a read-only file
// system, a reader that left), so a kernel-side copy that meets it can be
// blamed on the destination. Any other error of a kernel-side copy (EIO
// above all) could have come from either file, or from the kernel's road
// alone: reading and writing from where the copy stands tells which.
bool NamesTheDestination(int error);

// Whether sendfile may write into a file on the file system of this magic
// number. The kernel's SMB client fails under it where plain writes do not:
// it loses the connection ("Error -14 sending data on socket"), reports a
// full share as an input/output error, and has crashed in write-back. ZFS
// takes what sendfile writes a pipe's worth (64 KiB) at a time, each its own
// transaction: near a full pool or a quota each one waits for space, and a
// copy took 1.75 times as long as one written 256 KiB at a time.
bool SendFileMayWriteInto(uint32_t fileSystemType);
