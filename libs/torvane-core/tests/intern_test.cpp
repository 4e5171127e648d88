/*
 * Checks the table that turns names into Symbol numbers and back. The tests reach one shared table
 * through free functions, so they compare symbols with each other and expect no fixed number
 * except 0 for the empty name. Further tests cover use from several threads and growth of the
 * table.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "torvane/core/intern.hpp"

using namespace torvane::core;

TEST(Intern, EmptyNameIsZeroAndNamesAreStable) {
  EXPECT_EQ(intern::intern(""), 0u);
  EXPECT_EQ(intern::resolve(0), "");
  Symbol a = intern::intern("intern-test-a");
  EXPECT_EQ(intern::intern("intern-test-a"), a);
  EXPECT_NE(intern::intern("intern-test-b"), a);
  EXPECT_NE(intern::intern("P"), intern::intern("p"));
  EXPECT_EQ(intern::resolve(a), "intern-test-a");
  // A number that stands for no name resolves to the empty string instead of failing.
  EXPECT_EQ(intern::resolve(0xFFFFFFF0u), "");
}

// Only the first character counts, so "?" alone is a variable and a question mark at the end makes
// none. The empty name and a number without a name are not variables either.
TEST(Intern, VariablesAreTheNamesThatBeginWithAQuestionMark) {
  EXPECT_TRUE(is_variable(intern::intern("?intern-test-x")));
  EXPECT_TRUE(is_variable(intern::intern("?")));
  EXPECT_FALSE(is_variable(intern::intern("intern-test-x?")));
  EXPECT_FALSE(is_variable(intern::intern("_")));
  EXPECT_FALSE(is_variable(0));
  EXPECT_FALSE(is_variable(0xFFFFFFF0u));
}

TEST(Intern, ConcurrentInterningAgreesOnSymbols) {
  constexpr int kThreads = 8, kNames = 2000;
  // Sized before the threads start, and each thread writes only to its own row, so the results
  // need no lock.
  std::vector<std::vector<Symbol>> seen(kThreads, std::vector<Symbol>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        // The stride t + 1 gives each thread another order. A stride that shares a factor with
        // 2000 skips names: t = 1 reaches only even n. Skipped slots keep 0, which no name here
        // can have, and are left out of the comparison below.
        int n = (i * (t + 1)) % kNames;
        seen[t][n] = intern::intern("concurrent-" + std::to_string(n));
      }
    });
  for (auto& th : threads) th.join();
  for (int n = 0; n < kNames; ++n) {
    Symbol s = intern::intern("concurrent-" + std::to_string(n));
    EXPECT_EQ(intern::resolve(s), "concurrent-" + std::to_string(n));
    for (int t = 0; t < kThreads; ++t)
      if (seen[t][n] != 0) {
        EXPECT_EQ(seen[t][n], s);
      }
  }
}

// Short names are compared inside the table, longer ones through their
// stored copy, very long ones through the symbol list: names that differ
// only in length, in a zero byte or in their last byte stay apart in every
// form, also after the table has grown several times.
TEST(Intern, NamesOfEveryLengthStayApartAcrossGrowth) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, where a plain literal would end at the first one. The long
  // names step across 0x8000, and the last two have equal length but differ in their final byte.
  std::vector<std::string> names = {"a"s,          "a\0"s,         "a\0\0\0\0\0\0"s, "abcdefg",   "abcdefh",
                                    "abcdefgh",    "abcdefgi",     "abcdefg\0"s,     "\0"s,       "\0\0\0\0\0\0\0\0"s,
                                    std::string(0x7FFE, 'x'),      std::string(0x7FFF, 'x'), std::string(0x8000, 'x'),
                                    std::string(0x8000, 'x') + "y", std::string(0x8001, 'x')};
  std::vector<Symbol> first;
  for (const std::string& n : names) first.push_back(intern::intern(n));
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = i + 1; j < names.size(); ++j) EXPECT_NE(first[i], first[j]) << i << " " << j;
  // Forces growth between the first and second lookup; an entry lost on the way would get a new
  // symbol and fail below.
  for (int i = 0; i < 100000; ++i) intern::intern("growth-" + std::to_string(i));
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(intern::intern(names[i]), first[i]) << i;
    EXPECT_EQ(intern::resolve(first[i]), names[i]) << i;
  }
  EXPECT_EQ(intern::resolve(intern::intern("growth-99999")), "growth-99999");
}
