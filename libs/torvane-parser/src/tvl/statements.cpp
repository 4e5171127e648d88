/*
 * Dispatches top-level statements by keyword and adds the resulting facts, rules and preferences
 * to the theory in the context. Rules without a label get a prefix letter and a number based on
 * the rule count; the context remembers the highest number seen so that most of these need no
 * lookup. The label is settled first, its hash is passed along to add_new_rule, and the literals
 * are read in between. parse_statement also serves statements nested in claims, and attaches the
 * source line to errors that lack it.
 */
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "internal.hpp"

namespace torvane::parser::tvl {

using namespace torvane::core;

std::size_t rule_labels(const Theory& t) { return t.rule_count(); }

// mark is a rule count taken earlier; null means nothing was added since.
const Rule* first_new_rule(const Theory& t, std::size_t mark) {
  return mark < t.rule_count() ? &t.rules()[mark] : nullptr;
}

// Counts up from the rule count plus one until a label is unused: with three rules and f4 taken,
// the answer is f5. The buffer holds the prefix and the 20 digits a 64-bit number can need.
std::string next_free_label(const Theory& t, char prefix) {
  std::size_t n = t.rule_count() + 1;
  std::string label;
  while (true) {
    char buf[24];
    buf[0] = prefix;
    auto r = std::to_chars(buf + 1, buf + sizeof buf, n);
    label.assign(buf, r.ptr);
    if (!t.rule_by_label(label)) return label;
    ++n;
  }
}

std::string next_free_label(Context& cx, char prefix) {
  std::size_t n = cx.theory.rule_count() + 1;
  // Numbers above the highest one noted cannot be in use, so they need no lookup. The mark is
  // shared by all prefixes: an explicit r10 makes facts search as well until the rule count
  // reaches 10, which costs time but cannot cause a clash.
  if (n > cx.highest_numbered_label) {
    char buf[24];
    buf[0] = prefix;
    auto r = std::to_chars(buf + 1, buf + sizeof buf, n);
    return std::string(buf, r.ptr);
  }
  std::string label = next_free_label(cx.theory, prefix);
  // A label found by searching lies above the rule count, where later
  // automatic labels would otherwise be taken without a lookup.
  std::uint64_t taken = 0;
  // Suppose the first rule is labelled f2 by hand. The next fact finds f2 taken and gets f3. With
  // two rules, n is 3 again, and only because 3 was recorded here does the following fact search
  // on to f4.
  std::from_chars(label.data() + 1, label.data() + label.size(), taken);
  cx.highest_numbered_label = std::max(cx.highest_numbered_label, taken);
  return label;
}

namespace {
void note_label(Context& cx, std::string_view label) {
  // Keeps only labels that could equal an automatic one: a known prefix and a number without
  // leading zeros, so f07 is ignored. Numbers of more than 19 digits lie beyond any rule count
  // that could be reached.
  if (label.size() < 2 || label.size() > 20 || (label[0] != 'f' && label[0] != 's' && label[0] != 'r' && label[0] != 'd') ||
      label[1] == '0')
    return;
  std::uint64_t n = 0;
  auto r = std::from_chars(label.data() + 1, label.data() + label.size(), n);
  if (r.ec == std::errc::result_out_of_range) n = UINT64_MAX;
  else if (r.ec != std::errc() || r.ptr != label.data() + label.size()) return;
  cx.highest_numbered_label = std::max(cx.highest_numbered_label, n);
}
}  // namespace

Status parse_given(Context& cx, Args args, unsigned line) {
  if (args.empty()) return fail("fact requires at least one argument", line);
  // The label is known before the literal is read: its index slot is
  // fetched meanwhile.
  std::string label = next_free_label(cx, 'f');
  // The hash belongs to this exact label, which must not change before add_new_rule receives both.
  std::uint64_t label_hash = cx.theory.prefetch_label(label);
  // Facts carry most of a text's distinct constants, whose symbols are
  // seldom in cache: fetch them all before interning the first.
  auto prefetch_name = [](const SExpr& a) {
    // A quoted string can be empty, so the length is tested before the first character. Text
    // starting with a digit is mostly numbers, which are not interned.
    if (a.is_atom() && a.len && (a.text()[0] < '0' || a.text()[0] > '9')) intern::prefetch(a.text());
  };
  for (const SExpr& a : args) {
    if (a.is_list()) for (const SExpr& b : a.items()) prefetch_name(b);
    else prefetch_name(a);
  }
  auto lit = literals::parse_head_literal(args[0], line);
  if (!lit) return tl::unexpected(std::move(lit.error()));
  // Flat spelling: (given p a b) stores predicate p with arguments a and b, as (given (p a b))
  // would.
  if (args.size() >= 2 && args[0].is_atom()) {
    std::string_view n = args[0].text();
    if (n != "not" && n != "may" && n != "must" && n != "during" && n != "forbidden") {
      Literal flat;
      flat.predicate = intern::intern(n);
      flat.args.reserve(args.size() - 1);
      for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].is_list()) return fail("Expected atom argument", line);
        auto v = literals::parse_value(args[i].text(), line);
        if (!v) return tl::unexpected(std::move(v.error()));
        flat.args.push_back(*v);
      }
      *lit = std::move(flat);
    }
  }
  // The result is not checked, because next_free_label has just supplied an unused label.
  cx.theory.add_new_rule(Rule::make(std::move(label), RuleKind::Fact, {}, std::move(*lit)), label_hash);
  return {};
}

Status parse_rule(Context& cx, RuleKind kind, Args args, unsigned line) {
  if (args.size() < 2) return fail("rule requires at least body and head", line);
  std::optional<std::string_view> label;
  std::size_t at = 0;
  // With two arguments both are needed as body and head, so (normally bird flies) has no label,
  // while (normally r1 bird flies) is labelled r1. From here on, at is the index of the body and
  // at + 1 that of the head.
  if (args.size() >= 3 && args[0].is_atom()) {
    std::string_view t = args[0].text();
    if (t != "and" && t != "not" && !(t.size() && t[0] == '(')) label = t, at = 1;
  }
  if (label) {
    if (is_reserved_operator(*label))
      return fail(fmt::format("Reserved keyword '{}' cannot be used as a rule label", *label), line);
    if (is_aggregate(*label))
      return fail(fmt::format("'{}' is reserved for future use and cannot be used as a rule label", *label), line);
  }
  // The label is known before body and head are read: its index slot is
  // fetched meanwhile.
  std::string name;
  if (label) {
    name = std::string(*label);
    note_label(cx, name);
  } else {
    char prefix = kind == RuleKind::Strict ? 's' : kind == RuleKind::Defeasible ? 'r' : 'd';
    name = next_free_label(cx, prefix);
  }
  std::uint64_t label_hash = cx.theory.prefetch_label(name);
  auto body = literals::parse_body(args[at], line);
  if (!body) return tl::unexpected(std::move(body.error()));
  auto head = literals::parse_head_literal(args[at + 1], line);
  if (!head) return tl::unexpected(std::move(head.error()));
  Rule r = Rule::make(std::move(name), kind, std::move(body->elements), std::move(*head));
  r.set_allen(std::move(body->allen));
  r.set_state_queries(std::move(body->states));
  if (!cx.theory.add_new_rule(std::move(r), label_hash)) return fail(fmt::format("Duplicate rule label: {}", r.label), line);
  return {};
}

Status parse_prefer(Context& cx, Args args, unsigned line) {
  if (args.size() < 2) return fail("prefer requires at least two labels", line);
  for (const SExpr& a : args)
    if (a.is_list()) return fail("prefer arguments must be atoms", line);
  for (const SExpr& a : args) {
    if (is_reserved_operator(a.text()))
      return fail(fmt::format("Reserved keyword '{}' cannot be used as a rule label in prefer declaration", a.text()),
                  line);
    if (is_aggregate(a.text()))
      return fail(
          fmt::format("'{}' is reserved for future use and cannot be used as a rule label in prefer declaration",
                      a.text()),
          line);
  }
  // Labels form a chain: (prefer a b c) records a over b and b over c. All were checked above, so
  // a rejected statement records no pair.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) cx.theory.add_superiority(args[i].text(), args[i + 1].text());
  return {};
}

Status parse_during_rule(Context& cx, Args args, unsigned line) {
  if (args.size() != 3)
    return fail("temporal rule wrapper (during ...) requires exactly 3 arguments: rule-expr start end", line);
  if (!args[0].is_list()) return fail("(during ...) first argument must be a rule expression like (normally ...)", line);
  Args inner = args[0].items();
  if (inner.empty()) return fail("(during ...) inner expression cannot be empty", line);
  if (!inner[0].is_atom()) return fail("(during ...) inner expression must start with a keyword", line);
  // Both times are read before the rule, so a bad time leaves the theory unchanged. Variables are
  // not accepted here.
  auto start = literals::parse_time_point(args[1], line);
  if (!start) return tl::unexpected(std::move(start.error()));
  auto end = literals::parse_time_point(args[2], line);
  if (!end) return tl::unexpected(std::move(end.error()));
  TimePoint s = *start, e = *end;
  if (e < s) std::swap(s, e);
  std::size_t mark = rule_labels(cx.theory);
  std::string_view kw = inner[0].text();
  Args rest = inner.subspan(1);
  Status st;
  if (kw == "normally") st = parse_rule(cx, RuleKind::Defeasible, rest, line);
  else if (kw == "always") st = parse_rule(cx, RuleKind::Strict, rest, line);
  else if (kw == "except") st = parse_rule(cx, RuleKind::Defeater, rest, line);
  else if (kw == "given") st = parse_given(cx, rest, line);
  else
    return tl::unexpected(TvlParseError::parse(
        fmt::format("(during ...) inner expression must be given/always/normally/except, got '{}'", kw), line,
        lexer::context_line(cx.prepared, line)));
  if (!st) return st;
  // The inner statement adds at most one rule, so the one at mark is the rule to receive the
  // window.
  if (first_new_rule(cx.theory, mark)) cx.theory.rule_at(mark).set_window(Interval{s, e});
  return {};
}

Status parse_statement(Context& cx, const SExpr& form, unsigned line) {
  auto with_context = [&](std::string msg) {
    return tl::unexpected(TvlParseError::parse(std::move(msg), line, lexer::context_line(cx.prepared, line)));
  };
  if (form.is_atom()) return with_context("Expected list expression");
  Args items = form.items();
  // An empty list is accepted and does nothing.
  if (items.empty()) return {};
  if (items[0].is_list()) return with_context("Expected keyword");
  std::string_view kw = items[0].text();
  Args args = items.subspan(1);
  Status st;
  if (kw == "given") st = parse_given(cx, args, line);
  else if (kw == "normally") st = parse_rule(cx, RuleKind::Defeasible, args, line);
  else if (kw == "always") st = parse_rule(cx, RuleKind::Strict, args, line);
  else if (kw == "except") st = parse_rule(cx, RuleKind::Defeater, args, line);
  else if (kw == "during") st = parse_during_rule(cx, args, line);
  else if (kw == "prefer") st = parse_prefer(cx, args, line);
  else if (kw == "meta") st = metadata::parse_meta(cx, args, line);
  else if (kw == "claims") st = metadata::parse_claims(cx, args, line);
  else if (kw == "trusts") st = metadata::parse_trusts(cx, args, line);
  else if (kw == "decays") st = metadata::parse_decays(cx, args, line);
  else if (kw == "threshold") st = metadata::parse_threshold(cx, args, line);
  else if (kw == "#lang") return {};
  else return with_context(fmt::format("Unknown keyword: {}", kw));
  // Uses the error's own line, which for a statement nested in claims can differ from the line of
  // the outer form. Context that is already present, for instance from the nested call, is kept.
  if (!st && st.error().kind == TvlParseError::Kind::Parse && !st.error().context)
    st.error().context = lexer::context_line(cx.prepared, st.error().line);
  return st;
}

}  // namespace torvane::parser::tvl
