/*
 * Reads the statements that annotate a theory: metadata, claims with a source, trust, thresholds
 * and decay. Most of them check their arguments and then store a record through cx.theory.
 * parse_claims is the exception: it runs its nested statements through parse_statement and
 * afterwards tags the rules they added. What was stored before an error stays in the theory, since
 * nothing here rolls back.
 */
#include <cmath>

#include <fmt/format.h>

#include "internal.hpp"

namespace torvane::parser::tvl::metadata {

using namespace torvane::core;

// Properties are (key value) lists, where the value is an atom or a list of atoms. Arguments that
// are atoms or have fewer than two items are skipped without an error, and items after the second
// are ignored.
Status parse_meta(Context& cx, Args args, unsigned line) {
  if (args.empty()) return fail("meta requires a label", line);
  if (args[0].is_list()) return fail("meta label must be an atom", line);
  std::string_view label = args[0].text();
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].is_list() || args[i].items().size() < 2) continue;
    Args prop = args[i].items();
    if (prop[0].is_list()) return fail("meta property key must be an atom", line);
    if (prop[1].is_atom()) {
      cx.theory.set_meta(label, prop[0].text(), MetaValue::text(std::string(prop[1].text())));
      continue;
    }
    std::vector<std::string> list;
    for (const SExpr& v : prop[1].items()) {
      if (v.is_list()) return fail("meta list values must be atoms", line);
      list.emplace_back(v.text());
    }
    cx.theory.set_meta(label, prop[0].text(), MetaValue::list(std::move(list)));
  }
  return {};
}

Status parse_claims(Context& cx, Args args, unsigned line) {
  if (args.empty()) return fail("claims requires a source", line);
  if (args[0].is_list()) return fail("claims source must be an atom", line);
  std::string_view source = args[0].text();
  // Option values by key, in the order they are recorded.
  static constexpr std::string_view options[] = {":at", ":sig", ":id", ":note"};
  static constexpr std::string_view keys[] = {"timestamp", "signature", "id", "note"};
  // Indexed like options and keys, so the three arrays must stay in step. A repeated option
  // overwrites its earlier value.
  std::optional<std::string_view> values[4];
  std::size_t i = 1;
  while (i < args.size() && args[i].is_atom()) {
    int k = -1;
    for (int o = 0; o < 4; ++o)
      if (args[i].text() == options[o]) k = o;
    // An atom that is no option ends the option list and is then handled as a statement, where
    // parse_statement rejects it for not being a list.
    if (k < 0) break;
    if (i + 1 >= args.size() || args[i + 1].is_list())
      return fail(fmt::format("claims {} requires a {} atom", options[k], keys[k]), line);
    values[k] = args[i + 1].text();
    i += 2;
  }
  for (; i < args.size(); ++i) {
    unsigned stmt_line = cx.lines.line_of(args[i].offset);
    // Rules are appended, so those from mark up to the new count belong to this statement: with 5
    // rules before and 6 after, only index 5 is tagged. A statement that adds no rule, such as
    // prefer, tags nothing.
    std::size_t mark = rule_labels(cx.theory);
    auto st = parse_statement(cx, args[i], stmt_line);
    if (!st) return st;
    for (std::size_t r = mark; r < cx.theory.rule_count(); ++r) {
      // A reference into the rule list, valid only as long as storing metadata leaves that list in
      // place.
      const std::string& label = cx.theory.rules()[r].label;
      cx.theory.set_meta_text(label, "source", source);
      for (int k = 0; k < 4; ++k)
        if (values[k]) cx.theory.set_meta_text(label, keys[k], *values[k]);
    }
  }
  return {};
}

namespace {
// Shared by trusts and threshold, which differ only in their texts.
Status unit_record(Context& cx, Args args, unsigned line, std::string_view what, std::string_view first,
                   void (Theory::*set)(std::string_view, double)) {
  if (args.size() != 2)
    return fail(fmt::format("{} requires exactly two arguments: {} and value", what, first), line);
  if (args[0].is_list()) return fail(fmt::format("{} {} must be an atom", what, first), line);
  if (args[1].is_list()) return fail(fmt::format("{} value must be a number", what), line);
  auto v = numbers::read_float_word(args[1].text());
  if (!v) return fail(fmt::format("{} value must be a number in [0.0, 1.0], got: {}", what, args[1].text()), line);
  // Written as a negated range test so that NaN, which fails both comparisons, is refused as well.
  // 0 and 1 themselves are accepted.
  if (!(*v >= 0.0 && *v <= 1.0))
    return fail(fmt::format("{} value must be in [0.0, 1.0], got: {}", what, format_float(*v)), line);
  (cx.theory.*set)(args[0].text(), *v);
  return {};
}
}  // namespace

Status parse_trusts(Context& cx, Args args, unsigned line) {
  return unit_record(cx, args, line, "trusts", "source", &Theory::set_trust);
}

Status parse_threshold(Context& cx, Args args, unsigned line) {
  return unit_record(cx, args, line, "threshold", "name", &Theory::set_threshold);
}

// Only the first three arguments are read. The parameter is parsed before the model name is
// checked, so a bad number is reported first.
Status parse_decays(Context& cx, Args args, unsigned line) {
  if (args.size() < 3) return fail("decays requires at least: source, model, parameter", line);
  if (args[0].is_list()) return fail("decays source must be an atom", line);
  if (args[1].is_list()) return fail("decays model must be an atom", line);
  if (args[2].is_list()) return fail("decays parameter must be a number", line);
  auto p = numbers::read_float_word(args[2].text());
  if (!p) return fail(fmt::format("decays parameter must be a number, got: {}", args[2].text()), line);
  std::string_view m = args[1].text();
  DecayModel model;
  if (m == "exponential") model = DecayModel::Exponential;
  else if (m == "linear") model = DecayModel::Linear;
  else if (m == "step") model = DecayModel::Step;
  else return fail(fmt::format("Unknown decay model: {}. Expected: exponential, linear, or step", m), line);
  cx.theory.set_decay(args[0].text(), model, *p);
  return {};
}

}  // namespace torvane::parser::tvl::metadata
