#include "sandbox.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>

#include "run_program.h"

Sandbox::Sandbox() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "copyfile-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    root_ = pattern;
    // Tests that drop to another user work in here too.
    std::filesystem::permissions(root_, std::filesystem::perms::all);
}

Sandbox::~Sandbox() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
        ::umount2(it->c_str(), MNT_DETACH);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void Sandbox::Write(const std::string& name, const std::string& content, mode_t mode) const {
    const auto path = Path(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string Sandbox::Read(const std::string& name) const {
    return ReadWhole(Path(name));
}

std::string ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

mode_t Sandbox::Mode(const std::string& name) const {
    struct stat status {};
    if (::stat(Path(name).c_str(), &status) != 0) {
        ADD_FAILURE() << "stat " << Path(name);
        return 0;
    }
    return status.st_mode & 07777;
}

bool Sandbox::Exists(const std::string& name) const {
    struct stat status {};
    return ::lstat(Path(name).c_str(), &status) == 0;
}

void Sandbox::MakeDir(const std::string& name, mode_t mode) const {
    ASSERT_EQ(::mkdir(Path(name).c_str(), mode), 0) << name;
    ASSERT_EQ(::chmod(Path(name).c_str(), mode), 0) << name;
}

void Sandbox::Symlink(const std::string& target, const std::string& name) const {
    ASSERT_EQ(::symlink(target.c_str(), Path(name).c_str()), 0) << name;
}

std::string Sandbox::InstallCopyfile() const {
    const auto installed = Path("bin") / "copyfile";
    std::filesystem::create_directories(installed.parent_path());
    std::filesystem::copy_file(CopyfilePath(), installed,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(Path("bin"), std::filesystem::perms::all);
    return installed.string();
}

bool Sandbox::MountTmpfs(const std::string& name, const std::string& options, unsigned long flags) {
    const auto path = Path(name);
    std::filesystem::create_directories(path);
    if (::mount("tmpfs", path.c_str(), "tmpfs", flags, options.c_str()) != 0) {
        return false;
    }
    mounts_.push_back(path);
    return true;
}

LoopImage::~LoopImage() {
    if (mounted_ && ::umount2(box_.Path("mnt").c_str(), 0) != 0) {
        ::umount2(box_.Path("mnt").c_str(), MNT_DETACH);
    }
}

std::string LoopImage::Mount(std::vector<std::string> mkfs) {
    if (!IsRoot()) {
        return "needs root to attach a loop device and mount";
    }
    if (::access(("/sbin/" + mkfs.front()).c_str(), X_OK) != 0 &&
        ::access(("/usr/sbin/" + mkfs.front()).c_str(), X_OK) != 0) {
        return "needs " + mkfs.front();
    }
    const std::string image = box_.Path("fs.img").string();
    { std::ofstream(image).close(); }
    std::filesystem::resize_file(image, uintmax_t{512} << 20);
    mkfs.push_back(image);
    if (RunProgram(mkfs).exitStatus != 0) {
        return mkfs.front() + " could not make a file system";
    }
    std::filesystem::create_directory(box_.Path("mnt"));
    mounted_ =
        RunProgram({"mount", "-o", "loop", image, box_.Path("mnt").string()}).exitStatus == 0;
    return mounted_ ? "" : "no loop device could be attached";
}

bool WaitUntilMounted(const std::filesystem::path& at) {
    struct stat parent {};
    if (::stat(at.parent_path().c_str(), &parent) != 0) {
        return false;
    }
    for (int i = 0; i < 1000; ++i) {
        struct stat now {};
        if (::stat(at.c_str(), &now) == 0 && now.st_dev != parent.st_dev) {
            return true;
        }
        ::usleep(10000);
    }
    return false;
}

std::string PatternText(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>((i * 7 + i / 4096) % 251);
    }
    return text;
}
