#pragma once

#include <cstdint>

#include "engine/transfer_file.h"
#include "support/failure.h"

// Copies a sparse regular source into a regular destination, data extent by
// data extent, leaving holes as holes. Data the source's file system lists
// but its blocks cannot hold, and holes its blocks say are data, are read.
// `copied` is the size the copy was given from what was read (0 where the
// file system shared the source's blocks whole).
Failure CopySparse(const TransferFile& source, const TransferFile& destination, uint64_t& copied);
