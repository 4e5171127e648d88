#include "search_index/query_parser.hpp"

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "search_index/analyzer.hpp"

namespace skav::search_index {

namespace {

// The length of the white-space character at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  const text::Decoded d = text::decode_at(s, i);
  return (d.valid && text::is_white_space(d.code_point)) ? d.length : 0;
}

struct RawClause {
  Occur occur = Occur::Should;
  std::string_view field;  // empty: no field named
  bool has_field = false;
  std::string_view value;
  bool quoted = false;
};

// A field name is a letter or underscore, then letters, digits and
// underscores, so "12:30" names no field.
bool is_field_name(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // The next clause, or false at the end of the text.
  bool next(RawClause& out) {
    skip_space();
    if (i_ >= s_.size()) return false;
    out = RawClause{};
    if (s_[i_] == '+' || s_[i_] == '-') {
      out.occur = s_[i_] == '+' ? Occur::Must : Occur::MustNot;
      ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '"') {
      out.value = quoted();
      out.quoted = true;
      return true;
    }
    // A word: up to white space. A field name and a colon before more text
    // name a field; a quote right after the colon opens a phrase. A colon
    // at the end of the word ("Settings: Editor") names nothing.
    const std::size_t start = i_;
    while (i_ < s_.size() && space_at(s_, i_) == 0) {
      if (s_[i_] == ':' && !out.has_field && is_field_name(s_.substr(start, i_ - start)) && i_ + 1 < s_.size() &&
          space_at(s_, i_ + 1) == 0) {
        out.has_field = true;
        out.field = s_.substr(start, i_ - start);
        ++i_;
        if (i_ < s_.size() && s_[i_] == '"') {
          out.value = quoted();
          out.quoted = true;
          return true;
        }
        const std::size_t vstart = i_;
        while (i_ < s_.size() && space_at(s_, i_) == 0) ++i_;
        out.value = s_.substr(vstart, i_ - vstart);
        return true;
      }
      ++i_;
    }
    out.value = s_.substr(start, i_ - start);
    return true;
  }

 private:
  void skip_space() {
    while (i_ < s_.size()) {
      const std::size_t n = space_at(s_, i_);
      if (n == 0) break;
      i_ += n;
    }
  }

  // At a '"': the text up to the closing quote (or the end), quotes removed.
  std::string_view quoted() {
    ++i_;
    const std::size_t start = i_;
    const std::size_t close = s_.find('"', start);
    if (close == std::string_view::npos) {
      i_ = s_.size();
      return s_.substr(start);
    }
    i_ = close + 1;
    return s_.substr(start, close - start);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<ParsedQuery> parse_query(std::string_view text) {
  if (text.size() > kMaxQueryBytes) {
    return fail(ErrorKind::Usage,
                fmt::format("Query is too long: {} bytes (the limit is {})", text.size(), kMaxQueryBytes));
  }
  ParsedQuery out;
  Lexer lexer(text);
  RawClause raw;
  std::size_t clauses = 0;
  std::size_t excluded = 0;
  while (lexer.next(raw)) {
    if (++clauses > kMaxQueryClauses) {
      return fail(ErrorKind::Usage, fmt::format("Query has too many clauses (the limit is {})", kMaxQueryClauses));
    }
    if (raw.occur == Occur::MustNot) ++excluded;
    QueryClause clause;
    clause.occur = raw.occur;
    clause.quoted = raw.quoted;
    clause.text = std::string(raw.value);
    if (raw.has_field) {
      if (raw.field == "path") {
        return fail(ErrorKind::Usage, fmt::format("The field '{}' is not indexed", text::decode_lossy(raw.field)));
      }
      if (raw.field == "page_name") {
        clause.field = QueryClause::Field::PageName;
        if (!raw.value.empty()) {
          clause.terms.emplace_back(raw.value);
          clause.positions.push_back(0);
          out.clauses.push_back(std::move(clause));
        }
        continue;
      }
      if (raw.field != "body") {
        return fail(ErrorKind::Usage,
                    fmt::format("Field does not exist: '{}'. The fields a query can name are page_name (the exact "
                                "page name) and body; to search for the text as it stands, put it in double quotes",
                                text::decode_lossy(raw.field)));
      }
    }
    for_each_token(raw.value, [&](std::string&& term, std::uint32_t position) {
      clause.terms.push_back(std::move(term));
      clause.positions.push_back(position);
    });
    if (!clause.terms.empty()) out.clauses.push_back(std::move(clause));
  }
  if (clauses > 0 && excluded == clauses) return fail(ErrorKind::Usage, "Only excluding terms given");
  return out;
}

}  // namespace skav::search_index
