#include "support/clean_path.h"

#include <gtest/gtest.h>

namespace {

struct CleanCase {
    const char* path;
    const char* cleaned;
};

// Shown as the path and what it becomes, with bytes that are not printable
// as escapes, so that a failing row names itself.
void PrintTo(const CleanCase& c, std::ostream* os) {
    const auto show = [&](const char* text) {
        *os << '"';
        for (const char* p = text; *p != '\0'; ++p) {
            const auto byte = static_cast<unsigned char>(*p);
            if (byte < 0x20 || byte >= 0x7f) {
                *os << "\\x"
                    << "0123456789abcdef"[byte >> 4U] << "0123456789abcdef"[byte & 0xfU];
            } else {
                *os << *p;
            }
        }
        *os << '"';
    };
    show(c.path);
    *os << " to ";
    show(c.cleaned);
}

class CleanPathTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, FollowsTheLexicalRules) {
    EXPECT_EQ(CleanPath(GetParam().path).View(), GetParam().cleaned)
        << "input: \"" << GetParam().path << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Table, CleanPathTest,
    testing::Values(
        // Already clean.
        CleanCase{"a", "a"}, CleanCase{"a/b", "a/b"}, CleanCase{"/", "/"},
        CleanCase{"/a/b", "/a/b"}, CleanCase{"..", ".."}, CleanCase{"../../a", "../../a"},
        // Nothing left.
        CleanCase{"", "."}, CleanCase{".", "."}, CleanCase{"./", "."}, CleanCase{"a/..", "."},
        CleanCase{"./a/../.", "."},
        // Runs of slashes, and trailing slashes.
        CleanCase{"a//b", "a/b"}, CleanCase{"//a///b//", "/a/b"}, CleanCase{"a/", "a"},
        CleanCase{"///", "/"}, CleanCase{"notes.txt/", "notes.txt"},
        // "." elements.
        CleanCase{"./a", "a"}, CleanCase{"a/./b", "a/b"}, CleanCase{"/./a/.", "/a"},
        CleanCase{"./conf//a.txt/", "conf/a.txt"},
        // ".." elements.
        CleanCase{"a/b/..", "a"}, CleanCase{"a/b/../c", "a/c"}, CleanCase{"a/b/../..", "."},
        CleanCase{"a/b/../../..", ".."}, CleanCase{"a/../../b", "../b"}, CleanCase{"../a/..", ".."},
        CleanCase{"../a/../..", "../.."}, CleanCase{"/..", "/"}, CleanCase{"/../..", "/"},
        CleanCase{"/../etc/./x", "/etc/x"}, CleanCase{"/a/../..", "/"},
        CleanCase{"/a/b/../../c", "/c"},
        // Names that only look special, and bytes that are not text.
        CleanCase{"...", "..."}, CleanCase{"a/.b/..c", "a/.b/..c"}, CleanCase{"-", "-"},
        CleanCase{"\xff\xfe/./\x01", "\xff\xfe/\x01"}, CleanCase{"a b/ /c", "a b/ /c"}));

} // namespace
