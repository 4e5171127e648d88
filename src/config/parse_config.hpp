// Parser selection: the [parse] section of .skav/config.toml, its compiled
// path rules, and the parser name of one page. The name is only a label
// that the mixed-parser check compares with what ecosystem hooks expect.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/glob/glob.hpp"
#include "base/json/value.hpp"
#include "base/toml/record.hpp"

namespace skav::config {

struct ParserRule {
  std::string pattern;
  std::string parser;
  friend bool operator==(const ParserRule&, const ParserRule&) = default;
};

struct CompiledParseConfig;
class ParseConfigError;

struct ParseConfig {
  std::optional<std::string> default_parser;  // key `default`
  std::vector<ParserRule> rule;

  // Reads <vault_root>/.skav/config.toml; a missing file (or directory) is
  // the empty configuration.
  static tl::expected<ParseConfig, ParseConfigError> load(const std::string& vault_root);
  // Whether the vault's table reads and its patterns compile: the failure
  // of load or compile_globs, none when both succeed.
  static std::optional<ParseConfigError> check(const std::string& vault_root);
  // Compiles the rules in file order; the first bad pattern is the error.
  static tl::expected<CompiledParseConfig, ParseConfigError> compile_globs(const ParseConfig& config);
  // Frontmatter `parser` string, else the first matching rule, else
  // `default`, else "commonmark". `frontmatter` may be null.
  static std::string parser_for(const json::Value* frontmatter, std::string_view path,
                                const CompiledParseConfig& compiled);

  friend bool operator==(const ParseConfig&, const ParseConfig&) = default;
};

// The whole file as the parser selection reads it; other sections are
// skipped unread.
struct ParseConfigFile {
  std::optional<ParseConfig> parse;
  static toml::Result<ParseConfigFile> from_toml(std::string_view text);
};

struct CompiledParserRule {
  glob::Glob glob;
  std::string parser;
};

struct CompiledParseConfig {
  std::vector<CompiledParserRule> rules;
  std::optional<std::string> default_parser;
};

class ParseConfigError {
 public:
  enum class Kind { Read, Malformed, Pattern };

  static ParseConfigError read(std::string reason);
  static ParseConfigError malformed(const toml::ReadError& e);
  static ParseConfigError pattern(std::string_view pattern, const glob::GlobError& e);

  Kind kind() const { return kind_; }
  // "could not read .skav/config.toml: <reason>",
  // "malformed [parse] config in .skav/config.toml: <reading error>", or
  // "invalid [[parse.rule]] pattern '<pattern>': <glob error>".
  const std::string& display() const { return display_; }
  // The form the mixed-parser check reports: "failed to load [parse] config: <display>".
  Error to_error() const;

 private:
  ParseConfigError(Kind k, std::string d) : kind_(k), display_(std::move(d)) {}
  Kind kind_;
  std::string display_;
};

inline auto toml_shape(toml::Of<ParserRule>) {
  return toml::record<ParserRule>("ParserRule", toml::field("pattern", &ParserRule::pattern),
                                  toml::field("parser", &ParserRule::parser))
      .deny_unknown_fields();
}
inline auto toml_shape(toml::Of<ParseConfig>) {
  return toml::record<ParseConfig>("ParseConfig", toml::field("default", &ParseConfig::default_parser),
                                   toml::field("rule", &ParseConfig::rule).defaulted())
      .deny_unknown_fields();
}
inline auto toml_shape(toml::Of<ParseConfigFile>) {
  return toml::record<ParseConfigFile>("ParseConfigFile", toml::field("parse", &ParseConfigFile::parse));
}

}  // namespace skav::config
