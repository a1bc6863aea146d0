// Which file systems sendfile may write into, by the magic numbers statfs
// gives: those where it fails or slows down are written with plain writes,
// the others keep the kernel-side copy. The numbers are written out here,
// as the kernel's headers and OpenZFS's define them, rather than taken from
// the code under test.
#include <cstdint>
#include <gtest/gtest.h>
#include <ios>
#include <ostream>
#include <string>

#include "engine/kernel_copy.h"

namespace {

struct FileSystemType {
    const char* name;
    uint32_t magic;
    bool sendFile;
};

void PrintTo(const FileSystemType& type, std::ostream* os) {
    *os << type.name << " (0x" << std::hex << std::uppercase << type.magic << ")";
}

constexpr FileSystemType kTypes[] = {
    // Each sendfile piece a transaction of its own, waiting for space near
    // a full pool or a quota.
    {"Zfs", 0x2FC12FC1, false},
    // The kernel's SMB clients (cifs, smb3 and the old smbfs) drop their
    // connection or report a full share as an I/O error under it.
    {"Cifs", 0xFF534D42, false},
    {"Smb2", 0xFE534D42, false},
    {"Smb", 0x517B, false},
    {"Ext4", 0xEF53, true},
    {"Tmpfs", 0x01021994, true},
    {"Xfs", 0x58465342, true},
    {"Btrfs", 0x9123683E, true},
    {"Fuse", 0x65735546, true},
    {"Nfs", 0x6969, true},
};

class SendFileInto : public testing::TestWithParam<FileSystemType> {};

TEST_P(SendFileInto, OnlyFileSystemsThatTakeItWell) {
    const FileSystemType& type = GetParam();
    EXPECT_EQ(SendFileMayWriteInto(type.magic), type.sendFile);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SendFileInto, testing::ValuesIn(kTypes),
                         [](const testing::TestParamInfo<FileSystemType>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
