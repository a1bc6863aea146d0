#include "engine/sparse_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <unistd.h>

#include "engine/block_account.h"
#include "engine/copied_extents.h"
#include "engine/data_extents.h"
#include "engine/kernel_copy.h"
#include "engine/transfer_buffer.h"
#include "engine/zero_scan.h"
#include "platform/error_text.h"
#include "platform/system_calls.h"

namespace {

// While the source's file system lists no more data than it has blocks
// for, and the kernel agrees to copy between the two files (one file
// system), each extent is copied inside the kernel, which on XFS and btrfs
// shares the blocks. Otherwise (FUSE, squashfs, another file system) every
// listed extent is read and its zero blocks are left holes.
//
// A hole is taken on the listing's word only where the blocks are
// explained: the data listed or found by reading, with what the extent map
// shows beyond data and an allowance for what file systems keep of their
// own, fills them. Where the listing leaves blocks unexplained (virtiofs,
// ZFS before write-back, tmpfs's preallocated ranges, an SMB client that
// counts every byte of the size), the holes are checked in two walks,
// each ending once the data found explains the blocks (once data is found
// in a hole, with no allowance left for blocks of the file system's own:
// what the listing hid once it may hide again): first the ends of
// every hole, where a run of data found at an end is followed inward;
// then what lies between the ends, hole after hole. Data hidden anywhere
// near a hole's end is so found before the middle of any hole is read;
// all of it costs a plain read of the file at most, but for a run found at
// a hole's end, which the second walk may read again. Where
// there are no blocks, or fewer than the data (compressed blocks, fresh
// data counted late, as ZFS does), they bound nothing: the ends of every
// hole are read, and a hole whose ends hold data is read whole.
class SparseCopy {
public:
    SparseCopy(const TransferFile& source, const TransferFile& destination)
        : source_(source), destination_(destination), scan_(source, destination),
          account_(source.status) {}

    // The copy's size once it is done.
    off_t End() const { return destinationEnd_; }

    // Whether the source was seen to change while it was copied, and its
    // status as last seen then. A copy made again by a plain read once the
    // change was seen already holds the source as it is now.
    bool SourceChanged() const { return changed_ && !readWhole_; }
    const struct stat& StatusNow() const { return statusNow_; }

    Failure Run() {
        if (Failure err = CopyListedData()) {
            CutBeforeUncheckedHoles();
            return err;
        }
        if (readWhole_) {
            return {};
        }
        // A listing that gave no hole before the copy's end can have hidden
        // nothing: every byte was copied. Asking it again costs, on ZFS,
        // a wait for the source's pending writes at each walk.
        if (firstHole_ >= destinationEnd_) {
            return EndAt(destinationEnd_);
        }
        if (Failure err = CountAgainWhereNeeded()) {
            CutBeforeUncheckedHoles();
            return err;
        }
        if (account_.Weigh(Found()) != BlockAccount::Verdict::kExplained) {
            if (Failure err = CopyWhatHolesHide()) {
                return err;
            }
        }
        // The size the copy took is the source's word: the copy ends where
        // the source ends now, or where reading ends, if that is sooner.
        return EndAt(destinationEnd_);
    }

private:
    Failure CopyListedData() {
        bool sizeTaken = false;
        for (;;) {
            const NextData next = FindData(source_.fd, position_);
            if (next.error != 0) {
                return SystemFailure("read", source_.path, next.error);
            }
            const off_t dataStart = next.listing == Listing::kNoMore
                                        ? std::numeric_limits<off_t>::max()
                                        : next.extent.start;
            if (dataStart > position_) {
                firstHole_ = std::min(firstHole_, position_);
            }
            if (next.listing == Listing::kNoMore) {
                // Only a hole follows: the copy takes the source's size. The
                // source may have grown since it was looked at, and what it
                // gained must not be left as zeros: it is looked at again
                // after its size is taken, until that finds nothing new.
                if (sizeTaken) {
                    return {};
                }
                const auto end = Seek(source_.fd, 0, SEEK_END);
                if (end.Failed()) {
                    return SystemFailure("read", source_.path, end.error);
                }
                if (Failure err = SetSize(end.value); err || end.value <= position_) {
                    return err;
                }
                sizeTaken = true;
                continue;
            }
            sizeTaken = false;
            off_t readEnd = 0;
            if (Failure err = CopyExtent(next, readEnd)) {
                return err;
            }
            if (readEnd < next.extent.end) {
                // Reading ended inside the extent (a file in /sys, or one
                // that shrank): the copy ends where reading ended, or where
                // the source ends now if that is sooner, as it is when the
                // source was cut below the extent before any of it was read.
                return EndAt(readEnd);
            }
            copied_.Add(next.extent.start, next.extent.end);
            position_ = next.extent.end;
        }
    }

    // A hole the listing gave is only known to be one once the data listed
    // so far explains the blocks: until then, a failed copy is cut before
    // the first, so that it is a prefix of the source.
    void CutBeforeUncheckedHoles() {
        if (!Explained()) {
            static_cast<void>(SetSize(std::min(destinationEnd_, firstHole_)));
        }
    }

    // The blocks are counted again where the data listed leaves some
    // unexplained, and where the source counts others now than when it was
    // opened: written into or punched meanwhile, its listing and its count
    // would otherwise be of two files, and new data listed could pass for
    // data the listing hid.
    Failure CountAgainWhereNeeded() {
        if (account_.Weigh(Found()) != BlockAccount::Verdict::kUnexplained) {
            const auto now = StatusOf(source_.fd);
            if (now.Failed()) {
                return SystemFailure("stat", source_.path, now.error);
            }
            if (now.value.st_blocks == source_.status.st_blocks) {
                return {};
            }
        }
        account_.CountAgain(source_.fd);
        return {};
    }

    // The data listed, and what reading found outside it: in holes, and
    // where the listing gave up.
    uint64_t Found() const {
        return account_.Listed() + BlockAccount::InSectors(static_cast<uint64_t>(
                                       scan_.DataWritten() - listedDataRead_));
    }

    bool Explained() const { return account_.Weigh(Found()) == BlockAccount::Verdict::kExplained; }

    // Walks the listing again, once for the holes' ends and once for what
    // lies between them, until the blocks are explained.
    Failure CopyWhatHolesHide() {
        if (Failure err = WalkHoles(Walk::kEnds)) {
            return err;
        }
        if (account_.Weigh(Found()) != BlockAccount::Verdict::kUnexplained) {
            return {};
        }
        return WalkHoles(Walk::kMiddles);
    }

    enum class Walk { kEnds, kMiddles };
    enum class Inward { kFromStart, kFromEnd };

    Failure WalkHoles(Walk walk) {
        const off_t end = destinationEnd_;
        off_t position = 0;
        while (position < end && !Explained()) {
            const NextData next = FindData(source_.fd, position);
            if (next.error != 0) {
                return SystemFailure("read", source_.path, next.error);
            }
            // Where the listing gives up, the first walk read everything
            // from where it gave up then; what lies before that is checked.
            const off_t holeEnd = next.listing == Listing::kData ? std::min(next.extent.start, end)
                                                                 : std::min(end, unlistedFrom_);
            if (holeEnd > position) {
                const Hole hole = HoleOf(position, holeEnd);
                const bool middleOnly =
                    walk == Walk::kMiddles &&
                    account_.Weigh(Found()) == BlockAccount::Verdict::kUnexplained;
                const off_t before = scan_.DataWritten();
                if (Failure err = middleOnly ? CheckMiddle(hole) : CheckEnds(hole)) {
                    // The copy already has the source's size: cut it where it
                    // is known to be exact, so that a failed copy is a prefix
                    // of the source, as on every other road, and never a
                    // whole-looking file with zeros where reading failed.
                    static_cast<void>(SetSize(position));
                    return err;
                }
                if (scan_.DataWritten() != before) {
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

    // Data the listing gives now where the first walk over it met a hole
    // (the source changed meanwhile) is copied now; the listing has then
    // been shown to move, and its holes' word is worth no more than that.
    // A failure cuts the copy where the walk stood, as a hole's check does.
    // Past where the first walk's record of what it copied ends, data listed
    // now may be data it listed and copied then: copied again, it counts as
    // listed data read, not as data found in a hole, which would count it
    // twice and could make the blocks look explained.
    Failure CopyIfNotCopied(const DataExtent& extent, off_t walkedTo) {
        const off_t to = std::min(extent.end, destinationEnd_);
        const off_t from = copied_.CopiedUpTo(extent.start, to);
        if (from >= to) {
            return {};
        }
        const off_t unknownFrom = std::clamp(copied_.KnownUpTo(), from, to);
        const off_t before = scan_.DataWritten();
        off_t readEnd = 0;
        off_t writtenEnd = 0;
        Failure err =
            from < unknownFrom ? scan_.Copy(from, unknownFrom, readEnd, writtenEnd) : Failure{};
        const bool found = scan_.DataWritten() != before;
        if (!err && unknownFrom < to) {
            const off_t again = scan_.DataWritten();
            err = scan_.Copy(unknownFrom, to, readEnd, writtenEnd);
            listedDataRead_ += scan_.DataWritten() - again;
        }
        if (err) {
            static_cast<void>(SetSize(walkedTo));
            return err;
        }
        if (found) {
            account_.ListingShownWrong();
        }
        return {};
    }

    // A hole, its first block [from, firstEnd) and its last [lastStart, to):
    // the same block where the hole lies within one.
    struct Hole {
        off_t from;
        off_t firstEnd;
        off_t lastStart;
        off_t to;
    };

    Hole HoleOf(off_t from, off_t to) const {
        const auto block = static_cast<off_t>(scan_.BlockSize());
        // Written so that a hole in the last block before the largest
        // offset does not overflow.
        const off_t firstEnd = from + std::min(to - from, block - from % block);
        const off_t lastStart = std::max(firstEnd, (to - 1) / block * block);
        return {from, firstEnd, lastStart, to};
    }

    // Reads the hole's first and last block. Data at an end shows the
    // listing wrong about this hole, and the run of data there is followed
    // inward: blocks counted too few (compressed, or counted late) could
    // otherwise pass for explained by one block, and data hidden at the end
    // of a hole is found before the middle of any hole is read. Where the
    // blocks bound nothing, a hole with data at an end is read whole.
    Failure CheckEnds(const Hole& hole) {
        bool firstHoldsData = false;
        if (Failure err = scan_.Probe(hole.from, hole.firstEnd, firstHoldsData)) {
            return err;
        }
        bool lastHoldsData = false;
        if (hole.lastStart < hole.to) {
            if (Failure err = scan_.Probe(hole.lastStart, hole.to, lastHoldsData)) {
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
        const bool unbounded = account_.Weigh(Found()) == BlockAccount::Verdict::kUnbounded;
        if (!unbounded || !(firstHoldsData || lastHoldsData) || restEnd <= restStart) {
            return {};
        }
        off_t readEnd = 0;
        off_t writtenEnd = 0;
        return scan_.Copy(restStart, restEnd, readEnd, writtenEnd);
    }

    // Reads what lies between the hole's ends.
    Failure CheckMiddle(const Hole& hole) {
        if (hole.lastStart <= hole.firstEnd) {
            return {};
        }
        off_t readEnd = 0;
        off_t writtenEnd = 0;
        return scan_.Copy(hole.firstEnd, hole.lastStart, readEnd, writtenEnd);
    }

    // Reads [start, end) from one of its ends inwards, a block and then
    // twice as much each time, while what is read is all data; that end
    // moves past what was read.
    Failure FollowData(off_t& start, off_t& end, Inward from) {
        off_t step = static_cast<off_t>(scan_.BlockSize());
        bool allData = true;
        while (allData && start < end) {
            const off_t length = std::min(step, end - start);
            const off_t runStart = from == Inward::kFromStart ? start : end - length;
            if (Failure err = ReadRun(runStart, runStart + length, allData)) {
                return err;
            }
            if (from == Inward::kFromStart) {
                start += length;
            } else {
                end -= length;
            }
            step = std::min<off_t>(step * 2, TransferBuffer::kSize);
        }
        return {};
    }

    // Copies [from, to) through the zero scan; `allData` tells whether all
    // of it was data (a source that ends inside it is not).
    Failure ReadRun(off_t from, off_t to, bool& allData) {
        const off_t before = scan_.DataWritten();
        off_t readEnd = 0;
        off_t writtenEnd = 0;
        Failure err = scan_.Copy(from, to, readEnd, writtenEnd);
        allData = scan_.DataWritten() - before == to - from;
        return err;
    }

    Failure CopyExtent(const NextData& next, off_t& readEnd) {
        const DataExtent& extent = next.extent;
        // An unlisted extent runs to the largest offset: it is not counted,
        // it is scanned.
        if (next.listing == Listing::kUnlisted) {
            scanning_ = true;
            unlistedFrom_ = std::min(unlistedFrom_, extent.start);
        } else {
            account_.AddListed(extent.start, extent.end);
            scanning_ = scanning_ || account_.Listed() > account_.Allocated();
        }
        readEnd = extent.start;
        if (!scanning_) {
            if (Failure err = CopyInKernel(extent, readEnd)) {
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
        const off_t before = scan_.DataWritten();
        Failure err = scan_.Copy(readEnd, extent.end, readEnd, writtenEnd);
        if (next.listing == Listing::kData) {
            listedDataRead_ += scan_.DataWritten() - before;
        }
        destinationEnd_ = std::max(destinationEnd_, writtenEnd);
        return err;
    }

    // Copies from `readEnd` on until the extent ends or the kernel stops;
    // fails only where the error can be the destination's alone.
    Failure CopyInKernel(const DataExtent& extent, off_t& readEnd) {
        while (readEnd < extent.end) {
            const auto want =
                static_cast<size_t>(std::min<off_t>(extent.end - readEnd, kKernelCopyChunk));
            const auto step = CopyFileRangeAt(source_.fd, readEnd, destination_.fd, readEnd, want);
            if (step.Failed() && NamesTheDestination(step.error)) {
                return SystemFailure("write", destination_.path, step.error);
            }
            if (step.Failed() || step.value == 0) {
                return {};
            }
            readEnd += static_cast<off_t>(step.value);
            destinationEnd_ = std::max(destinationEnd_, readEnd);
            kernelReached_ = std::max(kernelReached_, readEnd);
        }
        return {};
    }

    // Ends the copy at `end`, or sooner where the source now ends sooner.
    // A size is only a file's word (a network file system's client may hold
    // a size the file was cut below; a FUSE file system may guess one):
    // where reading ends before it, or has answered at different offsets as
    // no one file can, only a plain read from the start tells what the file
    // holds, and the copy is made again so. Where reading gives more than
    // the size says, that is copied too.
    Failure EndAt(off_t end) {
        const auto now = StatusOf(source_.fd);
        if (now.Failed()) {
            return SystemFailure("stat", source_.path, now.error);
        }
        if (ChangedSinceOpened(now.value)) {
            changed_ = true;
            statusNow_ = now.value;
        }
        end = std::min(end, now.value.st_size);
        bool endsSooner = false;
        if (Failure err = ReadingEndsBefore(end, endsSooner)) {
            static_cast<void>(SetSize(std::min(end, firstHole_)));
            return err;
        }
        if (endsSooner) {
            return CopyByReadingFromTheStart();
        }
        if (Failure err = CopyPastTheEnd(end)) {
            static_cast<void>(SetSize(end));
            return err;
        }
        return SetSize(end);
    }

    // Whether the source was written into, cut or punched since it was
    // opened, as its times and size show: its listing and its blocks may
    // then have answered for two files. A clock coarser than the change (one
    // that ticks in seconds) may not show it; the walks then still copy the
    // data the listing gives only later, and count the blocks again.
    bool ChangedSinceOpened(const struct stat& now) const {
        const struct stat& then = source_.status;
        return now.st_size != then.st_size || now.st_mtim.tv_sec != then.st_mtim.tv_sec ||
               now.st_mtim.tv_nsec != then.st_mtim.tv_nsec ||
               now.st_ctim.tv_sec != then.st_ctim.tv_sec ||
               now.st_ctim.tv_nsec != then.st_ctim.tv_nsec;
    }

    // Whether reading ends before `end`: it met an end there already, or,
    // where it never got as far, the last byte before `end` is not there.
    // A last byte that holds data is written: it lies where the copy has a
    // hole.
    Failure ReadingEndsBefore(off_t end, bool& endsSooner) {
        endsSooner = scan_.EndMet() < end;
        if (endsSooner || end == 0 || std::max(scan_.Reached(), kernelReached_) >= end) {
            return {};
        }
        char byte = 0;
        const auto last = ReadAt(source_.fd, &byte, 1, end - 1);
        if (last.Failed()) {
            return SystemFailure("read", source_.path, last.error);
        }
        endsSooner = last.value == 0;
        if (last.value == 0 || byte == 0) {
            return {};
        }
        const auto put = WriteAt(destination_.fd, &byte, 1, end - 1);
        if (put.Failed() || put.value != 1) {
            return SystemFailure("write", destination_.path, put.Failed() ? put.error : ENOSPC);
        }
        return {};
    }

    Failure CopyByReadingFromTheStart() {
        readWhole_ = true;
        if (Failure err = SetSize(0)) {
            return err;
        }
        off_t readEnd = 0;
        off_t writtenEnd = 0;
        Failure err = scan_.Copy(0, std::numeric_limits<off_t>::max(), readEnd, writtenEnd);
        destinationEnd_ = writtenEnd;
        if (err) {
            return err;
        }
        return SetSize(readEnd);
    }

    // Reading may give more than the size says (a size guessed short, a
    // source grown since it was looked at): what it gives is copied, as a
    // plain read gives it. One read at the end finds where it ends.
    Failure CopyPastTheEnd(off_t& end) {
        if (scan_.EndMet() <= end) {
            return {};
        }
        // Where reading went on to its end past the size (the listing's
        // last extent did), what lies between was read and copied then.
        if (scan_.Reached() == scan_.EndMet()) {
            end = scan_.EndMet();
            return {};
        }
        off_t readEnd = 0;
        off_t writtenEnd = 0;
        Failure err = scan_.Copy(end, std::numeric_limits<off_t>::max(), readEnd, writtenEnd);
        destinationEnd_ = std::max(destinationEnd_, writtenEnd);
        if (!err) {
            end = readEnd;
        }
        return err;
    }

    Failure SetSize(off_t size) {
        if (size == destinationEnd_) {
            return {};
        }
        if (const int error = TruncateFile(destination_.fd, size); error != 0) {
            return SystemFailure("truncate", destination_.path, error);
        }
        destinationEnd_ = size;
        return {};
    }

    const TransferFile& source_;
    const TransferFile& destination_;
    ZeroScanCopy scan_;
    BlockAccount account_;
    CopiedExtents copied_;     // by the first walk over the listing
    off_t listedDataRead_ = 0; // data the zero scan wrote inside listed extents
    off_t unlistedFrom_ = std::numeric_limits<off_t>::max(); // read whole from here on
    off_t position_ = 0;                                     // the source is copied up to here
    off_t destinationEnd_ = 0;                               // the destination's size now
    off_t kernelReached_ = 0;                             // the kernel copied the source up to here
    off_t firstHole_ = std::numeric_limits<off_t>::max(); // where the listing first gave a hole
    bool scanning_ = false;
    bool readWhole_ = false; // the copy was made again by a plain read: it is done
    bool changed_ = false;   // the source changed while it was copied
    struct stat statusNow_ {};
};

// The answers of a file system or kernel that does not clone these two
// files, given before anything is done.
bool CannotClone(int error) {
    switch (error) {
    case EXDEV:
    case EOPNOTSUPP:
    case ENOTTY:
    case EINVAL:
    case ENOSYS:
    case EBADF:
    case EPERM:
    case ETXTBSY:
    case EISDIR:
        return true;
    default:
        return false;
    }
}

} // namespace

Failure CopySparse(const TransferFile& source, const TransferFile& destination, uint64_t& copied) {
    copied = 0;
    // Where the file system shares blocks between files, the whole file is
    // shared at once, as it stands, holes and all, whatever its listing
    // says: one call where copying extent by extent takes one per extent.
    const int error = CloneFile(source.fd, destination.fd);
    if (error == 0) {
        return {};
    }
    // A clone that failed part way (no space, an I/O error) may have shared
    // some blocks already: the copy starts again from an empty file.
    if (!CannotClone(error)) {
        if (const int cut = TruncateFile(destination.fd, 0); cut != 0) {
            return SystemFailure("truncate", destination.path, cut);
        }
    }
    struct stat statusNow {};
    {
        SparseCopy copy(source, destination);
        Failure err = copy.Run();
        copied = static_cast<uint64_t>(copy.End());
        if (err || !copy.SourceChanged()) {
            return err;
        }
        statusNow = copy.StatusNow();
    }
    // A source that changed while it was copied may have answered its
    // listing and its blocks for two files, and data read before the change
    // may be gone: the copy is made once more from a new look at it, by
    // its listing again, which costs no reading of its holes where a plain
    // read of a large sparse file would take hours. Should it change again
    // meanwhile, the copy holds what reading gave, as a plain read made
    // meanwhile would.
    if (const int cut = TruncateFile(destination.fd, 0); cut != 0) {
        return SystemFailure("truncate", destination.path, cut);
    }
    const TransferFile changed{source.fd, source.path, statusNow};
    SparseCopy again(changed, destination);
    Failure err = again.Run();
    copied = static_cast<uint64_t>(again.End());
    return err;
}
