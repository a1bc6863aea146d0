#include "command/copy_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

#include "command/same_file.h"
#include "engine/transfer.h"
#include "platform/error_text.h"
#include "platform/file_descriptor.h"
#include "platform/system_calls.h"
#include "support/clean_path.h"
#include "support/owned_text.h"

namespace {

constexpr mode_t kPermissionBits = 07777;

// The permission bits every look at the source showed. The look at the path
// and the look at the opened file are nearly always of one file with one
// mode; where they differ (a path swapped between them, or a file system
// that answers the two ways differently, as SMB with its POSIX extensions
// has), the copy gets no bit that either look denied.
mode_t ShownPermissions(const SystemResult<struct stat>& pathStat, const struct stat& openStat) {
    mode_t mode = openStat.st_mode & kPermissionBits;
    if (!pathStat.Failed()) {
        mode &= pathStat.value.st_mode;
    }
    return mode;
}

// A set-user-ID or set-group-ID bit names whom a program runs as: it keeps
// its meaning only on a copy with the source's owner or group, so it is
// given only there. Someone else's set-user-ID program copied by root must
// not become root's.
mode_t ModeForCopy(mode_t shown, const struct stat& source, const struct stat& copy) {
    mode_t mode = shown;
    if (copy.st_uid != source.st_uid) {
        mode &= ~mode_t{S_ISUID};
    }
    if (copy.st_gid != source.st_gid) {
        mode &= ~mode_t{S_ISGID};
    }
    return mode;
}

// A FIFO named as both ends, by one name or two, could only be read by
// waiting for a writer that is never coming, or by taking that writer's
// bytes. It is found from the paths before the source is opened, so that
// the open itself stays a plain blocking one: a writer already waiting, a
// lease to be broken and a terminal are all served as they expect. Should a
// path change between these looks and the open, the worst that follows is
// that wait, never lost data.
bool IsFifoNamedAsBothEnds(const SystemResult<struct stat>& srcPathStat,
                           const OwnedText& destFile) {
    if (srcPathStat.Failed() || !S_ISFIFO(srcPathStat.value.st_mode)) {
        return false;
    }
    const auto destination = StatusOfPath(destFile.CString());
    return !destination.Failed() && IsSameFile(srcPathStat.value, destination.value);
}

// Errors that changing a mode gives only where written data failed to reach
// the device.
bool IsLostWrite(int error) {
    return error == ENOSPC || error == EDQUOT || error == EIO || error == EFBIG;
}

// The two failures that most steps below end in: the destination could
// not be made ready, or the copy itself failed.
Failure CreateFailed(const OwnedText& destFile, std::string_view call, int error) {
    return Failure::Wrap("failed to create destination file: %s: %w", {destFile},
                         SystemFailure(call, destFile, error));
}

Failure CopyFailed(const OwnedText& srcFile, const OwnedText& destFile, Failure cause) {
    return Failure::Wrap("failed to copy %s to %s: %w", {srcFile, destFile}, std::move(cause));
}

} // namespace

Failure CopyFile(std::string_view src, std::string_view dst) {
    const OwnedText srcFile = CleanPath(src);
    const OwnedText destFile = CleanPath(dst);
    // A path cut short for want of memory could name another file.
    if (srcFile.LostBytes()) {
        return Failure::Wrap("failed to open source file %s: %w", {src},
                             SystemFailure("open", src, ENOMEM));
    }
    if (destFile.LostBytes()) {
        return Failure::Wrap("failed to create destination file: %s: %w", {dst},
                             SystemFailure("open", dst, ENOMEM));
    }

    // Looked at before the open: a FIFO named as both ends, and the mode as
    // the path shows it.
    const auto srcPathStat = StatusOfPath(srcFile.CString());
    if (IsFifoNamedAsBothEnds(srcPathStat, destFile)) {
        return CopyFailed(srcFile, destFile,
                          Failure::Plain("source and destination are the same file"));
    }

    auto source = OpenFile(srcFile.CString(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (source.Failed()) {
        return Failure::Wrap("failed to open source file %s: %w", {srcFile},
                             SystemFailure("open", srcFile, source.error));
    }

    // Every check below reads the status of the file that was opened: the
    // path could by now name another file, or a directory in place of the
    // FIFO that was looked at. The copy's mode is what both looks allowed,
    // so a file swapped in lends no bit to content it never held.
    const auto srcStat = StatusOf(source.value.Get());
    if (srcStat.Failed()) {
        return Failure::Wrap("failed to check stats for %s: %w", {srcFile},
                             SystemFailure("stat", srcFile, srcStat.error));
    }
    if (S_ISDIR(srcStat.value.st_mode)) {
        return CopyFailed(srcFile, destFile, SystemFailure("read", srcFile, EISDIR));
    }

    // Opened without truncation, so that nothing is lost before it is known
    // that the destination is not the source itself. A new file never grants
    // more than the source does, not even while it is being written.
    // Write-only: a copy needs nothing more, and a FIFO or pipe opened for
    // reading too would be its own reader, swallowing bytes nobody reads and
    // never learning that its real reader has gone.
    const mode_t shownMode = ShownPermissions(srcPathStat, srcStat.value);
    const mode_t creationMode = 0666 & shownMode;
    auto destination =
        OpenFile(destFile.CString(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, creationMode);
    if (destination.Failed()) {
        return CreateFailed(destFile, "open", destination.error);
    }
    const auto destStat = StatusOf(destination.value.Get());
    if (destStat.Failed()) {
        return CreateFailed(destFile, "stat", destStat.error);
    }
    if (IsSameFile(srcStat.value, destStat.value)) {
        return CopyFailed(srcFile, destFile,
                          Failure::Plain("source and destination are the same file"));
    }

    // Devices, FIFOs and terminals take the bytes as they are: they cannot be
    // truncated and their mode is not the copy's to change.
    const bool destIsRegular = S_ISREG(destStat.value.st_mode);
    if (destIsRegular && destStat.value.st_size != 0) {
        if (const int error = TruncateFile(destination.value.Get(), 0); error != 0) {
            return CreateFailed(destFile, "truncate", error);
        }
    }

    if (Failure err = TransferContent({source.value.Get(), srcFile, srcStat.value},
                                      {destination.value.Get(), destFile, destStat.value})) {
        return CopyFailed(srcFile, destFile, std::move(err));
    }

    if (destIsRegular) {
        const int error = ChangeMode(destination.value.Get(),
                                     ModeForCopy(shownMode, srcStat.value, destStat.value));
        // A file system that caches writes (FUSE with a writeback cache, NFS)
        // writes them out before it changes the mode, and a write that then
        // fails there means the copy is not whole. Which of its bytes reached
        // the device is not known, while its size was set all the same (a
        // sparse copy's by truncation, which such a cache passes on at once;
        // a dense copy's by the kernel, which goes on showing it and reads
        // zeros where the data was lost): only an empty copy is known to be a
        // prefix of the source. Cutting it costs nothing on a copy that
        // succeeds; should the cut fail too, the lost write is still the news.
        if (IsLostWrite(error)) {
            static_cast<void>(TruncateFile(destination.value.Get(), 0));
            return Failure::Wrap("failed to copy %s to %s: %w", {srcFile, destFile},
                                 SystemFailure("write", destFile, error));
        }
        if (error != 0) {
            return Failure::Wrap("failed to apply permission on %s", {destFile}, {});
        }
    }

    // Some file systems (NFS among them) report a failed delayed write only
    // when the copy is closed, and what reached the server then has holes
    // where the rest was lost. A second descriptor outlives the close, so
    // that such a copy can still be cut to a prefix of the source, as at
    // the mode above (a device or FIFO refuses the cut). Without one (no
    // descriptor left), the failure is still reported.
    const auto kept = DuplicateFile(destination.value.Get());
    if (const int error = destination.value.Close(); error != 0) {
        if (!kept.Failed()) {
            static_cast<void>(TruncateFile(kept.value.Get(), 0));
        }
        return Failure::Wrap("failed to copy %s to %s: %w", {srcFile, destFile},
                             SystemFailure("close", destFile, error));
    }
    return {};
}
