// The TOML 1.0 reader. A whole text becomes a document whose root table
// keeps every entry in document order, with the byte spans of keys, values
// and section headers. A leading byte-order mark is skipped; spans count
// bytes of the text as given (the mark included).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/toml/error.hpp"
#include "base/toml/value.hpp"

namespace skav::toml {

// Arrays, inline tables and tables (headers and dotted keys included) nest
// at most this deep; deeper input is a syntax error, not a crash.
inline constexpr std::size_t kMaxDepth = 128;

struct Document {
  std::string source;
  // The root table: its value has the empty span at the start of the text
  // (after a byte-order mark).
  Value root;

  const Table& table() const { return root.as_table(); }
};

// Parses `text`. A syntax error carries its span and the text.
Result<Document> parse(std::string_view text);

// The same, for callers that only want the free-form root table.
Result<Table> parse_table(std::string_view text);

}  // namespace skav::toml
