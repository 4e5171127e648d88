// White-space handling of page text by the Unicode White_Space property, as
// the leaf texts, link targets and rule-block hashes need it.
#pragma once

#include <string>
#include <string_view>

#include "base/text/text.hpp"

namespace skav::markdown {

using text::trim_white_space;

// Every run of White_Space characters replaced by one space, both ends
// trimmed.
std::string collapse_white_space(std::string_view s);
// The same into `out`, replacing what it held.
void collapse_white_space(std::string_view s, std::string& out);

}  // namespace skav::markdown
