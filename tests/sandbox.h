#pragma once

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// A throwaway folder for one test, removed with everything mounted in it.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& Root() const { return root_; }
    std::filesystem::path Path(const std::string& name) const { return root_ / name; }

    // Writes `content` to `name` and gives it exactly `mode` (umask aside).
    void Write(const std::string& name, const std::string& content, mode_t mode = 0644) const;
    std::string Read(const std::string& name) const;
    mode_t Mode(const std::string& name) const; // permission bits, 07777
    bool Exists(const std::string& name) const;
    void MakeDir(const std::string& name, mode_t mode = 0755) const;
    void Symlink(const std::string& target, const std::string& name) const;

    // A copy of the executable under test inside the sandbox, which every
    // user can reach: the build folder may sit where only its owner can (a
    // 0700 temporary folder), and an emulator opens the executable as the
    // user it runs as.
    std::string InstallCopyfile() const;

    // Mounts a tmpfs at `name` (created if missing); returns false without
    // the privilege to mount.
    bool MountTmpfs(const std::string& name, const std::string& options, unsigned long flags = 0);

private:
    std::filesystem::path root_;
    std::vector<std::filesystem::path> mounts_;
};

// A file system made by `mkfs` (its program and options; the image is
// added) on an image in `box`, mounted at "mnt" until it goes out of scope.
// Its loop device clears itself once the image is unmounted, as it is when
// a killed test's mount namespace goes.
class LoopImage {
public:
    explicit LoopImage(const Sandbox& box) : box_(box) {}
    ~LoopImage();
    LoopImage(const LoopImage&) = delete;
    LoopImage& operator=(const LoopImage&) = delete;

    // Empty once mounted, else why not.
    std::string Mount(std::vector<std::string> mkfs);

private:
    const Sandbox& box_;
    bool mounted_ = false;
};

#define REQUIRE_IMAGE(image, mkfs)                                                                 \
    if (const std::string missing = (image).Mount(mkfs); !missing.empty()) {                       \
        GTEST_SKIP() << missing;                                                                   \
    }

std::string ReadWhole(const std::filesystem::path& path);

// Waits up to 10 s until a file system is mounted at `at` (its device is no
// longer its parent folder's), as a FUSE daemon does some time after it
// starts; false if none came.
bool WaitUntilMounted(const std::filesystem::path& at);

// Content of a given size that differs at every offset's low bytes, so that
// a misplaced or missing block shows.
std::string PatternText(size_t size);
