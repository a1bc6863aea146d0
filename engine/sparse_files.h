#pragma once

#include <sys/types.h>

#include "engine/transfer_file.h"
#include "engine/zero_scan.h"
#include "support/failure.h"

// The destination's size as the sparse road has left it so far: what was
// written grows it, and a step may set it. Setting it to what it is costs
// no call.
class DestinationEnd {
public:
    explicit DestinationEnd(const TransferFile& destination) : destination_(destination) {}

    off_t Get() const { return end_; }
    void Grew(off_t end) {
        if (end > end_) {
            end_ = end;
        }
    }
    Failure Set(off_t size);

private:
    const TransferFile& destination_;
    off_t end_ = 0;
};

// What every step of the sparse road works on: the two files, the reading
// that writes only the blocks that are not all zeros (it also keeps where
// reading reached and where it met the source's end), and the
// destination's size.
struct SparseFiles {
    const TransferFile& source;
    const TransferFile& destination;
    ZeroScanCopy& scan;
    DestinationEnd& end;
};
