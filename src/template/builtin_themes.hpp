// The built-in themes (default, docs, fountain, minimal) as one read-only
// directory tree compiled into the program. Lookups borrow from the
// program's data; only the collection functions copy bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/theme.hpp"

namespace skav::templating {

class ThemeEntry {
 public:
  // The full path from the tree's root, "/" between components; the root's
  // path is empty.
  std::string_view path() const { return path_; }
  // The last component of the path.
  std::string_view name() const;
  bool is_dir() const { return dir_; }
  // A directory's entries, sorted by name in byte order.
  const std::vector<const ThemeEntry*>& children() const { return children_; }
  // A file's bytes.
  std::string_view bytes() const { return bytes_; }
  // A file's bytes when they are valid UTF-8.
  std::optional<std::string_view> text() const;

 private:
  friend struct ThemeTree;
  std::string path_;
  bool dir_ = false;
  std::vector<const ThemeEntry*> children_;
  std::string_view bytes_;
};

// The root of the tree.
const ThemeEntry& builtin_themes();

// The entry at a path, or nullptr: compared component by component and
// exactly (case matters); "/" and "\" both separate components.
const ThemeEntry* get_entry(std::string_view path);
const ThemeEntry* get_file(std::string_view path);  // nullptr for a directory
const ThemeEntry* get_dir(std::string_view path);   // nullptr for a file
// The text of a file that is valid UTF-8; nullopt otherwise.
std::optional<std::string_view> builtin_text(std::string_view path);

struct ThemeFileRecord {
  std::string path;  // relative to the prefix, "/" between components
  std::string bytes;
  friend bool operator==(const ThemeFileRecord&, const ThemeFileRecord&) = default;
};

// Every file under `dir` at any depth: the files directly in it first, in
// order, then each subdirectory the same way. Paths lose the prefix's
// components from their front (the whole path stays when it does not start
// with the prefix).
std::vector<ThemeFileRecord> builtin_collect_files(const ThemeEntry& dir, std::string_view prefix);
// The same for the directory at `path` with the path as prefix; empty when
// no directory is there.
std::vector<ThemeFileRecord> builtin_dir_file_records(std::string_view path);
// The directories directly under the root, in tree order.
std::vector<std::string> builtin_theme_names();

// A built-in theme's "<name>/theme.toml": none when there is no such file
// or its bytes are not UTF-8; "malformed bundled theme manifest for <name>"
// over a manifest error.
Result<std::optional<config::ThemeManifest>> load_builtin_manifest(std::string_view name);

}  // namespace skav::templating
