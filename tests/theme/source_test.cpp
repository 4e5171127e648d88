/*
 * Pins down how a theme's source text splits into URL and ref, which refs look like commits, which
 * install paths are allowed and how a theme name is derived. Inputs and expected results go
 * straight through the functions of theme/source.hpp, with no repository or vault. Nearly all
 * failures compare the whole message, so rewording an error there means changing it here too.
 */
#include <gtest/gtest.h>

#include "theme/source.hpp"

namespace skav::theme {
namespace {

const std::string kBase(kDefaultHostingBase);

TEST(ThemeSource, ParsesEveryForm) {
  struct Case {
    std::string text, url;
    std::optional<std::string> ref;
  };
  // The first '#' ends the URL, so "b.git#v1#x" gives the ref "v1#x", and an empty ref counts as
  // none. The user/repo form gets ".git" added even where the text already ends in it; full URLs
  // stay as written.
  const Case cases[] = {
      {"acme/paper-theme#release-2", kBase + "acme/paper-theme.git", "release-2"},
      {"acme/paper-theme.git", kBase + "acme/paper-theme.git.git", std::nullopt},
      {"acme/paper#", kBase + "acme/paper.git", std::nullopt},
      {"https://example.org/a/b.git#v1#x", "https://example.org/a/b.git", "v1#x"},
      {"http://example.org/a", "http://example.org/a", std::nullopt},
      {"file:///srv/themes/paper#main", "file:///srv/themes/paper", "main"},
      {"git@example.org:acme/paper.git#deadbee", "git@example.org:acme/paper.git", "deadbee"},
  };
  for (const Case& c : cases) {
    auto s = parse_source(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error().report();
    EXPECT_EQ(s->url, c.url) << c.text;
    EXPECT_EQ(s->ref, c.ref) << c.text;
    // A subdirectory is not part of the text; it travels separately in the install request.
    EXPECT_FALSE(s->path);
  }
}

TEST(ThemeSource, RefusesOtherTextsQuotingAllOfIt) {
  for (std::string text : {"acme/paper/extra", "/paper", "acme/", "paper", "", "paper#main", "--upload-pack=x"}) {
    auto s = parse_source(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message(), "unrecognized source \"" + text +
                                       "\": expected 'user/repo', 'https://...', 'file://...', or 'git@...' "
                                       "(optionally with '#ref')");
  }
}

TEST(ThemeSource, CommitLikeRefs) {
  // Seven hex digits in either case are enough: "deadbe" has six, and "deadbeg" has seven
  // characters but a 'g'.
  EXPECT_TRUE(is_commit_like("deadbee"));
  EXPECT_TRUE(is_commit_like("DEADBEEF0123"));
  EXPECT_FALSE(is_commit_like("deadbe"));
  EXPECT_FALSE(is_commit_like("main"));
  EXPECT_FALSE(is_commit_like("deadbeg"));
}

TEST(ThemeSource, InstallPathRule) {
  for (std::string ok : {"themes/x", "./themes/x", "x", "a//b", "."}) EXPECT_TRUE(check_install_path(ok)) << ok;
  auto abs = check_install_path("/abs");
  ASSERT_FALSE(abs);
  EXPECT_EQ(abs.error().message(), "--path must be a relative path within the repository, got \"/abs\"");
  // ".." is refused even where the path would stay inside, as in "a/../b", and a drive prefix gets
  // the same message.
  for (std::string bad : {"../x", "a/../b", "C:/x", "x/.."}) {
    auto r = check_install_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "--path \"" + bad +
                                       "\" contains a disallowed component; only relative paths without '..' are "
                                       "permitted");
  }
}

TEST(ThemeSource, DerivesNames) {
  using O = std::optional<std::string>;
  struct Case {
    O name, manifest, path;
    std::string url, want;
  };
  const Case cases[] = {
      {"given", "manifest", "themes/x", "file:///r/repo.git", "given"},
      {O{}, "manifest", "themes/x", "file:///r/repo.git", "manifest"},
      {O{}, O{}, "themes/Dark_Mode", "file:///r/repo.git", "dark-mode"},
      {O{}, O{}, "themes/x/", "file:///r/repo.git", "x"},
      {O{}, O{}, O{}, "https://example.org/acme/Paper_Theme.git", "paper-theme"},
      {O{}, O{}, O{}, "git@example.org:Paper_Theme.git", "paper-theme"},
      {O{}, O{}, ".", "file:///r/plain/", "plain"},
  };
  for (const Case& c : cases) {
    auto n = derive_theme_name(c.name, c.manifest, c.path, c.url);
    ASSERT_TRUE(n) << c.url << ": " << n.error().report();
    EXPECT_EQ(*n, c.want);
  }
}

TEST(ThemeSource, NameDerivationFailures) {
  // A given name is refused as it stands, not normalized as a path component would be.
  auto bad_given = derive_theme_name("Bad Name", std::nullopt, std::nullopt, "file:///r/x");
  ASSERT_FALSE(bad_given);
  EXPECT_EQ(bad_given.error().message().rfind("invalid theme name Bad Name", 0), 0u);

  auto dot_git = derive_theme_name(std::nullopt, std::nullopt, std::nullopt, "https://example.org/acme/.git");
  ASSERT_FALSE(dot_git);
  EXPECT_EQ(dot_git.error().message(), "cannot derive a valid theme name from URL \"https://example.org/acme/.git\"");

  auto accented = derive_theme_name(std::nullopt, std::nullopt, std::nullopt, "https://example.org/Thème");
  ASSERT_FALSE(accented);
  EXPECT_EQ(accented.error().message(), "cannot derive a valid theme name from URL \"https://example.org/Thème\"");

  // A path component that yields no valid name is an error; the usable "x" in the URL is not
  // tried.
  auto component = derive_theme_name(std::nullopt, std::nullopt, "themes/___", "file:///r/x");
  ASSERT_FALSE(component);
  EXPECT_EQ(component.error().message(), "cannot derive a valid theme name from path component \"___\"");

  // With nothing but separators there is no component to quote, hence the different message.
  auto nothing = derive_theme_name(std::nullopt, std::nullopt, std::nullopt, "//:/");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "could not determine a theme name; please specify --name");
}

}  // namespace
}  // namespace skav::theme
