#pragma once

#include <cstdint>

#include "engine/transfer_file.h"
#include "support/failure.h"

// Moves every byte from the position of `source` to the end that reading
// finds, to the position of `destination`: inside the kernel where it can
// (copy_file_range between regular files, else sendfile), otherwise through
// one buffer. A kernel-side copy that stops before the source's size, or
// fails with an error that could be either file's, goes on through the
// buffer from where it stands. `moved` counts the bytes moved. A failure is
// "read SOURCE: ..." or "write DESTINATION: ...".
Failure MoveAllBytes(const TransferFile& source, const TransferFile& destination, uint64_t& moved);
