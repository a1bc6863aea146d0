// A FUSE file system for the tests: it passes every call through to a
// folder, and makes chosen files fail the way failing devices and broken
// file systems do.
//
//   fault_fs [--writeback] [--stats LOG] BACKING MOUNTPOINT [FILE:FAULT[=N]]...
//
// FILE is a file's name (its last path element). The faults:
//   read-eio=N        a read that reaches offset N fails with EIO
//   write-eio=N       a write that reaches past N bytes fails with EIO
//   write-enospc=N    the same with ENOSPC
//   short-read=N      a read answers at most N bytes (direct I/O)
//   short-write=N     a write takes at most N bytes (direct I/O)
//   flush-eio         closing fails with EIO
//   copy-eio          the file system's own copy_file_range fails with EIO
//   copy-eopnotsupp   ... with EOPNOTSUPP (the kernel then copies itself)
//   data-back         SEEK_DATA past the start answers 0
//   hole-at-data      SEEK_HOLE answers the offset asked
//   no-data           SEEK_DATA finds no data anywhere, SEEK_HOLE a hole at
//                     the offset asked (virtiofs over some hosts)
//   data-ends=N       no data is listed from offset N on (ZFS before
//                     write-back)
//   hole-from=N       a hole is listed from N, inside data, up to the next
//                     data (ZFS handing out chunks of zeros)
//   empty-run=N       SEEK_DATA from before N answers N, and SEEK_HOLE at N
//                     answers N: a data run of no length (tmpfs on Linux
//                     5.10, for data in the last block before the largest
//                     offset)
//   no-blocks         the file shows no blocks; its size stays
//   blocks=N          the file shows N blocks of 512 bytes, whatever its data
//                     (ZFS counts compressed blocks, and fresh data late)
//   size-zero         the size shows as 0; reads still give the content
//   blksize=N         the file shows N as its preferred block size (a power
//                     of two: NFS shows its transfer size, 1 MiB)
//   size=N            the size shows as N, more or less than reading gives
//                     (a client holding a size the file was cut below, a
//                     FUSE file system guessing one)
//   direct-io         the file is opened for direct I/O
//   frozen-times      the file's times show as they were when first looked
//                     at: a clock that ticks too slowly to show a change
//   open-mode=MODE    while the file is open, its status shows the
//                     permission bits MODE (octal with a leading 0) in place
//                     of its own, where the path showed its own before (SMB
//                     with the POSIX extensions)
//   change=CALL,K,WHAT,A[,B]
//                     once the file's K-th CALL (seek: a SEEK_DATA or
//                     SEEK_HOLE; walk: a SEEK_DATA from 0, where a walk
//                     over the listing begins; read; seek-stat: the first
//                     look at its status after the K-th seek) has been
//                     answered, and before the answer reaches the caller,
//                     another writer changes the file: WHAT is cut (to
//                     size A), punch (the bytes [A, A+B) become a hole) or
//                     write (B bytes 'N' at A, which grows the file where
//                     A+B is past its end). A window no scheduler can
//                     close; it opens once. The
//                     file's modification time then moves a second on, so
//                     that a clock that ticks in seconds (as a stat under
//                     qemu-user may show it) shows the change too.
//   clock-in-seconds=N
//                     the file's times show in whole seconds, as a file
//                     system that keeps no more shows them: its change time
//                     as when first looked at, its modification time a
//                     second before (its mode was set after its last write).
//                     A change made by change= lands N seconds after that
//                     change time (0: within the same second), and both
//                     times move there (with mtime-back, the change time
//                     only)
//   mtime-back        with change=, the writer then puts the modification
//                     time back to what it was before the change (touch -r,
//                     rsync --times, tar extracting over the file): only
//                     the change time, and the size where it moved, show it
// --writeback turns on the kernel's writeback cache: writes are kept in the
// page cache and reach the file system later. --stats appends a line
// "NAME BYTES" to LOG each time an open file is closed: the bytes read
// through it, so that a test can bound what a copy reads.
#define FUSE_USE_VERSION 31

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

struct Fault {
    std::string file;
    std::string kind;
    off_t amount = 0;
    std::string argument; // all that follows the '='
};

struct Config {
    std::string backing;
    std::string statsLog;
    bool writeback = false;
    // Bytes read through each open file, by its backing descriptor.
    std::map<uint64_t, uint64_t> bytesRead;
    std::vector<Fault> faults;
    // How often each file with an open-mode fault is open now.
    std::map<std::string, int> openCounts;
    // The calls of each kind made on each file with a change set, and
    // whether its change was made.
    std::map<std::string, int> callCounts;
    bool changed = false;
    bool statArmed = false; // a seek-stat change waits for the next status
    // The status each file with frozen times, or a clock in seconds,
    // showed first.
    std::map<std::string, struct stat> frozenTimes;
};

Config& TheConfig() {
    return *static_cast<Config*>(fuse_get_context()->private_data);
}

std::string Backing(const char* path) {
    return TheConfig().backing + path;
}

// The fault `kind` set for the file at `path`, or nullptr.
const Fault* FaultOf(const char* path, const char* kind) {
    const char* slash = std::strrchr(path, '/');
    const std::string name = slash == nullptr ? path : slash + 1;
    for (const Fault& fault : TheConfig().faults) {
        if (fault.file == name && fault.kind == kind) {
            return &fault;
        }
    }
    return nullptr;
}

int Result(int raw) {
    return raw == -1 ? -errno : raw;
}

// Splits "a,b,c" at its commas.
std::vector<std::string> Fields(const std::string& text) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t comma = text.find(','); comma != std::string::npos;
         from = comma + 1, comma = text.find(',', from)) {
        fields.push_back(text.substr(from, comma - from));
    }
    fields.push_back(text.substr(from));
    return fields;
}

// Makes the file's change once its `call` has been made as often as asked.
void ChangeAfter(const char* path, const char* call) {
    const Fault* fault = FaultOf(path, "change");
    Config& config = TheConfig();
    if (fault == nullptr || config.changed) {
        return;
    }
    const std::vector<std::string> fields = Fields(fault->argument);
    if (fields.size() < 4) {
        return;
    }
    // seek-stat counts the seeks, and changes the file at the first look at
    // its status after the K-th.
    const bool afterSeek = fields[0] == "seek-stat";
    if (afterSeek && std::string_view(call) == "stat") {
        if (!config.statArmed) {
            return;
        }
    } else if ((afterSeek ? "seek" : fields[0]) != std::string_view(call) ||
               ++config.callCounts[std::string(path) + " " + call] != std::stoi(fields[1])) {
        return;
    } else if (afterSeek) {
        config.statArmed = true;
        return;
    }
    config.changed = true;
    const std::string what = fields[2];
    const off_t at = std::stoll(fields[3]);
    const off_t length = fields.size() > 4 ? std::stoll(fields[4]) : 0;
    const std::string backing = Backing(path);
    const int fd = ::open(backing.c_str(), O_WRONLY);
    if (fd < 0) {
        return;
    }
    struct stat before {};
    static_cast<void>(::fstat(fd, &before));
    if (what == "cut") {
        static_cast<void>(::ftruncate(fd, at));
    } else if (what == "punch") {
        static_cast<void>(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, length));
    } else if (what == "write") {
        const std::string bytes(static_cast<size_t>(length), 'N');
        static_cast<void>(::pwrite(fd, bytes.data(), bytes.size(), at));
    }
    timespec times[2] = {{0, UTIME_OMIT}, {}};
    if (FaultOf(path, "mtime-back") != nullptr) {
        times[1] = before.st_mtim;
    } else {
        ::clock_gettime(CLOCK_REALTIME, &times[1]);
        ++times[1].tv_sec;
    }
    static_cast<void>(::futimens(fd, times));
    ::close(fd);
}

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
    cfg->use_ino = 1;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    Config& config = *static_cast<Config*>(fuse_get_context()->private_data);
    if (config.writeback && (conn->capable & FUSE_CAP_WRITEBACK_CACHE) != 0) {
        conn->want |= FUSE_CAP_WRITEBACK_CACHE;
    }
    return &config;
}

int GetAttr(const char* path, struct stat* status, fuse_file_info* info) {
    const int raw = info != nullptr ? ::fstat(static_cast<int>(info->fh), status)
                                    : ::lstat(Backing(path).c_str(), status);
    if (raw == 0 && FaultOf(path, "no-blocks") != nullptr) {
        status->st_blocks = 0;
    }
    if (const Fault* fault = FaultOf(path, "blocks"); raw == 0 && fault != nullptr) {
        status->st_blocks = static_cast<blkcnt_t>(fault->amount);
    }
    if (const Fault* fault = FaultOf(path, "blksize"); raw == 0 && fault != nullptr) {
        status->st_blksize = static_cast<blksize_t>(fault->amount);
    }
    if (const Fault* fault = FaultOf(path, "size"); raw == 0 && fault != nullptr) {
        status->st_size = fault->amount;
    }
    if (raw == 0 && FaultOf(path, "size-zero") != nullptr) {
        status->st_size = 0;
        status->st_blocks = 0;
    }
    if (raw == 0 && FaultOf(path, "frozen-times") != nullptr) {
        const struct stat& first = TheConfig().frozenTimes.try_emplace(path, *status).first->second;
        status->st_mtim = first.st_mtim;
        status->st_ctim = first.st_ctim;
        status->st_atim = first.st_atim;
    }
    if (const Fault* fault = FaultOf(path, "clock-in-seconds"); raw == 0 && fault != nullptr) {
        Config& config = TheConfig();
        const time_t then =
            config.frozenTimes.try_emplace(path, *status).first->second.st_ctim.tv_sec;
        const time_t landed = then + static_cast<time_t>(fault->amount);
        const bool moved = config.changed && FaultOf(path, "mtime-back") == nullptr;
        status->st_ctim = {config.changed ? landed : then, 0};
        status->st_mtim = {moved ? landed : then - 1, 0};
        status->st_atim = status->st_mtim;
    }
    if (const Fault* fault = FaultOf(path, "open-mode");
        raw == 0 && fault != nullptr && TheConfig().openCounts[path] > 0) {
        status->st_mode = (status->st_mode & ~mode_t{07777}) | static_cast<mode_t>(fault->amount);
    }
    if (raw == 0) {
        ChangeAfter(path, "stat");
    }
    return Result(raw);
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/,
            fuse_file_info* /*info*/, fuse_readdir_flags /*flags*/) {
    DIR* dir = ::opendir(Backing(path).c_str());
    if (dir == nullptr) {
        return -errno;
    }
    while (const dirent* entry = ::readdir(dir)) {
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    ::closedir(dir);
    return 0;
}

void ChooseCaching(const char* path, fuse_file_info* info) {
    for (const char* kind : {"short-read", "short-write", "size-zero", "direct-io"}) {
        if (FaultOf(path, kind) != nullptr) {
            info->direct_io = 1;
        }
    }
}

// The writeback cache reads pages of files opened only for writing.
int BackingFlags(int flags) {
    if (TheConfig().writeback && (flags & O_ACCMODE) == O_WRONLY) {
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    }
    return flags;
}

int OpenBacking(const char* path, int flags, mode_t mode, fuse_file_info* info) {
    const int fd = ::open(Backing(path).c_str(), BackingFlags(flags), mode);
    if (fd == -1) {
        return -errno;
    }
    info->fh = static_cast<uint64_t>(fd);
    ChooseCaching(path, info);
    if (FaultOf(path, "open-mode") != nullptr) {
        ++TheConfig().openCounts[path];
    }
    return 0;
}

int Open(const char* path, fuse_file_info* info) {
    return OpenBacking(path, info->flags, 0, info);
}

int Create(const char* path, mode_t mode, fuse_file_info* info) {
    return OpenBacking(path, info->flags | O_CREAT, mode, info);
}

ssize_t ReadFaulty(const char* path, char* buffer, size_t size, off_t offset, int fd) {
    if (const Fault* fault = FaultOf(path, "read-eio");
        fault != nullptr && offset + static_cast<off_t>(size) > fault->amount) {
        return -EIO;
    }
    if (const Fault* fault = FaultOf(path, "short-read")) {
        size = std::min(size, static_cast<size_t>(fault->amount));
    }
    const ssize_t got = ::pread(fd, buffer, size, offset);
    return got == -1 ? -errno : got;
}

ssize_t WriteFaulty(const char* path, const char* buffer, size_t size, off_t offset, int fd) {
    for (const auto& [kind, error] : {std::pair{"write-eio", EIO}, {"write-enospc", ENOSPC}}) {
        if (const Fault* fault = FaultOf(path, kind);
            fault != nullptr && offset + static_cast<off_t>(size) > fault->amount) {
            return -error;
        }
    }
    if (const Fault* fault = FaultOf(path, "short-write")) {
        size = std::min(size, static_cast<size_t>(fault->amount));
    }
    const ssize_t put = ::pwrite(fd, buffer, size, offset);
    return put == -1 ? -errno : put;
}

int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    const ssize_t got = ReadFaulty(path, buffer, size, offset, static_cast<int>(info->fh));
    if (got > 0) {
        TheConfig().bytesRead[info->fh] += static_cast<uint64_t>(got);
    }
    ChangeAfter(path, "read");
    return static_cast<int>(got);
}

int Write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    return static_cast<int>(WriteFaulty(path, buffer, size, offset, static_cast<int>(info->fh)));
}

int Flush(const char* path, fuse_file_info* info) {
    Config& config = TheConfig();
    if (!config.statsLog.empty()) {
        const char* slash = std::strrchr(path, '/');
        const std::string line = std::string(slash == nullptr ? path : slash + 1) + " " +
                                 std::to_string(config.bytesRead[info->fh]) + "\n";
        const int log = ::open(config.statsLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            static_cast<void>(::write(log, line.data(), line.size()));
            ::close(log);
        }
    }
    return FaultOf(path, "flush-eio") != nullptr ? -EIO : 0;
}

int Release(const char* path, fuse_file_info* info) {
    ::close(static_cast<int>(info->fh));
    TheConfig().bytesRead.erase(info->fh);
    if (path != nullptr && FaultOf(path, "open-mode") != nullptr) {
        --TheConfig().openCounts[path];
    }
    return 0;
}

int Truncate(const char* path, off_t size, fuse_file_info* info) {
    return Result(info != nullptr ? ::ftruncate(static_cast<int>(info->fh), size)
                                  : ::truncate(Backing(path).c_str(), size));
}

int ChangeMode(const char* path, mode_t mode, fuse_file_info* info) {
    return Result(info != nullptr ? ::fchmod(static_cast<int>(info->fh), mode)
                                  : ::chmod(Backing(path).c_str(), mode));
}

// With the writeback cache the kernel keeps a file's times itself and sends
// them with a change of mode.
int ChangeTimes(const char* path, const timespec times[2], fuse_file_info* info) {
    return Result(info != nullptr ? ::futimens(static_cast<int>(info->fh), times)
                                  : ::utimensat(AT_FDCWD, Backing(path).c_str(), times, 0));
}

int Unlink(const char* path) {
    return Result(::unlink(Backing(path).c_str()));
}

// Copies as reading and writing would, so that the files' faults hold here
// too, one piece at a time as a real file system may.
ssize_t CopyRange(const char* pathIn, fuse_file_info* in, off_t offsetIn, const char* pathOut,
                  fuse_file_info* out, off_t offsetOut, size_t size, int /*flags*/) {
    for (const char* path : {pathIn, pathOut}) {
        if (FaultOf(path, "copy-eio") != nullptr) {
            return -EIO;
        }
        if (FaultOf(path, "copy-eopnotsupp") != nullptr) {
            return -EOPNOTSUPP;
        }
    }
    std::vector<char> buffer(std::min(size, size_t{1} << 20));
    const ssize_t got =
        ReadFaulty(pathIn, buffer.data(), buffer.size(), offsetIn, static_cast<int>(in->fh));
    if (got <= 0) {
        return got;
    }
    const ssize_t put = WriteFaulty(pathOut, buffer.data(), static_cast<size_t>(got), offsetOut,
                                    static_cast<int>(out->fh));
    // What the copy moved counts as read: what this file system read beyond
    // it is its own cost, not the caller's.
    if (put > 0) {
        TheConfig().bytesRead[in->fh] += static_cast<uint64_t>(put);
    }
    return put;
}

off_t SeekBacking(int fd, off_t offset, int whence) {
    const off_t at = ::lseek(fd, offset, whence);
    return at == -1 ? -errno : at;
}

// The listing with the data from `end` on left out.
off_t SeekDataEnding(int fd, off_t offset, int whence, off_t end) {
    if (offset >= end) {
        return whence == SEEK_DATA ? -ENXIO : offset;
    }
    const off_t at = SeekBacking(fd, offset, whence);
    if (at < 0 || at < end) {
        return at;
    }
    return whence == SEEK_DATA ? -ENXIO : end;
}

// The listing with the data from `from` to the end of its extent left out.
off_t SeekHoleFrom(int fd, off_t offset, int whence, off_t from) {
    const off_t dataEnd = SeekBacking(fd, from, SEEK_HOLE);
    if (dataEnd < 0 || offset >= dataEnd) {
        return SeekBacking(fd, offset, whence);
    }
    if (offset >= from) {
        return whence == SEEK_DATA ? SeekBacking(fd, dataEnd, SEEK_DATA) : offset;
    }
    const off_t at = SeekBacking(fd, offset, whence);
    return whence == SEEK_HOLE && at > from ? from : at;
}

off_t SeekAnswer(const char* path, off_t offset, int whence, fuse_file_info* info) {
    const int fd = static_cast<int>(info->fh);
    if (whence == SEEK_DATA && offset > 0 && FaultOf(path, "data-back") != nullptr) {
        return 0;
    }
    if (whence == SEEK_HOLE && FaultOf(path, "hole-at-data") != nullptr) {
        return offset;
    }
    const bool listing = whence == SEEK_DATA || whence == SEEK_HOLE;
    if (listing && FaultOf(path, "no-data") != nullptr) {
        return whence == SEEK_DATA ? -ENXIO : offset;
    }
    if (const Fault* fault = FaultOf(path, "empty-run");
        listing && fault != nullptr && offset <= fault->amount) {
        return fault->amount;
    }
    if (const Fault* fault = FaultOf(path, "data-ends"); listing && fault != nullptr) {
        return SeekDataEnding(fd, offset, whence, fault->amount);
    }
    if (const Fault* fault = FaultOf(path, "hole-from"); listing && fault != nullptr) {
        return SeekHoleFrom(fd, offset, whence, fault->amount);
    }
    return SeekBacking(fd, offset, whence);
}

off_t Seek(const char* path, off_t offset, int whence, fuse_file_info* info) {
    const off_t answer = SeekAnswer(path, offset, whence, info);
    if (whence == SEEK_DATA || whence == SEEK_HOLE) {
        ChangeAfter(path, "seek");
    }
    if (whence == SEEK_DATA && offset == 0) {
        ChangeAfter(path, "walk");
    }
    return answer;
}

fuse_operations Operations() {
    fuse_operations operations{};
    operations.init = Init;
    operations.getattr = GetAttr;
    operations.readdir = ReadDir;
    operations.open = Open;
    operations.create = Create;
    operations.read = Read;
    operations.write = Write;
    operations.flush = Flush;
    operations.release = Release;
    operations.truncate = Truncate;
    operations.chmod = ChangeMode;
    operations.utimens = ChangeTimes;
    operations.unlink = Unlink;
    operations.copy_file_range = CopyRange;
    operations.lseek = Seek;
    return operations;
}

} // namespace

int main(int argc, char** argv) {
    Config config;
    int next = 1;
    if (next < argc && std::strcmp(argv[next], "--writeback") == 0) {
        config.writeback = true;
        ++next;
    }
    if (next + 1 < argc && std::strcmp(argv[next], "--stats") == 0) {
        config.statsLog = argv[next + 1];
        next += 2;
    }
    if (argc - next < 2) {
        const char usage[] =
            "usage: fault_fs [--writeback] [--stats LOG] BACKING MOUNTPOINT [FILE:FAULT[=N]]...\n";
        static_cast<void>(::write(STDERR_FILENO, usage, sizeof usage - 1));
        return 2;
    }
    config.backing = argv[next++];
    const char* mountPoint = argv[next++];
    for (; next < argc; ++next) {
        const std::string rule = argv[next];
        const size_t colon = rule.find(':');
        const size_t equals = rule.find('=');
        Fault fault;
        fault.file = rule.substr(0, colon);
        fault.kind = rule.substr(colon + 1, equals == std::string::npos ? std::string::npos
                                                                        : equals - colon - 1);
        if (equals != std::string::npos) {
            fault.argument = rule.substr(equals + 1);
            fault.amount = std::strtoll(fault.argument.c_str(), nullptr, 0);
        }
        config.faults.push_back(fault);
    }
    std::vector<char*> fuseArgs = {argv[0],
                                   const_cast<char*>("-f"),
                                   const_cast<char*>("-s"),
                                   const_cast<char*>("-o"),
                                   const_cast<char*>("fsname=fault_fs,subtype=fault_fs"),
                                   const_cast<char*>(mountPoint)};
    const fuse_operations operations = Operations();
    return fuse_main(static_cast<int>(fuseArgs.size()), fuseArgs.data(), &operations, &config);
}
