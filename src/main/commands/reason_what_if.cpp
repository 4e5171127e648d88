// `reason what-if`: hypothetical TVL statements added to a copy of the
// vault theory, and the conclusions gained, changed and lost. Nothing of
// the hypothesis is stored.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text/text.hpp"

#include "base/fs/fs.hpp"
#include "base/output.hpp"
#include "main/commands/common.hpp"
#include "main/commands/reason_common.hpp"
#include "main/commands/reason_handlers.hpp"
#include "main/commands/reason_require.hpp"
#include "torvane/core/reason/reason.hpp"
#include "torvane/parser/parse.hpp"

namespace skav::main {

namespace {

// A hypothesis file larger than this is refused rather than read.
constexpr off_t kMaxHypothesisBytes = 16 * 1024 * 1024;

struct WhatIfConclusion {
  std::string literal;
  std::string conclusion_type;
};
constexpr auto json_shape(json::Of<WhatIfConclusion>) {
  using C = WhatIfConclusion;
  return json::record<C>("WhatIfConclusion", json::field("literal", &C::literal),
                         json::field("conclusion_type", &C::conclusion_type));
}

struct ConclusionChange {
  std::string literal;
  std::string was;
  std::string now;
};
constexpr auto json_shape(json::Of<ConclusionChange>) {
  using C = ConclusionChange;
  return json::record<C>("ConclusionChange", json::field("literal", &C::literal), json::field("was", &C::was),
                         json::field("now", &C::now));
}

struct WhatIfOutput {
  std::string hypothetical_tvl;
  std::vector<WhatIfConclusion> new_conclusions;
  std::vector<ConclusionChange> changed_conclusions;
  std::vector<WhatIfConclusion> removed_conclusions;
  std::uint64_t unchanged_count = 0;
  std::vector<types::Diagnostic> diagnostics;
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<WhatIfOutput>) {
  using O = WhatIfOutput;
  return json::record<O>("WhatIfOutput", json::field("hypothetical_tvl", &O::hypothetical_tvl),
                         json::field("new_conclusions", &O::new_conclusions),
                         json::field("changed_conclusions", &O::changed_conclusions),
                         json::field("removed_conclusions", &O::removed_conclusions),
                         json::field("unchanged_count", &O::unchanged_count),
                         json::field("diagnostics", &O::diagnostics),
                         json::field("snapshot", &O::snapshot).omit_if_none());
}

// (literal text, proof tag); ordered by literal, then tag in byte order.
using Pair = std::pair<std::string, std::string>;

Result<std::string> read_hypothesis(const std::string& path) {
  auto refuse = [&](Error cause) { return fail(std::move(cause).context(fmt::format("Cannot read file: {}", path))); };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return refuse(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return refuse(Error("not a regular file"));
  if (st.st_size > kMaxHypothesisBytes) return refuse(Error("file is larger than 16 MiB"));
  auto text = fs::read_text_file(path);
  if (!text) return refuse(Error(text.error().chain().back()));
  return text;
}

std::string joined_tags(const std::vector<std::string>& tags) { return fmt::format("{}", fmt::join(tags, ", ")); }

void compare(const std::set<Pair>& before, const std::set<Pair>& after, const std::optional<std::string>& goal,
             WhatIfOutput& out) {
  auto counts = [&](const Pair& p) { return !goal || p.first == *goal; };
  std::map<std::string, std::vector<std::string>> gained, lost;  // literal -> tags, both sorted
  for (const Pair& p : after) {
    if (!counts(p)) continue;
    if (before.count(p))
      ++out.unchanged_count;
    else
      gained[p.first].push_back(p.second);
  }
  for (const Pair& p : before)
    if (counts(p) && !after.count(p)) lost[p.first].push_back(p.second);

  for (const auto& [literal, tags] : gained) {
    auto l = lost.find(literal);
    if (l != lost.end()) {
      out.changed_conclusions.push_back({literal, joined_tags(l->second), joined_tags(tags)});
      continue;
    }
    for (const auto& t : tags) out.new_conclusions.push_back({literal, t});
  }
  for (const auto& [literal, tags] : lost) {
    if (gained.count(literal)) continue;
    for (const auto& t : tags) out.removed_conclusions.push_back({literal, t});
  }
}

std::string table_text(const WhatIfOutput& w) {
  std::string out = "What-if analysis: hypothetically adding:\n";
  out += fmt::format("  {}\n\n", text::trim_ascii_space(w.hypothetical_tvl));
  if (!w.new_conclusions.empty()) {
    out += "New conclusions:\n";
    for (const auto& c : w.new_conclusions) out += fmt::format("  {} {}\n", c.conclusion_type, c.literal);
    out += "\n";
  }
  if (!w.changed_conclusions.empty()) {
    out += "Changed conclusions:\n";
    for (const auto& c : w.changed_conclusions) out += fmt::format("  {} : was {} , now {}\n", c.literal, c.was, c.now);
    out += "\n";
  }
  if (!w.removed_conclusions.empty()) {
    out += "Removed conclusions:\n";
    for (const auto& c : w.removed_conclusions)
      out += fmt::format("  {} {} (no longer derived)\n", c.conclusion_type, c.literal);
    out += "\n";
  }
  if (w.new_conclusions.empty() && w.changed_conclusions.empty() && w.removed_conclusions.empty())
    out += "No changes to conclusions.\n";
  out += fmt::format("Unchanged: {}\n", w.unchanged_count);
  return out;
}

}  // namespace

Status cmd_reason_what_if(const GlobalOptions& cli, OutputMode mode, const cmd::reason::WhatIf& args) {
  // The hypothesis is checked before the vault is touched.
  if (args.tvl && args.file) return fail(input_error("Provide either inline TVL or --file, not both"));
  if (!args.tvl && !args.file) return fail(input_error("Provide inline TVL argument or --file <PATH>"));
  std::string text;
  if (args.tvl) {
    text = *args.tvl;
  } else {
    auto read = read_hypothesis(*args.file);
    if (!read) return tl::unexpected(std::move(read.error()));
    text = std::move(*read);
  }
  auto hypothesis = torvane::parser::parse(text);
  if (!hypothesis)
    return fail(input_error(fmt::format("Hypothetical TVL parse error: {}", hypothesis.error().display())));

  auto vault = load_and_reason(cli);
  if (!vault) return tl::unexpected(std::move(vault.error()));
  const LoadedVault& loaded = vault->loaded;
  const TheoryBuild& build = vault->build;
  const reason::VaultReasoning& vr = build.reasoning;

  std::set<Pair> before;
  for (const auto& c : vr.conclusions) before.emplace(c.literal, std::string(reason::conclusion_code(c.conclusion_type)));

  torvane::core::Theory combined = vr.theory;
  std::size_t facts = 0;
  for (const auto& rule : hypothesis->rules()) {
    if (rule.kind != torvane::core::RuleKind::Fact) {
      combined.add_rule(rule);
      continue;
    }
    // A label of its own, so a hypothetical fact never replaces a vault fact.
    combined.add_rule(torvane::core::Rule::make(fmt::format("__whatif_fact_{}", ++facts), torvane::core::RuleKind::Fact,
                                                {}, rule.head()));
  }
  for (const auto& [superior, inferior] : hypothesis->superiorities()) combined.add_superiority(superior, inferior);

  auto conclusions = torvane::core::reason(combined, torvane::core::ReasonConfig{});
  if (!conclusions)
    return fail(Error(conclusions.error().display()).context("Hypothetical reasoning failed"));
  std::set<Pair> after;
  for (const auto& c : *conclusions)
    after.emplace(c.literal.to_string(), std::string(torvane::core::conclusion_tag(c.conclusion_type)));

  WhatIfOutput out;
  out.hypothetical_tvl = text;
  compare(before, after, args.goal, out);
  out.diagnostics = vr.diagnostics;
  out.snapshot = loaded.snapshot;

  if (mode == OutputMode::Json) return print_json_result(out);
  write_stdout(table_text(out));
  return {};
}

}  // namespace skav::main
