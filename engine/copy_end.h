#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "engine/sparse_files.h"
#include "support/failure.h"

// What settling where the copy ends saw of the source.
struct SettledEnd {
    bool changed = false;     // written into, cut or punched since it was opened
    struct stat statusNow {}; // its status then, where it changed
    bool readWhole = false;   // the copy was made again by a plain read
};

// Ends the copy at `end`, or sooner where the source now ends sooner.
// A size is only a file's word (a network file system's client may hold a
// size the file was cut below; a FUSE file system may guess one): where
// reading ends before it, or has answered at different offsets as no one
// file can, only a plain read from the start tells what the file holds,
// and the copy is made again so. Where reading gives more than the size
// says, that is copied too. `kernelReached` is how far the kernel copied;
// a failure cuts the copy before `firstHole`, the first hole not read.
Failure SettleEnd(const SparseFiles& files, off_t end, off_t kernelReached, off_t firstHole,
                  SettledEnd& settled);
