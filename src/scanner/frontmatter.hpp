// Page frontmatter as the rendering side reads it: YAML between two lines
// of three hyphens at the top of a page, converted to a JSON object.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace skav::scanner {

// Where the frontmatter block of a text lies: leading white space skipped,
// an opening "---" (anything may follow on its line), closed at the first
// line feed followed by "---" after the opening three hyphens.
struct FrontmatterBlock {
  std::size_t block_start = 0;  // the opening "---"
  std::size_t yaml_start = 0, yaml_end = 0;
  std::size_t block_end = 0;  // just after the closing "---"
};
std::optional<FrontmatterBlock> find_frontmatter(std::string_view text);

// Whether a text that begins with `head` may hold a frontmatter block, so a
// reader can skip the rest of a file whose first bytes already rule one
// out. True whenever the head cannot tell.
bool may_hold_frontmatter(std::string_view head);

// The text of an open page file as far as a frontmatter reader needs it:
// the whole UTF-8 text, or an empty one when the first bytes rule a block
// out (the rest is never read); nothing when the file cannot be read or is
// not UTF-8. `path` names the file in nothing but errors it drops.
std::optional<std::string> read_frontmatter_text(int fd, const std::string& path);
// The same for a page whose whole text is in hand (a view into `whole`).
std::optional<std::string_view> frontmatter_text_in(std::string_view whole);

// Limits against hostile YAML: values produced (aliases counted each time
// they are expanded), at most the fixed allowance plus one per byte of the
// YAML text; nesting depth; and the bytes the conversion produces (text of
// keys and scalars, every alias expansion counted again, plus a few bytes
// per value), at most the fixed allowance plus twice the YAML text. No
// frontmatter without aliases reaches either budget: every value it holds
// takes at least a byte of its text.
inline constexpr std::size_t kFrontmatterNodeBudget = 100000;
inline constexpr std::size_t kFrontmatterMaxDepth = 64;
inline constexpr std::size_t kFrontmatterByteAllowance = std::size_t{1} << 20;
inline constexpr std::size_t kFrontmatterValueOverhead = 8;
std::size_t frontmatter_node_budget(std::size_t yaml_bytes);
std::size_t frontmatter_byte_budget(std::size_t yaml_bytes);

// The frontmatter as a JSON object; the empty object without frontmatter,
// for a YAML value that is not a mapping, and for malformed or over-limit
// YAML (line ends may be CRLF, as the scanner reads pages), which also logs
// malformed_frontmatter_warning (base/log.hpp), naming `path` when given.
// Plain scalars are typed by the YAML 1.2 core schema; quoted scalars are
// strings. Never fails.
json::Value parse_frontmatter(std::string_view text, std::string_view path = {});

// "Warning: malformed frontmatter YAML: <reason>", then " (in <path>)"
// when the page's path is given.
std::string malformed_frontmatter_warning(std::string_view reason, std::string_view path);

// The YAML text of a frontmatter block as a JSON object, with the same
// typing and limits; nothing, without a message, when it is not a mapping
// or cannot be read (`problem`, when given, then receives the reason for
// YAML that cannot be read).
std::optional<json::Value> yaml_mapping(std::string_view yaml, std::string* problem = nullptr);

}  // namespace skav::scanner
