#pragma once

#include <cstddef>
#include <limits>
#include <sys/types.h>

#include "engine/data_extents.h"

// The data extents a first walk over a source's listing copied, as many as
// fit in a fixed space. A later walk asks the listing again, and takes what
// it then lists as data for copied only where these show it was: a source
// punched or written meanwhile may list data where the first walk met a
// hole. Extents that did not fit are not known to be copied, which costs
// reading them again, never a part of the copy.
class CopiedExtents {
public:
    static constexpr size_t kCapacity = size_t{16} << 10;

    CopiedExtents() = default;
    CopiedExtents(const CopiedExtents&) = delete;
    CopiedExtents& operator=(const CopiedExtents&) = delete;
    ~CopiedExtents();

    // Counts [start, end) as copied; extents come in order.
    void Add(off_t start, off_t end);

    // How far from `start` on, up to `end`, the data was copied without a
    // gap: `start` where it was not.
    off_t CopiedUpTo(off_t start, off_t end) const;

    // Up to where these know what was copied: from the first extent that
    // did not fit on, data may have been copied or not.
    off_t KnownUpTo() const { return knownUpTo_; }

private:
    DataExtent* extents_ = nullptr;
    size_t count_ = 0;
    off_t knownUpTo_ = std::numeric_limits<off_t>::max();
};
