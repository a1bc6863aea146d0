#include "support/failure.h"

#include <gtest/gtest.h>

namespace {

TEST(Failure, DefaultIsNoFailure) {
    const Failure none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.Cause(), nullptr);
}

TEST(Failure, PlainHasItsTextAndNoCause) {
    const Failure err = Failure::Plain("failed to apply permission on a");
    EXPECT_TRUE(err);
    EXPECT_EQ(err.Text(), "failed to apply permission on a");
    EXPECT_EQ(err.Cause(), nullptr);
}

TEST(Failure, WrapPlacesArgumentsAndTheCauseText) {
    const Failure err = Failure::Wrap("failed to copy %s to %s: %w", {"a", "b"},
                                      Failure::Plain("read a: input/output error"));
    EXPECT_EQ(err.Text(), "failed to copy a to b: read a: input/output error");
    ASSERT_NE(err.Cause(), nullptr);
    EXPECT_EQ(err.Cause()->Text(), "read a: input/output error");
}

TEST(Failure, WrappedCausesNestAndKeepTheirOwnCauses) {
    const Failure inner = Failure::Plain("open x: permission denied");
    const Failure middle = Failure::Wrap("step %s: %w", {"one"}, Failure::Plain(inner.Text()));
    const Failure outer = Failure::Wrap(
        "outer: %w", {}, Failure::Wrap("step %s: %w", {"one"}, Failure::Plain(inner.Text())));
    EXPECT_EQ(outer.Text(), "outer: step one: open x: permission denied");
    ASSERT_NE(outer.Cause(), nullptr);
    EXPECT_EQ(outer.Cause()->Text(), middle.Text());
    ASSERT_NE(outer.Cause()->Cause(), nullptr);
    EXPECT_EQ(outer.Cause()->Cause()->Text(), inner.Text());
}

TEST(Failure, ArgumentsAreNotReadAsFormats) {
    const Failure err = Failure::Wrap("failed to open source file %s: %w", {"%w%s"},
                                      Failure::Plain("open %w%s: no such file or directory"));
    EXPECT_EQ(err.Text(), "failed to open source file %w%s: open %w%s: no such file or directory");
}

TEST(Failure, APercentThatIsNoVerbStays) {
    EXPECT_EQ(Failure::Wrap("100% of %s", {"x"}, {}).Text(), "100% of x");
    EXPECT_EQ(Failure::Wrap("ends in %", {}, {}).Text(), "ends in %");
}

} // namespace
