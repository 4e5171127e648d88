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

// The pairs of a query string or URL-encoded form, in order: split at
// "&" (empty pieces dropped), each at its first "=", "+" as a space,
// percent escapes decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

}  // namespace skav::http
