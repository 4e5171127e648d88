// The capability commands' view of .skav/config.toml: the [vault] and
// [access] tables. Every record here skips keys it does not declare, so the
// file's other sections pass unread (their TOML syntax must still be valid).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/toml/record.hpp"

namespace skav::config {

enum class VisibilityDecl { Public, Private };
enum class SplitKeySecondFactor { SpokenPhrase, Qr };

std::string_view to_string(SplitKeySecondFactor f);

struct VaultConfig {
  std::optional<VisibilityDecl> visibility;
  // Top-level folder to the language of its pages (config/languages.hpp).
  std::optional<std::map<std::string, std::string>> languages;
  friend bool operator==(const VaultConfig&, const VaultConfig&) = default;
};

struct SplitKeyConfig {
  bool enabled = false;
  std::optional<SplitKeySecondFactor> second_factor;
  friend bool operator==(const SplitKeyConfig&, const SplitKeyConfig&) = default;
};

struct AccessConfig {
  // Read and type-checked; nothing depends on it.
  std::optional<std::string> grants_file_external;
  std::optional<SplitKeyConfig> split_key;
  friend bool operator==(const AccessConfig&, const AccessConfig&) = default;
};

// The failure of SkavConfigLens::from_toml_str: the reading error's display
// text, shown as "invalid .skav/config.toml: <text>".
struct ConfigParseError {
  std::string text;
  std::string display() const { return "invalid .skav/config.toml: " + text; }
  // The display text without its last line feed: settings that cannot be
  // accepted.
  Error to_error() const;
};

struct SkavConfigLens {
  std::optional<VaultConfig> vault;
  std::optional<AccessConfig> access;

  static toml::Result<SkavConfigLens> from_toml(std::string_view text);
  static tl::expected<SkavConfigLens, ConfigParseError> from_toml_str(std::string_view text);

  // Split keys are on only with [access.split_key] enabled = true.
  bool split_key_enabled() const;
  // "qr" only when [access.split_key] says so; "spoken-phrase" otherwise.
  SplitKeySecondFactor second_factor() const;

  friend bool operator==(const SkavConfigLens&, const SkavConfigLens&) = default;
};

// What `cap invite` reads of <vault>/.skav/config.toml: no file gives the
// defaults; an unreadable file fails with "cannot read <path>: <reason>"; a
// malformed one with "<path> is invalid" over the ConfigParseError.
Result<SkavConfigLens> load_access_settings(const std::string& vault_root);

// The refusal of a split-key invitation without the opt-in.
inline constexpr std::string_view kSplitKeyRefused =
    "`--split-key` refused: requires an explicit opt-in via `[access.split_key] enabled = true` in "
    ".skav/config.toml (default is disabled)";

// The lines `cap invite` prints for a split-key invitation, each ending in a
// line feed, starting with the empty line.
std::string split_key_instructions(SplitKeySecondFactor factor, std::string_view half2);

inline auto toml_shape(toml::Of<VisibilityDecl>) {
  return toml::enumeration(toml::named(VisibilityDecl::Public, "public"),
                           toml::named(VisibilityDecl::Private, "private"));
}
inline auto toml_shape(toml::Of<SplitKeySecondFactor>) {
  return toml::enumeration(toml::named(SplitKeySecondFactor::SpokenPhrase, "spoken-phrase"),
                           toml::named(SplitKeySecondFactor::Qr, "qr"));
}
inline auto toml_shape(toml::Of<VaultConfig>) {
  return toml::record<VaultConfig>("VaultConfig", toml::field("visibility", &VaultConfig::visibility),
                                   toml::field("languages", &VaultConfig::languages));
}
inline auto toml_shape(toml::Of<SplitKeyConfig>) {
  return toml::record<SplitKeyConfig>("SplitKeyConfig", toml::field("enabled", &SplitKeyConfig::enabled).defaulted(),
                                      toml::field("second_factor", &SplitKeyConfig::second_factor));
}
inline auto toml_shape(toml::Of<AccessConfig>) {
  return toml::record<AccessConfig>("AccessConfig",
                                    toml::field("grants_file_external", &AccessConfig::grants_file_external),
                                    toml::field("split_key", &AccessConfig::split_key));
}
inline auto toml_shape(toml::Of<SkavConfigLens>) {
  return toml::record<SkavConfigLens>("SkavConfigLens", toml::field("vault", &SkavConfigLens::vault),
                                      toml::field("access", &SkavConfigLens::access));
}

}  // namespace skav::config
