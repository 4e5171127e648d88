/*
 * Turns the flat table of embedded files into a directory tree on first use, then answers path
 * lookups by walking that tree one component at a time. The collection functions flatten a subtree
 * into records that own their paths and bytes. All lookups share one static tree that is only read
 * once built, so the entries and views they return point into it rather than into copies.
 */
#include "template/builtin_themes.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include "base/text/utf8.hpp"
#include "template/builtin_themes_data.hpp"

namespace skav::templating {

namespace {

// Splits on either separator and drops empty components, so "/docs//a.html" gives "docs" and
// "a.html". The loop runs one step past the end to close the last component. The views point into
// `path`, whose characters must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// Built once from the embedded table: directories come from the paths.
struct ThemeTree {
  // `root`, `children_` and the constructor's `dirs` hold raw pointers into this container, so
  // growing it must not move existing entries, as a vector would.
  std::deque<ThemeEntry> entries;  // stable addresses
  ThemeEntry* root = nullptr;

  ThemeTree() {
    root = &entries.emplace_back();
    root->dir_ = true;
    std::map<std::string, ThemeEntry*, std::less<>> dirs{{"", root}};
    for (std::size_t i = 0; i < embedded::kFileCount; ++i) {
      const auto& f = embedded::kFiles[i];
      std::string_view path(f.path);
      ThemeEntry* parent = root;
      std::string so_far;
      auto parts = components(path);
      // Stops before the last component, which is the file itself: "a/b/c.css" needs "a", then
      // "a/b". Looking each up in `dirs` first gives a directory one entry however many files
      // share it, in whatever order they come.
      for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        if (!so_far.empty()) so_far += '/';
        so_far += parts[k];
        auto it = dirs.find(so_far);
        if (it == dirs.end()) {
          ThemeEntry* d = &entries.emplace_back();
          d->path_ = so_far;
          d->dir_ = true;
          parent->children_.push_back(d);
          it = dirs.emplace(so_far, d).first;
        }
        parent = it->second;
      }
      ThemeEntry* file = &entries.emplace_back();
      file->path_ = std::string(path);
      file->bytes_ = std::string_view(f.begin, static_cast<std::size_t>(f.end - f.begin));
      parent->children_.push_back(file);
    }
    // Sorting waits until every child is attached; the order of collected files and of theme names
    // rests on it.
    for (auto& e : entries)
      std::sort(e.children_.begin(), e.children_.end(),
                [](const ThemeEntry* a, const ThemeEntry* b) { return a->name() < b->name(); });
  }
};

namespace {

const ThemeTree& tree() {
  // Built at the first call, and only once even if several threads arrive together.
  static const ThemeTree t;
  return t;
}

void collect(const ThemeEntry& dir, const std::vector<std::string_view>& prefix, std::vector<ThemeFileRecord>& out) {
  for (const ThemeEntry* e : dir.children()) {
    if (e->is_dir()) continue;
    auto parts = components(e->path());
    // The size test comes first because std::equal reads as many parts as the prefix has. With
    // prefix "docs", "docs/static/app.css" becomes "static/app.css".
    bool under = parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
    std::string rel;
    if (under) {
      for (std::size_t i = prefix.size(); i < parts.size(); ++i) {
        if (!rel.empty()) rel += '/';
        rel += parts[i];
      }
    } else {
      rel = std::string(e->path());
    }
    out.push_back(ThemeFileRecord{std::move(rel), std::string(e->bytes())});
  }
  for (const ThemeEntry* e : dir.children())
    if (e->is_dir()) collect(*e, prefix, out);
}

}  // namespace

std::string_view ThemeEntry::name() const {
  std::size_t slash = path_.rfind('/');
  return slash == std::string::npos ? std::string_view(path_) : std::string_view(path_).substr(slash + 1);
}

std::optional<std::string_view> ThemeEntry::text() const {
  // A directory's bytes are empty and would pass as valid UTF-8, hence the separate test.
  if (dir_ || !text::is_valid_utf8(bytes_)) return std::nullopt;
  return bytes_;
}

const ThemeEntry& builtin_themes() { return *tree().root; }

const ThemeEntry* get_entry(std::string_view path) {
  auto parts = components(path);
  // A path without components, such as "" or "/", finds nothing rather than the root, which is
  // reached through builtin_themes().
  if (parts.empty()) return nullptr;
  const ThemeEntry* at = tree().root;
  for (auto part : parts) {
    const ThemeEntry* next = nullptr;
    for (const ThemeEntry* c : at->children())
      if (c->name() == part) next = c;
    // Also ends a path that goes on below a file, since a file has no children.
    if (!next) return nullptr;
    at = next;
  }
  return at;
}

const ThemeEntry* get_file(std::string_view path) {
  const ThemeEntry* e = get_entry(path);
  return e && !e->is_dir() ? e : nullptr;
}

const ThemeEntry* get_dir(std::string_view path) {
  const ThemeEntry* e = get_entry(path);
  return e && e->is_dir() ? e : nullptr;
}

std::optional<std::string_view> builtin_text(std::string_view path) {
  const ThemeEntry* f = get_file(path);
  return f ? f->text() : std::nullopt;
}

std::vector<ThemeFileRecord> builtin_collect_files(const ThemeEntry& dir, std::string_view prefix) {
  std::vector<ThemeFileRecord> out;
  collect(dir, components(prefix), out);
  return out;
}

std::vector<ThemeFileRecord> builtin_dir_file_records(std::string_view path) {
  const ThemeEntry* d = get_dir(path);
  if (!d) return {};
  return builtin_collect_files(*d, path);
}

std::vector<std::string> builtin_theme_names() {
  std::vector<std::string> names;
  for (const ThemeEntry* e : builtin_themes().children())
    if (e->is_dir()) names.emplace_back(e->name());
  return names;
}

Result<std::optional<config::ThemeManifest>> load_builtin_manifest(std::string_view name) {
  return config::ThemeManifest::load_bundled(name, builtin_text(std::string(name) + "/theme.toml"));
}

}  // namespace skav::templating
