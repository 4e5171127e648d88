/*
 * Reads the split-key settings out of a vault's .skav/config.toml and words the instructions
 * printed for a split-key invitation. Loading goes from bytes to a UTF-8 check to the typed
 * reading, and a failure at each step returns an error that names the path. The accessors then
 * turn absent tables into defaults, so callers need not look inside the optionals.
 */
#include "config/vault_config.hpp"

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/text/utf8.hpp"
#include "config/common.hpp"

namespace skav::config {

// These spellings match the names that the TOML enumeration accepts, so the printed second_factor
// line is valid as a setting.
std::string_view to_string(SplitKeySecondFactor f) { return f == SplitKeySecondFactor::Qr ? "qr" : "spoken-phrase"; }

toml::Result<SkavConfigLens> SkavConfigLens::from_toml(std::string_view text) {
  return toml::from_toml<SkavConfigLens>(text);
}

tl::expected<SkavConfigLens, ConfigParseError> SkavConfigLens::from_toml_str(std::string_view text) {
  auto r = from_toml(text);
  if (!r) return tl::unexpected(ConfigParseError{r.error().display()});
  return std::move(*r);
}

Error ConfigParseError::to_error() const {
  std::string shown = display();
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  return Error(std::move(shown)).with_kind(ErrorKind::Invalid);
}

// Each optional is tested before it is followed, so a missing [access] or [access.split_key] table
// reads as off.
bool SkavConfigLens::split_key_enabled() const { return access && access->split_key && access->split_key->enabled; }

SplitKeySecondFactor SkavConfigLens::second_factor() const {
  if (access && access->split_key && access->split_key->second_factor) return *access->split_key->second_factor;
  return SplitKeySecondFactor::SpokenPhrase;
}

Result<SkavConfigLens> load_access_settings(const std::string& vault_root) {
  std::string path = join_path(join_path(vault_root, ".skav"), "config.toml");
  auto bytes = fs::read_state_file(path);
  // Only the last message of the error chain is quoted, since the path is already named here.
  if (!bytes) return fail(fmt::format("cannot read {}: {}", path, bytes.error().chain().back()));
  // The read succeeded but there is no file: a default lens has split keys off and the spoken
  // phrase as second factor.
  if (!*bytes) return SkavConfigLens{};
  if (!text::is_valid_utf8(**bytes)) {
    return fail(fmt::format("cannot read {}: {}", path, text::kNotUtf8));
  }
  // from_toml_str wraps the reading error, so the path ends up above the "invalid
  // .skav/config.toml" text.
  auto lens = SkavConfigLens::from_toml_str(**bytes);
  if (!lens) return fail(lens.error().to_error().context(path + " is invalid"));
  return std::move(*lens);
}

std::string split_key_instructions(SplitKeySecondFactor factor, std::string_view half2) {
  std::string out = "\n";
  out += "# split-key: convey half2 via a SEPARATE channel (QR, spoken phrase, etc).\n";
  out += "# Reader will be prompted for it on first visit; the URL alone does NOT decrypt.\n";
  if (factor == SplitKeySecondFactor::Qr) {
    out +=
        "# [access.split_key] second_factor = \"qr\" \u2014 render half2 as a QR code (any encoder works; the "
        "payload is the exact base64url string below) and present it over a separate channel.\n";
  } else {
    out +=
        "# [access.split_key] second_factor = \"spoken-phrase\" \u2014 the reader will see a text input on "
        "first click. Read half2 aloud over a separate channel.\n";
  }
  out += fmt::format("second_factor = \"{}\"\n", to_string(factor));
  out += fmt::format("half2 = {}\n", half2);
  return out;
}

}  // namespace skav::config
