// Small conversions the route handlers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/page.hpp"

namespace skav::web {

// A yes/no request header: none when absent; "1" and "true" in any ASCII
// case are true; any other text false.
std::optional<bool> header_flag(std::optional<std::string_view> value);

// The author of a change, "system" when none.
std::string author_or_system(const std::optional<std::string>& author);

// Bytes as text, invalid UTF-8 replaced by U+FFFD.
std::optional<std::string> lossy_text(const std::optional<std::string>& bytes);

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};
// The proleptic Gregorian date of a day count since 1970-01-01.
CivilDate civil_from_days(std::int64_t days);

// The slug of every page's path, in index order.
std::vector<std::string> collect_page_slugs(const std::vector<types::ParsedFile>& files);

}  // namespace skav::web
