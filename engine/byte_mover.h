#pragma once

#include <cstdint>

#include "engine/transfer_file.h"
#include "support/failure.h"

// Moves every byte from the position of `source` to the end that reading
// finds, to the position of `destination`: inside the kernel where it can
// (copy_file_range between regular files, else sendfile), otherwise through
// one buffer. `moved` counts the bytes moved. A failure is "read SOURCE: ..."
// or "write DESTINATION: ...".
Failure MoveAllBytes(const TransferFile& source, const TransferFile& destination, uint64_t& moved);
