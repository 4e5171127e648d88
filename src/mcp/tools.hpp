// The nine tool operations, the page resolution they share, and the error
// they fail with. Each reads the shared state and, where it needs page
// text, the page file at the moment of the call; none writes anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json/value.hpp"
#include "mcp/state.hpp"
#include "types/page.hpp"

namespace skav::mcp::tools {

struct ToolError {
  enum class Kind { PageNotFound, InvalidParameter, AccessDenied, FeatureNotAvailable, Internal };
  Kind kind = Kind::Internal;
  std::string detail;
  // The variant's prefix ("page not found: ", ...) and the detail.
  std::string display() const;
};

using ToolResult = tl::expected<json::Value, ToolError>;

// The most results search and similar return.
inline constexpr std::uint64_t kMaxResults = 100;
// The characters of a search snippet.
inline constexpr std::size_t kSnippetChars = 200;
// How many names a failed page resolution suggests.
inline constexpr std::size_t kSuggestions = 5;

// The page name whose lower-case form is the request's (the first in byte
// order), else PageNotFound with up to five names containing the request.
tl::expected<std::string, ToolError> resolve_page(const McpState& s, std::string_view requested);

ToolResult get(const McpState& s, std::string_view page);
ToolResult links(const McpState& s, std::string_view page);
ToolResult backlinks(const McpState& s, std::string_view page);
ToolResult path(const McpState& s, std::string_view from, std::string_view to, std::uint64_t max_depth);
ToolResult similar(const McpState& s, std::string_view query, std::uint32_t threshold, std::uint64_t limit);
ToolResult search(const McpState& s, std::string_view query, std::uint64_t limit, std::string_view mode);
json::Value check(const McpState& s, std::string_view category);
json::Value status(const McpState& s);
ToolResult reason(const McpState& s, std::string_view query, const std::vector<std::string>& pages);

// The fenced rule blocks (```tvl or ```torvane) of a page text, appended to
// `out`; a block without its closing fence is dropped.
void extract_tvl_blocks(std::string_view page, std::string_view path, std::string_view text,
                        std::vector<types::TvlBlock>& out);

// The snippet of a search hit: leading white space dropped, the first 200
// characters, line feeds as spaces.
std::string snippet_of(std::string_view text);

// The tool names in catalogue order.
inline constexpr std::string_view kToolNames[] = {"get",     "search", "links",  "backlinks", "path",
                                                  "similar", "check",  "status", "reason"};

}  // namespace skav::mcp::tools
