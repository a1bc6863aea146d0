#include "platform/error_text.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

struct TextCase {
    int number;
    const char* text;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << "errno " << c.number;
}

class ErrorTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(ErrorTextTest, MatchesTheTable) {
    EXPECT_EQ(ErrorText(GetParam().number).View(), GetParam().text);
}

// Keyed by the target's own names, the texts hold on every processor,
// MIPS with its numbers of its own included.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorTextTest,
    testing::Values(
        // The first and the last of the table, and the ones users meet.
        TextCase{EPERM, "operation not permitted"}, TextCase{ENOENT, "no such file or directory"},
        TextCase{EINTR, "interrupted system call"}, TextCase{EIO, "input/output error"},
        TextCase{EACCES, "permission denied"}, TextCase{EEXIST, "file exists"},
        TextCase{EXDEV, "invalid cross-device link"}, TextCase{ENOTDIR, "not a directory"},
        TextCase{EISDIR, "is a directory"}, TextCase{EINVAL, "invalid argument"},
        TextCase{ETXTBSY, "text file busy"}, TextCase{EFBIG, "file too large"},
        TextCase{ENOSPC, "no space left on device"}, TextCase{EROFS, "read-only file system"},
        TextCase{ENAMETOOLONG, "file name too long"},
        TextCase{ELOOP, "too many levels of symbolic links"},
        TextCase{EDQUOT, "disk quota exceeded"},
        TextCase{ERFKILL, "operation not possible due to RF-kill"},
        // A leading abbreviation keeps its capitals; other capitals stay too.
        TextCase{EDOTDOT, "RFS specific error"}, TextCase{ENAVAIL, "no XENIX semaphores available"},
        TextCase{ELIBSCN, ".lib section in a.out corrupted"},
        TextCase{EREMOTEIO, "remote I/O error"},
        // Numbers without a description anywhere.
        TextCase{4095, "errno 4095"}, TextCase{0, "errno 0"}, TextCase{-5, "errno -5"}));

// The numbers the common Linux processors leave without a name, and the
// first past the table; MIPS numbers its errors otherwise.
class UnnamedNumber : public testing::TestWithParam<int> {};

TEST_P(UnnamedNumber, IsShownAsANumber) {
    if (ELOOP != 40) {
        GTEST_SKIP() << "this processor numbers its errors its own way (ELOOP is " << ELOOP << ")";
    }
    EXPECT_EQ(ErrorText(GetParam()).View(), "errno " + std::to_string(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(CommonNumbering, UnnamedNumber, testing::Values(41, 58, 133));

TEST(ErrorText, NoEntryIsEmptyOrOpensWithACapitalWord) {
    for (int number = 1; number <= 132; ++number) {
        const std::string text(ErrorText(number).View());
        ASSERT_FALSE(text.empty()) << number;
        if (number != EDOTDOT) {
            EXPECT_FALSE(text[0] >= 'A' && text[0] <= 'Z') << number << ": " << text;
        }
    }
}

// Every text of the table against the C library's own description, which
// the table restates: the test programs link with glibc, whose strerror in
// the C locale is the text the table must give, its first letter in lower
// case unless the first word is an abbreviation. Any two texts swapped, or
// one misspelt, shows here. Numbers the table leaves unnamed are the
// processor's own (PowerPC's 58, MIPS's extra numbers) or past its end
// (EHWPOISON): the rows above and UnnamedNumber cover those. MIPS numbers up
// to 1133 (EDQUOT).
TEST(ErrorText, EveryTextIsWhatTheCLibrarySays) {
    int named = 0;
    for (int number = 1; number <= 1200; ++number) {
        const std::string text(ErrorText(number).View());
        if (text.rfind("errno ", 0) == 0) {
            continue;
        }
        ++named;
        std::string expected = std::strerror(number);
        if (expected.size() > 1 && std::isupper(static_cast<unsigned char>(expected[1])) == 0) {
            expected[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(expected[0])));
        }
        EXPECT_EQ(text, expected) << "errno " << number;
    }
    EXPECT_GT(named, 100) << "the table's entries were not reached";
}

TEST(SystemFailure, NamesTheOperationAndThePath) {
    EXPECT_EQ(SystemFailure("open", "conf/a.txt", ENOENT).Text(),
              "open conf/a.txt: no such file or directory");
    EXPECT_EQ(SystemFailure("stat", "", 58).Text(), "stat : errno 58");
}

} // namespace
