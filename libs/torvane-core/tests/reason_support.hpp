#pragma once
// Shared helpers of the reasoner tests: theories are written in TVL and
// conclusions compared as one line of "tag literal label" items.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "torvane/core/reason/reason.hpp"
#include "torvane/parser/parse.hpp"

namespace reason_test {

inline torvane::core::Theory tvl(std::string_view src) {
  auto t = torvane::parser::parse(src);
  if (!t) {
    ADD_FAILURE() << "does not parse: " << src << "\n" << t.error().display();
    return {};
  }
  return std::move(*t);
}

inline std::string text_of(const std::vector<torvane::core::Conclusion>& cs) {
  std::string out;
  for (const auto& c : cs) {
    if (!out.empty()) out += "; ";
    out += torvane::core::conclusion_tag(c.conclusion_type);
    out += ' ';
    out += c.literal.to_string();
    if (c.rule) out += " " + *c.rule;
  }
  return out;
}

inline std::string conclusions(std::string_view src, const torvane::core::ReasonConfig& config = {}) {
  auto r = torvane::core::reason(tvl(src), config);
  if (!r) return "ERROR " + r.error().display();
  return text_of(*r);
}

struct Case {
  const char* name;
  const char* src;
  const char* expected;
};

inline void run_cases(const std::vector<Case>& cases, const torvane::core::ReasonConfig& config = {}) {
  for (const Case& c : cases) EXPECT_EQ(conclusions(c.src, config), c.expected) << c.name << "\n" << c.src;
}

// Collects the circular-superiority warnings instead of printing them.
struct Warnings {
  std::vector<std::string> lines;
  Warnings() {
    torvane::core::set_warning_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Warnings() { torvane::core::set_warning_sink(nullptr); }
};

}  // namespace reason_test
