#include "command/copy_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "platform/error_text.h"
#include "platform/file_descriptor.h"
#include "platform/system_calls.h"
#include "platform/transfer.h"
#include "support/clean_path.h"

namespace {

constexpr mode_t kPermissionBits = 07777;

bool IsSameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

Failure CopyFile(std::string_view src, std::string_view dst) {
    const std::string srcFile = CleanPath(src);
    const std::string destFile = CleanPath(dst);

    auto source = OpenFile(srcFile, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (source.Failed()) {
        return Failure::Wrap("failed to open source file %s: %w", {srcFile},
                             SystemFailure("open", srcFile, source.error));
    }

    // The mode comes from the file that was opened: a path could by now name
    // another file, whose mode would then be given to content it never held.
    const auto srcStat = StatusOf(source.value.Get());
    if (srcStat.Failed()) {
        return Failure::Wrap("failed to check stats for %s: %w", {srcFile},
                             SystemFailure("stat", srcFile, srcStat.error));
    }
    if (S_ISDIR(srcStat.value.st_mode)) {
        return Failure::Wrap("failed to copy %s to %s: %w", {srcFile, destFile},
                             SystemFailure("read", srcFile, EISDIR));
    }

    // Opened without truncation, so that nothing is lost before it is known
    // that the destination is not the source itself. A new file never grants
    // more than the source does, not even while it is being written.
    const mode_t creationMode = 0666 & srcStat.value.st_mode;
    auto destination = OpenFile(destFile, O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC, creationMode);
    if (destination.Failed()) {
        return Failure::Wrap("failed to create destination file: %s: %w", {destFile},
                             SystemFailure("open", destFile, destination.error));
    }
    const auto destStat = StatusOf(destination.value.Get());
    if (destStat.Failed()) {
        return Failure::Wrap("failed to create destination file: %s: %w", {destFile},
                             SystemFailure("stat", destFile, destStat.error));
    }
    if (IsSameFile(srcStat.value, destStat.value)) {
        return Failure::Wrap("failed to copy %s to %s: %w", {srcFile, destFile},
                             Failure::Plain("source and destination are the same file"));
    }

    // Devices, FIFOs and terminals take the bytes as they are: they cannot be
    // truncated and their mode is not the copy's to change.
    const bool destIsRegular = S_ISREG(destStat.value.st_mode);
    if (destIsRegular && destStat.value.st_size != 0) {
        if (const int error = TruncateFile(destination.value.Get(), 0); error != 0) {
            return Failure::Wrap("failed to create destination file: %s: %w", {destFile},
                                 SystemFailure("truncate", destFile, error));
        }
    }

    if (Failure err = TransferContent({source.value.Get(), srcFile, srcStat.value},
                                      {destination.value.Get(), destFile, destStat.value})) {
        return Failure::Wrap("failed to copy %s to %s: %w", {srcFile, destFile}, std::move(err));
    }

    if (destIsRegular &&
        ChangeMode(destination.value.Get(), srcStat.value.st_mode & kPermissionBits) != 0) {
        return Failure::Plain("failed to apply permission on " + destFile);
    }

    // Some file systems (NFS among them) report a failed delayed write only here.
    if (const int error = destination.value.Close(); error != 0) {
        return Failure::Wrap("failed to copy %s to %s: %w", {srcFile, destFile},
                             SystemFailure("close", destFile, error));
    }
    return {};
}
