// Decoding the parts of a request target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skav::http {

// "%" and two hexadecimal digits become that byte; any other "%" stays.
// The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view s);

// A path or a path capture decoded for routing: none when the bytes hold
// a NUL or are not UTF-8, which no route answers.
std::optional<std::string> decode_path(std::string_view s);

// A page address taken from a path: decoded once, "+" read as a space and
// "%2B" as a plus. None as decode_path gives none.
std::optional<std::string> decode_page_address(std::string_view s);

// One pair of a query string or URL-encoded form: the key and the value
// decoded ("+" as a space, percent escapes, invalid UTF-8 replaced by
// U+FFFD), and the value as written.
struct FormPair {
  std::string key;
  std::string value;
  std::string raw;
};

// The pairs in order: split at "&" (empty pieces dropped), each at its
// first "=" (none: an empty value).
std::vector<FormPair> form_pairs(std::string_view text);

}  // namespace skav::http
