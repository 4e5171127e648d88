/*
 * Gives a rule block two fingerprints by separate routes. The first tidies the text without
 * parsing it, so it also covers blocks that do not parse; the second parses the block and writes
 * its facts, rules and superiorities in sorted order, so moving a whole statement leaves it
 * unchanged. hash_tvl_block runs both on the same raw text.
 */
#include "merkle/tvl_hash.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include "markdown/text.hpp"
#include "merkle/blake3.hpp"
#include "torvane/core/model.hpp"
#include "torvane/parser/parse.hpp"

namespace skav::merkle {

namespace {

// These words go into the hashed text, so changing one changes ast_hash for the blocks that use
// it.
std::string_view rule_kind_word(torvane::core::RuleKind k) {
  switch (k) {
    case torvane::core::RuleKind::Strict: return "strict";
    case torvane::core::RuleKind::Defeasible: return "defeasible";
    case torvane::core::RuleKind::Defeater: return "defeater";
    case torvane::core::RuleKind::Fact: break;
  }
  return "fact";
}

}  // namespace

std::string normalise_tvl_text(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only whole comment lines go, indented ones too; a ";;" after other text stays. The three
    // lines "a", ";; x" and " b" end as "a b".
    if (markdown::trim_white_space(line).starts_with(";;")) continue;
    if (!first) kept.push_back('\n');
    first = false;
    kept.append(line);
  }
  return markdown::collapse_white_space(kept);
}

std::optional<std::string> canonical_tvl_text(std::string_view text) {
  auto theory = torvane::parser::parse(text);
  if (!theory) return std::nullopt;
  std::vector<std::string> facts;
  // (label, kind word, body, head)
  std::vector<std::tuple<std::string, std::string_view, std::string, std::string>> rules;
  for (const torvane::core::Rule& rule : theory->rules()) {
    std::string head;
    rule.head().fmt(head);
    if (rule.kind == torvane::core::RuleKind::Fact) {
      facts.push_back(std::move(head));
      continue;
    }
    // Body literals keep their written order, so swapping two different ones gives another
    // canonical text.
    std::string body;
    for (std::size_t i = 0; i < rule.body.size(); ++i) {
      if (i) body.push_back(',');
      rule.body[i].fmt(body);
    }
    rules.emplace_back(rule.label, rule_kind_word(rule.kind), std::move(body), std::move(head));
  }
  std::vector<std::pair<std::string, std::string>> sups = theory->superiorities();
  std::sort(facts.begin(), facts.end());
  std::sort(rules.begin(), rules.end());
  std::sort(sups.begin(), sups.end());
  std::string out;
  for (const std::string& f : facts) out.append("f:").append(f).push_back('\n');
  for (const auto& [label, kind, body, head] : rules) {
    // A strict rule with label l1, a body printed as a and b, and head c becomes
    // r:strict:l1:a,b:c.
    out.append("r:").append(kind).append(":").append(label).append(":").append(body).append(":").append(head);
    out.push_back('\n');
  }
  for (const auto& [sup, inf] : sups) out.append("s:").append(sup).append(">").append(inf).push_back('\n');
  return out;
}

types::TvlLeafHash hash_tvl_block(std::string_view text) {
  types::TvlLeafHash h;
  h.content_hash = blake3(normalise_tvl_text(text));
  if (auto canon = canonical_tvl_text(text)) h.ast_hash = blake3(*canon);
  return h;
}

}  // namespace skav::merkle
