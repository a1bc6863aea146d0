#pragma once

#include <limits>
#include <sys/types.h>

#include "engine/block_account.h"
#include "engine/copied_extents.h"
#include "engine/sparse_files.h"
#include "support/failure.h"

// What a walk over the listing learned, for the steps after it.
struct ListedData {
    off_t firstHole = std::numeric_limits<off_t>::max();    // where it first gave a hole
    off_t unlistedFrom = std::numeric_limits<off_t>::max(); // read whole from here on
    off_t kernelReached = 0; // the kernel copied the source up to here
    // Where reading ended inside an extent the listing gave (a file in /sys,
    // one that shrank): the copy ends there, or sooner.
    off_t readingEnded = std::numeric_limits<off_t>::max();
};

// Copies the data that the source's listing gives, extent by extent, each
// counted in `account` and recorded in `copied`; the destination takes the
// source's size once only a hole follows. An extent is copied inside the
// kernel while the listing lists no more data than the blocks hold, and
// read through the zero scan otherwise.
//
// A later look passes what an earlier one copied as `skip`: only what the
// listing gives now beyond it is copied, in place.
Failure CopyListedData(const SparseFiles& files, BlockAccount& account, CopiedExtents& copied,
                       const CopiedExtents* skip, ListedData& learned);
