/*
 * Checks two theme files: the manifest theme.toml and the .skav-source.toml record of where a
 * theme was installed from. A manifest is first read as TOML and then held to the name and version
 * rules, and helpers derive settings such as graph placement from the result. A few settings also
 * have readers that work on the raw text and answer with a default where a full parse would fail.
 * The record tests cover reading, writing and the round trip between them.
 */
#include <gtest/gtest.h>

#include "config/theme.hpp"
#include "support/json_member.hpp"
#include "temp_dir.hpp"

namespace skav::config {
namespace {

using testing::TempDir;

// Joins the whole error chain, outermost message first, with a "--" line after each. The expected
// texts thus fix the number and order of the levels as well as their wording.
std::string failure(std::string_view text) {
  auto r = ThemeManifest::parse_and_validate(text);
  if (r) return "ok";
  std::string out;
  for (const std::string& s : r.error().chain()) out += s + "\n--\n";
  return out;
}

TEST(ThemeManifest, MinimalManifest) {
  auto m = ThemeManifest::parse_and_validate("[theme]\nname = \"x\"\nversion = \"1.0.0\"\n");
  ASSERT_TRUE(m) << m.error().report();
  EXPECT_FALSE(m->theme.description);
  EXPECT_FALSE(m->theme.templates);
  EXPECT_TRUE(m->theme.hooks.empty());
  EXPECT_FALSE(m->graph);
  EXPECT_FALSE(m->graph_inline);
  // Without a [graph] table the placement is "docked".
  EXPECT_EQ(graph_placement(&*m), "docked");
}

TEST(ThemeManifest, FullManifestWithUnknownTables) {
  const char* text =
      "graph_inline = true\n"
      "[theme]\nname = \"default\"\nversion = \"0.9.0\"\ndescription = \"The default skav theme\"\n"
      "author = \"a\"\nlicense = \"MIT\"\nextra = { deep = [1] }\n"
      "[theme.templates]\noverrides = [\"base.html\", \"page.html\", \"base.html\"]\n"
      "[[theme.hooks]]\nstage = \"transform\"\nextension_id = \"callouts\"\nnote = 1\n"
      "[theme.hooks.contract]\nidempotent = true\nnested = { a = [1, 2] }\n"
      "[[theme.hooks]]\nstage = \"Transform\"\nextension_id = \"x\"\ncontract = { }\n"
      "[vendor.sigma]\nversion = \"2\"\nsha256 = \"ab\"\n"
      "[graph]\nplacement = \" Tabs \"\n[spa]\nenabled = true\n";
  auto m = ThemeManifest::parse_and_validate(text);
  ASSERT_TRUE(m) << m.error().report();
  EXPECT_EQ(m->graph_inline, true);
  // The overrides keep the order of the file and the repeated "base.html"; nothing is sorted or
  // merged.
  EXPECT_EQ(m->theme.templates->overrides, (std::vector<std::string>{"base.html", "page.html", "base.html"}));
  ASSERT_EQ(m->theme.hooks.size(), 2u);
  // A hook's contract stays a free-form TOML table, so nested values can still be looked up in it.
  ASSERT_TRUE(m->theme.hooks[0].contract);
  EXPECT_TRUE(skav::testing::member(*m->theme.hooks[0].contract, "nested").is_table());
  EXPECT_EQ(graph_placement(&*m), "tabs");
  // The manifest keeps both hooks, but this set holds one pair: the entry whose stage is written
  // "Transform" is left out.
  EXPECT_EQ(declared_theme_hooks(*m), (std::set<std::pair<std::string, std::string>>{{"transform", "callouts"}}));
  EXPECT_TRUE(spa_enabled(std::string(text), std::nullopt));
}

TEST(ThemeManifest, ReadingAndRuleFailures) {
  // Failures while reading have the outer text "failed to parse theme.toml", with the reader's
  // message and position beneath it. Broken rules instead name the field or the version in the
  // outer text.
  EXPECT_EQ(failure("[graph]\nplacement = 'x'\n"),
            "failed to parse theme.toml\n--\n"
            "TOML parse error at line 1, column 1\n  |\n1 | [graph]\n  | ^\nmissing field `theme`\n--\n");
  EXPECT_EQ(failure("[theme]\nname = 'x'\n"),
            "failed to parse theme.toml\n--\n"
            "TOML parse error at line 1, column 1\n  |\n1 | [theme]\n  | ^^^^^^^\nmissing field `version`\n--\n");
  EXPECT_EQ(failure("[theme]\nname = 'x'\nversion = '1.0.0'\n[[theme.hooks]]\nstage = 'transform'\ncontract = 'x'\n"),
            "failed to parse theme.toml\n--\n"
            "TOML parse error at line 6, column 12\n  |\n6 | contract = 'x'\n  |            ^^^\n"
            "invalid type: string \"x\", expected a map\n--\n");
  const std::string rule =
      ": must match ^[a-z0-9][a-z0-9_-]*$ (lowercase letters, digits, hyphens, underscores; must start with a "
      "letter or digit)";
  // Both fields are wrong here, but only the name is reported, so the name is checked before the
  // version. The hint lowers the case and turns the blank into a hyphen: "My Theme" gives
  // my-theme.
  EXPECT_EQ(
      failure("[theme]\nname = 'My Theme'\nversion = 'bad'\n"),
      "theme.toml: invalid name field\n--\ninvalid theme name My Theme" + rule + "\nhint: try my-theme instead\n--\n");
  // An underscore may appear inside a name but not at its start, so the hint drops it.
  EXPECT_EQ(failure("[theme]\nname = '_x'\nversion = '1.0.0'\n"),
            "theme.toml: invalid name field\n--\ninvalid theme name _x" + rule + "\nhint: try x instead\n--\n");
  // Dropping the leading hyphens leaves nothing to suggest, so the hint line is absent.
  EXPECT_EQ(failure("[theme]\nname = '--'\nversion = '1.0.0'\n"),
            "theme.toml: invalid name field\n--\ninvalid theme name --" + rule + "\n--\n");
  EXPECT_EQ(failure("[theme]\nname = 'a_b-1'\nversion = 'v1.0.0'\n"),
            "theme.toml: invalid version v1.0.0\n--\n"
            "version v1.0.0 is not valid SemVer (expected MAJOR.MINOR.PATCH, e.g. \"1.0.0\")\n--\n");
}

TEST(ThemeManifest, VersionRule) {
  // A pre-release part after "-" and a build part after "+" are both optional, and a pre-release
  // may itself contain hyphens.
  for (const char* ok : {"1.0.0", "1.0.0-rc.1+build.5", "10.20.30", "1.2.3-a-b", "1.2.3+x"}) {
    EXPECT_TRUE(is_valid_theme_version(ok)) << ok;
  }
  // All three numbers are required, a "-" or "+" needs text after it, and a leading v, a trailing
  // blank or an underscore is refused.
  for (const char* bad : {"1.0", "v1.0.0", "1.0.0-", "1.0.0+", "1.0.0 ", "1..0", "1.0.0_x"}) {
    EXPECT_FALSE(is_valid_theme_version(bad)) << bad;
  }
}

TEST(ThemeManifest, Placement) {
  // The value is trimmed and lower-cased before it is compared. An unknown or empty value gives
  // "docked" instead of an error, as does a null manifest.
  for (auto [given, want] : std::vector<std::pair<const char*, const char*>>{
           {" Tabs ", "tabs"}, {"STACKED", "stacked"}, {"sidebar", "docked"}, {"", "docked"}}) {
    ThemeManifest m;
    m.graph = ThemeGraph{given};
    EXPECT_EQ(graph_placement(&m), want) << given;
  }
  EXPECT_EQ(graph_placement(nullptr), "docked");
}

TEST(ThemeManifest, SecondReaders) {
  // Only a boolean at the root of the document counts; the same key under [theme], or a string
  // value, gives no answer.
  EXPECT_EQ(graph_inline_in("graph_inline = true\n"), true);
  EXPECT_EQ(graph_inline_in("[theme]\ngraph_inline = true\n"), std::nullopt);
  EXPECT_EQ(graph_inline_in("graph_inline = 'yes'\n"), std::nullopt);
  // For graph_inline the second text is used when the first lacks the key, but an explicit false
  // in the first wins. spa_enabled differs: it turns to the second text only when there is no
  // first one.
  EXPECT_TRUE(graph_inline(std::string("[theme]\n"), std::string("graph_inline = true\n")));
  EXPECT_FALSE(graph_inline(std::string("graph_inline = false\n"), std::string("graph_inline = true\n")));
  EXPECT_FALSE(graph_inline(std::string("= broken"), std::nullopt));
  EXPECT_FALSE(spa_enabled(std::string("[spa]\nenabled = 'yes'\n"), std::nullopt));
  EXPECT_FALSE(spa_enabled(std::string("spa = true\n"), std::nullopt));
  // A readable installed file without the key does not fall back.
  EXPECT_FALSE(spa_enabled(std::string("[theme]\n"), std::string("[spa]\nenabled = true\n")));
  EXPECT_TRUE(spa_enabled(std::nullopt, std::string("[spa]\nenabled = true\n")));
}

TEST(ThemeManifest, MinimumVersion) {
  EXPECT_EQ(min_version_warning("0.7.0"), "warning: theme requires skav >= 0.7.0 but current version is 0.6.1");
  for (const char* quiet : {"0.6.1", "0.6.1-rc.2", "0.7", "1.2.3.4", "0.6.0", "x.y.z"}) {
    EXPECT_EQ(min_version_warning(quiet), std::nullopt) << quiet;
  }
  EXPECT_EQ(version_triple("1.2.3+b"), (std::array<std::uint64_t, 3>{1, 2, 3}));
}

TEST(ThemeManifest, Loaders) {
  TempDir dir;
  auto none = ThemeManifest::load_from_dir(dir.path());
  ASSERT_TRUE(none);
  // The result has two layers: the outer one says that loading worked, the inner one is empty
  // because the folder has no theme.toml.
  EXPECT_FALSE(*none);
  dir.write("theme.toml", "[theme]\nname = 'X'\nversion = '1.0.0'\n");
  auto bad = ThemeManifest::load_from_dir(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "malformed theme manifest: " + dir.file("theme.toml"));
  EXPECT_EQ(bad.error().chain()[1], "theme.toml: invalid name field");

  EXPECT_FALSE(*ThemeManifest::load_bundled("x", std::nullopt));
  // Bundled bytes that are not UTF-8 count as no manifest, the same as no bytes at all. Readable
  // text that breaks the manifest's rules is an error, as the next case shows.
  EXPECT_FALSE(*ThemeManifest::load_bundled("x", std::string_view("\xff")));
  auto bundled = ThemeManifest::load_bundled("docs", std::string_view("[theme]\n"));
  ASSERT_FALSE(bundled);
  EXPECT_EQ(bundled.error().message(), "malformed bundled theme manifest for docs");
}

TEST(ThemeSource, ReadsAndWritesInTheFixedOrder) {
  // The fields are given by position. The unset fourth one leaves no line in the written text and
  // comes back unset, so the round trip compares equal.
  ThemeSource s{{"https://example.org/t.git", "v1", "abc", std::nullopt, "2026-03-07T09:05:00Z", "0.6.1"}};
  std::string text = s.to_toml();
  EXPECT_EQ(text,
            "[source]\nurl = \"https://example.org/t.git\"\nref = \"v1\"\ncommit = \"abc\"\n"
            "installed_at = \"2026-03-07T09:05:00Z\"\nskav_version = \"0.6.1\"\n");
  auto back = ThemeSource::from_toml(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  // An inline table reads like a [source] section. The unknown x is skipped and ref may be absent,
  // while commit is required.
  EXPECT_TRUE(
      ThemeSource::from_toml("source = { url = 'u', commit = 'c', installed_at = 't', skav_version = 'v', x = 1 }"));
  auto no_commit = ThemeSource::from_toml("[source]\nurl = 'u'\ninstalled_at = 't'\nskav_version = 'v'\n");
  ASSERT_FALSE(no_commit);
  EXPECT_NE(no_commit.error().display().find("missing field `commit`"), std::string::npos);
  // A bare TOML datetime reaches the reader as a map, so the time must be a quoted string. This
  // type error is reported although skav_version is missing as well.
  auto datetime = ThemeSource::from_toml("[source]\nurl = 'u'\ncommit = 'c'\ninstalled_at = 2026-01-01T00:00:00Z\n");
  ASSERT_FALSE(datetime);
  EXPECT_NE(datetime.error().display().find("invalid type: map, expected a string"), std::string::npos);
  // The array form needs all six fields, including those that a table may leave out.
  auto short_array = ThemeSource::from_toml("source = ['u', 'r']\n");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().display().find("invalid length 2, expected struct ThemeSourceInfo with 6 elements"),
            std::string::npos);
}

TEST(ThemeSource, ReadProvenanceNamesTheFile) {
  auto ok = read_provenance("[source]\nurl = 'u'\ncommit = 'c'\ninstalled_at = 't'\nskav_version = 'v'\n");
  ASSERT_TRUE(ok) << ok.error().report();
  EXPECT_FALSE(ok->source.ref);
  // A missing field, a syntax error and a missing [source] table all give the same outer message
  // with exactly one cause below it.
  for (const char* text : {"[source]\nurl = 'u'\ninstalled_at = 't'\nskav_version = 'v'\n", "not toml", "[other]\n"}) {
    auto bad = read_provenance(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().message(), "failed to parse .skav-source.toml") << text;
    EXPECT_EQ(bad.error().chain().size(), 2u) << text;
  }
}

TEST(ThemeName, TheRuleWithItsHint) {
  const std::string rule =
      ": must match ^[a-z0-9][a-z0-9_-]*$ (lowercase letters, digits, hyphens, underscores; must start with a letter "
      "or digit)";
  struct Case {
    const char* name;
    std::string error;  // empty: valid
  };
  for (const Case& c : std::vector<Case>{
           {"dark-mode_2", ""},
           {"Dark Mode", "invalid theme name Dark Mode" + rule + "\nhint: try dark-mode instead"},
           {"-dark", "invalid theme name -dark" + rule + "\nhint: try dark instead"},
           {"___", "invalid theme name ___" + rule},
           {"", "invalid theme name " + rule},
       }) {
    Status s = validate_theme_name(c.name);
    // Success is turned into an empty string, so valid and invalid names share one comparison.
    EXPECT_EQ(s ? std::string() : s.error().message(), c.error) << c.name;
  }
}

TEST(ThemeSource, WriteProvenanceReplacesTheRecord) {
  TempDir dir;
  // The old content is not a readable record, so the later read succeeds only if the file was
  // replaced and not added to.
  dir.write(".skav-source.toml", "old");
  ASSERT_TRUE(write_provenance(dir.path(), "https://example.org/x.git", std::nullopt, std::nullopt, "c0ffee"));
  auto back = ThemeSource::from_toml(dir.read(".skav-source.toml"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->source.url, "https://example.org/x.git");
  EXPECT_FALSE(back->source.ref);
  EXPECT_FALSE(back->source.path);
  EXPECT_EQ(back->source.skav_version, "0.6.1");
  // The time differs on each run, so only its length is checked: a form like 2026-03-07T09:05:00Z
  // has 10 characters of date, 8 of time, plus T and Z, making 20.
  EXPECT_EQ(back->source.installed_at.size(), 20u);
  EXPECT_EQ(back->to_toml(), dir.read(".skav-source.toml"));
}

}  // namespace
}  // namespace skav::config
