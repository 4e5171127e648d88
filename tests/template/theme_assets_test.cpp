// The static files built from the themes' npm packages and fonts: what the
// manifest records about them, the stylesheet's palette and classes, the
// fonts, and the scripts running in a browser.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/proc/proc.hpp"
#include "base/toml/reader.hpp"
#include "support/browser.hpp"
#include "template/builtin_themes.hpp"

namespace skav::templating {
namespace {

namespace fs = std::filesystem;

// An unknown path is recorded as a test failure, yet the caller still gets an empty string and
// carries on. EXPECT is used because the ASSERT macros return without a value and so do not
// compile in a function with a result.
std::string file_bytes(std::string_view path) {
  const ThemeEntry* f = get_file(path);
  EXPECT_TRUE(f) << path;
  return f ? std::string(f->bytes()) : std::string();
}

// Pipes the bytes through the sha256sum program, so that tool has to be installed. Its output line
// starts with the digest, 64 hex digits for 256 bits, and the substr drops the file name column
// after it. If the command gives no result, the digest is empty and matches no recorded one.
std::string sha256_hex(const std::string& bytes) {
  auto r = proc::Command("sha256sum").stdin_data(bytes).run();
  EXPECT_TRUE(r && r->status.success());
  return r ? r->out.substr(0, 64) : "";
}

// Goes from the manifest to the files: each vendor table is compared with a row here, then the
// script it names is hashed and searched, and the licence beside it is read. Updating a package
// therefore means changing the manifest, the built script and the row together.
TEST(ThemeAssets, VendorTablesDescribeTheBuiltScripts) {
  auto doc = toml::parse(file_bytes("default/theme.toml"));
  ASSERT_TRUE(doc) << doc.error().message();
  const toml::Value* vendor = doc->table().find("vendor");
  ASSERT_TRUE(vendor && vendor->is_table());
  struct Row {
    const char* key;
    const char* version;
    const char* file;
    const char* global;
    const char* defines;  // how the script's text defines the global
  };
  // The last column differs in form because the scripts publish their globals differently: the
  // first two assign a property, the third declares a top-level variable.
  const Row rows[] = {
      {"sigma", "3.0.2", "static/vendor/sigma/sigma.min.js", "Sigma", ".Sigma="},
      {"graphology", "0.26.0", "static/vendor/sigma/graphology.min.js", "graphology", ").graphology="},
      {"graphology-layout-forceatlas2", "0.10.1", "static/vendor/sigma/graphology-layout-forceatlas2.min.js",
       "graphologyLayoutForceAtlas2", "var graphologyLayoutForceAtlas2="},
  };
  // Equal sizes, together with a successful lookup of each row's key below, mean that the manifest
  // lists exactly these packages. A package added to the manifest fails here until it gets a row.
  ASSERT_EQ(vendor->as_table().size(), std::size(rows));
  for (const auto& row : rows) {
    const toml::Value* t = vendor->as_table().find(row.key);
    ASSERT_TRUE(t && t->is_table()) << row.key;
    // An absent key and a value that is not a string both read as the placeholder, so the
    // comparisons below fail with a readable message instead of following a null pointer.
    auto text = [&](const char* k) {
      const toml::Value* v = t->as_table().find(k);
      return v && v->is_string() ? v->as_string() : std::string("<missing>");
    };
    EXPECT_EQ(text("version"), row.version) << row.key;
    EXPECT_EQ(text("file"), row.file) << row.key;
    EXPECT_EQ(text("global"), row.global) << row.key;
    EXPECT_EQ(text("license"), "MIT") << row.key;
    // For sigma the source has to end in "/sigma-3.0.2.tgz", which ties the archive's name to the
    // same key and version as the table.
    EXPECT_TRUE(text("source").ends_with(std::string("/") + row.key + "-" + row.version + ".tgz")) << text("source");
    const std::string script = file_bytes(std::string("default/") + row.file);
    EXPECT_EQ(text("sha256"), sha256_hex(script)) << row.key << ": rebuilt script differs from its recorded digest";
    EXPECT_NE(script.find(row.defines), std::string::npos) << row.key;
    std::string licence = std::string("default/") + row.file;
    // Swaps the suffix for the licence's: "sigma.min.js" becomes "sigma-LICENSE.txt" in the same
    // directory. The npos count replaces everything up to the end of the string.
    licence.replace(licence.size() - std::string_view(".min.js").size(), std::string::npos, "-LICENSE.txt");
    EXPECT_NE(file_bytes(licence).find("MIT"), std::string::npos) << licence;
  }
}

// The custom properties of the first rule written `<lead>{` whose
// properties set the palette (the stylesheet also holds rules of fallback
// colours under the same selectors).
std::map<std::string, std::string> palette_rule(const std::string& css, const std::string& lead) {
  // A rule that turns out not to be the palette is passed over by searching again from one
  // character further on; with no match left, the result is an empty map and each lookup in it
  // reads as missing.
  for (std::size_t at = css.find(lead + "{"); at != std::string::npos; at = css.find(lead + "{", at + 1)) {
    std::map<std::string, std::string> out;
    std::size_t begin = at + lead.size() + 1;
    // The body ends at the first closing brace, which is enough for a flat list of declarations
    // but would cut a nested rule short.
    std::string body = css.substr(begin, css.find('}', begin) - begin);
    std::size_t pos = 0;
    while (pos < body.size()) {
      // The last declaration may have no semicolon after it. find then gives npos, which min turns
      // into the body's length, and the next pos lies past the end and stops the loop.
      std::size_t semi = std::min(body.find(';', pos), body.size());
      std::string decl = body.substr(pos, semi - pos);
      std::size_t colon = decl.find(':');
      // "--p:49.12% 0.3096 275.75" is stored under "--p" with the text after the colon kept as it
      // is. Nothing is trimmed, so a space after the colon would become part of the value and fail
      // the exact comparison in the test.
      if (decl.starts_with("--") && colon != std::string::npos) out[decl.substr(0, colon)] = decl.substr(colon + 1);
      pos = semi + 1;
    }
    // Having --p is what marks a rule as the palette; a rule without it is dropped and the search
    // goes on.
    if (out.count("--p")) return out;
  }
  return {};
}

TEST(ThemeAssets, StylesheetCarriesBothPalettesAndTheNamedClasses) {
  const std::string css = file_bytes("default/static/theme.css");
  struct Row {
    const char* var;
    const char* light;
    const char* dark;
  };
  // Values are compared as text, not as numbers, so "0.150" and "0.15" count as different even
  // though they mean the same colour.
  const Row palette[] = {
      {"--p", "49.12% 0.3096 275.75", "65.69% 0.196 275.75"},
      {"--pc", "89.824% 0.06192 275.75", "13.138% 0.0392 275.75"},
      {"--s", "69.71% 0.329 342.55", "74.8% 0.26 342.55"},
      {"--sc", "98.71% 0.0106 342.55", "14.96% 0.052 342.55"},
      {"--a", "76.76% 0.184 183.61", "74.51% 0.167 183.61"},
      {"--ac", "15.352% 0.0368 183.61", "14.902% 0.0334 183.61"},
      {"--n", "32.1785% 0.02476 255.701624", "31.3815% 0.021108 254.139175"},
      {"--nc", "89.4994% 0.011585 252.096176", "74.6477% 0.0216 264.435964"},
      {"--b1", "100% 0 0", "25.3267% 0.015896 252.417568"},
      {"--b2", "96.1151% 0 0", "23.2607% 0.013807 253.100675"},
      {"--b3", "92.4169% 0.00108 197.137559", "21.1484% 0.01165 254.087939"},
      {"--bc", "27.8078% 0.029596 256.847952", "74.6477% 0.0216 264.435964"},
      {"--in", "72.06% 0.191 231.6", "72.06% 0.191 231.6"},
      {"--su", "64.8% 0.150 160", "64.8% 0.150 160"},
      {"--wa", "84.71% 0.199 83.87", "84.71% 0.199 83.87"},
      {"--er", "71.76% 0.221 22.18", "71.76% 0.221 22.18"},
      {"--inc", "0% 0 0", "0% 0 0"},
      {"--suc", "0% 0 0", "0% 0 0"},
      {"--wac", "0% 0 0", "0% 0 0"},
      {"--erc", "0% 0 0", "0% 0 0"},
      {"--rounded-box", "1rem", "1rem"},
      {"--rounded-btn", "0.5rem", "0.5rem"},
      {"--rounded-badge", "1.9rem", "1.9rem"},
      {"--animation-btn", "0.25s", "0.25s"},
      {"--btn-focus-scale", "0.95", "0.95"},
      {"--border-btn", "1px", "1px"},
      {"--tab-border", "1px", "1px"},
      {"--tab-radius", "0.5rem", "0.5rem"},
  };
  // The plain root takes the light values, the dark colour-scheme
  // preference the dark ones, and data-theme picks either.
  const auto root = palette_rule(css, "}:root");
  // The text before :root tells the two root rules apart. The one inside the media query follows
  // an opening brace, so the "}:root" used for the plain root cannot match it.
  const auto prefers_dark = palette_rule(css, "@media (prefers-color-scheme:dark){:root");
  const auto light = palette_rule(css, "[data-theme=light]");
  const auto dark = palette_rule(css, "[data-theme=dark]");
  for (const auto& row : palette) {
    for (const auto* scheme : {&root, &light}) {
      auto it = scheme->find(row.var);
      EXPECT_EQ(it == scheme->end() ? "<missing>" : it->second, row.light) << row.var;
    }
    for (const auto* scheme : {&prefers_dark, &dark}) {
      auto it = scheme->find(row.var);
      EXPECT_EQ(it == scheme->end() ? "<missing>" : it->second, row.dark) << row.var;
    }
  }
  // Used as oklch(var(--b1)) and with an alpha.
  EXPECT_NE(css.find("oklch(var(--b1)"), std::string::npos);
  EXPECT_NE(css.find("oklch(var(--bc)/"), std::string::npos);
  for (const char* cls :
       {"btn",      "card",       "badge",       "alert",       "menu",      "navbar",  "drawer", "modal",
        "stats",    "tabs",       "collapse",    "dropdown",    "tooltip",   "toggle",  "input",  "textarea",
        "select",   "table",      "kbd",         "breadcrumbs", "divider",   "loading", "prose",  "prose-sm",
        "prose-lg", "link-error", "bg-base-100", "text-error",  "opacity-75"}) {
    // A hit counts only when the class name ends there: ".card-body" does not prove that ".card"
    // is styled. The search goes on past such longer names until a whole one turns up.
    bool found = false;
    for (std::size_t at = css.find(std::string(".") + cls); at != std::string::npos && !found;
         at = css.find(std::string(".") + cls, at + 1)) {
      // A name that ends right at the end of the file has no next character; the brace stands for
      // one and counts as the end of the name.
      char next = at + 1 + std::strlen(cls) < css.size() ? css[at + 1 + std::strlen(cls)] : '{';
      found = !(std::isalnum(static_cast<unsigned char>(next)) || next == '-' || next == '_');
    }
    EXPECT_TRUE(found) << "." << cls;
  }
  EXPECT_EQ(css.find("@import"), std::string::npos) << "the stylesheet loads nothing else";
}

// The default theme's layout layer: the names the renderer, the templates
// and the scripts rely on, a print sheet, and nothing fetched.
TEST(ThemeAssets, ShellLayerStylesTheSharedNamesOffline) {
  const std::string css = file_bytes("default/static/shell.css");
  // Applies the whole-name rule of the stylesheet test above, so ".stats-horizontal" does not
  // satisfy "stats" and both need a selector of their own.
  auto styled = [&](std::string_view cls) {
    const std::string dot = "." + std::string(cls);
    for (std::size_t at = css.find(dot); at != std::string::npos; at = css.find(dot, at + 1)) {
      const std::size_t end = at + dot.size();
      const char next = end < css.size() ? css[end] : '{';
      if (!(std::isalnum(static_cast<unsigned char>(next)) || next == '-' || next == '_')) return true;
    }
    return false;
  };
  for (const char* cls : {"wikilink",
                          "link-error",
                          "line-anchor",
                          "transclusion-card",
                          "tc-title",
                          "tc-excerpt",
                          "line-anchor-flash",
                          "tc-active",
                          "wl-active",
                          "open",
                          "page-with-panel",
                          "transclusion-panel",
                          "stats",
                          "stats-horizontal",
                          "breadcrumbs",
                          "new-page-notice",
                          "search-overlay",
                          "search-dialog",
                          "search-input",
                          "search-results",
                          "search-result",
                          "search-hint",
                          "search-btn",
                          "sr-active",
                          "sr-match",
                          "sr-name",
                          "sr-slug",
                          "page-name",
                          "heading",
                          "context",
                          "score",
                          "sr-only",
                          "sidebar-tree",
                          "navbar",
                          "drawer",
                          "drawer-content",
                          "drawer-side",
                          "drawer-toggle",
                          "skav-actions",
                          "skav-actions-heading",
                          "skav-action",
                          "skav-action-icon",
                          "skav-wordmark",
                          "skav-index-toolbar",
                          "skav-graph-widget",
                          "skav-graph-widget--open",
                          "skav-graph-widget__canvas",
                          "skav-graph-widget__close",
                          "skav-graph-widget__expand",
                          "skav-graph-widget-launcher",
                          "skav-graph-toggle",
                          "editor-toolbar",
                          "editor-status-badge",
                          "editor-overflow",
                          "presence-bar",
                          "vg-controls",
                          "vg-focus-chip",
                          "vg-legend"})
    EXPECT_TRUE(styled(cls)) << "." << cls;
  // These are matched as literal text, including quotes and the space after a colon. Minifying or
  // reformatting this file would break the check although the styles stayed the same.
  for (const char* placement :
       {"[data-placement=\"tabs\"]", "[data-placement=\"stacked\"]", "@media print", "@media (min-width: 1280px)"})
    EXPECT_NE(css.find(placement), std::string::npos) << placement;
  EXPECT_EQ(css.find("@import"), std::string::npos);
  EXPECT_EQ(css.find("@font-face"), std::string::npos);
  EXPECT_EQ(css.find("://"), std::string::npos) << "the layer names no address";
  // A rule left open would swallow the rules after it. Comparing the two counts catches a lost
  // brace, though not braces in the wrong order.
  EXPECT_EQ(std::count(css.begin(), css.end(), '{'), std::count(css.begin(), css.end(), '}'));
}

// Reads four bytes, most significant first. The cast to unsigned char keeps a byte such as 0xFF
// from being sign-extended where char is signed. There is no bounds check, so callers must know
// that at + 4 is within the string.
std::uint32_t be32(const std::string& b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// The weight class of a TrueType font's OS/2 table, or 0.
int weight_class(const std::string& ttf) {
  // The header before the table directory takes 12 bytes; anything shorter cannot be read as a
  // font.
  if (ttf.size() < 12) return 0;
  // The table count is the 16-bit number at offset 4. be32 reads it together with the two bytes
  // after it, and the shift drops those.
  const std::size_t tables = be32(ttf, 4) >> 16;
  // Directory records are 16 bytes each. The second condition stops at the last record that fits,
  // so a count too large for the file does not lead to reads past its end.
  for (std::size_t i = 0; i < tables && 12 + 16 * (i + 1) <= ttf.size(); ++i) {
    const std::size_t rec = 12 + 16 * i;
    if (ttf.compare(rec, 4, "OS/2") != 0) continue;
    // A record holds tag, checksum, offset and length, four bytes each, so the table's position in
    // the file is at byte 8 of the record.
    const std::size_t at = be32(ttf, rec + 8);
    // The weight is the 16-bit number at offset 4 of the table, after the version and the average
    // width. Eight bytes must be present because be32 reads offsets 4 to 7.
    return at + 8 <= ttf.size() ? static_cast<int>(be32(ttf, at + 4) >> 16) : 0;
  }
  return 0;
}

TEST(ThemeAssets, FontsAreTheNamedFacesWithTheirLicences) {
  struct Ttf {
    const char* path;
    int weight;
  };
  for (auto [path, weight] :
       {Ttf{"default/static/Inter-Regular.ttf", 400}, Ttf{"default/static/Inter-Bold.ttf", 700}}) {
    const std::string ttf = file_bytes(path);
    ASSERT_GE(ttf.size(), 12u) << path;
    EXPECT_EQ(be32(ttf, 0), 0x00010000u) << path << " is not TrueType";
    // Tells the two files apart by content: a regular face stored under the bold name would give
    // 400 where 700 is expected.
    EXPECT_EQ(weight_class(ttf), weight) << path;
    // The family name, as the name table's UTF-16 records hold it.
    EXPECT_NE(ttf.find(std::string("\0I\0n\0t\0e\0r", 10)), std::string::npos) << path;
  }
  for (const char* face : {"Regular", "Bold", "Italic", "BoldItalic"}) {
    const std::string path = std::string("fountain/static/CourierPrime-") + face + ".woff2";
    const std::string woff2 = file_bytes(path);
    // The WOFF2 header is 48 bytes long, so this also covers the reads at offsets 0 and 8 below.
    ASSERT_GE(woff2.size(), 48u) << path;
    EXPECT_EQ(woff2.substr(0, 4), "wOF2") << path;
    EXPECT_EQ(be32(woff2, 8), woff2.size()) << path << ": the header's length is the file's";
  }
  for (auto [path, holder] : {std::pair{"default/static/Inter-LICENSE.txt", "Inter"},
                              std::pair{"fountain/static/OFL.txt", "Quote-Unquote Apps"}}) {
    const std::string text = file_bytes(path);
    EXPECT_NE(text.find("SIL Open Font License"), std::string::npos) << path;
    EXPECT_NE(text.find("Version 1.1"), std::string::npos) << path;
    EXPECT_NE(text.find(holder), std::string::npos) << path;
    EXPECT_TRUE(builtin_text(path)) << path << " is UTF-8 text";
  }
}

// The default theme's static files written out as a site would serve them,
// with a page that loads the graph libraries, the stylesheet and the editor
// bundle the way the templates do.
class StaticDir {
 public:
  // The process id keeps test processes running at the same time apart, and the removal clears
  // what an earlier process with the same id may have left. Two instances within one process would
  // share the directory, and the first destroyed would delete it for both.
  StaticDir() : dir_(fs::temp_directory_path() / ("skav-theme-assets-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    // Record paths may contain subdirectories, which have to exist before a file can be opened in
    // them. Binary mode keeps the font bytes unchanged, and the temporary stream closes each file
    // at the end of its statement.
    for (const auto& r : builtin_dir_file_records("default/static")) {
      fs::path p = dir_ / r.path;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << r.bytes;
    }
  }
  ~StaticDir() { fs::remove_all(dir_); }
  // Writes the page next to the static files, because its links are relative, and returns its
  // path. The file lasts as long as this object. Only data-theme varies between calls. The classic
  // scripts in the head run first, so their globals exist when the inline script builds the graph.
  std::string page(const std::string& name, const std::string& scheme) const {
    fs::path p = dir_ / name;
    std::ofstream(p) << R"(<!doctype html><html lang="en" data-theme=")" << scheme << R"("><head><meta charset="utf-8">
<link rel="stylesheet" href="theme.css">
<script src="vendor/sigma/graphology.min.js"></script>
<script src="vendor/sigma/graphology-layout-forceatlas2.min.js"></script>
<script src="vendor/sigma/sigma.min.js"></script></head>
<body><div id="graph" style="width:400px;height:300px"></div><div id="editor"></div>
<script>
const graph = new graphology.Graph();
["a", "b", "c", "d"].forEach((n, i) => graph.addNode(n, {x: i, y: i % 2, size: 8, label: n, color: "#4a00ff"}));
graph.addEdge("a", "b"); graph.addEdge("b", "c"); graph.addEdge("c", "a"); graph.addEdge("c", "d");
graphologyLayoutForceAtlas2.assign(graph, {iterations: 50, settings: graphologyLayoutForceAtlas2.inferSettings(graph)});
window.__renderer = new Sigma(graph, document.getElementById("graph"));
</script>
<script type="module">
import { EditorView, EditorState, markdown, history, defaultKeymap, keymap } from "./vendor/codemirror/codemirror.min.js";
window.__editor = new EditorView({
  state: EditorState.create({ doc: "# Title\n\ntext", extensions: [markdown(), history(), keymap.of(defaultKeymap)] }),
  parent: document.getElementById("editor"),
});
</script></body></html>)";
    return p.string();
  }

 private:
  fs::path dir_;
};

TEST(ThemeAssetsBrowser, GraphLibrariesStylesheetAndEditorRunOffline) {
  SKAV_REQUIRE_BROWSER();
  // Has to outlive the browser run below, since its destructor deletes the pages and the scripts
  // they load.
  StaticDir dir;
  // Counts the painted pixels of sigma's node layer right after a render.
  const std::string eval = R"((() => {
    const r = window.__renderer;
    r.refresh();
    const c = r.getCanvases().nodes;
    const gl = c.getContext("webgl2") || c.getContext("webgl");
    const px = new Uint8Array(c.width * c.height * 4);
    gl.readPixels(0, 0, c.width, c.height, gl.RGBA, gl.UNSIGNED_BYTE, px);
    let painted = 0;
    for (let i = 3; i < px.length; i += 4) if (px[i]) painted++;
    return {
      globals: [typeof Sigma, typeof graphology, typeof graphologyLayoutForceAtlas2].join(","),
      moved: r.getGraph().getNodeAttribute("a", "x") !== 0,
      painted,
      editor: document.querySelectorAll("#editor .cm-content").length === 1 &&
              window.__editor.state.doc.toString().startsWith("# Title"),
      background: getComputedStyle(document.documentElement).backgroundColor,
    };
  })())";
  auto reports = skav::testing::open_in_browser({dir.page("light.html", "light"), dir.page("dark.html", "dark")},
                                                {.eval = eval, .wait_ms = 300});
  // Stops the test here if a report is absent, because the background checks at the end index
  // both.
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    // The message after << is evaluated only when the expectation fails, that is, when the list
    // has entries, so front() is not called on an empty list. The next two checks rely on the same
    // thing.
    EXPECT_TRUE(r.console_errors.empty()) << r.target << ": " << r.console_errors.front();
    EXPECT_TRUE(r.page_errors.empty()) << r.target << ": " << r.page_errors.front();
    EXPECT_TRUE(r.blocked.empty()) << r.target << ": " << r.blocked.front();
    ASSERT_TRUE(r.eval.is_object()) << r.target;
    // A key missing from the result gives a default value, which then fails the comparison that
    // uses it rather than crashing the test.
    auto field = [&](const char* key) {
      const json::Value* v = r.eval.find(key);
      return v ? *v : json::Value();
    };
    EXPECT_EQ(field("globals"), json::Value("function,function,function")) << r.target;
    // Node "a" is created at x = 0, so any other position after the 50 iterations shows that the
    // layout ran.
    EXPECT_EQ(field("moved"), json::Value(true)) << r.target << ": the layout moved no node";
    // The script counts pixels with a nonzero alpha, every fourth byte starting from index 3. It
    // reads them straight after refresh() in the same task, because WebGL may clear the drawing
    // buffer once a frame has been shown.
    EXPECT_TRUE(field("painted").is_number() && field("painted").to_double() > 0)
        << r.target << ": the graph drew nothing";
    EXPECT_EQ(field("editor"), json::Value(true)) << r.target;
  }
  // The root's background follows the scheme: white in light, --b1 in dark.
  auto background = [](const skav::testing::PageReport& r) {
    const json::Value* v = r.eval.find("background");
    return v && v->is_string() ? v->as_string() : std::string();
  };
  // Relies on the reports coming back in the order the pages were passed, light first. The light
  // --b1 of "100% 0 0" computes to lightness 1. The dark one, 25.3267%, becomes about 0.253, and
  // only its first digits are compared, leaving the rounding of the rest to the browser.
  EXPECT_EQ(background(reports[0]), "oklch(1 0 0)");
  EXPECT_TRUE(background(reports[1]).starts_with("oklch(0.25")) << background(reports[1]);
}

}  // namespace
}  // namespace skav::templating
