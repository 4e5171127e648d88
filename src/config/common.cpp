/*
 * Small helpers plus the locked write of the program's TOML files. The shorter write_toml_file
 * prepares the directory, takes the lock and hands it to the longer overload, which does the write
 * itself and relies on its caller for the locking.
 */
#include "config/common.hpp"

#include <chrono>

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "types/cache.hpp"

namespace skav::config {

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

std::optional<char32_t> first_non_base64url(std::string_view s) {
  for (char32_t c : text::code_points(s)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return c;
  }
  return std::nullopt;
}

std::string quoted(std::string_view s) { return text::escape_debug(s, '"'); }

std::string quoted_char(char32_t c) { return text::escape_debug_char(c, '\''); }

std::string utc_now_text() { return types::format_built_at(std::chrono::system_clock::now()); }

std::string cause_text(const toml::ReadError& e) {
  std::string d = e.display();
  if (!d.empty() && d.back() == '\n') d.pop_back();
  return d;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty `dir` adds no slash, so the result stays relative instead of starting at the root.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Status write_toml_file(const std::string& path, std::string_view text, const fs::FileLock&,
                       const fs::WriteOptions& options) {
  return fs::write_file_atomic(path, text, options);
}

Status write_toml_file(const std::string& path, std::string_view text, const fs::WriteOptions& options) {
  // The lock file sits beside the target, so the directory has to exist before the lock is
  // acquired.
  if (options.create_parents) {
    auto made = fs::create_dirs(fs::parent_dir(path), options.secret ? 0700 : 0777);
    if (!made) return tl::unexpected(made.error());
  }
  auto lock = fs::FileLock::acquire(path + ".lock", fs::FileLock::Mode::Exclusive);
  if (!lock) return tl::unexpected(lock.error());
  return write_toml_file(path, text, *lock, options);
}

}  // namespace skav::config
