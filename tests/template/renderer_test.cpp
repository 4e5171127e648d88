// The page renderer: theme lookup order, the theme's globals and filters,
// reloading, and the texts of a failed render.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"
#include "template/render_source.hpp"
#include "template/renderer.hpp"

namespace skav::templating {
namespace {

namespace fs = std::filesystem;

using testing::render_source;

// The tests write themes below .skav/themes in a scratch directory, hand its root and a theme name
// to TemplateRenderer or build_env, and compare the rendered text or the error with what they
// expect. Vault owns such a directory and deletes it at the end of its scope, so it is declared
// before the renderers that read from it. Many templates print the theme's globals, so one
// rendered string shows both which file was picked and which settings were in force.
class Vault {
 public:
  Vault()
      : root_(fs::temp_directory_path() /
              ("skav-renderer-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    // Process id and counter keep vaults apart, but a process id can come round again, so
    // leftovers under the same name are cleared first.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~Vault() { fs::remove_all(root_); }
  void write(const std::string& rel, std::string_view text) const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // renderer looks. An existing file is replaced, which the reloading test relies on.
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string root() const { return root_.string(); }
  fs::path path(const std::string& rel) const { return root_ / rel; }

 private:
  static inline int next_ = 0;
  fs::path root_;
};

// With no context keys, whatever a template prints comes from its own text or the theme's
// environment.
json::Value empty() { return json::Value::Object{}; }

TEST(TemplateRenderer, InstalledThemeFirstThenBuiltinThenDefault) {
  Vault v;
  v.write(".skav/themes/mine/page.html",
          "{{ graph_placement }}|{{ spa_enabled }}|{{ 12|humanise_days }}|{{ 1|pluralize }}{{ 2|pluralize }}");
  // This source would not compile, so the later successful renders of theme.toml show that the
  // disk copy of the default theme was not used, either as the chosen theme or as the fallback.
  v.write(".skav/themes/default/theme.toml", "{{ oops");
  v.write(".skav/themes/default/x.html", "disk");
  v.write("outside.html", "secret");
  fs::create_directories(v.path(".skav/themes/mine"));
  // The target exists and is readable, so the failure expected below comes from the link and not
  // from a missing file.
  fs::create_symlink(v.path("outside.html"), v.path(".skav/themes/mine/link.html"));

  TemplateRenderer mine(v.root(), "mine", false);
  // The theme has no manifest, yet placement is still docked while the single-page flag is False.
  // 12 days give 1w, and pluralize adds nothing for 1 and an s for 2.
  EXPECT_EQ(mine.render("page.html", empty()).value_or("failed"), "docked|False|1w|s");
  EXPECT_FALSE(mine.graph_inline());
  // A name the installed theme lacks comes from the built-in default theme.
  auto manifest = mine.render("theme.toml", empty());
  ASSERT_TRUE(manifest);
  EXPECT_NE(manifest->find("name = \"default\""), std::string::npos);
  // A link out of the theme directory is never followed.
  auto link = mine.render("link.html", empty());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().detail.find("secret"), std::string::npos);

  // For the theme "default" the disk is never consulted.
  TemplateRenderer dflt(v.root(), "default", false);
  EXPECT_FALSE(dflt.render("x.html", empty()));
  EXPECT_NE(dflt.render("theme.toml", empty()).value_or("").find("name = \"default\""), std::string::npos);

  std::string report = TemplateRenderer::resolution_report(v.root(), "mine");
  EXPECT_NE(report.find("  theme: page.html <- .skav/themes/mine/page.html (disk)\n"), std::string::npos);
  EXPECT_NE(report.find("  theme: base.html <- bundled:default/base.html (fallback)\n"), std::string::npos);
  // Pins the length of the whole report, so a change that adds or drops a line must be matched
  // here.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 26);
}

TEST(TemplateRenderer, InstalledManifestDecidesSpaButNotGraphInline) {
  Vault v;
  // A wrongly typed graph_inline fails the manifest (placement falls back
  // to the built-in one) but not the raw lookups.
  v.write(".skav/themes/minimal/theme.toml",
          "graph_inline = \"yes\"\n[theme]\nname = \"minimal\"\nversion = \"1.0.0\"\n[graph]\nplacement = "
          "\"tabs\"\n[spa]\nenabled = true\n");
  v.write(".skav/themes/minimal/t.html", "{{ graph_placement }} {{ spa_enabled }}");
  TemplateRenderer r(v.root(), "minimal", false);
  // The file asks for tabs, but its manifest is refused as a whole, so docked appears; True shows
  // that the spa setting was still read from the same file.
  EXPECT_EQ(r.render("t.html", empty()).value_or("failed"), "docked True");
  EXPECT_FALSE(r.graph_inline());
  v.write(".skav/themes/mine/theme.toml",
          "graph_inline = true\n[theme]\nname = \"mine\"\nversion = \"1.0.0\"\n[graph]\nplacement = \" Tabs \"\n");
  v.write(".skav/themes/mine/t.html", "{{ graph_placement }} {{ spa_enabled }}");
  TemplateRenderer mine(v.root(), "mine", false);
  // " Tabs " comes out as tabs, trimmed and in lower case. With no spa table the flag is False.
  EXPECT_EQ(mine.render("t.html", empty()).value_or("failed"), "tabs False");
  EXPECT_TRUE(mine.graph_inline());

  Vault plain;
  plain.write(".skav/themes/default/t.html", "x");
  TemplateRenderer d(plain.root(), "default", false);
  auto env = build_env(plain.root(), "default");
  ASSERT_TRUE(env->global("spa_enabled"));
  // The default theme itself has the flag on, although the theme above without an spa table got
  // False: unlike placement, this setting does not carry over from the default theme.
  EXPECT_TRUE(env->global("spa_enabled")->truthy());
  EXPECT_EQ(env->global("graph_placement")->str(), "docked");
}

TEST(TemplateRenderer, ReloadingSeesEditsAndTheBuildDoesNot) {
  Vault v;
  v.write(".skav/themes/live/page.html", "one");
  TemplateRenderer live(v.root(), "live", true);
  TemplateRenderer build(v.root(), "live", false);
  EXPECT_EQ(live.render("page.html", empty()).value_or(""), "one");
  // This render must come before the edit; it makes the build renderer load the old text, which it
  // then has to keep.
  EXPECT_EQ(build.render("page.html", empty()).value_or(""), "one");
  // The new text is as long as the old one, so a check of the file size alone would miss the edit.
  v.write(".skav/themes/live/page.html", "two");
  EXPECT_EQ(live.render("page.html", empty()).value_or(""), "two");
  EXPECT_EQ(build.render("page.html", empty()).value_or(""), "one");
}

TEST(TemplateRenderer, FailedRendersAndTheirTexts) {
  Vault v;
  // Whitespace alone counts as empty output, so this page must fail instead of rendering blank.
  v.write(".skav/themes/t/page.html", "  \n \t\n");
  v.write(".skav/themes/t/days.html", "a\n{{ 'x'|humanise_days }}");
  v.write(".skav/themes/t/json.html", "{{ 'a</script>'|tojson }}");
  TemplateRenderer r(v.root(), "t", false);

  auto blank = r.render("page.html", empty());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().detail, "template 'page.html' produced empty output");
  EXPECT_FALSE(blank.error().line);
  EXPECT_EQ(blank.error().to_text("page.html"),
            "error: template page.html: template 'page.html' produced empty output (rendering 'page.html')");

  auto days = r.render("days.html", empty());
  ASSERT_FALSE(days);
  EXPECT_NE(days.error().detail.find("humanise_days expects an integer"), std::string::npos);
  EXPECT_EQ(days.error().template_name.value_or(""), "days.html");
  EXPECT_EQ(days.error().line.value_or(0), 2u);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(days.error().display().rfind("days.html:2: ", 0), 0u);

  EXPECT_EQ(r.render("json.html", empty()).value_or(""), "\"a\\u003c/script\\u003e\"");

  // An engine error without a template name: to_text puts unknown in its place, while display
  // drops the name and line prefix altogether.
  RenderError nameless = RenderError::from_engine(TemplateError(TemplateError::Kind::Syntax, "bad"));
  EXPECT_EQ(nameless.to_text("login"), "error: template unknown: syntax error: bad (rendering 'login')");
  EXPECT_EQ(nameless.display(), "syntax error: bad");

  RenderError tag{"<script>alert(\"x\") & 'y'</script>", std::string("a<b>.html"), 3};
  std::string page = tag.to_html_page();
  EXPECT_NE(page.find("<title>Template Error — skav</title>"), std::string::npos);
  // Markup characters and double quotes are escaped, but single quotes stay as they are.
  EXPECT_NE(page.find("<pre>&lt;script&gt;alert(&quot;x&quot;) &amp; 'y'&lt;/script&gt;</pre>"), std::string::npos);
  EXPECT_NE(
      page.find(
          "<div class=\"meta\"><span class=\"label\">Template:</span> <span class=\"value\">a&lt;b&gt;.html</span>"
          " <span class=\"label\">Line:</span> <span class=\"value\">3</span></div>"),
      std::string::npos);
  EXPECT_NE(nameless.to_html_page().find("<div class=\"meta\"></div>"), std::string::npos);
}

TEST(TemplateRenderer, HumaniseDaysTakesWholeNumbersOnly) {
  // The root need not exist, because the default theme is served from the built-in files.
  auto env = build_env("/nonexistent", "default");
  struct Row {
    const char* expr;
    const char* want;  // nullptr: the render fails
  } rows[] = {{"0", "today"},   {"-5", "today"},   {"6", "6d"},        {"12", "1w"},        {"29", "4w"},
              {"30", "1mo"},    {"364", "12mo"},   {"365", "1y"},      {"7.0", "1w"},       {"7.5", nullptr},
              {"'7'", nullptr}, {"none", nullptr}, {"1e300", nullptr}, {"-1e300", nullptr}, {"9.3e18", nullptr}};
  for (const Row& row : rows) {
    // The value is written into the source as a literal, so the engine's own parser decides its
    // type.
    auto r = render_source(*env, "t.html", std::string("{{ ") + row.expr + "|humanise_days }}", json::Value::Object{});
    if (row.want) {
      EXPECT_EQ(r.value_or("failed"), row.want) << row.expr;
    } else {
      // The streamed *r is evaluated only when the assertion fails, which is when r holds a value.
      ASSERT_FALSE(r) << row.expr << " gave " << *r;
      EXPECT_NE(r.error().message().find("humanise_days expects an integer"), std::string::npos) << row.expr;
    }
  }
}

TEST(TemplateRenderer, HostileInstalledThemesReadNothingOutsideTheTheme) {
  skav::testing::TempDir v;
  // Reading this manifest through the link would turn the expected "docked False" into "tabs
  // True".
  v.write("secret/theme.toml",
          "[theme]\nname = \"evil\"\nversion = \"1.0.0\"\n[graph]\nplacement = \"tabs\"\n[spa]\nenabled = true\n");
  v.write("secret/x.html", "SECRET");
  // With ignore missing, a refused include prints nothing, so the three bars with nothing after
  // them show that all three paths were turned down.
  v.write(".skav/themes/evil/page.html",
          "{{ graph_placement }} {{ spa_enabled }}|{% include 'out/x.html' ignore missing %}"
          "|{% include '../../../secret/x.html' ignore missing %}|{% include '/etc/passwd' ignore missing %}");
  v.write(".skav/themes/evil/up.html", "{% extends '../../../secret/x.html' %}");
  v.write(".skav/themes/evil/abs.html", "{% include '" + v.file("secret/x.html") + "' %}");
  fs::create_symlink(v.file("secret/theme.toml"), v.file(".skav/themes/evil/theme.toml"));
  // Here a directory is linked, so out/x.html looks like a plain path inside the theme and yet
  // leads out of it.
  fs::create_symlink(v.file("secret"), v.file(".skav/themes/evil/out"));
  TemplateRenderer r(v.path(), "evil", false);
  // The linked manifest is not read: the default theme's placement, no
  // single-page script.
  EXPECT_EQ(r.render("page.html", json::Value::Object{}).value_or("failed"), "docked False|||");
  // Without ignore missing the refusal must surface as an error, whether the path is extended,
  // included or asked for directly.
  for (const char* name : {"up.html", "abs.html", "out/x.html"}) {
    auto bad = r.render(name, json::Value::Object{});
    ASSERT_FALSE(bad) << name;
    // The error text must not carry the file's content either.
    EXPECT_EQ(bad.error().detail.find("SECRET"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace skav::templating
