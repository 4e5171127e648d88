/*
 * Reads the parser selection from the vault's configuration file, compiles its path patterns and
 * settles the parser name of one page. The steps run in the order load, compile_globs, parser_for;
 * check runs the first two just to learn whether they fail. A failure is a ParseConfigError whose
 * kind separates reading, TOML and pattern problems.
 */
#include "config/parse_config.hpp"

#include <algorithm>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/text/utf8.hpp"
#include "config/common.hpp"

namespace skav::config {

ParseConfigError ParseConfigError::read(std::string reason) {
  return {Kind::Read, "could not read .skav/config.toml: " + reason};
}

ParseConfigError ParseConfigError::malformed(const toml::ReadError& e) {
  return {Kind::Malformed, "malformed [parse] config in .skav/config.toml: " + e.display()};
}

ParseConfigError ParseConfigError::pattern(std::string_view pattern, const glob::GlobError& e) {
  return {Kind::Pattern, "invalid [[parse.rule]] pattern '" + std::string(pattern) + "': " + e.display()};
}

Error ParseConfigError::to_error() const { return Error("failed to load [parse] config: " + display_); }

toml::Result<ParseConfigFile> ParseConfigFile::from_toml(std::string_view text) {
  return toml::from_toml<ParseConfigFile>(text);
}

// A returned value means failure here, the reverse of load and compile_globs.
std::optional<ParseConfigError> ParseConfig::check(const std::string& vault_root) {
  auto config = load(vault_root);
  if (!config) return std::move(config.error());
  auto compiled = compile_globs(*config);
  if (!compiled) return std::move(compiled.error());
  return std::nullopt;
}

tl::expected<ParseConfig, ParseConfigError> ParseConfig::load(const std::string& vault_root) {
  std::string path = join_path(join_path(vault_root, ".skav"), "config.toml");
  auto bytes = fs::read_state_file(path);
  if (!bytes) return tl::unexpected(ParseConfigError::read(bytes.error().chain().back()));
  if (!*bytes) return ParseConfig{};
  // Bad encoding is found before the TOML is parsed, so it counts as a Read error, not a Malformed
  // one.
  if (!text::is_valid_utf8(**bytes)) {
    return tl::unexpected(ParseConfigError::read(std::string(text::kNotUtf8)));
  }
  auto file = ParseConfigFile::from_toml(**bytes);
  if (!file) return tl::unexpected(ParseConfigError::malformed(file.error()));
  if (!file->parse) return ParseConfig{};
  return std::move(*file->parse);
}

tl::expected<CompiledParseConfig, ParseConfigError> ParseConfig::compile_globs(const ParseConfig& config) {
  CompiledParseConfig out;
  out.rules.reserve(config.rule.size());
  for (const ParserRule& r : config.rule) {
    auto g = glob::Glob::compile(r.pattern);
    if (!g) return tl::unexpected(ParseConfigError::pattern(r.pattern, g.error()));
    // The order of the rules must be kept, because parser_for stops at the first match.
    out.rules.push_back({std::move(*g), r.parser});
  }
  out.default_parser = config.default_parser;
  return out;
}

std::string ParseConfig::parser_for(const json::Value* frontmatter, std::string_view path,
                                    const CompiledParseConfig& compiled) {
  if (frontmatter && frontmatter->is_object()) {
    const auto& obj = frontmatter->as_object();
    auto it = obj.find("parser");
    // The name is returned as written, without a check against known parsers. A `parser` value
    // that is not a string falls through to the path rules.
    if (it != obj.end() && it->second.is_string()) return it->second.as_string();
  }
  std::string p(path);
  // Patterns are matched against forward slashes, so "notes\a.md" is tried as "notes/a.md".
  std::replace(p.begin(), p.end(), '\\', '/');
  for (const CompiledParserRule& r : compiled.rules) {
    if (r.glob.matches(p)) return r.parser;
  }
  if (compiled.default_parser) return *compiled.default_parser;
  return "commonmark";
}

}  // namespace skav::config
