// The two hashes of a rule block: one over its normalised text, one over the
// canonical text of the rules it means.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "types/page.hpp"

namespace skav::merkle {

// The text the content hash covers: ";;" comment lines dropped, white-space
// runs (Unicode White_Space) turned into one space, both ends trimmed.
std::string normalise_tvl_text(std::string_view text);

// The canonical text of the rules the block means, sorted; nothing when the
// text does not parse.
std::optional<std::string> canonical_tvl_text(std::string_view text);

// Both hashes of one rule block; an unparsable block has an all-zero
// ast_hash. Never fails.
types::TvlLeafHash hash_tvl_block(std::string_view text);

}  // namespace skav::merkle
