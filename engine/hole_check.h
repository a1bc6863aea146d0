#pragma once

#include <sys/types.h>

#include "engine/block_account.h"
#include "engine/copied_extents.h"
#include "engine/sparse_files.h"
#include "support/failure.h"

// Reads the holes the listing gives, where its data leaves the blocks
// unexplained (virtiofs, ZFS before write-back, tmpfs's preallocated
// ranges, an SMB client that counts every byte of the size), in two walks,
// each ending once the data found explains the blocks: first the ends of
// every hole, where a run of data found at an end is followed inward; then
// what lies between the ends, hole after hole. Data hidden anywhere near a
// hole's end is so found before the middle of any hole is read; all of it
// costs a plain read of the file at most, but for a run found at a hole's
// end, which the second walk may read again. Where there are no blocks, or
// fewer than the data (compressed blocks, fresh data counted late, as ZFS
// does), they bound nothing: the ends of every hole are read, and a hole
// whose ends hold data is read whole.
//
// The holes are those of the listing now, up to the copy's end; data it
// lists now beyond what `copied` shows was copied is copied too. Reading
// is taken as whole from `unlistedFrom` on. A failure cuts the copy where
// the walk stood, so that it is a prefix of the source.
Failure CopyWhatHolesHide(const SparseFiles& files, BlockAccount& account,
                          const CopiedExtents& copied, off_t unlistedFrom);
