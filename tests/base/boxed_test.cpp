/*
 * Checks an optional value held in the space of one pointer. It must copy its value deeply, become
 * empty when moved from, and compare and convert like std::optional.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/boxed.hpp"

namespace skav {
namespace {

TEST(Boxed, IsOnePointerWide) { EXPECT_EQ(sizeof(Boxed<std::string>), sizeof(void*)); }

TEST(Boxed, CopiesAreDeepAndMovesLeaveNone) {
  Boxed<std::string> a = std::string("intro");
  Boxed<std::string> b = a;
  *b += "-2";
  // The append went through b alone; a shared value would have changed a too.
  EXPECT_EQ(*a, "intro");
  EXPECT_EQ(*b, "intro-2");
  Boxed<std::string> c = std::move(b);
  // Differs from std::optional, which still holds a moved-from value after a move.
  EXPECT_FALSE(b.has_value());
  EXPECT_EQ(*c, "intro-2");
  c = a;
  EXPECT_EQ(*c, "intro");
  a = std::nullopt;
  EXPECT_FALSE(a);
  EXPECT_EQ(*c, "intro");
}

TEST(Boxed, ComparesAsAnOptional) {
  const Boxed<std::string> none, x = std::string("x"), y = std::string("y");
  struct Case {
    bool got, want;
  };
  // Covers a box against a box, nullopt, an optional and a bare value; an empty box equals no bare
  // value.
  const Case cases[] = {
      {none == Boxed<std::string>(), true},
      {none == x, false},
      {x == Boxed<std::string>(std::string("x")), true},
      {x == y, false},
      {none == std::nullopt, true},
      {x == std::nullopt, false},
      {x == std::optional<std::string>("x"), true},
      {x == std::optional<std::string>(), false},
      {none == std::optional<std::string>(), true},
      {x == std::string("x"), true},
      {none == std::string("x"), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(Boxed, TakesAndGivesOptionals) {
  Boxed<std::string> from_set = std::optional<std::string>("a");
  Boxed<std::string> from_none = std::optional<std::string>();
  EXPECT_EQ(from_set.optional(), std::optional<std::string>("a"));
  EXPECT_EQ(from_none.optional(), std::nullopt);
  EXPECT_EQ(from_none.value_or("fallback"), "fallback");
  EXPECT_THROW((void)from_none.value(), std::bad_optional_access);
  // The arguments go to the string's constructor, here three times 'z', and the empty box becomes
  // set.
  from_none.emplace(3, 'z');
  EXPECT_EQ(*from_none, "zzz");
}

}  // namespace
}  // namespace skav
