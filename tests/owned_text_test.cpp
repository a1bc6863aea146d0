#include "support/owned_text.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace {

// Short texts live in place, longer ones on the heap: every operation must
// give the same bytes on both sides of that line, and across it.
class OwnedTextSizes : public testing::TestWithParam<size_t> {};

TEST_P(OwnedTextSizes, AppendedBytesReadBackWithAClosingNul) {
    const std::string bytes =
        [] {
            std::string pattern;
            for (size_t i = 0; i < 200000; ++i) {
                pattern += static_cast<char>('a' + i % 26);
            }
            return pattern;
        }()
            .substr(0, GetParam());
    OwnedText text;
    // A byte at a time, then the rest at once: both ways of growing.
    const size_t first = bytes.size() / 2;
    for (size_t i = 0; i < first; ++i) {
        text.Append(bytes[i]);
    }
    text.Append(std::string_view(bytes).substr(first));
    EXPECT_FALSE(text.LostBytes());
    EXPECT_EQ(text.Size(), bytes.size());
    EXPECT_TRUE(text.View() == bytes);
    EXPECT_EQ(std::string(text.CString()), bytes);

    OwnedText moved(std::move(text));
    EXPECT_TRUE(moved.View() == bytes);
    EXPECT_TRUE(text.Empty());
    EXPECT_STREQ(text.CString(), "");

    OwnedText assigned("older");
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.View() == bytes);

    assigned.Truncate(bytes.size() / 3);
    EXPECT_TRUE(assigned.View() == bytes.substr(0, bytes.size() / 3));
    EXPECT_EQ(std::string(assigned.CString()), bytes.substr(0, bytes.size() / 3));
    assigned.Truncate(bytes.size() + 10);
    EXPECT_EQ(assigned.Size(), bytes.size() / 3);
}

// Empty, held in place up to its last byte, one past it, and an argument
// of 128 KiB, the most Linux passes in one.
INSTANTIATE_TEST_SUITE_P(Lengths, OwnedTextSizes, testing::Values(0, 1, 255, 256, 4096, 131072),
                         [](const testing::TestParamInfo<size_t>& param) {
                             return "Bytes" + std::to_string(param.param);
                         });

TEST(OwnedText, HoldsNulBytesAndBytesThatAreNoText) {
    OwnedText text(std::string_view("a\0\xff", 3));
    EXPECT_EQ(text.View(), std::string_view("a\0\xff", 3));
}

} // namespace
