#include "engine/listed_copy.h"

#include <algorithm>
#include <unistd.h>

#include "engine/data_extents.h"
#include "engine/kernel_copy.h"
#include "platform/error_text.h"
#include "platform/system_calls.h"

namespace {

class ListedCopy {
public:
    ListedCopy(const SparseFiles& files, BlockAccount& account, ListedData& learned)
        : files_(files), account_(account), learned_(learned) {}

    // Copies [from, extent.end) of a listed (or unlisted) extent; `readEnd`
    // is where copying stopped.
    Failure CopyExtent(const NextData& next, off_t from, off_t& readEnd) {
        const DataExtent& extent = next.extent;
        // An unlisted extent runs to the largest offset: it is not counted,
        // it is scanned.
        if (next.listing == Listing::kUnlisted) {
            scanning_ = true;
            learned_.unlistedFrom = std::min(learned_.unlistedFrom, extent.start);
        } else {
            account_.AddListed(extent.start, extent.end);
            scanning_ = scanning_ || account_.Listed() > account_.Allocated();
        }
        readEnd = from;
        if (from >= extent.end) {
            return {};
        }
        if (!scanning_) {
            if (Failure err = CopyInKernel(extent.end, readEnd)) {
                return err;
            }
            if (readEnd == extent.end) {
                return {};
            }
            // The kernel stopped short, refused, or failed in a way that
            // does not say which file failed: reading from where it stopped
            // finds the real end, or the side that fails.
            scanning_ = true;
        }
        off_t writtenEnd = 0;
        const off_t before = files_.scan.DataWritten();
        Failure err = files_.scan.Copy(readEnd, extent.end, readEnd, writtenEnd);
        if (next.listing == Listing::kUnlisted) {
            account_.AddFound(static_cast<uint64_t>(files_.scan.DataWritten() - before));
        }
        files_.end.Grew(writtenEnd);
        return err;
    }

private:
    // Copies from `readEnd` on until `end` or until the kernel stops; fails
    // only where the error can be the destination's alone.
    Failure CopyInKernel(off_t end, off_t& readEnd) {
        while (readEnd < end) {
            const auto want = static_cast<size_t>(std::min<off_t>(end - readEnd, kKernelCopyChunk));
            const auto step =
                CopyFileRangeAt(files_.source.fd, readEnd, files_.destination.fd, readEnd, want);
            if (step.Failed() && NamesTheDestination(step.error)) {
                return SystemFailure("write", files_.destination.path, step.error);
            }
            if (step.Failed() || step.value == 0) {
                return {};
            }
            readEnd += static_cast<off_t>(step.value);
            files_.end.Grew(readEnd);
            learned_.kernelReached = std::max(learned_.kernelReached, readEnd);
        }
        return {};
    }

    const SparseFiles& files_;
    BlockAccount& account_;
    ListedData& learned_;
    bool scanning_ = false; // once set, every extent is read
};

} // namespace

Failure CopyListedData(const SparseFiles& files, BlockAccount& account, CopiedExtents& copied,
                       const CopiedExtents* skip, ListedData& learned) {
    ListedCopy copy(files, account, learned);
    off_t position = 0;
    bool sizeTaken = false;
    for (;;) {
        const NextData next = FindData(files.source.fd, position);
        if (next.error != 0) {
            return SystemFailure("read", files.source.path, next.error);
        }
        if (next.listing == Listing::kNoMore) {
            // Only a hole follows, if anything: the copy takes the source's
            // size. The source may have grown since it was looked at, and
            // what it gained must not be left as zeros: it is looked at
            // again after its size is taken, until that finds nothing new.
            if (sizeTaken) {
                return {};
            }
            const auto end = Seek(files.source.fd, 0, SEEK_END);
            if (end.Failed()) {
                return SystemFailure("read", files.source.path, end.error);
            }
            // A later look finds the copy's end settled already, by reading
            // where the size was not borne out: it grows the copy only, and
            // leaves a cut to the end's settling.
            const off_t size = skip == nullptr ? end.value : std::max(end.value, files.end.Get());
            if (Failure err = files.end.Set(size); err || end.value <= position) {
                return err;
            }
            learned.firstHole = std::min(learned.firstHole, position);
            sizeTaken = true;
            continue;
        }
        if (next.extent.start > position) {
            learned.firstHole = std::min(learned.firstHole, position);
        }
        sizeTaken = false;
        const off_t from = skip == nullptr ? next.extent.start
                                           : skip->CopiedUpTo(next.extent.start, next.extent.end);
        off_t readEnd = 0;
        if (Failure err = copy.CopyExtent(next, from, readEnd)) {
            return err;
        }
        if (readEnd < next.extent.end) {
            learned.readingEnded = readEnd;
            return {};
        }
        copied.Add(next.extent.start, next.extent.end);
        position = next.extent.end;
    }
}
