#include "base/text/find.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using skav::text::find_bytes;

// Every start offset and needle over texts of a three-letter alphabet, of
// lengths on both sides of the sixteen-byte steps: the answers are
// string_view::find's.
TEST(FindBytes, AnswersAsStringViewFindDoes) {
  std::uint32_t seed = 11;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 400; ++round) {
    std::string hay(next() % 70, ' ');
    for (char& c : hay) c = "aab"[next() % 3];
    std::string needle(1 + next() % 6, ' ');
    for (char& c : needle) c = "aab"[next() % 3];
    for (std::size_t from = 0; from <= hay.size() + 1; ++from) {
      ASSERT_EQ(find_bytes(hay, needle, from), std::string_view(hay).find(needle, from))
          << hay << " / " << needle << " from " << from;
    }
  }
}

// The same over hays of both cases and bytes next to the letters' (@ [ `
// {), against find_bytes over the hay lowered.
TEST(FindBytes, TheLoweredReadingAnswersAsTheLoweredHayDoes) {
  std::uint32_t seed = 5;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 400; ++round) {
    std::string hay(next() % 70, ' ');
    for (char& c : hay) c = "aAbB@[`{"[next() % 8];
    std::string lowered = hay;
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    std::string needle(1 + next() % 5, ' ');
    for (char& c : needle) c = "ab@[`{"[next() % 6];
    for (std::size_t from = 0; from <= hay.size() + 1; ++from) {
      ASSERT_EQ(skav::text::find_ascii_lowered(hay, needle, from), find_bytes(lowered, needle, from))
          << hay << " / " << needle << " from " << from;
    }
  }
  EXPECT_TRUE(skav::text::is_ascii("plain text, long enough for a word at a time"));
  EXPECT_FALSE(skav::text::is_ascii("plain text, long enough for a word at a time Ã©"));
  EXPECT_FALSE(skav::text::is_ascii("Ã© first"));
}

// Needles whose bytes differ in how common they are in prose, so that the
// two bytes tried first sit anywhere in the needle.
TEST(FindBytes, TheLoweredReadingFindsTheFirstPlaceWhicheverBytesItTries) {
  std::uint32_t seed = 9;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 600; ++round) {
    std::string hay(next() % 200, ' ');
    for (char& c : hay) c = "eEzZqQ a.1"[next() % 10];
    std::string lowered = hay;
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    std::string needle(1 + next() % 7, ' ');
    for (char& c : needle) c = "ezq a.1"[next() % 7];
    for (std::size_t from = 0; from <= hay.size() + 1; ++from) {
      ASSERT_EQ(skav::text::find_ascii_lowered(hay, needle, from), find_bytes(lowered, needle, from))
          << hay << " / " << needle << " from " << from;
    }
  }
}

TEST(FindBytes, EdgeCases) {
  const std::string long_hay = std::string(40, 'x') + "needle" + std::string(40, 'x');
  struct Case {
    std::string_view hay, needle;
    std::size_t from, want;
  };
  const Case cases[] = {
      {"", "", 0, 0},
      {"abc", "", 3, 3},
      {"abc", "", 4, std::string_view::npos},
      {"abc", "abcd", 0, std::string_view::npos},
      {"abc", "c", 2, 2},
      {long_hay, "needle", 0, 40},
      {long_hay, "needle", 41, std::string_view::npos},
      {long_hay, "xn", 0, 39},
      {std::string_view("a\0b\0c", 5), std::string_view("\0c", 2), 0, 3},
      {"\xff\xfe\xff", "\xfe\xff", 0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(find_bytes(c.hay, c.needle, c.from), c.want) << c.hay << " / " << c.needle;
}

}  // namespace
