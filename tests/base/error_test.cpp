/*
 * Fixes the exact text of errors. Each context call wraps the error in an outer message; report()
 * prints the outermost first with its causes below, and one_line() joins the same chain with
 * colons.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace skav {
namespace {

TEST(ErrorReport, PlainMessageIsOneLine) { EXPECT_EQ(Error("boom").report(), "Error: boom\n"); }

TEST(ErrorReport, OneCauseIsIndentedByFour) {
  Error e = Error("No such file or directory (os error 2)").context("Cannot resolve vault directory: nope");
  EXPECT_EQ(e.message(), "Cannot resolve vault directory: nope");
  EXPECT_EQ(e.report(),
            "Error: Cannot resolve vault directory: nope\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
}

// Numbers appear only from two causes on. A continuation line is indented by seven, four plus the
// width of "0: ", to line up with its message.
TEST(ErrorReport, SeveralCausesAreNumbered) {
  Error e = Error("root\nsecond line").context("middle").context("outer");
  EXPECT_EQ(e.report(),
            "Error: outer\n\nCaused by:\n"
            "    0: middle\n"
            "    1: root\n"
            "       second line\n");
}

TEST(ErrorReport, SingleCauseContinuationLines) {
  Error e = Error("a\nb").context("outer");
  EXPECT_EQ(e.report(), "Error: outer\n\nCaused by:\n    a\n    b\n");
}

TEST(ErrorOneLine, JoinsTheChainLeavingOutEmptyMessages) {
  EXPECT_EQ(Error("root").one_line(), "root");
  EXPECT_EQ(Error("root").context("middle").context("outer").one_line(), "outer: middle: root");
  EXPECT_EQ(Error().context("outer").one_line(), "outer");
  // An empty message leaves no stray ": " behind, wherever it stands in the chain.
  EXPECT_EQ(Error("root").context("").one_line(), "root");
}

TEST(ErrorContext, WithContextWrapsOnlyFailures) {
  Result<int> ok = 3;
  EXPECT_EQ(*with_context(ok, "x"), 3);
  Result<int> bad = fail("inner");
  auto wrapped = with_context(bad, "outer");
  ASSERT_FALSE(wrapped);
  // The chain runs from the outermost message to the root cause.
  EXPECT_EQ(wrapped.error().chain(), (std::vector<std::string>{"outer", "inner"}));
}

}  // namespace
}  // namespace skav
