/*
 * Checks the vault walk against real directory trees: which files are listed, which directories
 * are skipped and why, and how ignore files, exclude patterns and links decide it. Later tests go
 * on to reading and to whole walks, where stub_parse takes the parser's place and puts the text it
 * was given into a diagnostic, so a record shows whether and with what it was parsed. The walk on
 * one thread is the yardstick: more threads must give the same records in the same order, or the
 * same error. Several tests change or lock files between or during walks, so the order of their
 * steps matters.
 */
#include "scanner/walk.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "walk_fixture.hpp"

namespace skav::scanner {
namespace {

using testing::TempTree;
using testing::walked;
using Paths = std::vector<std::string>;

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The match is on the exact ending and its case: Notes.MD and x.markdown stay out, and so does
// .md, which has no name before the dot. A leading dot hides a directory but not a file, so
// .hidden.md is listed.
TEST(Walk, TakesPagesAndRuleFilesByExactExtension) {
  TempTree t;
  for (const char* f :
       {"n.md", "a.fountain", "r.tvl", "Notes.MD", "x.markdown", "y.txt", ".hidden.md", "noext", ".md", "deep/er/p.md"})
    t.add(f);
  EXPECT_EQ(walked(t.root()), (Paths{".hidden.md", "a.fountain", "deep/er/p.md", "n.md", "r.tvl"}));
}

// include_hidden opens dot directories but not these three names, at the root or deeper; the
// second walk would list .git/a.md if .git were refused only for its dot.
TEST(Walk, NeverEntersGitNodeModulesOrSkav) {
  TempTree t;
  for (const char* f :
       {".git/a.md", "node_modules/b.md", ".skav/c.md", "sub/node_modules/d.md", "sub/.git/e.md", "sub/ok.md"})
    t.add(f);
  EXPECT_EQ(walked(t.root()), (Paths{"sub/ok.md"}));
  EXPECT_EQ(walked(t.root(), {.exclude = {}, .include_hidden = true}), (Paths{"sub/ok.md"}));
}

// No .git is made here, so a plain pattern in .gitignore would drop no file, yet its negated
// pattern at the root still opens the dot directory. Without a leading slash the pattern reaches
// notes/.config below the root.
TEST(Walk, HiddenDirectoriesNeedIncludeHiddenOrANegatedRootPattern) {
  TempTree t;
  t.add("notes/.config/a.md");
  t.add("notes/b.md");
  EXPECT_EQ(walked(t.root()), (Paths{"notes/b.md"}));
  EXPECT_EQ(walked(t.root(), {.exclude = {}, .include_hidden = true}), (Paths{"notes/.config/a.md", "notes/b.md"}));
  for (const char* file : {".skavignore", ".gitignore"}) {
    TempTree u;
    u.add("notes/.config/a.md");
    u.add(file, "!.config/\n");
    EXPECT_EQ(walked(u.root()), (Paths{"notes/.config/a.md"})) << file;
  }
  // A later plain pattern takes the whitelisting back.
  TempTree v;
  v.add("notes/.config/a.md");
  v.add(".gitignore", "!.config/\n");
  v.add(".skavignore", ".config/\n");
  EXPECT_EQ(walked(v.root()), Paths{});
}

TEST(Walk, NestedVaultsAreSkippedWholeButTheRootsOwnSkavIsNot) {
  TempTree t;
  t.add(".skav/");
  t.add("top.md");
  t.add("archive/.skav/");
  t.add("archive/old.md");
  EXPECT_EQ(walked(t.root()), (Paths{"top.md"}));
}

// Five directories are refused but two are reported: the fixed names .git and node_modules, and
// the directory dropped by an ignore pattern, stay silent.
TEST(Walk, VerboseReportsOnlyDirectoriesRefusedBySkipReasons) {
  TempTree t;
  t.add("notes/.config/a.md");
  t.add("archive/.skav/");
  t.add(".git/x.md");
  t.add("node_modules/y.md");
  t.add("ignored/z.md");
  t.add(".ignore", "ignored/\n");
  ::testing::internal::CaptureStderr();
  auto files = list_vault_files(t.root(), {.exclude = {}, .verbose = true});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(files.has_value());
  // Each directory gives one line; the listing order decides their order.
  EXPECT_NE(err.find("[skav] scan: skipped notes/.config reason=dotdir\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[skav] scan: skipped archive reason=nested-vault\n"), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "[skav] scan:"), 2u) << err;

  ::testing::internal::CaptureStderr();
  (void)list_vault_files(t.root(), {});
  EXPECT_EQ(count_of(::testing::internal::GetCapturedStderr(), "[skav] scan:"), 0u);
}

// A nested vault changes what the vault holds: it is said without
// --verbose too, once a process.
TEST(Walk, NestedVaultIsWarnedOfOnceWithoutVerbose) {
  TempTree t;
  t.add("top.md");
  t.add("garden/.skav/");
  t.add("garden/Compost.md");
  ::testing::internal::CaptureStderr();
  (void)list_vault_files(t.root(), {});
  (void)list_vault_files(t.root(), {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Warning: skipped garden: it holds a vault of its own (garden/.skav), so its pages are not part of this "
            "one; remove garden/.skav if it was made by mistake\n");
}

// A pattern without a leading slash matches at any depth, and a trailing slash limits it to
// directories: old/ drops old/a.md and x/old/b.md but leaves the file old.md. With the leading
// slash, /old matches at the root alone, and x/old/b.md stays.
TEST(Walk, ExcludePatternsFollowGitignoreAnchoring) {
  TempTree t;
  for (const char* f : {"old/a.md", "x/old/b.md", "x/c.md", "old.md"}) t.add(f);
  EXPECT_EQ(walked(t.root(), {.exclude = {"old/"}}), (Paths{"old.md", "x/c.md"}));
  EXPECT_EQ(walked(t.root(), {.exclude = {"/old"}}), (Paths{"old.md", "x/c.md", "x/old/b.md"}));
  EXPECT_EQ(walked(t.root(), {.exclude = {"*.md"}}), Paths{});
  EXPECT_EQ(walked(t.root(), {.exclude = {"x/**"}}), (Paths{"old.md", "old/a.md"}));
}

// The root does not exist, yet the error is about the pattern: excludes are checked before the
// root is touched. The first pattern has no negation, so it is the second that is named.
TEST(Walk, NegatedExcludeFailsBeforeReadingAnything) {
  ScanOptions o{.exclude = {"drafts/", "!keep.md"}};
  auto r = list_vault_files("/nonexistent/vault", o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "--exclude '!keep.md' uses gitignore negation syntax, which is not supported on the CLI. Put the "
            "negation in `.skavignore` instead (e.g. `!keep.md` on its own line).");
}

// The message shows ![ab for the given [ab because an exclude reaches the glob compiler with a !
// put in front of it.
TEST(Walk, ExcludeThatDoesNotCompileFailsWithTheCompilerText) {
  TempTree t;
  auto r = list_vault_files(t.root(), {.exclude = {"[ab"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "error parsing glob '![ab': unclosed character class; missing ']'");
}

struct PrecedenceCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path, content
  ScanOptions options;
  Paths expected;
};

class WalkPrecedence : public ::testing::TestWithParam<PrecedenceCase> {};

// A failed walk cannot pass for an empty listing: walked() then returns one element that starts
// with "error: ", which matches no row.
TEST_P(WalkPrecedence, PicksTheRightVerdict) {
  const PrecedenceCase& c = GetParam();
  TempTree t;
  for (const auto& [path, content] : c.files) t.add(path, content);
  EXPECT_EQ(walked(t.root(), c.options), c.expected);
}

// Read together, the rows rank the sources: an exclude option beats .ignore, which beats
// .gitignore, which beats .skavignore, and a .gitignore nearer the file beats one further out. In
// the nested row sub/.gitignore brings back sub/b.md against the outer b.md, while its /c.md is
// tied to sub/, so sub/c.md goes and sub/deeper/c.md stays. The .git/ entry makes a tree a work
// tree; without it .gitignore drops no page. The row names become test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WalkPrecedence,
    ::testing::Values(
        PrecedenceCase{
            "gitignore_outside_a_work_tree_is_not_honoured", {{".gitignore", "a.md\n"}, {"a.md", ""}}, {}, {"a.md"}},
        PrecedenceCase{"gitignore_inside_a_work_tree", {{".git/", ""}, {".gitignore", "a.md\n"}, {"a.md", ""}}, {}, {}},
        PrecedenceCase{"ignore_file_without_git", {{".ignore", "a.md\n"}, {"a.md", ""}, {"b.md", ""}}, {}, {"b.md"}},
        PrecedenceCase{
            "skavignore_without_git", {{".skavignore", "*.md\n!b.md\n"}, {"a.md", ""}, {"b.md", ""}}, {}, {"b.md"}},
        PrecedenceCase{"ignore_whitelist_beats_skavignore",
                       {{".ignore", "!keep.md\n"}, {".skavignore", "*.md\n"}, {"keep.md", ""}, {"drop.md", ""}},
                       {},
                       {"keep.md"}},
        PrecedenceCase{"gitignore_whitelist_beats_skavignore",
                       {{".git/", ""}, {".gitignore", "!keep.md\n"}, {".skavignore", "*.md\n"}, {"keep.md", ""}},
                       {},
                       {"keep.md"}},
        PrecedenceCase{"ignore_beats_gitignore",
                       {{".git/", ""}, {".gitignore", "x.md\n"}, {".ignore", "!x.md\n"}, {"x.md", ""}},
                       {},
                       {"x.md"}},
        PrecedenceCase{"nested_gitignore_beats_the_outer_one",
                       {{".git/", ""},
                        {".gitignore", "b.md\n"},
                        {"sub/.gitignore", "!b.md\n/c.md\n"},
                        {"b.md", ""},
                        {"sub/b.md", ""},
                        {"sub/c.md", ""},
                        {"sub/deeper/c.md", ""}},
                       {},
                       {"sub/b.md", "sub/deeper/c.md"}},
        PrecedenceCase{
            "nested_ignore_is_rooted_at_its_directory",
            {{"sub/.ignore", "/x.md\nd/\n"}, {"x.md", ""}, {"sub/x.md", ""}, {"sub/d/y.md", ""}, {"d/z.md", ""}},
            {},
            {"d/z.md", "x.md"}},
        PrecedenceCase{
            "exclude_beats_a_whitelist", {{".ignore", "!keep.md\n"}, {"keep.md", ""}}, {.exclude = {"keep.md"}}, {}},
        PrecedenceCase{"no_re_inclusion_below_an_ignored_directory",
                       {{".ignore", "build/\n!build/x.md\n"}, {"build/x.md", ""}},
                       {},
                       {}},
        PrecedenceCase{"dir_only_pattern_leaves_files_of_that_name",
                       {{".ignore", "notes/\n"}, {"a/notes", ""}, {"notes/n.md", ""}, {"notes.md", ""}},
                       {},
                       {"notes.md"}},
        PrecedenceCase{
            "ignore_files_override_hidden_skips_only_for_files", {{".ignore", "!.cfg/\n"}, {".cfg/a.md", ""}}, {}, {}},
        PrecedenceCase{"a_bad_line_leaves_the_others",
                       {{".skavignore", "[oops\ndrafts/\n"}, {"drafts/a.md", ""}, {"b.md", ""}},
                       {},
                       {"b.md"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The vault is a subdirectory of the work tree, so the outer patterns are matched from repo/:
// vault/drafts/ takes out the vault's drafts/. Once the vault has a .git of its own, the outer
// file no longer counts and all three pages are listed.
TEST(Walk, GitignoreAboveTheVaultCountsInsideTheSameWorkTree) {
  TempTree t;
  t.add("repo/.git/");
  t.add("repo/.gitignore", "secret.md\nvault/drafts/\n");
  t.add("repo/vault/secret.md");
  t.add("repo/vault/drafts/d.md");
  t.add("repo/vault/ok.md");
  EXPECT_EQ(walked(t.path("repo/vault")), (Paths{"ok.md"}));

  // A vault that is a work tree of its own stops there.
  t.add("repo/vault/.git/");
  EXPECT_EQ(walked(t.path("repo/vault")), (Paths{"drafts/d.md", "ok.md", "secret.md"}));
}

// A link to a file inside the vault is listed under its own name. The link to the directory sub is
// passed over, so sub/s.md comes once and not again as innerdir/s.md. innerdir is made before sub
// exists, which a symlink allows, as its target is looked up only on use.
TEST(Walk, LinksOutOfTheVaultAreSkippedWithAReason) {
  TempTree outside;
  outside.add("secret.md");
  outside.add("dir/in.md");
  TempTree t;
  t.add("real.md");
  t.link("inner.md", t.path("real.md"));
  t.link("leak.md", outside.path("secret.md"));
  t.link("leakdir", outside.path("dir"));
  t.link("innerdir", t.path("sub"));
  t.add("sub/s.md");
  t.link("broken.md", t.path("missing.md"));
  ::testing::internal::CaptureStderr();
  auto files = list_vault_files(t.root(), {.exclude = {}, .verbose = true});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(walked(t.root()), (Paths{"inner.md", "real.md", "sub/s.md"}));
  EXPECT_NE(err.find("[skav] scan: skipped leak.md reason=outside-vault\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[skav] scan: skipped leakdir reason=outside-vault\n"), std::string::npos) << err;
  // Just the two links that leave the vault are reported; the link to a directory inside it and
  // the broken link are dropped without a line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST(Walk, HiddenRootIsWalked) {
  TempTree t;
  t.add(".vault/a.md");
  EXPECT_EQ(walked(t.path(".vault")), (Paths{"a.md"}));
}

TEST(Walk, DirectoryComesBeforeItsContentsAndOrderRepeats) {
  TempTree t;
  for (const char* f : {"a/1.md", "a/b/2.md", "a/3.md", "c/4.md", "5.md"}) t.add(f);
  // No fixed order is asked for, as the file system decides how a directory lists its entries; it
  // must only repeat while the tree is unchanged. walked() sorts and would hide a difference, so
  // the raw listing is used.
  auto first = list_vault_files(t.root(), {});
  auto second = list_vault_files(t.root(), {});
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), 5u);
  std::vector<std::string> a, b;
  for (const auto& f : *first) a.push_back(f.rel_path);
  for (const auto& f : *second) b.push_back(f.rel_path);
  EXPECT_EQ(a, b);
  // Everything below a/ comes out in one run.
  std::vector<int> under_a;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].rfind("a/", 0) == 0) under_a.push_back(static_cast<int>(i));
  ASSERT_EQ(under_a.size(), 3u);
  EXPECT_EQ(under_a.back() - under_a.front(), 2);
}

TEST(Walk, MissingRootFailsNamingIt) {
  auto r = list_vault_files("/nonexistent/skav-vault", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to read directory /nonexistent/skav-vault");
}

// The rows pair up to show which input decides. node_modules is refused even with include_hidden,
// while Node_Modules is kept, so the fixed names are matched by case. .cfg turns from Dotdir to
// Keep with include_hidden, and a/.keep is kept through the root rule !.keep/. The two files are
// kept despite names that would stop a directory, and the empty path is kept too.
TEST(SkipReason, JudgesDirectoriesOnly) {
  IgnoreRules root;
  root.add_text("!.keep/\n");
  struct Case {
    std::string rel, name;
    bool is_dir, include_hidden, own_vault;
    SkipReason expected;
  };
  for (const Case& c : std::vector<Case>{{"node_modules", "node_modules", true, true, false, SkipReason::Hardcoded},
                                         {"x/.skav", ".skav", true, false, false, SkipReason::Hardcoded},
                                         {".git", ".git", false, false, false, SkipReason::Keep},  // a file named .git
                                         {"Node_Modules", "Node_Modules", true, false, false, SkipReason::Keep},
                                         {"arch", "arch", true, false, true, SkipReason::NestedVault},
                                         {".cfg", ".cfg", true, false, false, SkipReason::Dotdir},
                                         {".cfg", ".cfg", true, true, false, SkipReason::Keep},
                                         {"a/.keep", ".keep", true, false, false, SkipReason::Keep},
                                         {".cfg.md", ".cfg.md", false, false, false, SkipReason::Keep},
                                         {"", "", true, false, false, SkipReason::Keep}}) {
    EXPECT_EQ(skip_reason(c.rel, c.name, c.name, c.is_dir, c.include_hidden, c.own_vault, &root), c.expected) << c.rel;
  }
  EXPECT_EQ(skip_reason_name(SkipReason::NestedVault), "nested-vault");
  EXPECT_EQ(skip_reason_name(SkipReason::Keep), "");
}

// Where skip_reason is told whether the directory holds a vault, this function gets the path on
// disk and looks for .skav itself. With is_dir false the same path gives Keep, so the caller's
// word counts over what is on disk.
TEST(IsIgnoredWatchPath, FindsNestedVaultsOnDisk) {
  TempTree t;
  t.add("arch/.skav/");
  t.add("plain/");
  EXPECT_EQ(is_ignored_watch_path("arch", "arch", "arch", true, false, t.path("arch"), nullptr),
            SkipReason::NestedVault);
  EXPECT_EQ(is_ignored_watch_path("plain", "plain", "plain", true, false, t.path("plain"), nullptr), SkipReason::Keep);
  EXPECT_EQ(is_ignored_watch_path("arch", "arch", "arch", false, false, t.path("arch"), nullptr), SkipReason::Keep);
}

TEST(RuleFileRecord, HoldsTheWholeTextAsOneBlock) {
  struct Case {
    std::string text;
    std::uint32_t end_line;
  };
  for (const Case& c : std::vector<Case>{{"", 1}, {"   \n", 1}, {"a\nb\nc\n", 3}, {"a\nb", 2}, {"a\n\n", 2}}) {
    VaultFile f{"/v/rules/r.tvl", "rules/r.tvl", VaultFileKind::RuleFile};
    types::ParsedFile rec = rule_file_record(f, c.text, types::FileTime{});
    EXPECT_EQ(rec.path, "rules/r.tvl");
    EXPECT_EQ(rec.page_name, "r");
    ASSERT_EQ(rec.tvl_blocks.size(), 1u);
    const types::TvlBlock& b = rec.tvl_blocks[0];
    EXPECT_EQ(b.source_file, "rules/r.tvl");
    EXPECT_EQ(b.source_page, "r");
    EXPECT_EQ(b.start_line, 1u);
    EXPECT_EQ(b.end_line, c.end_line) << c.text;
    EXPECT_EQ(b.content, c.text);
    EXPECT_TRUE(rec.links.empty() && rec.diagnostics.empty() && rec.merkle_leaves.empty());
    EXPECT_FALSE(rec.file_merkle.has_value());
  }
}

TEST(ReadVaultFile, TextThatIsNotUtf8NamesTheFile) {
  TempTree t;
  t.add("bad.md", "ok \xFF\xFE bytes");
  auto r = read_vault_file({t.path("bad.md"), "bad.md", VaultFileKind::Page});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to read " + t.path("bad.md"));
  EXPECT_EQ(r.error().chain().back(), "stream did not contain valid UTF-8");
}

TEST(ReadVaultFile, GivesTextAndModificationTime) {
  TempTree t;
  t.add("p.md", "hello\n");
  auto r = read_vault_file({t.path("p.md"), "p.md", VaultFileKind::Page});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "hello\n");
  EXPECT_GT(r->mtime.time_since_epoch().count(), 0);
}

}  // namespace
}  // namespace skav::scanner

namespace skav::scanner {
namespace {

// A page that was parsed thus has exactly one diagnostic. A record with none is a rule file, which
// is built without the parser, or a file that came back lean because `known` said yes.
types::ParsedFile stub_parse(std::string_view rel, std::string_view text, std::string_view name) {
  types::ParsedFile f;
  f.path = std::string(rel);
  f.page_name = std::string(name);
  types::Diagnostic d;
  d.message = std::string(text);
  f.diagnostics.push_back(d);
  return f;
}

TEST(WalkVault, ParsesPagesAndBuildsRuleRecordsInWalkOrder) {
  testing::TempTree t;
  t.add("a/Page One.md", "one");
  t.add("b.fountain", "two");
  t.add("r.tvl", "(given (p))\n");
  auto recs = walk_vault_with(t.root(), {}, stub_parse);
  ASSERT_TRUE(recs.has_value()) << recs.error().message();
  ASSERT_EQ(recs->size(), 3u);
  for (const auto& r : *recs) {
    EXPECT_GT(r.mtime.time_since_epoch().count(), 0) << r.path;
    if (r.path == "a/Page One.md") {
      EXPECT_EQ(r.page_name, "Page One");
    }
    if (r.path == "b.fountain") {
      EXPECT_EQ(r.diagnostics.at(0).message, "two");
    }
    if (r.path == "r.tvl") {
      EXPECT_TRUE(r.diagnostics.empty());
      EXPECT_EQ(r.tvl_blocks.at(0).content, "(given (p))\n");
    }
  }
}

TEST(WalkVault, ThreadsGiveTheSameRecordsAndTheSameFirstError) {
  testing::TempTree t;
  for (int i = 0; i < 60; ++i)
    t.add("d" + std::to_string(i % 7) + "/p" + std::to_string(i) + ".md", "text " + std::to_string(i));
  auto one = walk_vault_with(t.root(), {}, stub_parse, 1);
  auto many = walk_vault_with(t.root(), {}, stub_parse, 8);
  ASSERT_TRUE(one && many);
  EXPECT_EQ(*one, *many);

  // Two bad files are needed to test the choice: the one that comes first in the walk must be
  // reported, even if another thread meets the other sooner. C3 opens a two-byte sequence that 28
  // cannot continue, and FF never occurs in UTF-8.
  t.add("d3/bad.md", "\xC3\x28");
  t.add("d5/worse.md", "\xFF");
  auto e1 = walk_vault_with(t.root(), {}, stub_parse, 1);
  auto e8 = walk_vault_with(t.root(), {}, stub_parse, 8);
  ASSERT_FALSE(e1.has_value());
  ASSERT_FALSE(e8.has_value());
  EXPECT_EQ(e1.error().message(), e8.error().message());
  EXPECT_NE(e1.error().message().find(t.root()), std::string::npos);
}

// A scan that skips unreadable files (the server's) passes over a page
// that is not UTF-8, names it with its reason, and forgets it once it
// reads again; on one thread or many.
TEST(WalkVault, AScanThatSkipsUnreadableFilesNamesThemAndGoesOn) {
  for (const unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    testing::TempTree t;
    for (int i = 0; i < 20; ++i) t.add("d" + std::to_string(i % 3) + "/p" + std::to_string(i) + ".md", "text");
    t.add("d1/bad.md", "\xC3\x28");
    ScanOptions skip;
    skip.skip_unreadable = true;
    auto recs = walk_vault_with(t.root(), skip, stub_parse, threads);
    ASSERT_TRUE(recs) << recs.error().message();
    EXPECT_EQ(recs->size(), 20u);
    auto skipped = skipped_unreadable_files(t.root());
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].path, "d1/bad.md");
    EXPECT_EQ(skipped[0].reason, "stream did not contain valid UTF-8");
    EXPECT_FALSE(walk_vault_with(t.root(), {}, stub_parse, threads)) << "only the server's scans skip";

    // After the repair the next skipping walk of the same root must both take in the page, giving
    // 21 records, and drop it from the list kept for that root.
    t.add("d1/bad.md", "fixed");
    recs = walk_vault_with(t.root(), skip, stub_parse, threads);
    ASSERT_TRUE(recs) << recs.error().message();
    EXPECT_EQ(recs->size(), 21u);
    EXPECT_TRUE(skipped_unreadable_files(t.root()).empty());
  }
}

// A file whose status changed after `settled` is told to the watch as the
// walk probes it, before `known` is first asked; the others are not.
TEST(WalkVault, UnsettledFilesAreToldBeforeAnyIsKnown) {
  TempTree t;
  for (int i = 0; i < 40; ++i) t.add("d" + std::to_string(i % 4) + "/p" + std::to_string(i) + ".md", "text");
  // File times can come from a coarser clock than the one read here, so a moment taken right
  // beside a write could fall on the wrong side of it. The pauses keep earlier writes clearly
  // before the moment returned and later ones clearly after.
  const auto now = [] {
    ::usleep(20000);  // past the file system's clock step
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    ::usleep(20000);
    return ts;
  };
  // Both rounds use the same tree. The second takes a new settled moment and then rewrites
  // d2/p6.md, a page that exists already (6 % 4 is 2), so the count stays at 40 while one file is
  // newer.
  for (const bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "one page edited" : "nothing edited");
    const struct timespec settled = now();
    if (edit) t.add("d2/p6.md", "text, edited");
    // The walk may call back from any of its four threads, hence the atomics. asked never goes
    // back to false, so a report that comes after the first question is counted as late.
    std::atomic<int> told{0}, told_late{0};
    std::atomic<bool> asked{false};
    const KnownFile known = [&](std::string_view, types::FileTime) {
      asked = true;
      return true;
    };
    WalkWatch watch;
    watch.unsettled = [&] {
      ++told;
      if (asked) ++told_late;
    };
    auto recs = walk_vault_with(t.root(), {}, stub_parse, 4, known, nullptr, &settled, &watch);
    ASSERT_TRUE(recs) << recs.error().message();
    EXPECT_EQ(recs->size(), 40u);
    EXPECT_EQ(told.load(), edit ? 1 : 0);
    EXPECT_EQ(told_late.load(), 0);
  }
}

// The status the walk took is handed on for each file it only stat'ed:
// not for a file changed since the records, nor for a link, whose own
// status is not its target's.
TEST(WalkVault, StampsAreTheOwnStatusOfEachSettledFile) {
  TempTree t;
  for (int i = 0; i < 12; ++i) t.add("d" + std::to_string(i % 3) + "/p" + std::to_string(i) + ".md", "text");
  // The link is made before settled is taken, so if it gets no stamp that is because it is a link,
  // not because it is new. Its target is relative to d0/, where p0.md lies.
  std::filesystem::create_symlink("p0.md", t.root() + "/d0/link.md");
  ::usleep(20000);  // past the file system's clock step
  struct timespec settled {};
  ::clock_gettime(CLOCK_REALTIME, &settled);
  ::usleep(20000);
  t.add("d1/p4.md", "text, edited");
  const KnownFile known = [](std::string_view, types::FileTime) { return true; };
  std::vector<FileStamp> stamps;
  WalkWatch watch;
  watch.stamps = &stamps;
  auto recs = walk_vault_with(t.root(), {}, stub_parse, 4, known, nullptr, &settled, &watch);
  ASSERT_TRUE(recs) << recs.error().message();
  EXPECT_EQ(recs->size(), 13u);
  Paths stamped;
  for (const FileStamp& s : stamps) {
    stamped.push_back(s.rel_path);
    struct stat own {};
    // lstat, not stat: the stamp must be that of the directory entry itself, and a followed link
    // would show the inode of its target.
    ASSERT_EQ(::lstat((t.root() + "/" + s.rel_path).c_str(), &own), 0) << s.rel_path;
    EXPECT_EQ(s.st.st_ino, own.st_ino) << s.rel_path;
    EXPECT_EQ(s.st.st_mtim.tv_nsec, own.st_mtim.tv_nsec) << s.rel_path;
    EXPECT_EQ(s.st.st_size, own.st_size) << s.rel_path;
    EXPECT_TRUE(S_ISREG(s.st.st_mode)) << s.rel_path;
  }
  std::sort(stamped.begin(), stamped.end());
  Paths expected;
  // Page 4 was rewritten after settled (4 % 3 is 1, hence d1/p4.md), which leaves eleven stamps
  // for thirteen records: that page and the link have a record but no stamp.
  for (int i = 0; i < 12; ++i)
    if (i != 4) expected.push_back("d" + std::to_string(i % 3) + "/p" + std::to_string(i) + ".md");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stamped, expected);
}

// A vault of pages spread over a few directories, so walk order is not
// file-name order.
void spread_pages(const testing::TempTree& t, int count) {
  // Page i lies in the directory numbered i % 5, as page 12 in d2/p12.md. Tests that name pages by
  // hand rely on this and must change with it.
  for (int i = 0; i < count; ++i)
    t.add("d" + std::to_string(i % 5) + "/p" + std::to_string(i) + ".md", "text " + std::to_string(i));
}

// Declines every third page by its number.
bool some_known(std::string_view rel, types::FileTime) {
  // For d2/p7.md the number starts after the last "/p" and stoi stops at the dot, giving 7; 7 % 3
  // is 1, so the page is known, while page 9 is declined. A path without "/p", such as d2/r.tvl,
  // is known. Letters straight after "/p" would make stoi throw.
  const std::size_t p = rel.rfind("/p");
  return p == std::string_view::npos || std::stoi(std::string(rel.substr(p + 2))) % 3 != 0;
}

TEST(WalkVault, KnownFilesGiveLeanRecordsAndTheRestAreParsedInWalkOrder) {
  testing::TempTree t;
  spread_pages(t, 40);
  t.add("d2/r.tvl", "(given (p))\n");
  auto plain = walk_vault_with(t.root(), {}, stub_parse, 1);
  ASSERT_TRUE(plain) << plain.error().message();
  // The expected list is made from a plain walk on one thread: a declined file keeps its full
  // record and a known one shrinks to path and modification time, each in its old place. The
  // comparison below therefore checks the order as well.
  std::vector<types::ParsedFile> expected;
  for (const auto& rec : *plain) {
    if (!some_known(rec.path, rec.mtime)) {
      expected.push_back(rec);
      continue;
    }
    types::ParsedFile lean;
    lean.path = rec.path;
    lean.mtime = rec.mtime;
    expected.push_back(std::move(lean));
  }
  for (unsigned threads : {1u, 8u}) {
    std::atomic<int> asked{0};
    auto recs = walk_vault_with(t.root(), {}, stub_parse, threads, [&](std::string_view rel, types::FileTime m) {
      ++asked;
      return some_known(rel, m);
    });
    ASSERT_TRUE(recs) << recs.error().message();
    EXPECT_EQ(*recs, expected) << threads << " threads";
    EXPECT_EQ(asked.load(), 41) << threads << " threads";
  }
}

TEST(WalkVault, ParallelWalkOpensEveryFileBeforeKnownIsFirstAsked) {
  testing::TempTree t;
  spread_pages(t, 30);
  std::once_flag first;
  // Files removed once `known` is first asked are still known by their
  // probe, so nothing is read and nothing fails.
  auto recs = walk_vault_with(t.root(), {}, stub_parse, 8, [&](std::string_view, types::FileTime) {
    // call_once holds back the other threads until the removal is done, so none of them goes on
    // while the tree is half removed.
    std::call_once(first, [&] {
      for (int i = 0; i < 5; ++i) std::filesystem::remove_all(t.path("d" + std::to_string(i)));
    });
    return true;
  });
  ASSERT_TRUE(recs) << recs.error().message();
  // A vanished file is passed over without an error, so the count is the real check: a file first
  // opened after the removal would be lacking among the 30.
  ASSERT_EQ(recs->size(), 30u);
  for (const auto& rec : *recs) {
    EXPECT_TRUE(rec.page_name.empty() && rec.diagnostics.empty()) << rec.path;
    EXPECT_GT(rec.mtime.time_since_epoch().count(), 0) << rec.path;
  }
}

// Runs `check`, which says what went wrong or nothing, where file modes
// bind: in this process for an ordinary user; as root, in a child process
// switched to the nobody user.
void expect_under_file_modes(const testing::TempTree& t, const std::function<std::string()>& check) {
  // Root may read a file of mode 0, so run as root the check would prove nothing.
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), "");
    return;
  }
  ::chmod(t.root().c_str(), 0755);
  // The mode set above lets the nobody user into a directory that mkdtemp made for its owner
  // alone. Groups are given up before the user, since after setuid the process has no right to
  // change them. The switch cannot be undone, hence the child process. What it changes in memory
  // is lost to the parent, so the verdict travels as the exit code: 0 for fine, 1 for a finding, 2
  // for a failed switch, with the text on stderr. _Exit runs no destructors, which leaves the tree
  // for the parent to remove.
  EXPECT_EXIT(
      {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
          std::fputs("cannot switch to the nobody user", stderr);
          std::_Exit(2);
        }
        const std::string wrong = check();
        std::fputs(wrong.c_str(), stderr);
        std::_Exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A page that cannot be read stops the walk as one that is not UTF-8
// does, with the same way on.
TEST(WalkVault, AnUnreadablePageNamesTheWaysOn) {
  testing::TempTree t;
  t.add("ok.md", "fine\n");
  t.add("notes/Locked.md", "text\n");
  ::chmod(t.path("notes/Locked.md").c_str(), 0);
  // The check may run in a child process, so it returns its finding as text; an EXPECT that failed
  // in there would not be counted in the parent.
  expect_under_file_modes(t, [&]() -> std::string {
    for (unsigned threads : {1u, 4u}) {
      auto r = walk_vault_with(t.root(), {}, stub_parse, threads);
      if (r) return "the walk passed";
      if (r.error().hint() != "make notes/Locked.md readable, or add it to .skavignore to leave it out of the vault")
        return "hint: " + r.error().hint();
    }
    return "";
  });
}

TEST(WalkVault, FailuresAreThoseOfTheOneThreadWalkWhateverKnownSays) {
  struct Case {
    const char* name;
    std::vector<std::string> locked, not_utf8;
  };
  const Case cases[] = {
      {"locked", {"d3/p8.md"}, {}},
      {"not utf-8", {}, {"d1/p6.md"}},
      {"locked before not utf-8", {"d0/p0.md"}, {"d4/p4.md"}},
      {"not utf-8 before locked", {"d4/p9.md"}, {"d1/p1.md"}},
      {"two locked", {"d2/p7.md", "d2/p12.md"}, {}},
  };
  const KnownFile knowns[] = {
      {},
      [](std::string_view, types::FileTime) { return true; },
      [](std::string_view, types::FileTime) { return false; },
      some_known,
  };
  for (const Case& c : cases) {
    testing::TempTree t;
    spread_pages(t, 25);
    // Both lists must name pages that spread_pages has made: add then overwrites a page without
    // changing the count, and chmod on a path that is not there would fail unnoticed and lock
    // nothing.
    for (const auto& rel : c.not_utf8) t.add(rel, "\xFF");
    for (const auto& rel : c.locked) ::chmod(t.path(rel).c_str(), 0);
    expect_under_file_modes(t, [&] {
      std::string wrong;
      const auto outcome = [](const Result<std::vector<types::ParsedFile>>& r) {
        return r ? fmt::format("{} records", r->size()) : fmt::format("{}", fmt::join(r.error().chain(), ": "));
      };
      // A locked file fails even when known; the earliest failure wins.
      for (std::size_t k = 0; k < std::size(knowns); ++k) {
        // The baseline is a one-thread walk with the same `known`, so each way of answering is
        // compared with itself. A page that is only not UTF-8 may pass when known, as its text is
        // then not needed; a locked one must fail even then, which the next check asks for
        // outright.
        const std::string one = outcome(walk_vault_with(t.root(), {}, stub_parse, 1, knowns[k]));
        if (one.find(" records") != std::string::npos && !c.locked.empty())
          wrong += fmt::format("{}, known #{}: the one-thread walk passed\n", c.name, k);
        for (unsigned threads : {2u, 8u}) {
          const std::string many = outcome(walk_vault_with(t.root(), {}, stub_parse, threads, knowns[k]));
          if (many != one)
            wrong += fmt::format("{}, known #{}, {} threads: {} instead of {}\n", c.name, k, threads, many, one);
        }
      }
      return wrong;
    });
  }
}

}  // namespace
}  // namespace skav::scanner

namespace skav::scanner {
namespace {

// Every other regular file the walk keeps is an attachment, under the same
// ignore rules as the pages; the list comes in byte order with one walk.
TEST(WalkVault, ListsTheOtherFilesItKeeps) {
  testing::TempTree t;
  t.add("Page.md");
  t.add("r.tvl", "(given (p))\n");
  t.add("assets/diagram.png");
  t.add("日本/設定.pdf");
  t.add("Report.MD");  // pages end in ".md" exactly
  t.add("private/secret.pdf");
  t.add(".hidden/x.png");
  t.add("node_modules/m.js");
  t.add("drafts/a.pdf");
  t.add(".skavignore", "private/\n");
  t.link("assets/outside.png", "/etc/hostname");
  // In byte order the dot sorts before R, R before the small letters, and the UTF-8 bytes of the
  // Japanese name last. .skavignore is itself listed, as a dot hides directories but not files.
  const std::vector<std::string> expected = {".skavignore", "Report.MD", "assets/diagram.png", "日本/設定.pdf"};
  for (unsigned threads : {1u, 4u}) {
    ScanOptions options;
    options.exclude = {"drafts/"};
    // The leftover entry shows that the walk replaces the list instead of adding to it.
    std::vector<std::string> attachments{"stale"};
    auto recs = walk_vault_with(t.root(), options, stub_parse, threads, {}, &attachments);
    ASSERT_TRUE(recs.has_value()) << recs.error().message();
    EXPECT_EQ(recs->size(), 2u);
    EXPECT_EQ(attachments, expected) << threads;
  }
}

}  // namespace
}  // namespace skav::scanner

namespace skav::scanner {
namespace {

// Another process tidying the vault while it is walked: once the walk has
// listed `box/` and reached the first page below it, every other entry of
// `box/` vanishes, so whatever order the file system lists them in, the
// walk meets folders and files that are no longer there.
enum class Tidy { Remove, ReplaceFoldersByFiles };

// Removes every entry of `box/` except the one on the way to `rel`.
void tidy_box(const testing::TempTree& t, std::string_view rel, Tidy how) {
  // rel must start with "box/", four characters. For box/s2/deeper/q.md the next slash is at 6, so
  // the name is s2; for box/a.md there is none, and substr cuts the huge length that npos - 4
  // gives to the rest, a.md.
  const std::string kept(rel.substr(4, rel.find('/', 4) - 4));
  for (const auto& e : std::filesystem::directory_iterator(t.path("box"))) {
    const std::string name = e.path().filename().string();
    if (name == kept) continue;
    const bool folder = e.is_directory();
    std::filesystem::remove_all(e.path());
    if (folder && how == Tidy::ReplaceFoldersByFiles) t.add("box/" + name, "not a folder now\n");
  }
}

TEST(WalkVault, PassesOverWhatVanishesWhileItWalks) {
  struct Case {
    const char* name;
    Tidy how;
    int threads;  // 0: the listing alone
  };
  const Case cases[] = {
      {"listing, folders removed", Tidy::Remove, 0},
      {"listing, folders replaced by files", Tidy::ReplaceFoldersByFiles, 0},
      {"one thread, removed", Tidy::Remove, 1},
      {"one thread, folders replaced by files", Tidy::ReplaceFoldersByFiles, 1},
      {"four threads, removed", Tidy::Remove, 4},
      {"four threads, folders replaced by files", Tidy::ReplaceFoldersByFiles, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempTree t;
    t.add("keep.md");
    t.add("keep/deep/page.md");
    for (const char* sub : {"s1", "s2", "s3"}) t.add(fmt::format("box/{}/p.md", sub));
    t.add("box/s2/deeper/q.md");
    // The listing hands on a file's path without opening it, so only the
    // walks that read pages see files vanish.
    if (c.threads > 0)
      for (const char* f : {"box/a.md", "box/b.md", "box/r.tvl"}) t.add(f, "(given (p))\n");

    std::vector<std::string> pages = {"keep.md",     "keep/deep/page.md",  "box/s1/p.md",
                                      "box/s2/p.md", "box/s2/deeper/q.md", "box/s3/p.md"};
    if (c.threads > 0) pages.insert(pages.end(), {"box/a.md", "box/b.md", "box/r.tvl"});

    std::once_flag tidied;
    std::string trigger;
    const auto tidy_once = [&](std::string_view rel) {
      // Pages outside box/ must not set off the tidying: keep.md could come first, and then box/
      // might not have been listed yet.
      if (rel.rfind("box/", 0) == 0)
        std::call_once(tidied, [&] {
          trigger = rel;
          tidy_box(t, rel, c.how);
        });
    };
    std::vector<std::string> paths;
    if (c.threads == 0) {
      Status s = for_each_vault_file(t.root(), {}, [&](const VaultFile& f) -> Status {
        tidy_once(f.rel_path);
        paths.push_back(f.rel_path);
        return {};
      });
      ASSERT_TRUE(s) << s.error().report();
    } else {
      // `known` is asked before each file is read, and the others wait on
      // the one tidying, so no file of box/ but the first is read before
      // the rest are gone.
      auto recs = walk_vault_with(t.root(), {}, stub_parse, static_cast<unsigned>(c.threads),
                                  [&](std::string_view rel, types::FileTime) {
                                    tidy_once(rel);
                                    return false;
                                  });
      ASSERT_TRUE(recs) << recs.error().report();
      for (const auto& r : *recs) {
        paths.push_back(r.path);
        EXPECT_FALSE(r.path.empty());
        EXPECT_GT(r.mtime.time_since_epoch().count(), 0) << r.path;
      }
    }
    // Everything outside box/, and of box/ just the entry that set the
    // tidying off.
    ASSERT_FALSE(trigger.empty());
    // For a trigger of box/s2/deeper/q.md this gives box/s2, and both pages below it are expected;
    // for box/a.md find gives npos and the whole path is kept. The slash added in the prefix test
    // below keeps a name such as box/s20 from matching box/s2.
    const std::string kept = trigger.substr(0, trigger.find('/', 4));
    std::vector<std::string> expected;
    for (const std::string& p : pages)
      if (p.rfind("box/", 0) != 0 || p == kept || p.rfind(kept + "/", 0) == 0) expected.push_back(p);
    std::sort(expected.begin(), expected.end());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, expected) << "set off by " << trigger;
  }
}

TEST(WalkVault, FilesThatAreStillThereButUnreadableStillFail) {
  // Only a vanished path is passed over: a page that cannot be read where
  // it stands still fails the walk, as does a root that is gone.
  testing::TempTree t;
  t.add("a.md", "\xFF");
  for (unsigned threads : {1u, 4u}) {
    auto recs = walk_vault_with(t.root(), {}, stub_parse, threads);
    ASSERT_FALSE(recs) << threads;
    EXPECT_NE(recs.error().report().find("a.md"), std::string::npos) << recs.error().report();
    EXPECT_FALSE(walk_vault_with(t.path("gone"), {}, stub_parse, threads)) << threads;
  }
}

}  // namespace
}  // namespace skav::scanner
