// The tool table: each tool's name, description, input schema and call,
// read by both tools/list and tools/call. Every tool asks its report of
// the query layer (the command line's reports) and maps the record to its
// own JSON; every page it names goes through the page gate. Each reads the
// shared state and, where it needs page text, the page file at the moment
// of the call; none writes anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/json/value.hpp"
#include "mcp/state.hpp"
#include "query/pages.hpp"

namespace skav::mcp::tools {

struct ToolError {
  enum class Kind { PageNotFound, InvalidParameter, AccessDenied, FeatureNotAvailable, Internal };
  Kind kind = Kind::Internal;
  std::string detail;
  // The variant's prefix ("page not found: ", ...) and the detail.
  std::string display() const;
};

// An argument missing or of the wrong type: answered as JSON-RPC invalid
// params, naming the argument.
struct ArgumentError {
  std::string message;
};

// A tool's value already written in its pretty form (keys in byte order).
struct Rendered {
  std::string text;
};

// What a call answers: the tool's value, its failure as an error result, or
// a refusal of its arguments.
using Answer = std::variant<json::Value, Rendered, ToolError, ArgumentError>;

// The most results search and similar return.
inline constexpr std::uint64_t kMaxResults = 100;
// How many names a failed page resolution suggests.
inline constexpr std::size_t kSuggestions = 5;

// The arguments object of one call (none reads as empty), read by name.
class Args {
 public:
  explicit Args(const json::Value* object) : object_(object) {}
  // A string the call must give.
  tl::expected<std::string, ArgumentError> text(std::string_view name) const;
  // A string the call may leave out (or give empty): then `fallback`.
  tl::expected<std::string, ArgumentError> text_or(std::string_view name, std::string_view fallback) const;
  // A non-negative integer the call may leave out: then `fallback`.
  tl::expected<std::uint64_t, ArgumentError> count_or(std::string_view name, std::uint64_t fallback) const;
  // A result limit: a non-negative integer, else (left out, negative,
  // fractional, a string) `fallback`; the tool clamps it, never refuses it.
  std::uint64_t limit_or(std::string_view name, std::uint64_t fallback) const;
  // An array of strings the call may leave out: then none.
  tl::expected<std::vector<std::string>, ArgumentError> texts_or_none(std::string_view name) const;

 private:
  const json::Value* member(std::string_view name) const;
  const json::Value* object_;
};

// The page a request names, found as the command line finds it, and its
// file.
struct Named {
  std::string page;
  std::string path;  // relative to the vault root
  // Its position in the page index when the request named it by its path:
  // of a name several files share, then this file alone counts.
  std::optional<std::size_t> file_by_path{};

  // The page as the query layer's reports take it.
  query::FoundPage found() const { return {page, file_by_path}; }
};
// The request resolved among the view's pages, then asked of the page
// gate: a name that finds no file, and one the gate does not show (a link
// out of the vault), are not found alike, with up to five names holding
// the request as suggestions. A name several files share is refused with
// the command line's hint to give the path.
// The gate's check on disk is made here, or, for a tool that reads the
// page next through read_named, by that read in the open that reads it.
enum class DiskCheck { now, on_read };
tl::expected<Named, ToolError> named_page(const McpState& s, std::string_view requested,
                                          DiskCheck check = DiskCheck::now);
// The text of a page named with DiskCheck::on_read, or the system's reason
// it cannot be read; nothing when the gate refuses its file.
std::optional<tl::expected<std::string, std::string>> read_named(const McpState& s, const Named& named);
// The largest page file a request reads on a socket thread.
inline constexpr std::uint64_t kAtHandPageBytes = 64 * 1024;
// Whether named_page finds the request by one lookup in the index's names
// (neither the scan of the paths for a `.md` request nor, for a missing
// page, the scan of every name for suggestions) and its file is at most
// kAtHandPageBytes.
bool named_at_once(const McpState& s, std::string_view requested);

struct Tool {
  std::string_view name;
  std::string_view description;
  json::Value (*properties)();  // the input schema's properties, each with its default when optional
  Answer (*call)(const McpState& s, const Args& args);
};

// The nine tools in catalogue order.
std::span<const Tool> table();
const Tool* find(std::string_view name);

// The fenced rule blocks (```tvl or ```torvane) of a page text, appended to
// `out`; a block without its closing fence is dropped.
void extract_tvl_blocks(std::string_view page, std::string_view path, std::string_view text,
                        std::vector<types::TvlBlock>& out);

}  // namespace skav::mcp::tools
