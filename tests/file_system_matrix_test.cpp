// Copies between real file systems: ext4, XFS and btrfs on loop images,
// tmpfs, ramfs, overlayfs and FUSE as sources and destinations, squashfs,
// erofs and /proc and /sys files as sources; every shape of file, to a new
// path and over an older, longer file. Each copy must be silent, identical
// and carry the source's mode, and a copy of a sparse file must take no
// more space than the source's data needs, whatever the source's file
// system lists as data.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "run_program.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;

constexpr off_t kKiB = 1024;
constexpr off_t kMiB = kKiB * 1024;
constexpr off_t kGiB = kMiB * 1024;
constexpr mode_t kSourceMode = 0640;

struct Piece {
    off_t offset;
    std::string bytes;
};

struct Shape {
    std::string name;
    off_t size;
    std::vector<Piece> pieces; // everything else is zeros, and a hole where it can be
};

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() % 255 + 1); // no zero runs to mistake for holes
    }
    return bytes;
}

std::vector<Shape> Shapes() {
    const off_t piece = 192 * kKiB;
    return {
        {"empty", 0, {}},
        {"few-bytes", 10, {{0, "few bytes\n"}}},
        {"dense", 3 * kMiB, {{0, RandomBytes(3 * kMiB, 1)}}},
        {"hole-at-start", 8 * kMiB, {{8 * kMiB - piece, RandomBytes(piece, 2)}}},
        {"hole-in-middle",
         8 * kMiB,
         {{0, RandomBytes(piece, 3)}, {8 * kMiB - piece, RandomBytes(piece, 4)}}},
        {"hole-at-end", 8 * kMiB, {{0, RandomBytes(piece, 5)}}},
        {"ends-in-data",
         6 * kMiB + 100,
         {{kMiB, RandomBytes(64 * kKiB, 6)}, {6 * kMiB, RandomBytes(100, 7)}}},
        {"past-4-GiB", 4 * kGiB + kMiB, {{4 * kGiB + 512 * kKiB, RandomBytes(64 * kKiB, 8)}}},
    };
}

bool IsSparseShape(const Shape& shape) {
    off_t data = 0;
    for (const Piece& piece : shape.pieces) {
        data += static_cast<off_t>(piece.bytes.size());
    }
    return data < shape.size;
}

void WriteShape(const fs::path& path, const Shape& shape) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    for (const Piece& piece : shape.pieces) {
        ASSERT_EQ(::pwrite(fd, piece.bytes.data(), piece.bytes.size(), piece.offset),
                  static_cast<ssize_t>(piece.bytes.size()));
    }
    ASSERT_EQ(::ftruncate(fd, shape.size), 0);
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), kSourceMode), 0);
}

// A destination that was there before: longer than the copy, other bytes at
// its start and end, another mode.
void WriteOlder(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    const std::string old = "OLD DATA";
    ASSERT_EQ(::pwrite(fd, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
    ASSERT_EQ(::pwrite(fd, old.data(), old.size(), size - 8), static_cast<ssize_t>(old.size()));
    ::close(fd);
}

struct Status {
    off_t size = -1;
    off_t allocated = -1;
    mode_t mode = 0;
};

Status StatusOf(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return {};
    }
    return {status.st_size, status.st_blocks * 512, status.st_mode & 07777};
}

// The data extents that the file system lists for `path`.
std::vector<std::pair<off_t, off_t>> ListedData(const fs::path& path) {
    std::vector<std::pair<off_t, off_t>> extents;
    const int fd = ::open(path.c_str(), O_RDONLY);
    for (off_t at = 0; fd >= 0;) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        const off_t hole = data < 0 ? -1 : ::lseek(fd, data, SEEK_HOLE);
        if (hole <= data) {
            break;
        }
        extents.emplace_back(data, hole);
        at = hole;
    }
    ::close(fd);
    return extents;
}

std::string Expected(const Shape& shape, off_t start, off_t end) {
    std::string bytes(static_cast<size_t>(end - start), '\0');
    for (const Piece& piece : shape.pieces) {
        const off_t from = std::max(start, piece.offset);
        const off_t to = std::min(end, piece.offset + static_cast<off_t>(piece.bytes.size()));
        if (from < to) {
            bytes.replace(static_cast<size_t>(from - start), static_cast<size_t>(to - from),
                          piece.bytes, static_cast<size_t>(from - piece.offset),
                          static_cast<size_t>(to - from));
        }
    }
    return bytes;
}

std::string ReadRange(const fs::path& path, off_t start, off_t end) {
    std::string bytes(static_cast<size_t>(end - start), '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        const ssize_t got =
            ::pread(fd, bytes.data() + done, bytes.size() - done, start + static_cast<off_t>(done));
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    bytes.resize(done);
    return bytes;
}

// Checks every byte of the copy without reading its holes: what the file
// system lists as data, and where the shape has data. Where listing means
// nothing (ramfs), a small copy is read whole; a large one only where the
// shape has data, its allocation showing that nothing else was written.
void ExpectHolds(const fs::path& path, bool listsExactly, const Shape& shape) {
    std::vector<std::pair<off_t, off_t>> ranges;
    if (listsExactly) {
        ranges = ListedData(path);
    } else if (shape.size <= 16 * kMiB) {
        ranges.emplace_back(0, shape.size);
    }
    for (const Piece& piece : shape.pieces) {
        ranges.emplace_back(piece.offset, piece.offset + static_cast<off_t>(piece.bytes.size()));
    }
    for (const auto& [start, end] : ranges) {
        const off_t clippedEnd = std::min(end, shape.size);
        if (start >= clippedEnd) {
            continue;
        }
        const std::string held = ReadRange(path, start, clippedEnd);
        const std::string expected = Expected(shape, start, clippedEnd);
        if (held != expected) {
            const auto diff = std::mismatch(held.begin(), held.end(), expected.begin());
            ADD_FAILURE() << "bytes differ at offset "
                          << start + static_cast<off_t>(diff.first - held.begin()) << " (range "
                          << start << "-" << clippedEnd << ", read " << held.size() << ")";
            return;
        }
    }
}

// What a copy of `shape` may take: its data in 4 KiB blocks, a block more
// for each piece that straddles one, and a few blocks of each file system's
// allocation unit.
off_t SpaceNeeded(const Shape& shape) {
    off_t blocks = 0;
    for (const Piece& piece : shape.pieces) {
        blocks += static_cast<off_t>((piece.bytes.size() + 4095) / 4096) + 1;
    }
    return blocks * 4 * kKiB + 64 * kKiB;
}

struct FileSystem {
    std::string name;
    fs::path sources;   // where this file system's copies of the shapes are
    fs::path copies;    // where copies are made; empty for read-only ones
    fs::path checkedAt; // where the copies are seen for checking
    bool listsExactly = true;
    bool readingFillsHoles = false; // ramfs: sources are made anew for each copy
    bool listsAllAsData = false;    // ramfs, FUSE: a copy from here reads every byte
};

// Every writable kind is mounted as a destination; the shapes are laid out
// only on the source kind that a test copies from, so that each source kind
// is a test of its own and the pieces run side by side.
class FileSystemMatrix : public testing::Test {
protected:
    void TearDown() override {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
            if (::umount2(it->c_str(), 0) != 0) {
                ::umount2(it->c_str(), MNT_DETACH);
            }
        }
        StopDaemon(bindfs_);
    }

    static std::string Missing() {
        std::string missing;
        for (const char* tool :
             {"mkfs.ext4", "mkfs.xfs", "mkfs.btrfs", "mksquashfs", "mkfs.erofs", "bindfs"}) {
            if (RunProgram({"sh", "-c", std::string("command -v ") + tool}).exitStatus != 0) {
                missing += std::string(" ") + tool;
            }
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            missing += " /dev/fuse";
        }
        return missing;
    }

    bool Run(const std::vector<std::string>& argv) {
        const RunResult result = RunProgram(argv);
        EXPECT_EQ(result.exitStatus, 0) << argv[0] << ": " << result.out << result.err;
        return result.exitStatus == 0;
    }

    bool Mount(const std::vector<std::string>& argv, const fs::path& at) {
        fs::create_directories(at);
        std::vector<std::string> command = argv;
        command.push_back(at.string());
        if (!Run(command)) {
            return false;
        }
        mounts_.push_back(at);
        return true;
    }

    // The loop device clears itself once the image is unmounted, as it is
    // when the test's mount namespace goes.
    bool MountImage(const std::string& name, const std::vector<std::string>& mkfs, off_t size) {
        const fs::path image = box.Path(name + ".img");
        { std::ofstream(image).close(); }
        fs::resize_file(image, static_cast<uintmax_t>(size));
        std::vector<std::string> command = mkfs;
        command.push_back(image.string());
        return Run(command) && Mount({"mount", "-o", "loop", image.string()}, box.Path(name));
    }

    // bindfs in the foreground, as the test's own daemon, so that it dies
    // with the test.
    bool MountBindfs(const fs::path& from, const fs::path& at) {
        fs::create_directories(at);
        bindfs_ = StartDaemon({"bindfs", "-f", from.string(), at.string()});
        if (!WaitUntilMounted(at)) {
            ADD_FAILURE() << "bindfs did not mount " << at;
            return false;
        }
        mounts_.push_back(at);
        return true;
    }

    void WriteShapes(const fs::path& dir, bool withLarge = true) {
        fs::create_directories(dir);
        for (const Shape& shape : shapes) {
            if (withLarge || shape.size < kGiB) {
                WriteShape(dir / shape.name, shape);
            }
        }
    }

    // Mounts every writable kind, with a folder for copies in each and one
    // for sources, which only `source` fills.
    bool MountAll(const std::string& source) {
        const fs::path tmpfs = box.Path("tmpfs");
        if (!MountImage("ext4", {"mkfs.ext4", "-q", "-F"}, 256 * kMiB) ||
            !MountImage("xfs", {"mkfs.xfs", "-q", "-f"}, 320 * kMiB) ||
            !MountImage("btrfs", {"mkfs.btrfs", "-q", "-f"}, 256 * kMiB) ||
            !Mount({"mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs"}, tmpfs) ||
            !Mount({"mount", "-t", "ramfs", "ramfs"}, box.Path("ramfs"))) {
            return false;
        }
        for (const char* name : {"ext4", "xfs", "btrfs", "tmpfs"}) {
            fs::create_directories(box.Path(name) / "src");
            fs::create_directories(box.Path(name) / "dst");
            systems.push_back(
                {name, box.Path(name) / "src", box.Path(name) / "dst", box.Path(name) / "dst"});
        }
        fs::create_directories(box.Path("ramfs/dst"));
        fs::create_directories(box.Path("ramfs/src"));
        systems.push_back({"ramfs", box.Path("ramfs/src"), box.Path("ramfs/dst"),
                           box.Path("ramfs/dst"), false, true, true});

        fs::create_directories(box.Path("ext4/lower/src"));
        fs::create_directories(box.Path("ext4/lower/dst"));
        if (source == "overlay") {
            WriteShapes(box.Path("ext4/lower/src"));
        }
        fs::create_directories(tmpfs / "upper");
        fs::create_directories(tmpfs / "work");
        if (!Mount({"mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=" + box.Path("ext4/lower").string() + ",upperdir=" +
                        (tmpfs / "upper").string() + ",workdir=" + (tmpfs / "work").string()},
                   box.Path("overlay"))) {
            return false;
        }
        systems.push_back(
            {"overlay", box.Path("overlay/src"), box.Path("overlay/dst"), tmpfs / "upper/dst"});

        fs::create_directories(tmpfs / "fuse-backing/src");
        fs::create_directories(tmpfs / "fuse-backing/dst");
        if (source == "fuse") {
            WriteShapes(tmpfs / "fuse-backing/src");
        }
        if (!MountBindfs(tmpfs / "fuse-backing", box.Path("fuse"))) {
            return false;
        }
        systems.push_back({"fuse", box.Path("fuse/src"), box.Path("fuse/dst"),
                           tmpfs / "fuse-backing/dst", true, false, true});

        for (const char* name : {"ext4", "xfs", "btrfs", "tmpfs"}) {
            if (source == name) {
                WriteShapes(box.Path(name) / "src");
            }
        }
        if (source == "squashfs") {
            return MountSquashfs(tmpfs);
        }
        if (source == "erofs") {
            return MountErofs(tmpfs);
        }
        return true;
    }

    bool MountSquashfs(const fs::path& tmpfs) {
        WriteShapes(tmpfs / "tree/squashfs");
        if (!Run({"mksquashfs", (tmpfs / "tree/squashfs").string(), box.Path("squashfs.img"),
                  "-quiet", "-noappend", "-no-progress"}) ||
            !Mount({"mount", "-o", "loop,ro", box.Path("squashfs.img")}, box.Path("squashfs"))) {
            return false;
        }
        systems.push_back({"squashfs", box.Path("squashfs"), {}, {}});
        fs::remove_all(tmpfs / "tree");
        return true;
    }

    // erofs stores every block of a file, holes included, and says so in its
    // block count: its files do not look sparse and are copied whole, as GNU
    // cp copies them. The 4 GiB shape is left out to keep the image and
    // those copies small.
    bool MountErofs(const fs::path& tmpfs) {
        WriteShapes(tmpfs / "tree/erofs", false);
        if (!Run({"mkfs.erofs", "--quiet", box.Path("erofs.img"),
                  (tmpfs / "tree/erofs").string()}) ||
            !Mount({"mount", "-o", "loop,ro", box.Path("erofs.img")}, box.Path("erofs"))) {
            return false;
        }
        systems.push_back({"erofs", box.Path("erofs"), {}, {}});
        fs::remove_all(tmpfs / "tree");
        return true;
    }

    const FileSystem* Find(const std::string& name) const {
        for (const FileSystem& system : systems) {
            if (system.name == name) {
                return &system;
            }
        }
        return nullptr;
    }

    void CopyAndCheck(const FileSystem& from, const FileSystem& to, const Shape& shape,
                      bool overOlder) {
        const fs::path source = from.sources / shape.name;
        if (from.readingFillsHoles) {
            WriteShape(source, shape);
        }
        if (!fs::exists(source)) {
            return; // a shape this file system does not hold
        }
        SCOPED_TRACE(from.name + " -> " + to.name + ", " + shape.name +
                     (overOlder ? ", over an older file" : ", to a new path"));
        const std::string name = from.name + "-" + shape.name;
        const fs::path copy = to.copies / name;
        const fs::path checked = to.checkedAt / name;
        if (overOlder) {
            WriteOlder(copy, shape.size + kMiB);
        }
        const Status sourceStatus = StatusOf(source);
        const RunResult result = RunCopyfile({source.string(), copy.string()}, {});
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitStatus, 0);
        // Measured before anything reads the copy: reading a ramfs hole fills it.
        const Status copyStatus = StatusOf(checked);
        EXPECT_EQ(copyStatus.size, shape.size);
        EXPECT_EQ(copyStatus.mode, kSourceMode);
        if (IsSparseShape(shape) && sourceStatus.allocated < shape.size) {
            EXPECT_LE(copyStatus.allocated, SpaceNeeded(shape))
                << "the copy takes more space than the source's data";
        }
        ExpectHolds(checked, to.listsExactly, shape);
        fs::remove(copy);
        if (from.readingFillsHoles) {
            fs::remove(source);
        }
    }

    void SkipWithoutTools() {
        REQUIRE_ROOT();
        if (const std::string missing = Missing(); !missing.empty()) {
            GTEST_SKIP() << "needs" << missing
                         << " (packages e2fsprogs xfsprogs btrfs-progs squashfs-tools erofs-utils "
                            "bindfs fuse3)";
        }
    }

    Sandbox box;
    std::vector<Shape> shapes = Shapes();
    std::vector<FileSystem> systems;

private:
    std::vector<fs::path> mounts_;
    pid_t bindfs_ = -1;
};

class FromEachFileSystem : public FileSystemMatrix,
                           public testing::WithParamInterface<const char*> {};

TEST_P(FromEachFileSystem, EveryShapeCopiesToEveryKind) {
    SkipWithoutTools();
    if (IsSkipped()) {
        return;
    }
    ASSERT_TRUE(MountAll(GetParam()));
    const FileSystem* from = Find(GetParam());
    ASSERT_NE(from, nullptr);
    for (const FileSystem& to : systems) {
        if (to.copies.empty()) {
            continue;
        }
        for (const Shape& shape : shapes) {
            // Reading 4 GiB of zeros is the same road as reading 8 MiB of
            // them, and costs seconds (minutes under an emulator): done once
            // each way, into tmpfs, not once for every kind.
            if (from->listsAllAsData && shape.size >= kGiB && to.name != "tmpfs") {
                continue;
            }
            CopyAndCheck(*from, to, shape, false);
            CopyAndCheck(*from, to, shape, true);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, FromEachFileSystem,
                         testing::Values("ext4", "xfs", "btrfs", "tmpfs", "ramfs", "overlay",
                                         "fuse", "squashfs", "erofs"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param);
                         });

// Files whose size says nothing of their content: compared with what
// reading them gives, as cat would show it.
TEST_F(FileSystemMatrix, ProcAndSysFilesCopyToEveryKind) {
    SkipWithoutTools();
    if (IsSkipped()) {
        return;
    }
    ASSERT_TRUE(MountAll(""));
    for (const std::string source :
         {"/proc/version", "/proc/filesystems", "/sys/kernel/mm/transparent_hugepage/enabled",
          "/sys/devices/system/cpu/possible"}) {
        if (::access(source.c_str(), R_OK) != 0) {
            continue;
        }
        for (const FileSystem& to : systems) {
            if (to.copies.empty()) {
                continue;
            }
            SCOPED_TRACE(source + " -> " + to.name);
            const fs::path copy = to.copies / "pseudo";
            const RunResult result = RunCopyfile({source, copy.string()}, {});
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(ReadWhole(to.checkedAt / "pseudo"), ReadWhole(source));
            EXPECT_EQ(StatusOf(copy).mode, StatusOf(source).mode);
            fs::remove(copy);
        }
    }
}

} // namespace
