// Small conversions the route handlers share.
#pragma once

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

// The slug of every page's path, in index order.
std::vector<std::string> collect_page_slugs(const std::vector<types::ParsedFile>& files);

}  // namespace skav::web
