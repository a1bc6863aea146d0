#include "engine/copied_extents.h"

#include <gtest/gtest.h>
#include <limits>

namespace {

struct Query {
    off_t start;
    off_t end;
    off_t copiedUpTo;
};

// Three extents copied, the first two touching: [0, 10) [10, 20) [30, 40).
TEST(CopiedExtents, TellHowFarDataWasCopiedWithoutAGap) {
    CopiedExtents copied;
    copied.Add(0, 10);
    copied.Add(10, 20);
    copied.Add(30, 40);
    const Query queries[] = {
        {0, 20, 20},  // across the two that touch
        {5, 15, 15},  // inside them, cut at the end asked
        {15, 35, 20}, // up to the gap
        {20, 30, 20}, // in the gap
        {25, 40, 25}, // in the gap, before the third
        {30, 40, 40}, // the third exactly
        {39, 50, 40}, // its last byte, then nothing
        {40, 50, 40}, // after the last
        {-5, 5, -5},  // before the first
    };
    for (const Query& query : queries) {
        EXPECT_EQ(copied.CopiedUpTo(query.start, query.end), query.copiedUpTo)
            << "[" << query.start << ", " << query.end << ")";
    }
}

TEST(CopiedExtents, NothingAddedIsNothingCopied) {
    const CopiedExtents copied;
    EXPECT_EQ(copied.CopiedUpTo(0, 100), 0);
}

// Past its capacity, nothing more is known to be copied: what follows is
// read again, never left out.
TEST(CopiedExtents, WhatDidNotFitIsNotCopied) {
    CopiedExtents copied;
    for (size_t i = 0; i <= CopiedExtents::kCapacity; ++i) {
        const auto at = static_cast<off_t>(2 * i);
        copied.Add(at, at + 1);
    }
    const auto last = static_cast<off_t>(2 * (CopiedExtents::kCapacity - 1));
    EXPECT_EQ(copied.CopiedUpTo(last, last + 1), last + 1);
    EXPECT_EQ(copied.CopiedUpTo(last + 2, last + 3), last + 2);
    copied.Add(last + 3, last + 4);
    EXPECT_EQ(copied.CopiedUpTo(last + 3, last + 4), last + 3);
    EXPECT_EQ(copied.KnownUpTo(), last + 2) << "from the first that did not fit, nothing is known";
}

// A run of no length (as tmpfs lists one near the largest size) holds no
// data and takes no room: as many of them as fit leave room for the data.
TEST(CopiedExtents, RunsOfNoLengthTakeNoRoom) {
    CopiedExtents copied;
    for (size_t i = 0; i < CopiedExtents::kCapacity; ++i) {
        const auto at = static_cast<off_t>(2 * i);
        copied.Add(at, at);
    }
    const auto at = static_cast<off_t>(2 * CopiedExtents::kCapacity);
    copied.Add(at, at + 1);
    EXPECT_EQ(copied.CopiedUpTo(at, at + 1), at + 1);
    EXPECT_EQ(copied.KnownUpTo(), std::numeric_limits<off_t>::max());
}

TEST(CopiedExtents, AllKnownWhileAllFit) {
    CopiedExtents copied;
    copied.Add(0, 10);
    EXPECT_EQ(copied.KnownUpTo(), std::numeric_limits<off_t>::max());
}

} // namespace
