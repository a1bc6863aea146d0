// The exerciser: copies drawn from a seed, each of a source of some shape on
// the tests' FUSE file system (fault_fs), under a combination of what that
// file system may say wrongly of it (its size, its blocks, its listing of
// holes), faults on reading and writing, and a destination (this machine's
// own file system, the same mount, a pipe). Every copy is judged by one
// rule: what a plain read of the source yields. Silent, the copy is exactly
// those bytes; with a line, the line names the side whose fault was set and
// the copy is a prefix of them. Reading costs at most a plain read and the
// blocks the source shows, and every copy ends within its time limit.
//
// It runs only when COPYFILE_EXERCISE_SECONDS says for how long it draws;
// COPYFILE_EXERCISE_SEED replays a seed, which every run prints. A failing
// case prints the fault_fs and copyfile command lines that make it again.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fault_fs_mount.h"
#include "run_program.h"
#include "sandbox.h"

namespace {

constexpr off_t kKiB = 1024;
constexpr off_t kMiB = 1024 * kKiB;
constexpr off_t kHugeSize = off_t{64} << 30;

struct Extent {
    off_t start;
    off_t length;
    bool zeros; // written zeros: data to the file system, zeros to a reader
};

// This machine's own file system, the source's mount, a second fault_fs
// mount (a file system of its own, with the destination's faults), a FIFO.
enum class Destination { kOutside, kWithin, kOtherMount, kPipe };

const char* NameOf(Destination destination) {
    switch (destination) {
    case Destination::kOutside:
        return "outside";
    case Destination::kWithin:
        return "within";
    case Destination::kOtherMount:
        return "on another mount";
    case Destination::kPipe:
        return "pipe";
    }
    return "";
}

struct Case {
    off_t size = 0;
    std::vector<Extent> extents;     // in order, apart
    bool huge = false;               // too large to read whole: judged by its extents
    std::vector<std::string> lies;   // fault_fs's, without the file's name
    std::vector<std::string> faults; // on reading the source
    std::vector<std::string> dstFaults;
    Destination destination = Destination::kOutside;
    // Where a listing that hides data hides it: [hiddenFrom, hiddenTo).
    off_t hiddenFrom = 0;
    off_t hiddenTo = 0;
    bool blocksBound = true;        // the blocks shown bound the data
    bool blocksShownBeyond = false; // more blocks shown than the size needs
    mode_t mode = 0640;             // the source's permission bits, as its path shows them
    mode_t openMode = 0;            // as the open file shows them, where another answer is set

    // A copy takes no permission that either answer denied.
    mode_t CopyMode() const { return openMode == 0 ? mode : mode & openMode; }

    // The bytes other than zeros that the listing hides.
    off_t HiddenData() const {
        off_t hidden = 0;
        for (const auto& extent : extents) {
            const off_t from = std::max(extent.start, hiddenFrom);
            const off_t to = std::min(extent.start + extent.length, hiddenTo);
            hidden += extent.zeros || to <= from ? 0 : to - from;
        }
        return hidden;
    }

    // The two lies no check short of reading every hole finds, which the
    // program leaves alone: data hidden where the blocks bound nothing, and
    // data no larger than the allowance for blocks kept beyond the data,
    // where the blocks shown are otherwise the file's own. Blocks shown
    // beyond the size bound the data but are never explained: every hole
    // is read. Only zeros may then stand where the data was, and only
    // where ZerosMayStandAt says.
    bool BeyondTheChecks() const {
        const off_t hidden = HiddenData();
        return hidden > 0 && ((!blocksBound) || (!blocksShownBeyond && hidden <= 16 * kKiB));
    }

    bool HasLie(const char* name) const {
        return std::find(lies.begin(), lies.end(), name) != lies.end();
    }

    // The same for the source as it stands now, `content` as reading yields
    // it and `backing` where its bytes are held, whose file system keeps
    // data in whole blocks (a listed hole may start inside one that holds
    // data): a cut may leave no more hidden than the allowance, a write may
    // outgrow blocks shown few.
    bool BeyondTheChecksNow(const std::string& content, const std::string& backing) const {
        off_t to = hiddenTo == size ? static_cast<off_t>(content.size()) : hiddenTo;
        const bool holeFrom = std::any_of(lies.begin(), lies.end(), [](const std::string& lie) {
            return lie.rfind("hole-from=", 0) == 0;
        });
        struct stat status {};
        const int fd = ::open(backing.c_str(), O_RDONLY);
        if (fd < 0 || ::fstat(fd, &status) != 0) {
            ::close(fd);
            return false;
        }
        if (holeFrom) {
            to = std::max(hiddenFrom, ::lseek(fd, hiddenFrom, SEEK_HOLE));
        }
        ::close(fd);
        off_t hidden = 0;
        for (off_t i = hiddenFrom; i < std::min<off_t>(to, static_cast<off_t>(content.size()));
             ++i) {
            hidden += content[static_cast<size_t>(i)] != '\0' ? 1 : 0;
        }
        bool bound = true;
        for (const std::string& lie : lies) {
            bound = bound && lie != "no-blocks" && (lie != "blocks=8" || status.st_blocks <= 8);
        }
        return hidden > 0 && (!bound || hidden <= 16 * kKiB);
    }

    // The end of the run of extents that holds `at`, or `at`, as the file
    // system that holds the source lists it: in whole blocks, so that two
    // extents that share a block, or lie in two that touch, are one run.
    off_t RunEnd(off_t at) const {
        constexpr off_t kListedBlock = 4 * kKiB;
        off_t end = at;
        for (const auto& extent : extents) {
            const off_t blocksEnd = (end + kListedBlock - 1) / kListedBlock * kListedBlock;
            if (extent.start / kListedBlock * kListedBlock <= blocksEnd &&
                extent.start + extent.length > end) {
                end = extent.start + extent.length;
            }
        }
        return end;
    }

    bool SourceFails() const {
        return std::any_of(faults.begin(), faults.end(),
                           [](const std::string& f) { return f.rfind("read-eio", 0) == 0; });
    }
    bool SizeShownWrongly() const {
        return std::any_of(lies.begin(), lies.end(),
                           [](const std::string& lie) { return lie.rfind("size=", 0) == 0; });
    }
    bool Changes() const {
        return std::any_of(faults.begin(), faults.end(),
                           [](const std::string& f) { return f.rfind("change=", 0) == 0; });
    }
    bool DestinationFails() const {
        return std::any_of(dstFaults.begin(), dstFaults.end(), [](const std::string& f) {
            return f.rfind("write-", 0) == 0 || f == "flush-eio";
        });
    }

    std::vector<std::string> Rules() const {
        std::vector<std::string> rules;
        for (const auto& lie : lies) {
            rules.push_back("src:" + lie);
            rules.push_back("oracle:" + lie);
        }
        for (const auto& fault : faults) {
            rules.push_back("src:" + fault);
        }
        for (const auto& fault : dstFaults) {
            rules.push_back("dst:" + fault);
        }
        return rules;
    }

    std::string Describe(uint64_t seed, int number) const {
        std::ostringstream text;
        text << "case " << number << " of seed " << seed << ": source of " << size << " bytes, "
             << (huge ? "huge, " : "") << "extents";
        for (const auto& extent : extents) {
            text << " [" << extent.start << ", +" << extent.length << (extent.zeros ? " zeros" : "")
                 << ")";
        }
        text << "; mode 0" << std::oct << mode << std::dec;
        text << "; destination " << NameOf(destination) << "\n  fault_fs BACKING FUSE";
        for (const auto& rule : Rules()) {
            text << " " << rule;
        }
        text << "\n  cd WORK && copyfile src dst  (src -> FUSE/src, dst -> "
             << (destination == Destination::kWithin ? "FUSE/dst"
                 : destination == Destination::kOtherMount
                     ? "FUSE2/dst, fault_fs with the same rules"
                     : "a file or FIFO outside")
             << ")";
        return text.str();
    }
};

off_t Pick(std::mt19937_64& rng, off_t low, off_t high) {
    return std::uniform_int_distribution<off_t>(low, high)(rng);
}

bool OneIn(std::mt19937_64& rng, int n) {
    return std::uniform_int_distribution<int>(1, n)(rng) == 1;
}

// An offset, on a block boundary more often than not, as file systems hold them.
off_t Offset(std::mt19937_64& rng, off_t low, off_t high) {
    const off_t at = Pick(rng, low, high);
    return OneIn(rng, 3) ? at : std::min(high, at / (4 * kKiB) * (4 * kKiB));
}

std::vector<Extent> DrawExtents(std::mt19937_64& rng, off_t size, int count) {
    std::vector<off_t> cuts;
    for (int i = 0; i < 2 * count; ++i) {
        cuts.push_back(Offset(rng, 0, size));
    }
    std::sort(cuts.begin(), cuts.end());
    std::vector<Extent> extents;
    for (size_t i = 0; i + 1 < cuts.size(); i += 2) {
        if (cuts[i + 1] > cuts[i] &&
            (extents.empty() || cuts[i] > extents.back().start + extents.back().length)) {
            extents.push_back({cuts[i], cuts[i + 1] - cuts[i], OneIn(rng, 5)});
        }
    }
    return extents;
}

Case DrawCase(std::mt19937_64& rng) {
    Case c;
    switch (Pick(rng, 0, 9)) {
    case 0:
    case 1:
    case 2: // dense
        c.size = OneIn(rng, 8) ? Pick(rng, 0, 8 * kKiB) : Pick(rng, 0, 4 * kMiB);
        if (c.size > 0) {
            c.extents.push_back({0, c.size, false});
            if (OneIn(rng, 2)) { // zeros written as data inside
                const off_t at = Offset(rng, 0, c.size - 1);
                c.extents = {{0, at, false}, {at, std::min(c.size - at, Pick(rng, 1, kMiB)), true}};
                const off_t end = c.extents[1].start + c.extents[1].length;
                if (end < c.size) {
                    c.extents.push_back({end, c.size - end, false});
                }
                c.extents.erase(std::remove_if(c.extents.begin(), c.extents.end(),
                                               [](const Extent& e) { return e.length == 0; }),
                                c.extents.end());
            }
        }
        break;
    case 9: // huge and sparse
        c.huge = true;
        c.size = kHugeSize - Pick(rng, 0, 1) * Pick(rng, 1, 4095);
        c.extents = {{Offset(rng, 0, 8 * kMiB), Pick(rng, 1, kMiB), false},
                     {c.size - Pick(rng, 1, 2 * kMiB), 0, false}};
        c.extents[1].length =
            c.size - c.extents[1].start - Pick(rng, 0, 1) * Pick(rng, 0, 64 * kKiB);
        if (c.extents[1].length <= 0) {
            c.extents.pop_back();
        }
        break;
    default: // sparse, with data at random offsets
        c.size = Pick(rng, 64 * kKiB, 8 * kMiB);
        c.extents = DrawExtents(rng, c.size, static_cast<int>(Pick(rng, 1, 5)));
        // Data that reaches the end, as a disk image's last block or a log's
        // tail does: where the file is shown ending in a hole, its last byte
        // is still read.
        if (OneIn(rng, 3)) {
            const off_t start = c.size - Pick(rng, 1, 64 * kKiB);
            if (c.extents.empty() || c.extents.back().start + c.extents.back().length < start) {
                c.extents.push_back({start, c.size - start, false});
            }
        }
        break;
    }

    off_t data = 0;
    for (const auto& extent : c.extents) {
        data += extent.length;
    }
    // The blocks shown.
    switch (Pick(rng, 0, 4)) {
    case 0:
        c.lies.emplace_back("no-blocks");
        c.blocksBound = false;
        break;
    case 1:
        c.lies.emplace_back("blocks=8");
        c.blocksBound = data <= 8 * 512;
        break;
    case 2:
        if (!c.huge) {
            c.lies.push_back("blocks=" + std::to_string(c.size / 512 + Pick(rng, 0, 2048)));
            c.blocksShownBeyond = true;
        }
        break;
    default: // as they are
        break;
    }
    // The listing. A huge source's is honest: a listing that hides data or
    // cannot be followed has it read whole, which is a plain read's cost,
    // too long here.
    const off_t inside = c.size > 0 ? Offset(rng, 0, c.size - 1) : 0;
    switch (c.huge ? 8 : Pick(rng, 0, 8)) {
    case 0:
        c.lies.emplace_back("no-data");
        c.hiddenTo = c.size;
        break;
    case 1:
        c.lies.push_back("data-ends=" + std::to_string(inside));
        c.hiddenFrom = inside;
        c.hiddenTo = c.size;
        break;
    case 2:
        c.lies.push_back("hole-from=" + std::to_string(inside));
        c.hiddenFrom = inside;
        c.hiddenTo = c.RunEnd(inside);
        break;
    case 3:
        c.lies.emplace_back("hole-at-data");
        break;
    case 4:
        c.lies.emplace_back("data-back");
        break;
    case 5:
        c.lies.push_back("empty-run=" + std::to_string(inside));
        c.hiddenTo = inside;
        break;
    default:
        break;
    }
    if (!c.huge) {
        // The size shown, and how reading answers.
        switch (Pick(rng, 0, 5)) {
        case 0:
            c.lies.push_back("size=" + std::to_string(c.size + Pick(rng, 1, 4 * kMiB)));
            break;
        case 1:
            c.lies.push_back("size=" + std::to_string(Pick(rng, 0, c.size)));
            break;
        default:
            break;
        }
        // Short reads are served by direct I/O, to the copy and to reading alike.
        const bool shortReads = OneIn(rng, 5);
        if (shortReads || OneIn(rng, 4)) {
            c.lies.emplace_back("direct-io");
        }
        if (shortReads) {
            // One byte a read costs a FUSE round trip a byte: only for small files.
            const bool small = c.size <= 64 * kKiB;
            c.faults.push_back("short-read=" + std::to_string(small && OneIn(rng, 2) ? 1 : 4097));
        }
        if (OneIn(rng, 6) && c.size > 0) {
            c.faults.push_back("read-eio=" + std::to_string(Pick(rng, 0, c.size - 1)));
        }
        // Another writer changes the source once the copy has looked at
        // its listing, or read it, a few times: cuts it, punches a hole in
        // it, or writes into it (past its end: grows it).
        if (OneIn(rng, 4)) {
            const bool onRead = OneIn(rng, 2);
            std::string change = std::string("change=") + (onRead ? "read," : "seek,") +
                                 std::to_string(Pick(rng, 1, onRead ? 8 : 6)) + ",";
            const off_t at = Offset(rng, 0, c.size);
            switch (Pick(rng, 0, 2)) {
            case 0:
                change += "cut," + std::to_string(at);
                break;
            case 1:
                change += "punch," + std::to_string(at) + "," +
                          std::to_string(Pick(rng, 1, std::max(4 * kKiB, c.size - at)));
                break;
            default: {
                // A source read a byte at a time stays small.
                const bool byteReads =
                    std::find(c.faults.begin(), c.faults.end(), "short-read=1") != c.faults.end();
                const off_t most = byteReads ? 16 * kKiB : kMiB;
                change += "write," + std::to_string(at + Pick(rng, 0, 1) * Pick(rng, 0, most)) +
                          "," + std::to_string(Pick(rng, 1, byteReads ? most : 256 * kKiB));
                break;
            }
            }
            c.faults.push_back(change);
            // A writer that then puts the modification time back (touch -r,
            // rsync --times, tar): only the change time, and the size where
            // it moved, show the change.
            if (OneIn(rng, 3)) {
                c.faults.emplace_back("mtime-back");
            }
            // Read through the page cache, a source cut or punched by another
            // writer while neither its size nor its modification time shows
            // it still reads as it was from the pages cached (as through an
            // NFS client), while its listing shows the new holes. The copy
            // made again from a new look then takes those holes on the
            // listing's word, and holds zeros where reading still gives the
            // old data: a second look does not yet keep what the first
            // learned. Such a change is drawn with direct I/O.
            const bool unseenCut = change.find(",cut,") != std::string::npos ||
                                   change.find(",punch,") != std::string::npos;
            if (unseenCut && (c.SizeShownWrongly() || c.faults.back() == "mtime-back") &&
                !c.HasLie("direct-io")) {
                c.lies.emplace_back("direct-io");
            }
        }
    }
    // The permission bits, and, now and then, other ones shown while the
    // file is open.
    constexpr mode_t kModes[] = {0640, 0600, 0755, 0444, 0700, 0666, 0750, 0604};
    const auto drawMode = [&] {
        return kModes[Pick(rng, 0, static_cast<off_t>(std::size(kModes)) - 1)];
    };
    c.mode = drawMode();
    if (OneIn(rng, 4)) {
        c.openMode = drawMode();
        std::ostringstream lie;
        lie << "open-mode=0" << std::oct << c.openMode;
        c.lies.push_back(lie.str());
    }
    // Where the copy goes.
    const off_t roll = Pick(rng, 0, 9);
    c.destination = c.huge || roll < 4 ? Destination::kOutside
                    : roll < 6         ? Destination::kWithin
                    : roll < 8         ? Destination::kOtherMount
                                       : Destination::kPipe;
    if (c.destination == Destination::kWithin || c.destination == Destination::kOtherMount) {
        switch (Pick(rng, 0, 9)) {
        case 0:
            c.dstFaults.push_back("write-eio=" + std::to_string(Pick(rng, 0, c.size)));
            break;
        case 1:
            c.dstFaults.push_back("write-enospc=" + std::to_string(Pick(rng, 0, c.size)));
            break;
        case 2:
            c.dstFaults.emplace_back("flush-eio");
            break;
        case 3:
            c.dstFaults.emplace_back("copy-eio");
            break;
        case 4:
            c.dstFaults.emplace_back("copy-eopnotsupp");
            break;
        case 5:
            c.dstFaults.emplace_back("short-write=4097");
            break;
        default:
            break;
        }
    }
    return c;
}

std::string ContentOf(off_t length, off_t at) {
    // The pattern's bytes at their offset in the file, so that a misplaced
    // block shows.
    std::string text(static_cast<size_t>(length), '\0');
    for (off_t i = 0; i < length; ++i) {
        const off_t offset = at + i;
        text[static_cast<size_t>(i)] = static_cast<char>('a' + (offset / 4096 + offset) % 26);
    }
    return text;
}

bool WriteSource(const std::string& path, const Case& c) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    for (const auto& extent : c.extents) {
        const std::string bytes = extent.zeros
                                      ? std::string(static_cast<size_t>(extent.length), '\0')
                                      : ContentOf(extent.length, extent.start);
        ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), extent.start) ==
                       static_cast<ssize_t>(bytes.size());
    }
    ok = ok && ::ftruncate(fd, c.size) == 0 && ::fchmod(fd, c.mode) == 0;
    ::close(fd);
    return ok;
}

// What a plain read yields, from offset 0 to the end or the first error.
std::string PlainRead(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return bytes;
    }
    std::vector<char> buffer(256 * kKiB);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0) {
            break;
        }
        bytes.append(buffer.data(), static_cast<size_t>(got));
    }
    ::close(fd);
    return bytes;
}

// A huge copy is checked where it holds data (its file system's listing is
// honest) and by its size: each byte as the source's extents say.
std::string CheckHugeCopy(const std::string& path, const Case& c) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return "the copy cannot be opened";
    }
    struct stat status {};
    ::fstat(fd, &status);
    std::string problem;
    if (status.st_size != c.size) {
        problem = "the copy has " + std::to_string(status.st_size) + " bytes, not " +
                  std::to_string(c.size);
    }
    off_t at = 0;
    while (problem.empty()) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            break;
        }
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        for (off_t piece = data; piece < hole && problem.empty(); piece += kMiB) {
            const off_t length = std::min(kMiB, hole - piece);
            std::string got(static_cast<size_t>(length), '\0');
            if (::pread(fd, got.data(), got.size(), piece) != length) {
                problem = "the copy cannot be read at " + std::to_string(piece);
                break;
            }
            for (off_t i = 0; i < length; ++i) {
                const off_t offset = piece + i;
                char want = '\0';
                for (const auto& extent : c.extents) {
                    if (offset >= extent.start && offset < extent.start + extent.length &&
                        !extent.zeros) {
                        want = ContentOf(1, offset)[0];
                    }
                }
                if (got[static_cast<size_t>(i)] != want) {
                    problem = "the copy differs at " + std::to_string(offset);
                    break;
                }
            }
        }
        at = hole;
    }
    // Data of the source that the copy lacks shows as a hole where data was.
    for (const auto& extent : c.extents) {
        if (!problem.empty() || extent.zeros) {
            continue;
        }
        const off_t data = ::lseek(fd, extent.start, SEEK_DATA);
        if (data != extent.start) {
            problem = "the copy lacks the data at " + std::to_string(extent.start);
        }
    }
    ::close(fd);
    return problem;
}

// Whether a source takes the sparse road, as the copy sees it before it
// reads: fewer blocks than its size needs, or a hole listed before its end.
bool LooksSparse(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        ::close(fd);
        return true;
    }
    const off_t hole = status.st_size == 0 ? 0 : ::lseek(fd, 0, SEEK_HOLE);
    ::close(fd);
    return status.st_size > 0 &&
           (status.st_blocks * 512 < status.st_size || (hole >= 0 && hole < status.st_size));
}

// Where zeros may stand in the copy of an unchanged source in place of the
// bytes reading gives: only where one of the two lies beyond the checks hid
// data (BeyondTheChecks), and not where the program promises to look
// anyway. The last byte of a file that ends in a hole is always read. Where
// the file shows no blocks, the first and the last block of every hole the
// listing gives are read, and a hole with data at either is read whole: only
// a hole whose two ends read as zeros may keep zeros where data was. A size
// shown wrongly has the copy's end found by reading, which this does not
// follow: there only the hidden range and the last byte hold.
std::vector<char> ZerosMayStand(const Case& c, const std::string& reading,
                                const std::string& backing) {
    const auto size = static_cast<off_t>(reading.size());
    std::vector<char> may(reading.size(), 0);
    if (!c.BeyondTheChecks() || size == 0) {
        return may;
    }
    const off_t hiddenTo = std::min(c.hiddenTo, size);
    for (off_t i = c.hiddenFrom; i < hiddenTo; ++i) {
        may[static_cast<size_t>(i)] = 1;
    }
    may[static_cast<size_t>(size - 1)] = 0;
    if (!c.HasLie("no-blocks") || c.SizeShownWrongly()) {
        return may;
    }
    // The holes as the program is shown them: the file system's own, and
    // the range the lie hides.
    // Offsets within the source, as the iterators' differences (32 bits
    // wide on 32-bit processors; the sources drawn here are a few MiB).
    const auto index = [](off_t at) { return static_cast<std::ptrdiff_t>(at); };
    std::vector<char> hole(reading.size(), 1);
    const int fd = ::open(backing.c_str(), O_RDONLY);
    for (off_t at = 0; fd >= 0 && at < size;) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0 || data >= size) {
            break;
        }
        const off_t end = std::min(size, ::lseek(fd, data, SEEK_HOLE));
        std::fill(hole.begin() + index(data), hole.begin() + index(std::max(data, end)), 0);
        at = std::max(end, data + 1);
    }
    ::close(fd);
    std::fill(hole.begin() + index(c.hiddenFrom), hole.begin() + index(hiddenTo), 1);
    const auto dataIn = [&](off_t from, off_t to) {
        return std::any_of(reading.begin() + index(from), reading.begin() + index(to),
                           [](char byte) { return byte != '\0'; });
    };
    constexpr off_t kBlock = 4 * kKiB;
    for (off_t from = 0; from < size;) {
        if (hole[static_cast<size_t>(from)] == 0) {
            ++from;
            continue;
        }
        off_t to = from;
        while (to < size && hole[static_cast<size_t>(to)] != 0) {
            ++to;
        }
        const off_t firstEnd = from + std::min(to - from, kBlock - from % kBlock);
        const off_t lastStart = std::max(firstEnd, (to - 1) / kBlock * kBlock);
        if (dataIn(from, firstEnd) || dataIn(lastStart, to)) {
            std::fill(may.begin() + index(from), may.begin() + index(to), 0);
        }
        from = to;
    }
    return may;
}

// Runs one case; "" when the copy is right, else what is wrong.
std::string RunCase(const Case& c) {
    FaultFsFixture fs;
    const std::string src = fs.Place("src", true);
    if (!WriteSource(fs.box.Path(src).string(), c) ||
        ::link(fs.box.Path(src).c_str(), fs.box.Path("backing/oracle").c_str()) != 0) {
        return "the source could not be written";
    }
    const std::string statsLog = fs.box.Path("stats").string();
    if (!fs.Mount(c.Rules(), false, statsLog)) {
        return "fault_fs did not mount";
    }
    const std::string oracle = c.huge ? "" : PlainRead(fs.box.Path("fuse/oracle").string());
    const std::string backing = fs.box.Path("backing/oracle").string();
    const bool beyondBefore = !c.huge && c.BeyondTheChecksNow(oracle, backing);
    const bool sparseRoad = !c.huge && c.destination != Destination::kPipe &&
                            LooksSparse(fs.box.Path("fuse/oracle").string());
    const size_t statsBefore = ReadWhole(statsLog).size();

    FaultFsFixture other; // mounted only for a copy onto another mount
    std::string dst;      // where the copy's bytes are read back
    std::string received;
    std::thread reader;
    std::atomic<bool> copyEnded = false;
    if (c.destination == Destination::kPipe) {
        if (::mkfifo(fs.box.Path("work/dst").c_str(), 0600) != 0) {
            return "no FIFO";
        }
        // Open before the copy, so that its open for writing finds a reader;
        // read until the copy has ended and the pipe is empty.
        const int fifo = ::open(fs.box.Path("work/dst").c_str(), O_RDONLY | O_NONBLOCK);
        if (fifo < 0) {
            return "the FIFO cannot be opened";
        }
        reader = std::thread([&received, &copyEnded, fifo] {
            std::vector<char> buffer(64 * kKiB);
            for (;;) {
                const bool ended = copyEnded;
                const ssize_t got = ::read(fifo, buffer.data(), buffer.size());
                if (got > 0) {
                    received.append(buffer.data(), static_cast<size_t>(got));
                } else if (ended) {
                    break;
                } else {
                    pollfd wait{fifo, POLLIN, 0};
                    ::poll(&wait, 1, 20);
                }
            }
            ::close(fifo);
        });
    } else if (c.destination == Destination::kOtherMount) {
        if (!other.Mount(c.Rules())) {
            return "the second fault_fs did not mount";
        }
        fs.box.Symlink(other.box.Path("fuse/dst").string(), "work/dst");
        dst = other.box.Path("backing/dst").string();
    } else {
        dst = fs.box.Path(fs.Place("dst", c.destination == Destination::kWithin)).string();
    }
    RunOptions options;
    options.workDir = fs.box.Path("work");
    options.timeLimitSeconds = 60;
    const RunResult result = RunCopyfile({"src", "dst"}, options);
    copyEnded = true;
    if (reader.joinable()) {
        reader.join();
    }
    struct stat shown {};
    ::stat(fs.box.Path("fuse/oracle").c_str(), &shown);
    const uint64_t read = BytesReadThrough(statsLog, statsBefore, "src");

    if (result.timedOut) {
        return "the copy did not end within its time limit";
    }
    if (!result.err.empty() || result.exitStatus != 0) {
        return "standard error or exit status: " + result.err + " / " +
               std::to_string(result.exitStatus);
    }
    const std::string& line = result.out;
    const std::string failed = "failed to copy src to dst: ";
    const bool namesSource = line.rfind(failed + "read src: ", 0) == 0;
    const bool namesDestination = line.rfind(failed + "write dst: ", 0) == 0 ||
                                  line.rfind(failed + "close dst: ", 0) == 0 ||
                                  line.rfind(failed + "truncate dst: ", 0) == 0;
    if (!line.empty() && !(namesSource && c.SourceFails()) &&
        !(namesDestination && c.DestinationFails())) {
        return "a line that names no side whose fault was set: " + line;
    }
    if (c.huge) {
        return line.empty() ? CheckHugeCopy(dst, c) : "a line for a huge copy: " + line;
    }
    const std::string copy = c.destination == Destination::kPipe ? received : ReadWhole(dst);
    // A source changed while it was copied reads as it was before the
    // change, or after it, each byte one or the other, as a plain read
    // made meanwhile would; unchanged, the two are one.
    const std::string after = c.Changes() ? PlainRead(fs.box.Path("fuse/oracle").string()) : oracle;
    const size_t longest = std::max(oracle.size(), after.size());
    // A changed source's hidden data may have moved with the change: there
    // zeros may stand wherever the lies beyond the checks could leave them.
    const bool changedBeyondTheChecks = c.Changes() && (c.BeyondTheChecks() || beyondBefore ||
                                                        c.BeyondTheChecksNow(after, backing));
    const std::vector<char> zerosMayStand = ZerosMayStand(c, oracle, backing);
    const auto differsAt = [&](size_t length) {
        for (size_t i = 0; i < length; ++i) {
            const bool asBefore = i < oracle.size() && copy[i] == oracle[i];
            const bool asAfter = i < after.size() && copy[i] == after[i];
            const bool mayBeZero =
                changedBeyondTheChecks || (i < zerosMayStand.size() && zerosMayStand[i] != 0);
            if (!asBefore && !asAfter && !(mayBeZero && copy[i] == '\0')) {
                return i;
            }
        }
        return std::string::npos;
    };
    // A file's copy ends where the source now ends: a source cut while it
    // was copied is cut in the copy too, and one that grew may end where it
    // ended before, as a plain read that had reached that end would. A
    // pipe's holds what was read, which may end anywhere between, and so
    // may a file's where the size shown stays what it was: nothing but
    // reading tells then that the source was cut.
    const bool cut = after.size() < oracle.size();
    const bool endsAsEither = copy.size() == after.size() || (!cut && copy.size() == oracle.size());
    const bool endsBetween = copy.size() >= std::min(oracle.size(), after.size()) &&
                             copy.size() <= longest &&
                             (c.destination == Destination::kPipe || c.SizeShownWrongly());
    if (line.empty()) {
        if (!endsAsEither && !endsBetween) {
            return "silent, but the copy has " + std::to_string(copy.size()) +
                   " bytes, where reading yields " + std::to_string(oracle.size()) +
                   (c.Changes()
                        ? " before the change and " + std::to_string(after.size()) + " after it"
                        : "");
        }
        if (const size_t at = differsAt(copy.size()); at != std::string::npos) {
            return "silent, but the copy (" + std::to_string(copy.size()) +
                   " bytes) differs from reading (" + std::to_string(oracle.size()) +
                   " bytes) at " + std::to_string(at);
        }
    } else if (copy.size() > longest || differsAt(copy.size()) != std::string::npos) {
        return "the copy after \"" + line.substr(0, line.size() - 1) +
               "\" is not a prefix of what reading yields";
    }
    if (struct stat copied{};
        line.empty() && c.destination != Destination::kPipe &&
        (::stat(dst.c_str(), &copied) != 0 || (copied.st_mode & 07777) != c.CopyMode())) {
        std::ostringstream text;
        text << "silent, but the copy's mode is 0" << std::oct << (copied.st_mode & 07777)
             << ", not 0" << c.CopyMode();
        return text.str();
    }
    // Reading costs a plain read and the blocks shown at most (twice a
    // plain read where they bound nothing), with room for the kernel's
    // read-ahead around each look into a hole.
    const uint64_t plain = longest;
    const uint64_t blocks = static_cast<uint64_t>(shown.st_blocks) * 512;
    // A size that reading contradicts (shown wrongly, or cut meanwhile) has
    // the copy made again by one plain read from the start.
    const bool sizeLies = c.Changes() || c.SizeShownWrongly();
    // A source seen to change is looked at once more, and its holes may be
    // read again where its blocks are unexplained then. A source that does not
    // look sparse is read once, from its start to where reading ends,
    // whatever its size shows and whenever it changes.
    const uint64_t once = plain + (c.blocksBound ? blocks : plain) + (sizeLies ? plain : 0);
    const uint64_t bound =
        sparseRoad ? (c.Changes() ? 2 : 1) * once + (2 * c.extents.size() + 4) * 256 * kKiB
                   : plain + 4 * 256 * kKiB;
    if (read > bound) {
        return "the copy read " + std::to_string(read) + " bytes, over " + std::to_string(bound);
    }
    return "";
}

uint64_t SeedToUse() {
    if (const char* wanted = std::getenv("COPYFILE_EXERCISE_SEED"); wanted && *wanted) {
        return std::strtoull(wanted, nullptr, 0);
    }
    return std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
}

// The one case of the seed to run, where a failure is replayed: 0 runs
// them all.
int CaseToRun() {
    if (const char* wanted = std::getenv("COPYFILE_EXERCISE_CASE"); wanted && *wanted) {
        return std::atoi(wanted);
    }
    return 0;
}

int SecondsToRun() {
    if (const char* wanted = std::getenv("COPYFILE_EXERCISE_SECONDS"); wanted && *wanted) {
        return std::atoi(wanted);
    }
    return 0;
}

TEST(Exerciser, EveryDrawnCopyIsWhatReadingYields) {
    REQUIRE_FUSE();
    if (SecondsToRun() <= 0) {
        GTEST_SKIP() << "runs when COPYFILE_EXERCISE_SECONDS gives it a time";
    }
    const uint64_t seed = SeedToUse();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(SecondsToRun());
    std::mt19937_64 rng(seed);
    int cases = 0;
    int failures = 0;
    int changed = 0;
    int modeShownOtherwise = 0;
    std::map<std::string, int> byDestination;
    std::cout << "exerciser: seed " << seed << " (COPYFILE_EXERCISE_SEED replays it)" << std::endl;
    while (std::chrono::steady_clock::now() < until && failures < 5) {
        const Case c = DrawCase(rng);
        ++cases;
        if (CaseToRun() != 0 && cases != CaseToRun()) {
            if (cases > CaseToRun()) {
                break;
            }
            continue;
        }
        ++byDestination[NameOf(c.destination)];
        changed += c.Changes() ? 1 : 0;
        modeShownOtherwise += c.openMode != 0 ? 1 : 0;
        const std::string wrong = RunCase(c);
        if (!wrong.empty()) {
            ++failures;
            ADD_FAILURE() << c.Describe(seed, cases) << "\n  " << wrong;
        }
    }
    std::cout << "exerciser: seed " << seed << ", " << cases << " cases, " << failures
              << " failures; " << changed << " with the source changed, " << modeShownOtherwise
              << " with the open file's mode shown otherwise; copies";
    for (const auto& [destination, count] : byDestination) {
        std::cout << " " << destination << " " << count;
    }
    std::cout << std::endl;
}

} // namespace
