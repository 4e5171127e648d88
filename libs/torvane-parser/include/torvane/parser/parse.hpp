#pragma once
#include <string_view>

#include <tl/expected.hpp>

#include "torvane/core/theory.hpp"
#include "torvane/parser/error.hpp"

namespace torvane::parser {

// Parses a TVL rule text into a fresh theory, or returns the first error.
tl::expected<core::Theory, TvlParseError> parse(std::string_view source);

}  // namespace torvane::parser
