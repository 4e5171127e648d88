#include "reason/export.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/text/text.hpp"

namespace skav::reason {

namespace {

namespace tc = torvane::core;

// Comment text stays on its line whatever a path or literal holds.
std::string comment_text(std::string_view s) { return text::for_terminal(s); }

bool fact_label_form(std::string_view label) {
  return label.size() >= 2 && label[0] == 'f' && label[1] != '0' &&
         std::all_of(label.begin() + 1, label.end(), ascii_digit);
}

RuleKind kind_of(RuleStrength s) {
  switch (s) {
    case RuleStrength::Strict: return RuleKind::Strict;
    case RuleStrength::Defeasible: return RuleKind::Defeasible;
    case RuleStrength::Defeater: return RuleKind::Defeater;
  }
  return RuleKind::Strict;
}

// The theory's rule for a sourced rule, with its arithmetic, comparisons,
// temporal constraints and window; rebuilt from the sourced record for an
// earlier rule whose label a later one took over.
tc::Rule rule_of(const VaultReasoning& vr, const SourcedRule& sr) {
  if (const tc::Rule* r = vr.theory.rule_by_label(sr.label); r && r->head() == sr.head) {
    std::size_t literals = 0;
    bool same = true;
    for (const auto& e : r->body) {
      if (!e.is_literal()) continue;
      same = same && literals < sr.body.size() && e.literal() == sr.body[literals];
      ++literals;
    }
    if (same && literals == sr.body.size()) return *r;
  }
  std::vector<tc::BodyElement> body;
  body.reserve(sr.body.size());
  for (const auto& l : sr.body) body.push_back(tc::BodyElement{l});
  return tc::Rule::make(sr.label, kind_of(sr.rule_type), std::move(body), sr.head);
}

// The fact with its window: facts are stored as "__fact_<n>", numbered in
// the order of `facts`.
tc::Rule fact_of(const VaultReasoning& vr, std::size_t i) {
  const SourcedFact& f = vr.facts[i];
  if (const tc::Rule* r = vr.theory.rule_by_label(fmt::format("__fact_{}", i + 1)); r && r->head() == f.literal)
    return *r;
  return tc::Rule::make("", RuleKind::Fact, {}, f.literal);
}

void write_source(std::string& out, std::string_view file, std::uint32_t line) {
  fmt::format_to(std::back_inserter(out), "; --- From: {}:{} ---\n", comment_text(file), line);
}

}  // namespace

std::string theory_as_tvl(const VaultReasoning& vr, std::string_view vault_root, bool with_conclusions) {
  const ReasoningSummary& s = vr.summary;
  std::string out =
      fmt::format("; Theory extracted from vault: {}\n; {} source files, {} facts, {} rules, {} defeaters\n;\n",
                  comment_text(vault_root), s.source_file_count, s.fact_count, s.rule_count, s.defeater_count);
  auto facts = [&] {
    for (std::size_t i = 0; i < vr.facts.size(); ++i) {
      write_source(out, vr.facts[i].source_file.view(), vr.facts[i].source_line);
      fact_of(vr, i).to_tvl(out, tc::TvlLayout::Listing);
      out += '\n';
    }
  };
  // A label given twice keeps its last rule in the theory (the parser
  // refuses a label twice): the earlier rule is listed as a comment.
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < vr.rules.size(); ++i) last[vr.rules[i].label] = i;
  auto rules = [&] {
    for (std::size_t i = 0; i < vr.rules.size(); ++i) {
      const SourcedRule& r = vr.rules[i];
      write_source(out, r.source_file.view(), r.source_line);
      if (last[r.label] != i) {
        out += "; replaced by a later rule with its label: ";
        out += comment_text(rule_of(vr, r).to_tvl());
      } else {
        rule_of(vr, r).to_tvl(out, tc::TvlLayout::Listing);
      }
      out += '\n';
    }
  };
  const bool rules_first =
      std::any_of(vr.rules.begin(), vr.rules.end(), [](const SourcedRule& r) { return fact_label_form(r.label); });
  if (rules_first) {
    rules();
    facts();
  } else {
    facts();
    rules();
  }
  for (const auto& [sup, inf] : vr.theory.superiorities()) {
    out += "(prefer ";
    tc::quote_atom(out, sup);
    out += ' ';
    tc::quote_atom(out, inf);
    out += ")\n";
  }
  if (with_conclusions) {
    out += "\n; --- Conclusions ---\n";
    for (const auto& c : vr.conclusions)
      fmt::format_to(std::back_inserter(out), "; {} {}\n", conclusion_code(c.conclusion_type), comment_text(c.literal));
  }
  return out;
}

}  // namespace skav::reason
