// The embedded theme tree: its shape, lookups, collection and manifests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "config/theme.hpp"
#include "template/builtin_themes.hpp"

namespace skav::templating {
namespace {

namespace fs = std::filesystem;

// A theme file as it lies in the repository's themes/ or, for what the
// build generates from the npm packages and fonts, in the build's folder.
std::string source_file(const std::string& rel) {
  // The repository copy wins, and the build's folder is tried when themes/ has no such file. A
  // path found in neither place reads as an empty string, so an embedded file with content then
  // fails the comparison.
  fs::path p = fs::path(SKAV_SOURCE_DIR) / "themes" / rel;
  if (!fs::exists(p)) p = fs::path(SKAV_THEME_ASSETS_DIR) / rel;
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the order and any duplicates of the records, which the tests on order and on counts below
// rely on.
std::vector<std::string> paths_of(const std::vector<ThemeFileRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.path);
  return out;
}

TEST(BuiltinThemes, TreeHoldsTheThemeFilesByteForByte) {
  // With an empty prefix the paths stay relative to the tree's root, such as "docs/theme.toml",
  // the form source_file() joins to themes/.
  auto all = builtin_collect_files(builtin_themes(), "");
  // An empty tree would let the loop below pass without comparing a single file.
  ASSERT_FALSE(all.empty());
  for (const auto& rec : all) EXPECT_EQ(rec.bytes, source_file(rec.path)) << rec.path;
  EXPECT_EQ(builtin_theme_names(), (std::vector<std::string>{"default", "docs", "fountain", "minimal"}));
  // The root holds the four themes and nothing of the asset pipeline
  // (package files, node_modules, the bundler's sources).
  std::vector<std::string> top;
  // Compared as a sequence, so the root's children must also come in the same order as the names.
  for (const ThemeEntry* e : builtin_themes().children()) top.emplace_back(e->name());
  EXPECT_EQ(top, builtin_theme_names());
}

TEST(BuiltinThemes, EveryFileOfARepositoryThemeFolderIsEmbedded) {
  // Templates and static files added under themes/<name>/ need no build edit.
  std::set<std::string> embedded;
  // This check runs from the disk to the tree, the reverse of the test before it: a file left out
  // of the embedding shows up here, not there.
  for (const auto& r : builtin_collect_files(builtin_themes(), "")) embedded.insert(r.path);
  for (const auto& name : builtin_theme_names()) {
    fs::path dir = fs::path(SKAV_SOURCE_DIR) / "themes" / name;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      // Relative to themes/ rather than to the theme's own folder, so the name keeps its theme
      // ("minimal/theme.toml") and matches the embedded path, with forward slashes.
      std::string rel = fs::relative(e.path(), fs::path(SKAV_SOURCE_DIR) / "themes").generic_string();
      EXPECT_TRUE(embedded.count(rel)) << rel;
    }
  }
}

TEST(BuiltinThemes, StaticFilesCollectInTreeOrder) {
  auto records = builtin_dir_file_records("default/static");
  auto paths = paths_of(records);
  // The slices below take three paths from the front and six from the back; nine is the least size
  // at which they stay in range and do not overlap.
  ASSERT_GE(paths.size(), 9u);
  // Upper case sorts before lower case: the Inter files come first.
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 3),
            (std::vector<std::string>{"Inter-Bold.ttf", "Inter-LICENSE.txt", "Inter-Regular.ttf"}));
  EXPECT_NE(std::find(paths.begin(), paths.end(), "theme.css"), paths.end());
  // Byte order decides inside the folder too: "-" (0x2D) sorts before "." (0x2E), so
  // graphology-LICENSE.txt precedes graphology.min.js, and "L" sorts before the "l" of "layout".
  EXPECT_EQ(std::vector<std::string>(paths.end() - 6, paths.end()),
            (std::vector<std::string>{
                "vendor/sigma/graphology-LICENSE.txt", "vendor/sigma/graphology-layout-forceatlas2-LICENSE.txt",
                "vendor/sigma/graphology-layout-forceatlas2.min.js", "vendor/sigma/graphology.min.js",
                "vendor/sigma/sigma-LICENSE.txt", "vendor/sigma/sigma.min.js"}));
  // The files directly in the folder, in byte order, before any subfolder's.
  std::size_t direct = 0;
  while (direct < paths.size() && paths[direct].find('/') == std::string::npos) ++direct;
  // direct is now the number of leading paths without a slash, so this range is the folder's own
  // files; the loop after it requires a slash in the rest, which rules out a direct file behind a
  // subfolder's.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.begin() + direct));
  for (std::size_t i = direct; i < paths.size(); ++i) EXPECT_NE(paths[i].find('/'), std::string::npos) << paths[i];
  // Record paths are relative to the collected folder, so the folder is put back in front for the
  // lookup.
  for (const auto& r : records) EXPECT_EQ(r.bytes, get_file("default/static/" + r.path)->bytes()) << r.path;

  // A theme's records carry its templates, manifest and static files, with
  // paths relative to the theme.
  auto fountain = paths_of(builtin_dir_file_records("fountain"));
  std::set<std::string> expected{"theme.toml",
                                 "static/CourierPrime-Bold.woff2",
                                 "static/CourierPrime-BoldItalic.woff2",
                                 "static/CourierPrime-Italic.woff2",
                                 "static/CourierPrime-Regular.woff2",
                                 "static/OFL.txt",
                                 "static/fountain-parse.js"};
  // Templates are read from the folder itself, so a new .html file there needs no edit here, while
  // a new static file has to join the list above.
  for (const auto& e : fs::directory_iterator(fs::path(SKAV_SOURCE_DIR) / "themes/fountain"))
    if (e.path().extension() == ".html") expected.insert(e.path().filename().string());
  EXPECT_EQ(std::set<std::string>(fountain.begin(), fountain.end()), expected);
  // The set comparison hides a path collected twice; the count brings it out.
  EXPECT_EQ(fountain.size(), expected.size());
}

TEST(BuiltinThemes, LookupsCompareWholeComponentsExactly) {
  struct Row {
    const char* path;
    bool entry, file, dir;
  };
  // The rows pin how a path is split: a backslash separates like a slash, and empty components
  // drop out, so "/default//theme.toml" finds "default/theme.toml". Case matters, a file has
  // nothing beneath it, and the empty path finds nothing, not even the root.
  for (auto [path, entry, file, dir] : std::initializer_list<Row>{
           {"default/theme.toml", true, true, false},
           {"default\\theme.toml", true, true, false},
           {"/default//theme.toml", true, true, false},
           {"default/static", true, false, true},
           {"default/static/theme.css", true, true, false},
           {"default/static/vendor/sigma/sigma.min.js", true, true, false},
           {"Default/static/theme.css", false, false, false},
           {"default", true, false, true},
           {"default/static/og-PROMPT.md", true, true, false},
           {"Default/theme.toml", false, false, false},
           {"default/theme", false, false, false},
           {"default/theme.toml/x", false, false, false},
           {"", false, false, false},
       }) {
    EXPECT_EQ(get_entry(path) != nullptr, entry) << path;
    EXPECT_EQ(get_file(path) != nullptr, file) << path;
    EXPECT_EQ(get_dir(path) != nullptr, dir) << path;
  }
  const ThemeEntry* d = get_dir("default");
  ASSERT_TRUE(d);
  // Strictly less, so siblings must be sorted and no two may share a name.
  for (std::size_t i = 1; i < d->children().size(); ++i)
    EXPECT_LT(d->children()[i - 1]->name(), d->children()[i]->name());
  EXPECT_EQ(get_file("docs/theme.toml")->path(), "docs/theme.toml");
  EXPECT_TRUE(builtin_text("docs/theme.toml"));
}

TEST(BuiltinThemes, CollectionListsFilesBeforeSubdirectories) {
  auto records = builtin_dir_file_records("default");
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.front().path, "_graph.html");  // "_" sorts before letters
  bool seen_static = false;
  // The flag stays set from the first "static/" path on, so a file of the theme's top folder
  // appearing later fails. The check after the loop makes sure the flag was set at all.
  for (const auto& r : records) {
    if (r.path.starts_with("static/")) seen_static = true;
    else EXPECT_FALSE(seen_static) << r.path << " comes after a subdirectory's file";
  }
  EXPECT_TRUE(seen_static);
  EXPECT_TRUE(builtin_dir_file_records("docs/static").empty());
  // A file's path or an unknown name gives an empty list, just as a folder without files does.
  EXPECT_TRUE(builtin_dir_file_records("docs/theme.toml").empty());
  EXPECT_TRUE(builtin_dir_file_records("nothing").empty());
  // A prefix that the paths do not start with leaves them whole.
  auto whole = builtin_collect_files(*get_dir("docs"), "other");
  ASSERT_EQ(whole.size(), builtin_dir_file_records("docs").size());
  // The whole path equals the theme's name joined to the relative one, since "other" was not cut
  // off.
  EXPECT_EQ(whole.front().path, "docs/" + builtin_dir_file_records("docs").front().path);
}

TEST(BuiltinThemes, ManifestsReadAndValidate) {
  struct Row {
    const char* theme;
    const char* version;
    const char* description;
    // Compared as a vector, so the order in the manifest counts as well.
    std::vector<std::string> overrides;
    std::string placement;
    bool spa;
  };
  for (const auto& row : std::vector<Row>{
           {"default",
            "0.9.0",
            "The default skav theme",
            {"base.html", "index.html", "page.html", "folder.html"},
            "docked",
            true},
           {"docs",
            "0.9.0",
            "A documentation-oriented theme for technical writing",
            {"base.html", "page.html"},
            "docked",
            false},
           {"fountain", "0.1.0", "Screenplay-style theme using Courier Prime", {"base.html"}, "docked", false},
           {"minimal",
            "0.9.0",
            "A minimal, typography-focused theme with no CDN dependencies",
            {"base.html", "index.html", "page.html", "folder.html"},
            "docked",
            false},
       }) {
    std::string path = std::string(row.theme) + "/theme.toml";
    auto text = builtin_text(path);
    ASSERT_TRUE(text) << path;
    // The result has two layers: the outer one fails on an error, the inner one is empty when
    // there is no manifest. Both are checked before m is used.
    auto loaded = load_builtin_manifest(row.theme);
    ASSERT_TRUE(loaded) << path << ": " << loaded.error().report();
    ASSERT_TRUE(*loaded) << path;
    const auto& m = *loaded;
    EXPECT_EQ(m->theme.name, row.theme);
    EXPECT_EQ(m->theme.version, row.version);
    EXPECT_EQ(m->theme.description.value_or(""), row.description);
    EXPECT_EQ(m->theme.author.value_or(""), "skav contributors");
    EXPECT_EQ(m->theme.license.value_or(""), "AGPL-3.0");
    ASSERT_TRUE(m->theme.templates);
    EXPECT_EQ(m->theme.templates->overrides, row.overrides);
    // The placement is "docked" in the four rows although just the default theme has a graph
    // section, as the next check shows, so a manifest without one must yield it too.
    EXPECT_EQ(config::graph_placement(&*m), row.placement);
    EXPECT_EQ(m->graph.has_value(), std::string(row.theme) == "default");
    // With no value in the first argument the answer has to come from the manifest's text, which
    // turns it on for the default theme alone.
    EXPECT_EQ(config::spa_enabled(std::nullopt, std::string(*text)), row.spa) << path;
    EXPECT_FALSE(config::graph_inline(std::nullopt, std::string(*text))) << path;
  }
  // Not a built-in theme, or a directory where no manifest lies: none.
  for (const char* name : {"nope", "default/static", ""}) {
    // A missing manifest is not an error: the call succeeds and holds nothing.
    auto none = load_builtin_manifest(name);
    ASSERT_TRUE(none) << name;
    EXPECT_FALSE(*none) << name;
  }
}

}  // namespace
}  // namespace skav::templating
