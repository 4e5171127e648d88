#include "reason/vault_reasoning.hpp"

#include "base/ascii.hpp"
#include "base/text/text.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/json.hpp"
#include "history/git_provenance.hpp"
#include "merkle/merkle.hpp"
#include "merkle/tvl_hash.hpp"
#include "torvane/core/intern.hpp"
#include "torvane/parser/lexer.hpp"
#include "torvane/parser/parse.hpp"

namespace skav::reason {

namespace core = torvane::core;
namespace lexer = torvane::parser::tvl::lexer;

std::optional<RuleSource> VaultReasoning::source_at(std::size_t position) const {
  if (position >= origins.size()) return std::nullopt;
  const RuleOrigin& o = origins[position];
  const BlockPlace& p = places[o.place];
  return RuleSource{p.source_file.view(), p.source_page.view(), o.line};
}

bool VaultReasoning::keeps(const SourcedRule& rule) const {
  const auto pos = theory.position_of(rule.label);
  if (!pos) return false;
  const auto src = source_at(*pos);
  return src && src->line == rule.source_line && src->file == rule.source_file.view() &&
         src->page == rule.source_page.view();
}

RuleStrength strength_of(RuleKind kind) {
  switch (kind) {
    case RuleKind::Defeasible: return RuleStrength::Defeasible;
    case RuleKind::Defeater: return RuleStrength::Defeater;
    default: return RuleStrength::Strict;
  }
}

std::string_view strength_name(RuleStrength s) {
  switch (s) {
    case RuleStrength::Strict: return "Strict";
    case RuleStrength::Defeasible: return "Defeasible";
    default: return "Defeater";
  }
}

std::string_view conclusion_code(ConclusionType t) { return core::conclusion_tag(t); }

std::string_view contribution_text(RuleKind kind) {
  switch (kind) {
    case RuleKind::Fact: return "fact";
    case RuleKind::Strict: return "strict_rule";
    case RuleKind::Defeasible: return "defeasible_rule";
    default: return "defeater";
  }
}

std::string rule_text(const SourcedRule& rule) {
  const std::string_view arrow = rule.rule_type == RuleStrength::Strict       ? "->"
                                 : rule.rule_type == RuleStrength::Defeasible ? "=>"
                                                                              : "~>";
  if (rule.body.empty()) return fmt::format("{}: {} {}", rule.label, arrow, rule.head.to_string());
  std::string body;
  for (const auto& b : rule.body) {
    if (!body.empty()) body += ", ";
    body += b.to_string();
  }
  return fmt::format("{}: {} {} {}", rule.label, body, arrow, rule.head.to_string());
}

namespace {
constexpr auto kConclusionTypeShape = json::enumeration(
    json::named(ConclusionType::DefinitelyProvable, "+D"), json::named(ConclusionType::DefinitelyNotProvable, "-D"),
    json::named(ConclusionType::DefeasiblyProvable, "+d"), json::named(ConclusionType::DefeasiblyNotProvable, "-d"));
constexpr auto kRuleStrengthShape =
    json::enumeration(json::named(RuleStrength::Strict, "Strict"), json::named(RuleStrength::Defeasible, "Defeasible"),
                      json::named(RuleStrength::Defeater, "Defeater"));
}  // namespace

Error reasoner_error(const core::ReasonerError& e) {
  using K = core::ReasonerError::Kind;
  ErrorKind kind = ErrorKind::Failure;
  switch (e.kind) {
    case K::RuleNotFound: kind = ErrorKind::NotFound; break;
    case K::InvalidLiteral: kind = ErrorKind::Usage; break;
    // Rules that do not parse, hold together or pass the checks.
    case K::TheoryError:
    case K::Validation:
    case K::Parse: kind = ErrorKind::Invalid; break;
    case K::ReasoningError: break;
  }
  return Error(e.display()).with_kind(kind);
}

bool ConclusionTypeCodec::read(json::Reader& r, ConclusionType& out) {
  return json::detail::read_enum(r, out, kConclusionTypeShape);
}
void ConclusionTypeCodec::write(json::Writer& w, ConclusionType v) {
  json::detail::write_enum(w, v, kConclusionTypeShape);
}
bool RuleStrengthCodec::read(json::Reader& r, RuleStrength& out) {
  return json::detail::read_enum(r, out, kRuleStrengthShape);
}
void RuleStrengthCodec::write(json::Writer& w, RuleStrength v) { json::detail::write_enum(w, v, kRuleStrengthShape); }

Literal literal_from_text(std::string_view text) {
  Literal l;
  if (!text.empty() && text.front() == '~') {
    l.negated = true;
    text.remove_prefix(1);
  }
  l.predicate = core::intern::intern(text);
  return l;
}

std::vector<Literal> literals_from_texts(const std::vector<std::string>& texts) {
  std::vector<Literal> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(literal_from_text(t));
  return out;
}

std::vector<types::TvlBlock> gather_blocks(const std::vector<types::ParsedFile>& files) {
  std::vector<types::TvlBlock> blocks;
  for (const auto& f : files) blocks.insert(blocks.end(), f.tvl_blocks.begin(), f.tvl_blocks.end());
  return blocks;
}

namespace {

types::RuleBlockHashes hash_block(std::string_view content) {
  const auto h = merkle::hash_tvl_block(content);
  return {h.content_hash, h.ast_hash};
}

types::Hash32 fold_root(const std::vector<std::pair<std::string, types::Hash32>>& pairs) {
  std::vector<merkle::PageRoot> roots;
  roots.reserve(pairs.size());
  for (const auto& [path, root] : pairs) roots.push_back({path, root});
  return merkle::vault_root_hash(roots);
}

// --- statement line index ----------------------------------------------------

enum class Keyword : std::uint8_t { Given, Always, Normally, Except, Prefer };

struct StatementLine {
  std::string_view text;
  std::uint32_t line = 0;
  Keyword keyword = Keyword::Given;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The first token of a statement's remainder: a balanced parenthesised
// prefix, else the text up to white space or ")".
std::string_view first_token(std::string_view rest) {
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '(') {
    int depth = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '(') ++depth;
      else if (rest[i] == ')' && --depth == 0) return rest.substr(0, i + 1);
    }
  }
  std::size_t i = 0;
  while (i < rest.size() && !is_space(rest[i]) && rest[i] != ')') ++i;
  return rest.substr(0, i);
}

std::vector<StatementLine> statement_lines(std::string_view content) {
  static constexpr std::pair<std::string_view, Keyword> kKeywords[] = {{"(given", Keyword::Given},
                                                                       {"(normally", Keyword::Normally},
                                                                       {"(always", Keyword::Always},
                                                                       {"(except", Keyword::Except},
                                                                       {"(prefer", Keyword::Prefer}};
  std::vector<StatementLine> out;
  std::uint32_t number = 0;
  std::size_t pos = 0;
  while (pos <= content.size()) {
    std::size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    ++number;
    line = text::trim_ascii_space(line);
    if (line.size() >= 6 && line.front() != ';') {
      for (const auto& [prefix, kw] : kKeywords) {
        if (line.substr(0, prefix.size()) != prefix) continue;
        StatementLine s;
        s.line = number;
        s.keyword = kw;
        if (kw != Keyword::Prefer) s.text = first_token(line.substr(prefix.size()));
        out.push_back(s);
        break;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// A parenthesised token with its white space as the TVL writer sets it:
// runs of white space as one space, none after "(" or before ")". Quoted
// text is left alone.
std::string tidy_list_text(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  bool space = false, quoted = false, escaped = false;
  for (char c : token) {
    if (quoted) {
      out += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') quoted = false;
      continue;
    }
    if (is_space(c)) {
      space = true;
      continue;
    }
    if (space && c != ')' && !out.empty() && out.back() != '(') out += ' ';
    space = false;
    out += c;
    if (c == '"') quoted = true;
  }
  return out;
}

// The statement lines of a block with the lookups a fact's line needs,
// made on first use: a block of thousands of facts (an access question's
// runtime facts) would otherwise scan its lines once per fact.
class StatementIndex {
 public:
  explicit StatementIndex(std::string_view content) : lines_(statement_lines(content)) {}
  const std::vector<StatementLine>& lines() const { return lines_; }

  // The first `given` line whose token is `text`, and the first whose list
  // token, tidied, is `text`.
  std::optional<std::uint32_t> given(std::string_view text) const { return find(build().by_text, text); }
  std::optional<std::uint32_t> given_list(std::string_view text) const { return find(build().by_tidy, text); }
  // The first line of a rule statement of `keyword` whose token is `label`.
  std::optional<std::uint32_t> rule_line(Keyword keyword, std::string_view label) const {
    if (!rule_lines_) {
      // A block of a thousand rules would otherwise scan its lines once per rule.
      rule_lines_.emplace();
      for (const StatementLine& s : lines_)
        if (s.keyword != Keyword::Given && s.keyword != Keyword::Prefer)
          (*rule_lines_)[static_cast<std::size_t>(s.keyword) - 1].try_emplace(s.text, s.line);
    }
    const auto& m = (*rule_lines_)[static_cast<std::size_t>(keyword) - 1];
    auto it = m.find(label);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }

 private:
  struct Maps {
    std::unordered_map<std::string, std::uint32_t> by_text, by_tidy;
  };
  static std::optional<std::uint32_t> find(const std::unordered_map<std::string, std::uint32_t>& m,
                                           std::string_view text) {
    auto it = m.find(std::string(text));
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  const Maps& build() const {
    if (maps_) return *maps_;
    maps_.emplace();
    for (const StatementLine& s : lines_) {
      if (s.keyword != Keyword::Given) continue;
      maps_->by_text.try_emplace(std::string(s.text), s.line);  // the first line keeps its place
      if (s.text.starts_with('(')) maps_->by_tidy.try_emplace(tidy_list_text(s.text), s.line);
    }
    return *maps_;
  }
  std::vector<StatementLine> lines_;
  mutable std::optional<Maps> maps_;
  // By keyword: always, normally, except.
  mutable std::optional<std::array<std::unordered_map<std::string_view, std::uint32_t>, 3>> rule_lines_;
};

std::uint32_t line_in_block(const StatementIndex& statements, const core::Rule& r) {
  if (r.kind == RuleKind::Fact) {
    // The first `given` line that writes the fact by its name, by its
    // display text, or as a list in either TVL layout ("(quaker nixon)",
    // "(not (bird))").
    std::optional<std::uint32_t> best;
    auto take = [&](std::optional<std::uint32_t> line) {
      if (line && (!best || *line < *best)) best = line;
    };
    take(statements.given(r.head().name()));
    take(statements.given(r.head().to_string()));
    std::string line_form, listing_form;
    r.head().to_tvl(line_form, core::TvlLayout::Line);
    r.head().to_tvl(listing_form, core::TvlLayout::Listing);
    take(statements.given_list(line_form));
    take(statements.given_list(listing_form));
    return best.value_or(1);
  }
  const Keyword want = r.kind == RuleKind::Strict       ? Keyword::Always
                       : r.kind == RuleKind::Defeasible ? Keyword::Normally
                                                        : Keyword::Except;
  return statements.rule_line(want, r.label).value_or(1);
}

// "TVL parse error: <error>", where the parser's own text does not
// already begin so.
std::string parse_error_message(const torvane::parser::TvlParseError& e) {
  std::string shown = e.display();
  if (shown.starts_with("TVL parse error")) return shown;
  return "TVL parse error: " + shown;
}

bool is_rule_file(std::string_view path) { return std::filesystem::path(path).extension() == ".tvl"; }

// A line within the block as a line of its file: a rule file starts on
// its first line, a fenced block's content on the line after the fence.
std::uint32_t file_line(const types::TvlBlock& b, std::uint32_t line) {
  return is_rule_file(b.source_file) ? b.start_line + line - 1 : b.start_line + line;
}

// --- generated labels ----------------------------------------------------------

// A label the parser could have made for an unlabelled rule of this kind:
// its letter and a decimal number without leading zero.
bool looks_generated(const core::Rule& r) {
  const char want = r.kind == RuleKind::Strict ? 's' : r.kind == RuleKind::Defeasible ? 'r' : 'd';
  const std::string& l = r.label;
  if (l.size() < 2 || l[0] != want || l[1] == '0') return false;
  return std::all_of(l.begin() + 1, l.end(), ascii_digit);
}

void collect_explicit(std::span<const lexer::SExpr> items, std::unordered_set<std::string>& out) {
  if (items.empty() || !items[0].is_atom()) return;
  const std::string_view kw = items[0].text();
  auto args = items.subspan(1);
  if (kw == "during") {
    if (!args.empty() && args[0].is_list()) collect_explicit(args[0].items(), out);
    return;
  }
  if (kw != "normally" && kw != "always" && kw != "except") return;
  if (args.size() >= 3 && args[0].is_atom()) {
    const std::string_view t = args[0].text();
    if (t != "and" && t != "not" && !(!t.empty() && t[0] == '(')) out.emplace(t);
  }
}

// The labels written in the rule statements of a text, read with the
// parser's own tokenizer and its rule for what counts as a label.
std::unordered_set<std::string> explicit_labels(std::string_view content) {
  std::unordered_set<std::string> out;
  const std::string prepared = lexer::prepare_text(content);
  lexer::FormArena arena;
  lexer::FormReader reader(prepared, arena);
  lexer::SExpr form;
  while (true) {
    arena.reset();
    if (!reader.next(form)) break;
    if (form.is_list()) collect_explicit(form.items(), out);
  }
  return out;
}

// --- assembly ------------------------------------------------------------------

struct RuleLocation {
  std::string_view source_file;
  std::string_view source_page;
  std::uint32_t source_line = 0;
};

struct ParsedBlock {
  const types::TvlBlock* block = nullptr;
  std::optional<core::Theory> theory;
  std::string error;
  // Generated label -> its vault-wide name, where the two differ.
  std::unordered_map<std::string, std::string> renames;
};

// Gives every generated label that meets the same label in another block
// a fresh name: a label written in a rule statement keeps its name, and of
// generated ones the first in block order keeps it while later ones become
// "<label>_<n>" with the smallest n from 2 that is free in the vault.
void rename_generated(std::vector<ParsedBlock>& parsed) {
  // Non-fact label -> the first block that holds it; and for the labels
  // several blocks hold, those blocks in block order. The views point
  // into the blocks' own theories, which stay as they are meanwhile.
  std::size_t rules = 0;
  for (const auto& pb : parsed)
    if (pb.theory) rules += pb.theory->rule_count();
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(rules);
  std::unordered_map<std::string_view, std::vector<std::size_t>> several;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (!parsed[i].theory) continue;
    for (const auto& r : parsed[i].theory->rules()) {
      if (r.kind == RuleKind::Fact) continue;
      auto [it, fresh] = first.try_emplace(r.label, i);
      if (fresh) continue;
      auto& blocks = several[r.label];
      if (blocks.empty()) blocks.push_back(it->second);
      blocks.push_back(i);
    }
  }
  if (several.empty()) return;
  // Names given here, taken from then on like every label of the vault.
  std::unordered_set<std::string> made;
  auto taken = [&](const std::string& n) { return first.count(n) > 0 || made.count(n) > 0; };
  std::vector<std::optional<std::unordered_set<std::string>>> written(parsed.size());
  auto is_written = [&](std::size_t i, const std::string& label) {
    if (!written[i]) written[i] = explicit_labels(parsed[i].block->content);
    return written[i]->count(label) > 0;
  };
  // Only labels the parser could have made, held by several blocks.
  std::vector<std::string> shared;
  for (const auto& [label, blocks] : several) {
    const core::Rule* r = parsed[blocks[0]].theory->rule_by_label(label);
    if (r && looks_generated(*r)) shared.emplace_back(label);
  }
  // Renaming in label order keeps the names the same from run to run.
  std::sort(shared.begin(), shared.end());
  for (const std::string& label : shared) {
    const std::vector<std::size_t>& blocks = several.find(label)->second;
    std::vector<std::size_t> generated;
    bool any_written = false;
    for (std::size_t i : blocks) {
      const core::Rule* r = parsed[i].theory->rule_by_label(label);
      if (r && looks_generated(*r) && !is_written(i, label)) generated.push_back(i);
      else any_written = true;
    }
    // A written label keeps its name; otherwise the first generated one does.
    for (std::size_t k = any_written ? 0 : 1; k < generated.size(); ++k) {
      std::string name = fresh_label(label, taken);
      made.insert(name);
      parsed[generated[k]].renames.emplace(label, std::move(name));
    }
  }
}

struct Assembly {
  Theory theory;
  std::vector<SourcedRule> rules;
  std::vector<SourcedFact> facts;
  std::vector<types::Diagnostic> diagnostics;
  GroundingMap groundings;
  // By position in the theory's rules: where each came from.
  std::vector<RuleOrigin> origins;
  std::vector<BlockPlace> places;
  // First fact (in order added) of each displayed literal.
  std::unordered_map<std::string, RuleOrigin> fact_by_text;
  // The predicates of the facts: a body literal of another predicate is
  // no fact's text.
  std::unordered_set<core::Symbol> fact_predicates;

  RuleLocation location_at(std::size_t position) const {
    const RuleOrigin& o = origins[position];
    const BlockPlace& p = places[o.place];
    return {p.source_file.view(), p.source_page.view(), o.line};
  }
};

const std::string& renamed(const ParsedBlock& pb, const std::string& label) {
  if (pb.renames.empty()) return label;
  auto it = pb.renames.find(label);
  return it == pb.renames.end() ? label : it->second;
}

void merge_block(Assembly& a, ParsedBlock& pb, std::uint64_t& fact_counter, bool diagnose) {
  const types::TvlBlock& b = *pb.block;
  core::Theory& bt = *pb.theory;

  // Explicit groundings.
  std::vector<types::ExplicitGrounding> groundings;
  for (const auto& [label, meta] : bt.meta()) {
    if (!label.empty() && label[0] == '_') continue;
    auto it = meta.find("source");
    if (it == meta.end()) continue;
    types::ExplicitGrounding g;
    g.construct = renamed(pb, label);
    if (it->second.is_text()) g.source_refs.push_back(it->second.as_text());
    else g.source_refs = it->second.as_list();
    if (g.source_refs.empty()) continue;
    groundings.push_back(std::move(g));
  }
  if (!groundings.empty()) {
    // The block's metadata map has no order of its own; sorting keeps the
    // stored list the same from run to run.
    std::sort(groundings.begin(), groundings.end(),
              [](const auto& x, const auto& y) { return x.construct < y.construct; });
    a.groundings[types::block_key(b.source_file, b.start_line)] = std::move(groundings);
  }

  const auto place = static_cast<std::uint32_t>(a.places.size());
  // The blocks of one file share its texts.
  if (!a.places.empty() && a.places.back().source_file == b.source_file && a.places.back().source_page == b.source_page)
    a.places.push_back(a.places.back());
  else a.places.push_back({SharedText(b.source_file), SharedText(b.source_page)});
  const BlockPlace& here = a.places.back();
  // Adds a rule and records where it came from. A label already in the
  // theory keeps its rule's position there; its earlier source comes back.
  auto add_located = [&](core::Rule&& rule, std::uint32_t line) -> std::optional<RuleOrigin> {
    if (const auto pos = a.theory.position_of(rule.label)) {
      const RuleOrigin earlier = a.origins[*pos];
      a.theory.rule_at(*pos) = std::move(rule);
      a.origins[*pos] = {place, line};
      return earlier;
    }
    a.theory.add_new_rule(std::move(rule));
    a.origins.push_back({place, line});
    return std::nullopt;
  };

  const StatementIndex lines(b.content);
  for (std::size_t p = 0; p < bt.rules().size(); ++p) {
    core::Rule& r = bt.rule_at(p);
    const std::uint32_t line = file_line(b, line_in_block(lines, r));
    if (r.kind != RuleKind::Fact) {
      std::string label = renamed(pb, r.label);
      SourcedRule sr;
      sr.head = r.head();
      sr.label = label;
      for (const auto& e : r.body)
        if (e.is_literal()) sr.body.push_back(e.literal());
      sr.source_file = here.source_file;
      sr.source_page = here.source_page;
      sr.source_line = line;
      sr.rule_type = strength_of(r.kind);
      core::Rule copy = std::move(r);
      copy.label = std::move(label);
      if (const auto earlier = add_located(std::move(copy), line); earlier && diagnose)
        a.diagnostics.push_back({types::DiagnosticLevel::Warning,
                                 fmt::format("Duplicate rule label '{}' (also defined in {}:{})", sr.label,
                                             a.places[earlier->place].source_file, earlier->line),
                                 b.source_file, line, 0});
      a.rules.push_back(std::move(sr));
    } else {
      a.facts.push_back({r.head(), here.source_file, here.source_page, line});
      a.fact_by_text.try_emplace(r.head().to_string(), RuleOrigin{place, line});
      a.fact_predicates.insert(r.head().predicate);
      // The fact keeps its time window: only its label is the vault's own.
      core::Rule copy = std::move(r);
      copy.label = fmt::format("__fact_{}", ++fact_counter);
      copy.body.clear();
      add_located(std::move(copy), line);
    }
  }
  for (const auto& [sup, inf] : bt.superiorities()) a.theory.add_superiority(renamed(pb, sup), renamed(pb, inf));
}

bool is_wildcard(const core::Value& v) {
  return v.is_symbol() && (v.is_variable() || core::intern::resolve(v.as_symbol()) == "_");
}

// Whether some instance of the body literal could be an instance of the
// head: same predicate, negation, modal and arity, and every argument pair
// equal unless one side is a variable or an arithmetic expression.
bool could_match(const BodyLiteral& body, const Literal& head) {
  if (body.predicate != head.predicate || body.negated != head.negated || body.modal != head.modal ||
      body.args.size() != head.args.size())
    return false;
  for (std::size_t i = 0; i < body.args.size(); ++i) {
    const auto* v = std::get_if<core::Value>(&body.args[i]);
    if (!v || is_wildcard(*v) || is_wildcard(head.args[i])) continue;
    if (!(*v == head.args[i])) return false;
  }
  return true;
}

void check_theory(Assembly& a) {
  for (const auto& [sup, inf] : a.theory.superiorities()) {
    for (const std::string* l : {&sup, &inf})
      if (!a.theory.rule_by_label(*l))
        a.diagnostics.push_back({types::DiagnosticLevel::Warning,
                                 fmt::format("Superiority references undefined rule label '{}'", *l), "", 0, 0});
  }
  // Heads by predicate. A body literal with variables is not a typo when
  // some head could conclude an instance of it, so literals are matched
  // by shape rather than by their display text; other body elements
  // (comparisons, bindings) never appear as heads.
  std::unordered_map<core::Symbol, std::vector<const Literal*>> heads;
  for (const auto& r : a.theory.rules()) heads[r.head().predicate].push_back(&r.head());
  std::size_t position = 0;
  for (const auto& r : a.theory.rules()) {
    const std::size_t at = position++;
    if (r.kind == RuleKind::Fact) continue;
    for (const auto& e : r.body) {
      if (e.is_literal()) {
        auto it = heads.find(e.literal().predicate);
        if (it != heads.end() && std::any_of(it->second.begin(), it->second.end(),
                                             [&](const Literal* h) { return could_match(e.literal(), *h); }))
          continue;
      }
      const RuleLocation loc = a.location_at(at);
      a.diagnostics.push_back(
          {types::DiagnosticLevel::Warning,
           fmt::format("Body literal '{}' in rule '{}' appears in no rule head or fact (possible typo)", e.to_string(),
                       r.label),
           std::string(loc.source_file), loc.source_line, 0});
    }
  }
}

using StepClock = std::chrono::steady_clock;

// Parses and merges the blocks; `diagnose` adds the parse errors and the
// checks over the merged theory.
Assembly assemble(const BlockRefs& blocks, bool diagnose, ReasoningSteps* steps) {
  const auto t0 = StepClock::now();
  Assembly a;
  std::vector<ParsedBlock> parsed(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    parsed[i].block = blocks[i];
    auto t = torvane::parser::parse(blocks[i]->content);
    if (t) parsed[i].theory = std::move(*t);
    else {
      const auto& e = t.error();
      const types::TvlBlock& b = *blocks[i];
      const std::uint32_t line =
          e.kind == torvane::parser::TvlParseError::Kind::Parse && e.line > 0 ? file_line(b, e.line) : b.start_line;
      if (diagnose)
        a.diagnostics.push_back({types::DiagnosticLevel::Error, parse_error_message(e), b.source_file, line, 0});
    }
  }
  const auto t1 = StepClock::now();
  std::size_t rules = 0;
  for (const auto& pb : parsed)
    if (pb.theory) rules += pb.theory->rule_count();
  a.theory.reserve_rules(rules);
  a.origins.reserve(rules);
  a.rules.reserve(rules);
  rename_generated(parsed);
  std::uint64_t fact_counter = 0;
  for (auto& pb : parsed) {
    if (!pb.theory) continue;
    merge_block(a, pb, fact_counter, diagnose);
    // Its rules now live in the vault theory; what is left of the block's
    // own theory would double the theory's frame while the checks run.
    pb.theory.reset();
  }
  if (diagnose) check_theory(a);
  if (steps) {
    steps->parse += t1 - t0;
    steps->construction += StepClock::now() - t1;
  }
  return a;
}

using Bindings = std::vector<std::pair<core::Symbol, core::Value>>;

// The values a concluded literal gives the variables of a rule head;
// nothing when the head has no variables or does not fit.
std::optional<Bindings> bind_head(const Literal& head, const Literal& concluded) {
  if (head.args.size() != concluded.args.size()) return std::nullopt;
  Bindings b;
  for (std::size_t i = 0; i < head.args.size(); ++i) {
    if (!head.args[i].is_variable()) continue;
    const core::Symbol var = head.args[i].as_symbol();
    auto it = std::find_if(b.begin(), b.end(), [&](const auto& p) { return p.first == var; });
    if (it == b.end()) b.emplace_back(var, concluded.args[i]);
    else if (!(it->second == concluded.args[i])) return std::nullopt;
  }
  if (b.empty()) return std::nullopt;
  return b;
}

// The display text of a body literal with its variables replaced; nothing
// for other elements and for literals with unbound or computed arguments.
std::optional<std::string> instantiated(const core::BodyElement& e, const Bindings& b) {
  if (!e.is_literal()) return std::nullopt;
  const BodyLiteral& l = e.literal();
  Literal out;
  out.predicate = l.predicate;
  out.negated = l.negated;
  out.modal = l.modal;
  out.args.reserve(l.args.size());
  for (const auto& arg : l.args) {
    const auto* v = std::get_if<core::Value>(&arg);
    if (!v) return std::nullopt;
    if (!v->is_variable()) {
      out.args.push_back(*v);
      continue;
    }
    auto it = std::find_if(b.begin(), b.end(), [&](const auto& p) { return p.first == v->as_symbol(); });
    if (it == b.end()) return std::nullopt;
    out.args.push_back(it->second);
  }
  return out.to_string();
}

// The contribution text of each rule kind, made once.
const SharedText& contribution_of(RuleKind kind) {
  static const std::array<SharedText, 4> texts = {
      SharedText(contribution_text(RuleKind::Fact)), SharedText(contribution_text(RuleKind::Strict)),
      SharedText(contribution_text(RuleKind::Defeasible)), SharedText(contribution_text(RuleKind::Defeater))};
  switch (kind) {
    case RuleKind::Fact: return texts[0];
    case RuleKind::Strict: return texts[1];
    case RuleKind::Defeasible: return texts[2];
    default: return texts[3];
  }
}

ProofSource proof_source(const std::vector<BlockPlace>& places, const RuleOrigin& origin,
                         std::optional<std::string> label, const SharedText& contribution) {
  const BlockPlace& p = places[origin.place];
  return {p.source_page, p.source_file, origin.line, std::move(label), contribution};
}

// Reasons over the assembled theory and fills the conclusions and the
// summary.
Result<VaultReasoning> finish(Assembly&& a, ReasoningSteps* steps, const BeforeConclusions& before) {
  const auto t0 = StepClock::now();
  VaultReasoning out;
  out.theory = std::move(a.theory);
  out.rules = std::move(a.rules);
  out.facts = std::move(a.facts);
  out.diagnostics = std::move(a.diagnostics);
  out.groundings = std::move(a.groundings);
  out.origins = std::move(a.origins);
  out.places = std::move(a.places);
  if (before) before(out);
  const std::vector<BlockPlace>& places = out.places;
  const SharedText& fact = contribution_of(RuleKind::Fact);
  ReasoningSummary& s = out.summary;
  // Each conclusion becomes its record as the reasoner hands it over: the
  // reasoner's own list of them is never made.
  auto source = [&](const core::Conclusion& c) {
    SourcedConclusion sc;
    sc.literal = c.literal.to_string();
    sc.conclusion_type = c.conclusion_type;
    if (!c.rule) {
      if (auto it = a.fact_by_text.find(sc.literal); it != a.fact_by_text.end())
        sc.proof_sources.push_back(proof_source(places, it->second, std::nullopt, fact));
    } else {
      // A grounded instance of a rule carries the label "<rule>_<n>"; its
      // sources are those of the rule it was made from, with the body
      // instantiated by what the head binds.
      std::string_view label = *c.rule;
      auto pos = out.theory.position_of(label);
      if (!pos) {
        const auto cut = label.rfind('_');
        if (cut != std::string_view::npos && cut + 1 < label.size() &&
            std::all_of(label.begin() + cut + 1, label.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
          pos = out.theory.position_of(label.substr(0, cut));
          if (pos) label = label.substr(0, cut);
        }
      }
      if (pos) {
        const core::Rule* r = &out.theory.rules()[*pos];
        sc.proof_sources.push_back(
            proof_source(places, out.origins[*pos], std::string(label), contribution_of(r->kind)));
        if (r->kind != RuleKind::Fact) {
          const auto bindings = bind_head(r->head(), c.literal);
          for (const auto& e : r->body) {
            if (e.is_literal() && !a.fact_predicates.count(e.literal().predicate)) continue;
            std::optional<std::string> text = bindings ? instantiated(e, *bindings) : std::nullopt;
            auto f = a.fact_by_text.find(text ? *text : e.to_string());
            if (f != a.fact_by_text.end())
              sc.proof_sources.push_back(proof_source(places, f->second, std::nullopt, fact));
          }
        }
      }
    }
    switch (c.conclusion_type) {
      case ConclusionType::DefinitelyProvable: ++s.definitely_provable; break;
      case ConclusionType::DefinitelyNotProvable: ++s.definitely_not_provable; break;
      case ConclusionType::DefeasiblyProvable: ++s.defeasibly_provable; break;
      case ConclusionType::DefeasiblyNotProvable: ++s.defeasibly_not_provable; break;
    }
    out.conclusions.push_back(std::move(sc));
  };
  auto concluded = core::reason_each(
      out.theory, core::ReasonConfig{}, [&](std::size_t n) { out.conclusions.reserve(n); }, source);
  if (!concluded) return fail(reasoner_error(concluded.error()).context("torvane-core reasoning failed"));
  for (const auto& r : out.theory.rules()) {
    switch (r.kind) {
      case RuleKind::Fact: ++s.fact_count; break;
      case RuleKind::Defeater: ++s.defeater_count; break;
      default: ++s.rule_count; break;
    }
  }
  // The files that hold the theory's rules; the rules of one block share
  // their block's place.
  std::vector<bool> used(out.places.size());
  for (const RuleOrigin& o : out.origins) used[o.place] = true;
  std::unordered_set<std::string_view> files;
  for (std::size_t i = 0; i < out.places.size(); ++i)
    if (used[i]) files.insert(out.places[i].source_file.view());
  s.source_file_count = files.size();
  s.superiority_count = out.theory.superiorities().size();
  if (steps) steps->reasoning += StepClock::now() - t0;
  return out;
}

}  // namespace

std::vector<std::string> generated_labels(const Theory& parsed, std::string_view content) {
  std::vector<std::string> out;
  std::optional<std::unordered_set<std::string>> written;
  for (const auto& r : parsed.rules()) {
    if (r.kind == RuleKind::Fact || !looks_generated(r)) continue;
    if (!written) written = explicit_labels(content);
    if (!written->count(r.label)) out.push_back(r.label);
  }
  return out;
}

std::string fresh_label(const std::string& label, const std::function<bool(const std::string&)>& taken) {
  std::string name;
  unsigned n = 2;
  do name = fmt::format("{}_{}", label, n++);
  while (taken(name));
  return name;
}

namespace {

BlockRefs refs_of(const std::vector<types::TvlBlock>& blocks) {
  BlockRefs out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back(&b);
  return out;
}

Result<VaultReasoning> reason_over_refs(const BlockRefs& blocks, ReasoningSteps* steps,
                                        const BeforeConclusions& before) {
  if (blocks.empty()) return VaultReasoning{};
  return finish(assemble(blocks, true, steps), steps, before);
}

Result<VaultReasoning> reason_from_cache_refs(const types::TheoryCache& cache, const BlockRefs& blocks,
                                              const BeforeConclusions& before) {
  VaultReasoning out;
  if (!blocks.empty()) {
    auto r = finish(assemble(blocks, false, nullptr), nullptr, before);
    if (!r) return r;
    out = std::move(*r);
  }
  out.diagnostics = cache.diagnostics;
  out.groundings.clear();
  for (const auto& [key, entry] : cache.tvl_blocks)
    if (!entry.explicit_groundings.empty()) out.groundings[key] = entry.explicit_groundings;
  return out;
}

}  // namespace

BlockRefs block_refs(const std::vector<types::ParsedFile>& files) {
  BlockRefs out;
  for (const auto& f : files)
    for (const auto& b : f.tvl_blocks) out.push_back(&b);
  return out;
}

Result<VaultReasoning> reason_over_blocks(const std::vector<types::TvlBlock>& blocks, ReasoningSteps* steps,
                                          const BeforeConclusions& before) {
  return reason_over_refs(refs_of(blocks), steps, before);
}

Result<VaultReasoning> reason_over_blocks(const BlockRefs& blocks, ReasoningSteps* steps,
                                          const BeforeConclusions& before) {
  return reason_over_refs(blocks, steps, before);
}

Result<VaultReasoning> reason_from_cache(const types::TheoryCache& cache, const std::vector<types::TvlBlock>& blocks,
                                         const BeforeConclusions& before) {
  return reason_from_cache_refs(cache, refs_of(blocks), before);
}

Result<VaultReasoning> reason_from_cache(const types::TheoryCache& cache, const BlockRefs& blocks,
                                         const BeforeConclusions& before) {
  return reason_from_cache_refs(cache, blocks, before);
}

types::BlockHashMap block_hashes(const std::vector<types::ParsedFile>& files) {
  return types::tvl_block_hashes(files, hash_block);
}

namespace {

struct BlockView {
  types::Hash32 ast_hash;
  std::vector<types::ExplicitGrounding> explicit_groundings;
};
constexpr auto json_shape(json::Of<BlockView>) {
  return json::record<BlockView>("TvlBlockCache", json::field("ast_hash", &BlockView::ast_hash),
                                 json::field("explicit_groundings", &BlockView::explicit_groundings).defaulted());
}
struct ReuseView {
  std::uint32_t version = 0;
  std::vector<types::Diagnostic> diagnostics;
  std::map<std::string, BlockView> tvl_blocks;
};
constexpr auto json_shape(json::Of<ReuseView>) {
  return json::record<ReuseView>("TheoryCache", json::field("version", &ReuseView::version),
                                 json::field("diagnostics", &ReuseView::diagnostics),
                                 json::field("tvl_blocks", &ReuseView::tvl_blocks).defaulted());
}

// The side file `.skav/theory.reuse`: a line naming the version of
// theory.json it was written beside (its identity), then the part of that
// document a hit needs, in the same JSON form. A large theory's cache is
// hundreds of megabytes, nearly all rules, which a hit never reads.
constexpr std::string_view kReuseHead = "skav theory reuse 1";

std::string reuse_path(const std::string& vault_root) {
  return types::TheoryCache::side_file_path(vault_root, "reuse");
}

std::string identity_line(const fs::FileIdentity& id) {
  return fmt::format("{} {} {} {} {} {} {} {}\n", kReuseHead, id.size, id.device, id.inode, id.mtime_sec, id.mtime_nsec,
                     id.ctime_sec, id.ctime_nsec);
}

std::optional<ReuseView> reuse_view_of(std::string_view text) {
  auto view = json::from_text<ReuseView>(text);
  if (!view || view->version != types::kCacheVersion) return std::nullopt;
  return std::move(*view);
}

// The view from the side file, while it still names this theory.json.
std::optional<ReuseView> side_reuse_view(const std::string& vault_root, const fs::FileIdentity& json_id) {
  auto side = fs::read_state_file(reuse_path(vault_root));
  if (!side || !*side) return std::nullopt;
  std::string_view text = **side;
  const std::string head = identity_line(json_id);
  if (text.substr(0, head.size()) != head) return std::nullopt;
  return reuse_view_of(text.substr(head.size()));
}

}  // namespace

std::optional<types::TheoryCache> load_theory_cache_for_reuse(const std::string& vault_root) {
  const std::string json_path = types::TheoryCache::file_path(vault_root);
  const auto json_id = fs::file_identity(json_path);
  if (!json_id) return std::nullopt;
  std::optional<ReuseView> view = side_reuse_view(vault_root, *json_id);
  if (!view) {
    auto text = fs::read_state_file(json_path);
    if (!text || !*text) return std::nullopt;
    view = reuse_view_of(**text);
    if (!view) return std::nullopt;
  }
  types::TheoryCache c;
  c.diagnostics = std::move(view->diagnostics);
  for (auto& [key, b] : view->tvl_blocks) {
    types::TvlBlockCache& e = c.tvl_blocks[key];
    e.ast_hash = b.ast_hash;
    e.explicit_groundings = std::move(b.explicit_groundings);
  }
  return c;
}

namespace {

// Writes theory.json by `save`, then the side file that serves
// load_theory_cache_for_reuse while theory.json stays as written.
Status save_with_side_file(const std::string& vault_root, const types::TheoryCache& cache,
                           const std::function<Status()>& save) {
  if (Status saved = save(); !saved) return saved;
  // The side file is only ever a shortcut: when it cannot be written, or
  // theory.json is rewritten by anything else, a hit reads theory.json.
  if (const auto id = fs::file_identity(types::TheoryCache::file_path(vault_root))) {
    ReuseView view;
    view.version = cache.version;
    view.diagnostics = cache.diagnostics;
    for (const auto& [key, b] : cache.tvl_blocks) view.tvl_blocks[key] = {b.ast_hash, b.explicit_groundings};
    if (auto text = json::to_compact(view))
      (void)fs::write_file_atomic(reuse_path(vault_root), identity_line(*id) + *text);
  }
  return {};
}

}  // namespace

Status save_theory_cache(const std::string& vault_root, const types::TheoryCache& cache) {
  return save_with_side_file(vault_root, cache, [&] { return types::TheoryCache::save(vault_root, cache); });
}

Status save_theory_cache(const std::string& vault_root, const types::TheoryCache& cache,
                         const types::CachedRuleSource& rules) {
  return save_with_side_file(vault_root, cache, [&] { return types::TheoryCache::save(vault_root, cache, rules); });
}

void cached_rules(const VaultReasoning& reasoning, const std::function<void(const types::CachedRule&)>& put) {
  types::CachedRule cr;
  std::size_t position = 0;
  for (const auto& r : reasoning.theory.rules()) {
    cr.label = r.label;
    cr.rule_type = r.kind;
    cr.body.clear();
    for (const auto& e : r.body) cr.body.push_back(e.to_string());
    cr.head.assign(1, r.head().to_string());
    cr.source_file.clear();
    cr.source_line = 0;
    cr.source_page.clear();
    if (const auto src = reasoning.source_at(position)) {
      cr.source_file = src->file;
      cr.source_line = src->line;
      cr.source_page = src->page;
    }
    ++position;
    put(cr);
  }
}

types::TheoryCache theory_cache_shell(const VaultReasoning& reasoning, const std::vector<types::ParsedFile>& files,
                                      const std::string& vault_root) {
  types::TheoryCache c = types::TheoryCache::from_scan(files, reasoning.groundings, hash_block);
  c.superiorities = reasoning.theory.superiorities();
  c.diagnostics = reasoning.diagnostics;
  c.vault_root_hash = types::cache::vault_root_hex(files, fold_root);
  c.built_at = types::format_built_at(std::chrono::system_clock::now());
  const auto git = history::git_head_state(vault_root);
  c.git_commit = git.git_commit;
  c.git_dirty = git.git_dirty;
  return c;
}

}  // namespace skav::reason
