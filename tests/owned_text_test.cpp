#include "support/owned_text.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

// An allocation that cannot be had is to come back as nullptr, as it does
// without the sanitizers, rather than end the test.
extern "C" const char* __asan_default_options() { // NOLINT
    return "allocator_may_return_null=1";
}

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

// Memory that cannot be had, from the allocator (an exabyte) or because
// the size is past any text (where growing would wrap round): the text says
// it lost bytes and keeps what it held, in place and on the heap alike.
class OwnedTextRefused : public testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(OwnedTextRefused, KeepsWhatItHeldAndSaysSo) {
    const auto [held, impossible] = GetParam();
    const std::string before(held, 'h');
    OwnedText reserved(before);
    reserved.Reserve(impossible);
    EXPECT_TRUE(reserved.LostBytes());
    EXPECT_TRUE(reserved.View() == before);

    OwnedText appended(before);
    // Never read: the size is refused first.
    appended.Append(std::string_view(before.data(), impossible));
    EXPECT_TRUE(appended.LostBytes());
    EXPECT_TRUE(appended.View() == before);
    EXPECT_EQ(std::string(appended.CString()), before);
    appended.Truncate(0);
    appended.Append("still usable");
    EXPECT_TRUE(appended.View() == "still usable");
}

// An exabyte only where size_t can say it: a 32-bit process might be given
// any size it can name below the guard.
std::vector<size_t> ImpossibleSizes() {
    std::vector<size_t> sizes = {~size_t{0} / 2, ~size_t{0}};
    if (sizeof(size_t) == 8) {
        sizes.push_back(~size_t{0} >> 4);
    }
    return sizes;
}

INSTANTIATE_TEST_SUITE_P(Sizes, OwnedTextRefused,
                         testing::Combine(testing::Values(size_t{3}, size_t{300}),
                                          testing::ValuesIn(ImpossibleSizes())),
                         [](const testing::TestParamInfo<OwnedTextRefused::ParamType>& param) {
                             const size_t size = std::get<1>(param.param);
                             return std::string(std::get<0>(param.param) > 255 ? "OnTheHeap"
                                                                               : "InPlace") +
                                    (size == ~size_t{0}       ? "_Largest"
                                     : size == ~size_t{0} / 2 ? "_Half"
                                                              : "_Exabyte");
                         });

// Room reserved on the heap and then filled to its last byte: the closing
// NUL still has its place (the sanitizers see a byte written past it).
TEST(OwnedText, AppendThatFillsTheHeapRoomExactly) {
    OwnedText text;
    text.Reserve(1000);
    EXPECT_FALSE(text.LostBytes());
    const std::string bytes(1000, 'f');
    text.Append(bytes);
    EXPECT_FALSE(text.LostBytes());
    EXPECT_EQ(text.Size(), 1000U);
    EXPECT_EQ(std::string(text.CString()), bytes);
    text.Append('!');
    EXPECT_EQ(std::string(text.CString()), bytes + "!");
}

TEST(OwnedText, HoldsNulBytesAndBytesThatAreNoText) {
    OwnedText text(std::string_view("a\0\xff", 3));
    EXPECT_EQ(text.View(), std::string_view("a\0\xff", 3));
}

} // namespace
