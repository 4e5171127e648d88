#include "scanner/sanitise.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text/find.hpp"
#include "base/text/text.hpp"
#include "markdown/text.hpp"
#include "scanner/names.hpp"
#include "torvane/parser/lexer.hpp"

namespace skav::scanner {

namespace {

namespace lexer = torvane::parser::tvl::lexer;
using lexer::SExpr;

constexpr std::array<std::string_view, 5> kGlobalPredicates = {"admin", "role", "scope", "visibility-mode", "is-agent"};

bool is_wrapper(std::string_view w) {
  return w == "not" || w == "may" || w == "must" || w == "forbidden" || w == "during";
}

// A literal as written: its predicate and argument forms.
struct HeadLiteral {
  std::string_view predicate;
  std::span<const SExpr> args;
};

// The literal under not/may/must/forbidden/during wrappers.
std::optional<HeadLiteral> literal_of(const SExpr& e) {
  const SExpr* cur = &e;
  for (int guard = 0; guard < 512; ++guard) {
    if (cur->is_atom()) return HeadLiteral{cur->text(), {}};
    auto items = cur->items();
    if (items.empty() || !items[0].is_atom()) return std::nullopt;
    if (is_wrapper(items[0].text()) && items.size() >= 2) {
      cur = &items[1];
      continue;
    }
    return HeadLiteral{items[0].text(), items.subspan(1)};
  }
  return std::nullopt;
}

// The head literal a statement asserts: the fact of a "given", the head of
// a rule, either of them inside a "during" window.
std::optional<HeadLiteral> asserted_literal(const SExpr& form) {
  const SExpr* cur = &form;
  for (int guard = 0; guard < 512; ++guard) {
    if (!cur->is_list()) return std::nullopt;
    auto items = cur->items();
    if (items.empty() || !items[0].is_atom()) return std::nullopt;
    std::string_view kw = items[0].text();
    auto args = items.subspan(1);
    if (kw == "during") {
      if (args.empty()) return std::nullopt;
      cur = &args[0];
      continue;
    }
    if (kw == "given") {
      if (args.empty()) return std::nullopt;
      if (args.size() >= 2 && args[0].is_atom() && !is_wrapper(args[0].text())) {
        return HeadLiteral{args[0].text(), args.subspan(1)};  // the flat form (given p a b)
      }
      return literal_of(args[0]);
    }
    if (kw == "normally" || kw == "always" || kw == "except") {
      std::size_t at = 0;
      if (args.size() >= 3 && args[0].is_atom() && args[0].text() != "and" && args[0].text() != "not") at = 1;
      if (args.size() < at + 2) return std::nullopt;
      return literal_of(args[at + 1]);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string_view bare_predicate(std::string_view p) {
  if (p.starts_with("~~")) return p.substr(2);
  if (p.starts_with("~")) return p.substr(1);
  return p;
}

bool is_global(std::string_view predicate) {
  std::string_view p = bare_predicate(predicate);
  return std::find(kGlobalPredicates.begin(), kGlobalPredicates.end(), p) != kGlobalPredicates.end();
}

// Maps offsets of the prepared text (each line a prefix of the source
// line, comments and "\r" cut) back to the source.
class OffsetMap {
 public:
  OffsetMap(std::string_view source, std::string_view prepared) {
    for (std::size_t p = 0;;) {
      src_.push_back(p);
      std::size_t nl = source.find('\n', p);
      if (nl == std::string_view::npos) break;
      p = nl + 1;
    }
    for (std::size_t p = 0;;) {
      prep_.push_back(p);
      std::size_t nl = prepared.find('\n', p);
      if (nl == std::string_view::npos) break;
      p = nl + 1;
    }
  }
  // 0-based line of a prepared offset.
  std::size_t line_of(std::size_t prepared_offset) const {
    return static_cast<std::size_t>(std::upper_bound(prep_.begin(), prep_.end(), prepared_offset) - prep_.begin()) - 1;
  }
  std::size_t to_source(std::size_t prepared_offset) const {
    std::size_t line = line_of(prepared_offset);
    if (line >= src_.size()) return src_.back();
    return src_[line] + (prepared_offset - prep_[line]);
  }

 private:
  std::vector<std::size_t> src_, prep_;
};

struct Cut {
  std::size_t start, end;  // source offsets
  std::size_t line;        // 0-based line of the content
};

bool is_blank(std::string_view s) { return markdown::trim_white_space(s).empty(); }

// The content without the cut statements; lines a cut leaves blank go too,
// and the kept lines are joined with line feeds, with a final one.
std::string cut_statements(std::string_view content, const std::vector<Cut>& cuts) {
  std::vector<std::string> lines;
  std::size_t ci = 0, pos = 0;
  for (;;) {
    std::size_t nl = content.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? content.size() : nl;
    std::string piece;
    bool touched = false;
    std::size_t p = pos;
    while (p < end) {
      while (ci < cuts.size() && cuts[ci].end <= p) ++ci;
      if (ci < cuts.size() && cuts[ci].start <= p) {
        touched = true;
        p = std::min(end, cuts[ci].end);
        continue;
      }
      std::size_t stop = ci < cuts.size() ? std::min(end, cuts[ci].start) : end;
      piece.append(content.substr(p, stop - p));
      p = stop;
    }
    if (!(touched && is_blank(piece))) lines.push_back(std::move(piece));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
    if (pos == content.size()) break;  // a final line feed opens no line
  }
  std::string kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) kept.push_back('\n');
    kept.append(lines[i]);
  }
  if (!kept.empty()) kept.push_back('\n');
  return kept;
}

}  // namespace

bool may_draw_rule_warning(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return true;
  for (const std::string_view p : kGlobalPredicates)
    if (text::find_bytes(text, p) != std::string_view::npos) return true;
  return text::find_bytes(text, "can-read") != std::string_view::npos ||
         text::find_bytes(text, "can-edit") != std::string_view::npos;
}

void sanitize_page_tvl_block(types::TvlBlock& block) {
  std::string_view content = block.content;
  std::string prepared = lexer::prepare_text(content);
  lexer::FormArena arena;
  lexer::FormReader reader(prepared, arena);
  OffsetMap map(content, prepared);
  std::vector<Cut> cuts;
  std::set<std::string> foreign;  // pages other than this one that heads grant
  // Access questions name a page by the slug of its path, so rules naming
  // the page that way are its own as much as those naming it by its name.
  const std::string own_slug = page_slug(block.source_file);
  SExpr form;
  for (;;) {
    if (!reader.next(form)) break;
    std::size_t end = reader.rest_offset();
    auto lit = asserted_literal(form);
    if (!lit) continue;
    if (is_global(lit->predicate)) {
      cuts.push_back(Cut{map.to_source(form.offset), map.to_source(end), map.line_of(form.offset)});
      continue;
    }
    std::string_view p = bare_predicate(lit->predicate);
    if ((p == "can-read" || p == "can-edit") && lit->args.size() >= 2 && lit->args[1].is_atom()) {
      std::string_view page = lit->args[1].text();
      bool quoted = lit->args[1].offset < prepared.size() && prepared[lit->args[1].offset] == '"';
      bool variable = !quoted && (page.starts_with("?") || page == "_");  // any page at all
      if (variable || (page != block.source_page && page != own_slug)) foreign.emplace(page);
    }
  }
  // Text that does not read as statements cannot parse: leave it alone.
  if (!reader.rest().empty()) return;

  if (!cuts.empty()) {
    for (const Cut& c : cuts) {
      std::string line = markdown::collapse_white_space(content.substr(c.start, c.end - c.start));
      log_line(fmt::format(
          "warning: stripped global predicate from {} (page \"{}\") line {}: {} (global predicates are set via "
          "profile/runtime only)",
          text::for_terminal(block.source_file), text::for_terminal(block.source_page), block.start_line + 1 + c.line,
          text::for_terminal(line)));
    }
    block.content = cut_statements(content, cuts);
  }

  if (!foreign.empty()) {
    std::string list = "[";
    bool first = true;
    for (const std::string& f : foreign) {
      if (!first) list += ", ";
      first = false;
      list += "\"" + f + "\"";
    }
    list += "]";
    log_line(fmt::format(
        "warning: rejected page TVL block from {} (page \"{}\"): cross-page access conclusions targeting {} \u2014 "
        "page-level TVL may only affect its own page",
        text::for_terminal(block.source_file), text::for_terminal(block.source_page), text::for_terminal(list)));
    block.content.clear();
  }
}

}  // namespace skav::scanner
