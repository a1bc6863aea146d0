#include "engine/copied_extents.h"

#include <algorithm>
#include <cstdlib>

CopiedExtents::~CopiedExtents() {
    std::free(extents_);
}

void CopiedExtents::Add(off_t start, off_t end) {
    if (end <= start || start >= knownUpTo_) {
        return;
    }
    if (count_ > 0 && extents_[count_ - 1].end >= start) {
        extents_[count_ - 1].end = std::max(extents_[count_ - 1].end, end);
        return;
    }
    if (extents_ == nullptr) {
        extents_ = static_cast<DataExtent*>(std::malloc(kCapacity * sizeof(DataExtent)));
    }
    if (extents_ == nullptr || count_ == kCapacity) {
        knownUpTo_ = start;
        return;
    }
    extents_[count_++] = {start, end};
}

off_t CopiedExtents::CopiedUpTo(off_t start, off_t end) const {
    // Past the last extent that begins at or before `start`.
    const DataExtent* after =
        std::upper_bound(extents_, extents_ + count_, start,
                         [](off_t at, const DataExtent& extent) { return at < extent.start; });
    if (after == extents_ || (after - 1)->end <= start) {
        return start;
    }
    return std::min((after - 1)->end, end);
}
