/*
 * Runs install, list, remove, export and lookup of themes against a temporary vault on disk, with
 * small repositories as the sources. A typical test commits files to a Repo, installs from its URL
 * and checks the returned value, the warnings and what the themes directory then holds. Failed
 * updates are judged by comparing the installed tree with a snapshot taken before, and by listing
 * the directory to see that no staging is left. Messages are compared as text, and the listings
 * rely on the bundled themes being default, docs, fountain and minimal.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "theme/themes.hpp"

namespace skav::theme {
namespace {

using namespace testing;

// With neither path nor name set, the theme's name has to come from the manifest or the URL.
InstallRequest request(std::string source, bool force = false) {
  return {.source = std::move(source), .path = std::nullopt, .name = std::nullopt, .force = force};
}

// GoogleTest builds a new fixture object for each test, so no vault or warning carries over from
// one test to the next.
class Themes : public ::testing::Test {
 protected:
  std::string themes() const { return vault_.path() + "/.skav/themes"; }
  // Clears the earlier warnings first, so warnings_ speaks of the latest install alone.
  Result<InstalledTheme> install(const InstallRequest& r, const InstallSettings& s = {}) {
    warnings_.clear();
    // The callback gets a view, so the text is copied to outlive the call.
    Reporter rep{.warning = [&](std::string_view w) { warnings_.emplace_back(w); }, .verbose = {}};
    return install_theme(vault_.path(), r, rep, s);
  }
  // What the themes directory holds, names only.
  std::vector<std::string> theme_dirs() const {
    // Hidden names are included, which is how a leftover ".install-tmp-" directory would show up.
    // Iteration order is unspecified, hence the sort; the directory must exist or the iterator
    // throws.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(themes())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir vault_;
  std::vector<std::string> warnings_;
};

TEST_F(Themes, InstallListsAndRecordsTheSource) {
  Repo repo;
  repo.write("theme.toml", manifest("paper", "1.2.0", "description = \"Paper\"\nmin_skav_version = \"0.7.0\"\n"));
  // Hooks are recognized by exact name: "notes.txt" and "pre-build.sh" must not be reported, nor
  // the ".toml" beside the transform, while "callouts.py" and "post-render" count as render hooks.
  repo.write("hooks/pre-build", "#!/bin/sh\n");
  repo.write("hooks/post-build", "#!/bin/sh\n");
  repo.write("hooks/notes.txt", "");
  repo.write("hooks/pre-build.sh", "");
  repo.write("hooks/transform.d/callouts.py", "");
  repo.write("hooks/transform.d/callouts.py.toml", "");
  repo.write("hooks/post-render", "");
  const std::string head = repo.commit();

  auto done = install(request(repo.url()));
  ASSERT_TRUE(done) << done.error().report();
  // The hooks are expected in name order, so "post-build" comes first although it was written
  // second.
  EXPECT_EQ(*done, (InstalledTheme{.name = "paper",
                                   .version = "1.2.0",
                                   .source = repo.url(),
                                   .ref = std::nullopt,
                                   .path = std::nullopt,
                                   .hooks = {"post-build", "pre-build"},
                                   .render_hooks = {"post-render", "transform.d/callouts.py"}}));
  // A theme asking for a newer skav is installed all the same, with a warning. The text holds the
  // current version, so this line has to follow a version change.
  EXPECT_EQ(warnings_,
            (std::vector<std::string>{"warning: theme requires skav >= 0.7.0 but current version is 0.6.1"}));
  EXPECT_EQ(theme_dirs(), (std::vector<std::string>{"paper"}));
  // The lock file used beside the record must not stay in the installed theme.
  EXPECT_FALSE(std::filesystem::exists(themes() + "/paper/.skav-source.toml.lock"));

  auto record = config::read_provenance(read_file(themes() + "/paper/.skav-source.toml"));
  ASSERT_TRUE(record) << record.error().report();
  EXPECT_EQ(record->source.url, repo.url());
  EXPECT_EQ(record->source.commit, head);
  // The source had no '#ref', so none is recorded, although the commit it resolved to is.
  EXPECT_FALSE(record->source.ref);

  auto list = list_themes(vault_.path());
  ASSERT_TRUE(list);
  // Four bundled themes plus "paper", which sorts last and so is row 4 below.
  ASSERT_EQ(list->total, 5u);
  std::vector<std::string> names;
  for (const auto& r : list->themes) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"default", "docs", "fountain", "minimal", "paper"}));
  EXPECT_EQ(list->themes[4], (ThemeListRow{.name = "paper",
                                           .source = "installed",
                                           .version = "1.2.0",
                                           .description = "Paper",
                                           .origin_url = repo.url()}));
}

TEST_F(Themes, AlreadyInstalledNeedsForceAndForceReplacesWhole) {
  Repo repo;
  repo.write("theme.toml", manifest("paper", "1.0.0"));
  repo.write("old-only.html", "old");
  repo.commit();
  ASSERT_TRUE(install(request(repo.url())));

  // Dropped from the repository so that a forced install which merely copied over the old
  // directory would be caught by the file still being there.
  std::filesystem::remove(repo.path() + "/old-only.html");
  repo.write("theme.toml", manifest("paper", "2.0.0"));
  repo.commit();
  // The name is known only from the manifest, so this refusal comes after the source was fetched,
  // and the staging has to be cleared on this way out as well.
  auto again = install(request(repo.url()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "theme \"paper\" is already installed; use --force to overwrite");
  EXPECT_EQ(theme_dirs(), (std::vector<std::string>{"paper"})) << "no staging directory is left";
  EXPECT_EQ(read_file(themes() + "/paper/theme.toml"), manifest("paper", "1.0.0"));

  auto forced = install(request(repo.url(), true));
  ASSERT_TRUE(forced) << forced.error().report();
  EXPECT_EQ(forced->version, "2.0.0");
  EXPECT_EQ(theme_dirs(), (std::vector<std::string>{"paper"}));
  EXPECT_FALSE(std::filesystem::exists(themes() + "/paper/old-only.html"));
}

TEST_F(Themes, FailedUpdatesLeaveThePreviousThemeIntact) {
  Repo repo;
  repo.write("theme.toml", manifest("paper"));
  repo.write("static/site.css", "body{}");
  repo.commit();
  ASSERT_TRUE(install(request(repo.url())));
  const auto before = tree_of(themes() + "/paper");

  // 2 MiB, twice the 1 MiB allowed by the limits below, while the three committed files stay far
  // under 100.
  repo.write("static/big.bin", std::string(2u << 20, 'x'));
  repo.commit();
  InstallSettings small{.git = {}, .limits = {.max_files = 100, .max_bytes = 1u << 20}};
  struct Case {
    InstallRequest request;
    InstallSettings settings;
    std::string message;
  };
  // Each case sets force, so that none is refused merely because "paper" is already installed. An
  // exceeded limit is reported with the same message as a clone that failed.
  const Case cases[] = {
      {{.source = repo.url(), .path = std::nullopt, .name = "Bad Name", .force = true},
       {},
       "invalid --name \"Bad Name\""},
      {request(repo.url() + "#no-such-branch", true), {}, "failed to clone \"" + repo.url() + "#no-such-branch\""},
      {request(repo.url(), true), small, "failed to clone \"" + repo.url() + "\""},
      {{.source = repo.url(), .path = "../x", .name = std::nullopt, .force = true},
       {},
       "--path \"../x\" contains a disallowed component; only relative paths without '..' are permitted"},
  };
  // The cases share one installed theme, so the snapshot must still match after each of them.
  for (const Case& c : cases) {
    auto r = install(c.request, c.settings);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(tree_of(themes() + "/paper"), before) << c.message;
    EXPECT_EQ(theme_dirs(), (std::vector<std::string>{"paper"})) << c.message;
  }
}

// The clone worked and the disk then refused the copy (a file-size limit
// stands in for a full disk: the system fails the write either way): the
// message names the copy, the old theme stays, no staging is left.
TEST_F(Themes, ACopyTheSystemRefusesIsNotCalledAFailedClone) {
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  // The wrapper script below raises the limit back to unlimited, which an ordinary process can do
  // only up to its hard limit.
  if (was.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the file-size limit cannot be lifted for git";
  Repo repo;
  repo.write("theme.toml", manifest("paper"));
  repo.commit();
  ASSERT_TRUE(install(request(repo.url())));
  const auto before = tree_of(themes() + "/paper");
  // 512 KiB, above the 256 KiB limit set below, so writing this file is what fails.
  repo.write("static/big.css", std::string(512u << 10, 'x'));
  repo.commit();
  // git itself runs without the limit.
  TempDir bin;
  // Child processes inherit the file-size limit, so a script lifts it and then replaces itself
  // with the real git.
  const std::string git = bin.path() + "/git";
  { std::ofstream(git) << "#!/bin/sh\nulimit -f unlimited\nexec git \"$@\"\n"; }
  // The block above has closed the stream by now; on Linux a file still open for writing cannot be
  // executed.
  ASSERT_EQ(::chmod(git.c_str(), 0755), 0);
  InstallSettings settings;
  settings.git.program = git;
  // The default action of SIGXFSZ ends the process. When it is ignored, the write fails with an
  // error the install can report.
  auto* const previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  // Only the soft limit is lowered; lowering the hard one could not be undone without privileges.
  small.rlim_cur = 256u << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is checked only after the limit and the signal handler are restored, because a
  // failing ASSERT returns at once and would leave both in force for later tests.
  auto r = install(request(repo.url(), true), settings);
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to copy the theme from \"" + repo.url() + "\"") << r.error().report();
  // 27 is EFBIG on Linux, which shows that the system's own error reaches the report.
  EXPECT_NE(r.error().report().find("(os error 27)"), std::string::npos) << r.error().report();
  EXPECT_EQ(tree_of(themes() + "/paper"), before);
  EXPECT_EQ(theme_dirs(), (std::vector<std::string>{"paper"}));
}

TEST_F(Themes, ManifestProblemsWarnAndNameFromTheUrl) {
  Repo repo;
  repo.write("theme.toml", "[theme]\nname = \"x\"\n");  // no version
  repo.commit();
  // The manifest cannot be read, but the request brings its own name, so the install goes on
  // without a version and the manifest's "x" is not used.
  auto broken = install({.source = repo.url(), .path = std::nullopt, .name = "broken", .force = false});
  ASSERT_TRUE(broken) << broken.error().report();
  EXPECT_FALSE(broken->version);
  ASSERT_EQ(warnings_.size(), 1u);
  // The staging directory's suffix varies from run to run, so only the text before it and the file
  // name after it are compared. The path also shows that the manifest is read while still in
  // staging, inside the themes directory.
  const std::string lead =
      "warning: failed to read theme.toml: malformed theme manifest: " + themes() + "/.install-tmp-";
  EXPECT_EQ(warnings_[0].substr(0, lead.size()), lead);
  // 11 is the length of "/theme.toml".
  EXPECT_EQ(warnings_[0].substr(warnings_[0].size() - 11), "/theme.toml");
  EXPECT_EQ(theme_dirs(), (std::vector<std::string>{"broken"}));
}

TEST_F(Themes, NoManifestNamesFromPathOrUrl) {
  Repo repo;
  repo.write("themes/Dark_Mode/page.html", "x");
  repo.commit();
  auto by_path = install({.source = repo.url(), .path = "themes/Dark_Mode", .name = std::nullopt, .force = false});
  ASSERT_TRUE(by_path) << by_path.error().report();
  // The directory takes the normalized name, while the result and the record keep the path as it
  // was typed.
  EXPECT_EQ(by_path->name, "dark-mode");
  EXPECT_EQ(by_path->path, "themes/Dark_Mode");
  EXPECT_FALSE(by_path->version);
  // A missing manifest is accepted silently, unlike a malformed one.
  EXPECT_TRUE(warnings_.empty());
  auto record = config::read_provenance(read_file(themes() + "/dark-mode/.skav-source.toml"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source.path, "themes/Dark_Mode");
}

TEST_F(Themes, PermissionFailureMidInstallKeepsTheOldTheme) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold back root";
  Repo repo;
  repo.write("theme.toml", manifest("paper"));
  repo.commit();
  ASSERT_TRUE(install(request(repo.url())));
  // Taken before write permission is removed from the themes directory, which stops entries from
  // being created, renamed or deleted in it.
  const auto before = tree_of(themes() + "/paper");
  ::chmod(themes().c_str(), 0555);
  auto r = install(request(repo.url(), true));
  ::chmod(themes().c_str(), 0755);
  // The mode is already restored here, so a failed check cannot leave a directory that the vault's
  // cleanup is unable to empty.
  ASSERT_FALSE(r);
  EXPECT_EQ(tree_of(themes() + "/paper"), before);
  EXPECT_EQ(theme_dirs(), (std::vector<std::string>{"paper"}));
}

TEST_F(Themes, RemoveAndItsRefusals) {
  Repo repo;
  // Shares its name with a bundled theme, so installing it shadows that one.
  repo.write("theme.toml", manifest("minimal", "9.0.0"));
  repo.commit();
  ASSERT_TRUE(install(request(repo.url())));
  auto list = list_themes(vault_.path());
  ASSERT_TRUE(list);
  // Still four rows: the installed theme takes the bundled one's row instead of adding a fifth.
  EXPECT_EQ(list->total, 4u);
  EXPECT_EQ(list->themes[3].source, "installed (shadows bundled)");
  EXPECT_EQ(list->themes[3].version, "9.0.0");

  std::vector<std::string> warnings;
  auto gone = remove_theme(vault_.path(), "minimal",
                           {.warning = [&](std::string_view w) { warnings.emplace_back(w); }, .verbose = {}});
  ASSERT_TRUE(gone) << gone.error().report();
  EXPECT_TRUE(gone->was_shadowing);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "warning: removing installed version of \"minimal\"; the bundled theme will be used instead"}));
  EXPECT_FALSE(std::filesystem::exists(themes() + "/minimal"));

  // "docs" exists only as a bundled theme, so there is nothing to delete. The name rule matters
  // most for "..", which joined to the themes directory would mean .skav itself.
  const std::pair<std::string, std::string> refusals[] = {
      {"docs", "cannot remove bundled theme \"docs\""},
      {"nothing", "theme \"nothing\" is not installed"},
      {"Bad_Name", "invalid theme name \"Bad_Name\""},
      {"..", "invalid theme name \"..\""},
  };
  for (const auto& [name, message] : refusals) {
    auto r = remove_theme(vault_.path(), name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST_F(Themes, ExportWritesTheBundledTree) {
  auto done = export_theme(vault_.path(), "default", false);
  ASSERT_TRUE(done) << done.error().report();
  const auto files = bundled_theme_files("default");
  EXPECT_EQ(done->files_written, files.size());
  EXPECT_EQ(done->path, themes() + "/default");
  std::map<std::string, std::string> want;
  for (const auto& f : files) want[f.path] = f.bytes;
  std::map<std::string, std::string> got;
  for (const auto& [rel, bytes] : tree_of(done->path)) {
    // tree_of marks directories with "<dir>"; the bundled list holds files alone, so they are left
    // out of the comparison.
    if (bytes != "<dir>") got[rel] = bytes;
  }
  EXPECT_EQ(got, want);

  auto twice = export_theme(vault_.path(), "default", false);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), ".skav/themes/default/ already exists\nhint: use --force to overwrite");
  // A forced export writes over the bundled files but keeps others, so this file must survive,
  // whereas a forced install replaces the whole directory.
  vault_.write(".skav/themes/default/extra.html", "mine");
  auto forced = export_theme(vault_.path(), "default", true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->files_written, files.size());
  EXPECT_EQ(read_file(themes() + "/default/extra.html"), "mine");

  // The vault does not exist, yet the complaint is about the name, so the name is checked first.
  auto other = export_theme("/nonexistent-vault", "paper", false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "only bundled themes can be exported");
}

TEST_F(Themes, ResolveThemeAppliesTheNameRule) {
  vault_.write(".skav/themes/paper/theme.toml", manifest("paper"));
  // Looks like a staging directory left by an interrupted install. Its leading dot makes the name
  // invalid, so it cannot be resolved even though it holds a manifest.
  vault_.write(".skav/themes/.install-tmp-12/theme.toml", manifest("x"));
  for (std::string ok : {"default", "docs", "minimal", "paper"}) EXPECT_TRUE(resolve_theme(ok, vault_.path())) << ok;
  // Separators and ".." get a message of their own; other bad names, the empty one included, are
  // told the pattern. The hint merges the directory's names with the bundled ones, so the staging
  // name is in it.
  const std::pair<std::string, std::string> refused[] = {
      {"../x", "invalid theme name '../x': must not contain '/', '\\', or '..'"},
      {"a/b", "invalid theme name 'a/b': must not contain '/', '\\', or '..'"},
      {"..", "invalid theme name '..': must not contain '/', '\\', or '..'"},
      {"", "invalid theme name : must match"},
      {".", "invalid theme name .: must match"},
      {".install-tmp-12", "invalid theme name .install-tmp-12: must match"},
      {"nothing",
       "theme 'nothing' not found: not a bundled theme and .skav/themes/nothing/ does not exist\n"
       "hint: available themes: .install-tmp-12, default, docs, fountain, minimal, paper"},
  };
  for (const auto& [name, message] : refused) {
    auto r = resolve_theme(name, vault_.path());
    ASSERT_FALSE(r) << name;
    // Only the beginning is compared, since the pattern follows "must match" in the full message.
    EXPECT_EQ(r.error().message().substr(0, message.size()), message) << name;
  }
}

TEST_F(Themes, LoadThemePrefersTheInstalledManifest) {
  // The unusual version tells the installed manifest apart from the bundled one of the same name.
  vault_.write(".skav/themes/docs/theme.toml", manifest("docs", "7.0.0"));
  vault_.write(".skav/themes/broken/theme.toml", "nonsense");
  auto docs = load_theme(vault_.path(), "docs");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->theme.version, "7.0.0");
  auto minimal = load_theme(vault_.path(), "minimal");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->theme.name, "minimal");
  // A malformed manifest is an error when loading, though an install only warns about it.
  EXPECT_FALSE(load_theme(vault_.path(), "broken"));
  EXPECT_FALSE(load_theme(vault_.path(), "nothing"));
}

}  // namespace
}  // namespace skav::theme
