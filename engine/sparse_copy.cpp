#include "engine/sparse_copy.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "engine/block_account.h"
#include "engine/copied_extents.h"
#include "engine/copy_end.h"
#include "engine/hole_check.h"
#include "engine/listed_copy.h"
#include "engine/sparse_files.h"
#include "engine/zero_scan.h"
#include "platform/error_text.h"
#include "platform/system_calls.h"

// The sparse road: the source is cloned where its file system shares
// blocks; else its listing's data is copied (listed_copy), the holes are
// read where the blocks leave data unexplained (hole_check), and the copy
// ends where the source ends (copy_end). A source that changed meanwhile
// is looked at once more, in place (this file). docs/sparse-road.md tells
// why each step is there and what it costs.

namespace {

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

// A hole the listing gave is only known to be one once the data listed so
// far explains the blocks: until then, a failed copy is cut before the
// first, so that it is a prefix of the source.
void CutBeforeUncheckedHoles(const SparseFiles& files, const BlockAccount& account,
                             off_t firstHole) {
    if (account.Weigh() != BlockAccount::Verdict::kExplained) {
        static_cast<void>(files.end.Set(std::min(files.end.Get(), firstHole)));
    }
}

// The blocks are counted again where the data listed leaves some
// unexplained, and where the source counts others now than when it was
// looked at: written into or punched meanwhile, its listing and its count
// would otherwise be of two files, and new data listed could pass for data
// the listing hid.
Failure CountAgainWhereNeeded(const TransferFile& source, BlockAccount& account) {
    if (account.Weigh() != BlockAccount::Verdict::kUnexplained) {
        const auto now = StatusOf(source.fd);
        if (now.Failed()) {
            return SystemFailure("stat", source.path, now.error);
        }
        if (now.value.st_blocks == source.status.st_blocks) {
            return {};
        }
    }
    account.CountAgain(source.fd);
    return {};
}

// One look at the source, and what it showed.
struct Look {
    off_t firstHole = std::numeric_limits<off_t>::max(); // the first hole taken unread
    SettledEnd settled;
};

// Copies the source by one look at its listing: what the listing gives;
// where the blocks leave data unexplained, what its holes hide; then where
// the copy ends. `skip` is what an earlier look copied.
Failure CopyByListing(const SparseFiles& files, BlockAccount& account, CopiedExtents& copied,
                      const CopiedExtents* skip, Look& look) {
    ListedData listed;
    listed.firstHole = look.firstHole;
    Failure err = CopyListedData(files, account, copied, skip, listed);
    look.firstHole = listed.firstHole;
    if (err) {
        CutBeforeUncheckedHoles(files, account, listed.firstHole);
        return err;
    }
    if (listed.readingEnded < std::numeric_limits<off_t>::max()) {
        err = SettleEnd(files, listed.readingEnded, listed.kernelReached, listed.firstHole,
                        look.settled);
        if (err || look.settled.readWhole) {
            return err;
        }
    }
    // A listing that gave no hole before the copy's end can have hidden
    // nothing: every byte was copied. Asking it again costs, on ZFS, a wait
    // for the source's pending writes at each walk.
    if (listed.firstHole < files.end.Get()) {
        if (Failure counted = CountAgainWhereNeeded(files.source, account)) {
            CutBeforeUncheckedHoles(files, account, listed.firstHole);
            return counted;
        }
        if (account.Weigh() != BlockAccount::Verdict::kExplained) {
            if (Failure holes = CopyWhatHolesHide(files, account, copied, listed.unlistedFrom)) {
                return holes;
            }
        }
    }
    // The size the copy took is the source's word: the copy ends where the
    // source ends now, or where reading ends, if that is sooner.
    return SettleEnd(files, files.end.Get(), listed.kernelReached, listed.firstHole, look.settled);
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
    ZeroScanCopy scan(source, destination);
    DestinationEnd end(destination);
    const SparseFiles files{source, destination, scan, end};
    BlockAccount account(source.status);
    CopiedExtents record;
    Look first;
    Failure err = CopyByListing(files, account, record, nullptr, first);
    copied = static_cast<uint64_t>(end.Get());
    // Only holes taken unread rested on the blocks' word, and only a change
    // can have made that word wrong: the listing and the blocks may then
    // have answered for two files. A copy made by a plain read, or with no
    // hole left unread, holds the source as reading gave it.
    if (err || !first.settled.changed || first.settled.readWhole || first.firstHole >= end.Get()) {
        return err;
    }
    // The source is looked at once more, in place: its listing now, its
    // blocks counted after it, and what its holes hide where they are not
    // explained. Only what the listing now gives beyond what was copied is
    // copied; a listing once shown wrong stays so. Should the source change
    // again meanwhile, the copy holds what reading gave, as a plain read
    // made meanwhile would.
    const TransferFile changed{source.fd, source.path, first.settled.statusNow};
    const SparseFiles again{changed, destination, scan, end};
    BlockAccount recount(changed.status);
    if (account.ListingWrong()) {
        recount.ListingShownWrong();
    }
    CopiedExtents relisted;
    Look second;
    second.firstHole = first.firstHole;
    err = CopyByListing(again, recount, relisted, &record, second);
    copied = static_cast<uint64_t>(end.Get());
    return err;
}
