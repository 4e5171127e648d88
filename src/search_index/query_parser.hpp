// The query language of the index.
//
// A query is a list of clauses separated by white space; a document matches
// when any clause matches, except that a clause marked `+` is required and
// one marked `-` is excluded. A clause is a word or a phrase in double
// quotes, optionally naming a field first (`field:word`, `field:"a b"`). A
// field name is an identifier followed at once by the colon and more text:
// "Settings: Editor" and "12:30" are plain words.
// Clauses without a field search `body` through the body analysis: a word
// that analyses into several terms ("e-mail") is a phrase of those terms,
// and one that analyses into none is dropped. A `page_name` clause matches
// the exact, case-sensitive page name. An unclosed quote runs to the end of
// the text.
//
// Refused: a clause naming a field the index lacks (the message names the
// fields there are), a clause naming `path`
// (stored, not indexed), a query whose clauses are all excluded, and queries
// beyond the size limits below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace skav::search_index {

inline constexpr std::size_t kMaxQueryBytes = 16 * 1024;
inline constexpr std::size_t kMaxQueryClauses = 1024;

enum class Occur : std::uint8_t { Should, Must, MustNot };

struct QueryClause {
  enum class Field : std::uint8_t { Body, PageName };
  Occur occur = Occur::Should;
  Field field = Field::Body;
  // Body: the analysed terms with their word positions (one term is a term
  // query, several a phrase). PageName: exactly one term, the raw value.
  std::vector<std::string> terms;
  std::vector<std::uint32_t> positions;
  // The clause's text as typed, without its operator, field and quotes.
  std::string text;
  bool quoted = false;  // a phrase in double quotes
};

struct ParsedQuery {
  // Clauses that analysed into no terms are left out.
  std::vector<QueryClause> clauses;
};

// The errors are the parser's own messages ("Field does not exist: 'x'"),
// of kind Usage: the query's fault; the caller adds the query as context.
Result<ParsedQuery> parse_query(std::string_view text);

}  // namespace skav::search_index
