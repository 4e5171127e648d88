/*
 * Checks a text handle one pointer wide whose copies share a single text. It must compare, convert
 * and print as that text, and stay valid while several threads copy and drop it.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/shared_text.hpp"

namespace skav {
namespace {

TEST(SharedText, IsOnePointerWideAndCopiesShareTheText) {
  EXPECT_EQ(sizeof(SharedText), sizeof(void*));
  const SharedText a(std::string("part0/Chain 00000.md"));
  SharedText b = a;
  // Equal addresses prove that the copy shares the text rather than duplicating it.
  EXPECT_EQ(b.data(), a.data());
  SharedText c = std::move(b);
  EXPECT_TRUE(b.empty());
  // A moved-from handle can still be read, as empty text.
  EXPECT_EQ(b.str(), "");
  EXPECT_EQ(c.data(), a.data());
  c = SharedText("other");
  EXPECT_EQ(a.str(), "part0/Chain 00000.md");  // the text outlives a holder that lets go
  EXPECT_EQ(c.str(), "other");
}

TEST(SharedText, ComparesAndPrintsAsItsText) {
  const SharedText none, x("x"), x2(std::string("x")), y("y");
  struct Case {
    bool got, want;
  };
  // A handle without text equals one made from "", so the two can't be told apart by comparison.
  const Case cases[] = {
      {none == SharedText(""), true},
      {none == "", true},
      {x == x2, true},
      {x == y, false},
      {x < y, true},
      {x == "x", true},
      {"x" == x, true},
      {x == std::string("x"), true},
      {x == std::string_view("y"), false},
      {x != y, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  const std::string& as_string = x;
  EXPECT_EQ(as_string, "x");
  EXPECT_EQ(fmt::format("[{}] [{}]", x, none), "[x] []");
}

// Holders on several threads let go of one text at once: it is freed
// once, after the last.
TEST(SharedText, CopiesOnManyThreads) {
  const SharedText text("shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        SharedText copy = text;
        // On failure ASSERT leaves only this thread's lambda; the other threads run on.
        ASSERT_EQ(copy.str(), "shared");
      }
    });
  // Each thread must be joined before the vector goes, since destroying a joinable std::thread
  // ends the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(text.str(), "shared");
}

}  // namespace
}  // namespace skav
