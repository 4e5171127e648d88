// Helpers shared by the configuration records: the program's version text,
// blank and alphabet tests, quoting for messages, timestamps, and the one
// way the program writes its own TOML files.
#pragma once

#include "base/text/text.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/toml/error.hpp"

namespace skav::config {

// Written into installed-theme records and hook payloads and compared with a
// theme's minimum program version.
inline constexpr std::string_view kSkavVersion = "0.6.1";

// Empty, or made only of Unicode white space.
bool is_blank(std::string_view s);
// `s` without Unicode white space at either end.
using text::trim_white_space;

// The first character outside A-Z, a-z, 0-9, "-" and "_" (the URL-safe
// base64 alphabet without padding), or none.
std::optional<char32_t> first_non_base64url(std::string_view s);

// "a \"b\"": the text in double quotes with the debug escapes.
std::string quoted(std::string_view s);
// '=': one character in single quotes with the debug escapes.
std::string quoted_char(char32_t c);

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ, whole seconds.
std::string utc_now_text();

// A reading error's display text without its final line feed, for use as
// the cause of another error.
std::string cause_text(const toml::ReadError& e);

// "a/b": `name` joined to `dir`.
std::string join_path(std::string_view dir, std::string_view name);

// Writes one of the program's own TOML files atomically while the caller
// holds `held`, an exclusive lock that serialises every writer of the file.
Status write_toml_file(const std::string& path, std::string_view text, const fs::FileLock& held,
                       const fs::WriteOptions& options = {});
// The same, taking the exclusive lock "<path>.lock" for the write.
Status write_toml_file(const std::string& path, std::string_view text, const fs::WriteOptions& options = {});

}  // namespace skav::config
