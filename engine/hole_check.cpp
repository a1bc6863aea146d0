#include "engine/hole_check.h"

#include <algorithm>

#include "engine/data_extents.h"
#include "engine/transfer_buffer.h"
#include "platform/error_text.h"

namespace {

enum class Walk { kEnds, kMiddles };
enum class Inward { kFromStart, kFromEnd };

// A hole, its first block [from, firstEnd) and its last [lastStart, to):
// the same block where the hole lies within one.
struct Hole {
    off_t from;
    off_t firstEnd;
    off_t lastStart;
    off_t to;
};

class HoleWalk {
public:
    HoleWalk(const SparseFiles& files, BlockAccount& account, const CopiedExtents& copied,
             off_t unlistedFrom)
        : files_(files), account_(account), copied_(copied), unlistedFrom_(unlistedFrom),
          end_(files.end.Get()) {}

    Failure Run(Walk walk) {
        off_t position = 0;
        while (position < end_ && account_.Weigh() != BlockAccount::Verdict::kExplained) {
            const NextData next = FindData(files_.source.fd, position);
            if (next.error != 0) {
                return SystemFailure("read", files_.source.path, next.error);
            }
            // Where the listing gives up, the first walk over it read
            // everything from where it gave up then; what lies before that
            // is checked.
            const off_t holeEnd = next.listing == Listing::kData ? std::min(next.extent.start, end_)
                                                                 : std::min(end_, unlistedFrom_);
            if (holeEnd > position) {
                const Hole hole = HoleOf(position, holeEnd);
                const bool middleOnly = walk == Walk::kMiddles &&
                                        account_.Weigh() == BlockAccount::Verdict::kUnexplained;
                const off_t before = files_.scan.DataWritten();
                if (Failure err = middleOnly ? CheckMiddle(hole) : CheckEnds(hole)) {
                    CutWhereExact(position);
                    return err;
                }
                if (files_.scan.DataWritten() != before) {
                    account_.ListingShownWrong();
                }
            }
            if (next.listing != Listing::kData) {
                return {};
            }
            if (Failure err = CopyIfNotCopied(next.extent, position)) {
                return err;
            }
            position = next.extent.end;
        }
        return {};
    }

private:
    // The copy already has the source's size when a walk fails: it is cut
    // where it is known to be exact, never a whole-looking file with zeros
    // where reading failed. That is where the walk stood, or where reading
    // met the source's end, if sooner: a source cut meanwhile holds nothing
    // past that, and the copy there only bytes it no longer has, with zeros
    // where reading found the end.
    void CutWhereExact(off_t walkedTo) {
        static_cast<void>(files_.end.Set(std::min(walkedTo, files_.scan.EndMet())));
    }

    Hole HoleOf(off_t from, off_t to) const {
        const auto block = static_cast<off_t>(files_.scan.BlockSize());
        // Written so that a hole in the last block before the largest
        // offset does not overflow.
        const off_t firstEnd = from + std::min(to - from, block - from % block);
        const off_t lastStart = std::max(firstEnd, (to - 1) / block * block);
        return {from, firstEnd, lastStart, to};
    }

    // Data the listing gives now where the walk that copied the listed data
    // met a hole (the source changed meanwhile) is copied now; the listing
    // has then been shown to move, and its holes' word is worth no more
    // than that. A failure cuts the copy where the walk stood. Past where
    // the record of what was copied ends, data listed now may be data
    // listed and copied then: copied again, it counts as listed, not as
    // data found in a hole, which would count it twice and could make the
    // blocks look explained.
    Failure CopyIfNotCopied(const DataExtent& extent, off_t walkedTo) {
        const off_t to = std::min(extent.end, end_);
        const off_t from = copied_.CopiedUpTo(extent.start, to);
        if (from >= to) {
            return {};
        }
        const off_t unknownFrom = std::clamp(copied_.KnownUpTo(), from, to);
        const off_t before = files_.scan.DataWritten();
        Failure err = from < unknownFrom ? Read(from, unknownFrom) : Failure{};
        const bool found = files_.scan.DataWritten() != before;
        if (!err && unknownFrom < to) {
            off_t readEnd = 0;
            off_t writtenEnd = 0;
            err = files_.scan.Copy(unknownFrom, to, readEnd, writtenEnd);
        }
        if (err) {
            CutWhereExact(walkedTo);
            return err;
        }
        if (found) {
            account_.ListingShownWrong();
        }
        return {};
    }

    // Reads the hole's first and last block. Data at an end shows the
    // listing wrong about this hole, and the run of data there is followed
    // inward: blocks counted too few (compressed, or counted late) could
    // otherwise pass for explained by one block, and data hidden at the end
    // of a hole is found before the middle of any hole is read. Where the
    // blocks bound nothing, a hole with data at an end is read whole.
    Failure CheckEnds(const Hole& hole) {
        bool firstHoldsData = false;
        if (Failure err = Probe(hole.from, hole.firstEnd, firstHoldsData)) {
            return err;
        }
        bool lastHoldsData = false;
        if (hole.lastStart < hole.to) {
            if (Failure err = Probe(hole.lastStart, hole.to, lastHoldsData)) {
                return err;
            }
        }
        off_t restStart = hole.firstEnd;
        off_t restEnd = hole.lastStart;
        if (firstHoldsData) {
            if (Failure err = FollowData(restStart, restEnd, Inward::kFromStart)) {
                return err;
            }
        }
        if (lastHoldsData) {
            if (Failure err = FollowData(restStart, restEnd, Inward::kFromEnd)) {
                return err;
            }
        }
        const bool unbounded = account_.Weigh() == BlockAccount::Verdict::kUnbounded;
        if (!unbounded || !(firstHoldsData || lastHoldsData) || restEnd <= restStart) {
            return {};
        }
        return Read(restStart, restEnd);
    }

    // Reads what lies between the hole's ends.
    Failure CheckMiddle(const Hole& hole) {
        if (hole.lastStart <= hole.firstEnd) {
            return {};
        }
        return Read(hole.firstEnd, hole.lastStart);
    }

    // Reads [start, end) from one of its ends inwards, a block and then
    // twice as much each time, while what is read is all data; that end
    // moves past what was read.
    Failure FollowData(off_t& start, off_t& end, Inward from) {
        off_t step = static_cast<off_t>(files_.scan.BlockSize());
        bool allData = true;
        while (allData && start < end) {
            const off_t length = std::min(step, end - start);
            const off_t runStart = from == Inward::kFromStart ? start : end - length;
            const off_t before = files_.scan.DataWritten();
            if (Failure err = Read(runStart, runStart + length)) {
                return err;
            }
            allData = files_.scan.DataWritten() - before == length;
            if (from == Inward::kFromStart) {
                start += length;
            } else {
                end -= length;
            }
            step = std::min<off_t>(step * 2, TransferBuffer::kSize);
        }
        return {};
    }

    // Reads one block of a hole; what it holds counts as found.
    Failure Probe(off_t from, off_t to, bool& holdsData) {
        const off_t before = files_.scan.DataWritten();
        Failure err = files_.scan.Probe(from, to, holdsData);
        const off_t found = files_.scan.DataWritten() - before;
        Count(static_cast<uint64_t>(found), from + found);
        return err;
    }

    // Copies [from, to) of a hole through the zero scan; the data it finds
    // counts as found.
    Failure Read(off_t from, off_t to) {
        const off_t before = files_.scan.DataWritten();
        off_t readEnd = 0;
        off_t writtenEnd = 0;
        Failure err = files_.scan.Copy(from, to, readEnd, writtenEnd);
        Count(static_cast<uint64_t>(files_.scan.DataWritten() - before), writtenEnd);
        return err;
    }

    void Count(uint64_t found, off_t writtenEnd) {
        account_.AddFound(found);
        if (found > 0 && writtenEnd == end_) {
            account_.AddFoundAtEnd(end_);
        }
    }

    const SparseFiles& files_;
    BlockAccount& account_;
    const CopiedExtents& copied_;
    const off_t unlistedFrom_;
    const off_t end_;
};

} // namespace

Failure CopyWhatHolesHide(const SparseFiles& files, BlockAccount& account,
                          const CopiedExtents& copied, off_t unlistedFrom) {
    HoleWalk walk(files, account, copied, unlistedFrom);
    if (Failure err = walk.Run(Walk::kEnds)) {
        return err;
    }
    if (account.Weigh() != BlockAccount::Verdict::kUnexplained) {
        return {};
    }
    return walk.Run(Walk::kMiddles);
}
