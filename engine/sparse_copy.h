#pragma once

#include "engine/transfer_file.h"
#include "support/failure.h"

// Copies a sparse regular source into a regular destination, data extent by
// data extent, leaving holes as holes. Data the source's file system lists
// but its blocks cannot hold, and holes its blocks say are data, are read.
Failure CopySparse(const TransferFile& source, const TransferFile& destination);
