#pragma once

#include "engine/transfer_file.h"
#include "support/failure.h"

// Appends every byte of `source`, from its position to the end that reading
// finds, to `destination`. A regular destination of a sparse source keeps
// the source's holes. A failure is the cause: "read SOURCE: ...",
// "write DESTINATION: ..." or "truncate DESTINATION: ...".
Failure TransferContent(const TransferFile& source, const TransferFile& destination);
