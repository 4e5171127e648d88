// The fixed word sets of the command line. Each set is an enumeration whose
// variants carry exactly one name, the word typed on the command line; the
// names, in declaration order, are what help, completions and the man page
// list and what a rejection names.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli/command.hpp"

namespace skav::main {

enum class OutputFormat { Json, Table, Auto };
enum class HookStage { PreParse, Transform, PostRender };
enum class McpTransport { Stdio, Http };
using Shell = cli::Shell;
enum class FailOnLevel { Error, Warning };
enum class BlockTypeFilter { Heading, Paragraph, Tvl, Code, Table, List, Blockquote, Frontmatter, All };
enum class ChangeCategory { Pages, Links, Orphans, DeadLinks };
enum class ExplainFormat { Json, Table, Natural, Dot };
enum class TheoryExportFormat { Json, Tvl };
enum class HookLang { Py, Js, Sh };
enum class EcosystemAdapter { Pandoc, Mdbook, Remark };

// The names of a set in declaration order; index i names variant i.
template <class E>
struct ValueSet;

#define SKAV_VALUE_SET(E, ...)                      \
  template <>                                       \
  struct ValueSet<E> {                              \
    static constexpr std::array names{__VA_ARGS__}; \
  };

SKAV_VALUE_SET(OutputFormat, "json", "table", "auto")
SKAV_VALUE_SET(HookStage, "pre-parse", "transform", "post-render")
SKAV_VALUE_SET(McpTransport, "stdio", "http")
SKAV_VALUE_SET(cli::Shell, "bash", "elvish", "fish", "powershell", "zsh")
SKAV_VALUE_SET(FailOnLevel, "error", "warning")
SKAV_VALUE_SET(BlockTypeFilter, "heading", "paragraph", "tvl", "code", "table", "list", "blockquote", "frontmatter",
               "all")
SKAV_VALUE_SET(ChangeCategory, "pages", "links", "orphans", "dead-links")
SKAV_VALUE_SET(ExplainFormat, "json", "table", "natural", "dot")
SKAV_VALUE_SET(TheoryExportFormat, "json", "tvl")
SKAV_VALUE_SET(HookLang, "py", "js", "sh")
SKAV_VALUE_SET(EcosystemAdapter, "pandoc", "mdbook", "remark")
#undef SKAV_VALUE_SET

template <class E>
constexpr std::string_view name_of(E v) {
  return ValueSet<E>::names[static_cast<std::size_t>(v)];
}

// Exact, byte-for-byte match; no case folding, trimming or prefixes.
template <class E>
std::optional<E> parse_value(std::string_view word) {
  const auto& names = ValueSet<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (word == names[i]) return static_cast<E>(i);
  return std::nullopt;
}

// The parser handed to an argument that takes the set.
template <class E>
cli::ValueParser value_set_parser() {
  std::vector<std::string> names(ValueSet<E>::names.begin(), ValueSet<E>::names.end());
  return cli::ValueParser::one_of(std::move(names));
}

// Reads a matched value-set argument back as its variant (the matcher already
// checked the word against the same names).
template <class E>
std::optional<E> get_value(const cli::ArgMatches& m, const std::string& id) {
  auto word = m.get_string(id);
  if (!word) return std::nullopt;
  return parse_value<E>(*word);
}

}  // namespace skav::main
