// Git provenance of the vault, and the one-file commit, file contents,
// patches and file histories, over real repositories made with git.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "history/git_commit.hpp"
#include "history/git_provenance.hpp"

namespace skav::history {
namespace {

using namespace testing;

// Output of git ends in a newline while the ids under test do not, so trailing newlines and spaces
// are dropped before comparing. Leading blanks stay, and a string of nothing but these characters
// becomes empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A repository on branch main with one commit of a.md.
std::string init_repo(const TempDir& dir) {
  // The checks here are EXPECT because gtest's ASSERT macros can't return from a function that
  // yields a value, so a failed step does not stop the ones after it. The branch is named outright
  // because later checks look for refs/heads/main whatever the user's git defaults are.
  EXPECT_EQ(run_git(dir.path(), {"init", "-q", "-b", "main"}).status, 0);
  write(dir / "a.md", "alpha\n");
  EXPECT_EQ(run_git(dir.path(), {"add", "a.md"}).status, 0);
  EXPECT_EQ(run_git(dir.path(), {"commit", "-q", "-m", "first"}).status, 0);
  return trimmed(run_git(dir.path(), {"rev-parse", "HEAD"}).out);
}

TEST(GitProvenance, OutsideAnyRepository) {
  TempDir dir;
  EXPECT_EQ(git_head_state(dir.path()), GitHeadState{});
}

TEST(GitProvenance, CommitAndDirtyFlag) {
  TempDir dir;
  std::string head = init_repo(dir);
  // A clean repository gives false for the dirty flag, which is distinct from the unset flag of a
  // state without a commit.
  EXPECT_EQ(git_head_state(dir.path()), (GitHeadState{head, false}));
  // An untracked file alone makes the repository dirty; nothing is staged or edited here.
  write(dir / "vault/untracked.md", "x");
  // Found from a subdirectory; the status is that of the whole repository.
  EXPECT_EQ(git_head_state(dir / "vault"), (GitHeadState{head, true}));

  // From packed-refs once the loose ref is gone.
  ASSERT_EQ(run_git(dir.path(), {"pack-refs", "--all"}).status, 0);
  // Without this check the next lookup could succeed by reading the loose ref and prove nothing
  // about packed-refs.
  ASSERT_FALSE(std::filesystem::exists(dir / ".git/refs/heads/main"));
  EXPECT_EQ(git_head_state(dir.path()).git_commit, head);
  // Peeled and blank lines before the branch are passed over.
  std::string packed = *fs::read_file(dir / ".git/packed-refs");
  // The header git wrote is cut off up to the first newline and replaced by a header, a peeled
  // line and a blank one. The forty b's form a well-formed but wrong hash, so a reader that took
  // the peeled line for a ref would return a value other than head.
  write(dir / ".git/packed-refs",
        "# pack-refs with: peeled\n^" + std::string(40, 'b') + "\n\n" + packed.substr(packed.find('\n') + 1));
  EXPECT_EQ(git_head_state(dir.path()).git_commit, head);
}

TEST(GitProvenance, HeadForms) {
  TempDir dir;
  std::string head = init_repo(dir);
  std::string upper(40, 'A');
  // Each row is the raw text of HEAD and the commit expected from it. Forty hex digits are
  // accepted with surrounding blanks removed and upper case kept as written, even though no such
  // commit exists; 39 or 64 digits, or a g among them, are not. A ref that is missing, empty or
  // climbs out with ".." gives no commit.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {upper + "\n", upper},
      {"  " + head + "  \n", head},
      {std::string(39, 'a'), std::nullopt},
      {std::string(64, 'a'), std::nullopt},
      {std::string(39, 'a') + "g", std::nullopt},
      {"ref: refs/heads/none\n", std::nullopt},
      {"ref: ../../etc/passwd\n", std::nullopt},
      {"ref:", std::nullopt},
  };
  for (const auto& [content, want] : cases) {
    write(dir / ".git/HEAD", content);
    GitHeadState got = git_head_state(dir.path());
    EXPECT_EQ(got.git_commit, want) << content;
    // Without a commit the dirty flag must be unset too, not false. Rows that do give a commit
    // leave the flag unchecked.
    if (!want) {
      EXPECT_EQ(got.git_dirty, std::nullopt) << content;
    }
  }
}

TEST(GitProvenance, UnbornBranchAndGitFile) {
  TempDir fresh;
  ASSERT_EQ(run_git(fresh.path(), {"init", "-q", "-b", "main"}).status, 0);
  // HEAD names main here, but no commit has created that ref yet, so the result equals the one
  // outside a repository.
  EXPECT_EQ(git_head_state(fresh.path()), GitHeadState{});
  TempDir linked;
  // Linked worktrees and submodules have a .git file in place of a directory. This one points to
  // another place, and the state stays empty.
  write(linked / ".git", "gitdir: /somewhere/else\n");
  EXPECT_EQ(git_head_state(linked.path()), GitHeadState{});
}

class GitCommitTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes gtest skip the test body, so the tests can dereference repo
  // without checking it.
  void SetUp() override {
    first = init_repo(dir);
    auto r = GitRepository::discover(dir.path());
    ASSERT_TRUE(r.has_value()) << r.error().report();
    repo.emplace(std::move(*r));
  }
  // Members are destroyed in reverse order, so the repository handle goes before the directory it
  // was opened on.
  TempDir dir;
  std::string first;
  std::optional<GitRepository> repo;
};

TEST_F(GitCommitTest, CommitsOnePathWithoutSweepingInStagedChanges) {
  // staged.md sits in the index but not in HEAD, while the edit to a.md is only in the working
  // tree. The commit must therefore take a.md from disk and leave the other index entry out.
  write(dir / "staged.md", "staged\n");
  ASSERT_EQ(run_git(dir.path(), {"add", "staged.md"}).status, 0);
  write(dir / "a.md", "alpha two\n");
  auto id = git_commit::commit_file(*repo, "a.md", "Alice", "alice", std::nullopt);
  ASSERT_TRUE(id.has_value()) << id.error().report();
  EXPECT_EQ(*id, trimmed(run_git(dir.path(), {"rev-parse", "HEAD"}).out));
  // The user id becomes the address as id@vault, the display name serves as both author and
  // committer, and a missing message becomes "edit: " plus the path.
  EXPECT_EQ(run_git(dir.path(), {"show", "-s", "--format=%an <%ae>|%cn|%s", "HEAD"}).out,
            "Alice <alice@vault>|Alice|edit: a.md\n");
  EXPECT_EQ(run_git(dir.path(), {"show", "--name-only", "--format=", "HEAD"}).out, "a.md\n");
  EXPECT_EQ(run_git(dir.path(), {"show", "HEAD:a.md"}).out, "alpha two\n");
  // The other staged file is still staged and nothing else is pending.
  EXPECT_EQ(run_git(dir.path(), {"status", "--porcelain"}).out, "A  staged.md\n");
}

// A display name git would refuse still commits, under a cleaned name.
TEST_F(GitCommitTest, DisplayNamesGitRefusesAreCleanedForTheSignature) {
  // Angle brackets are removed, a newline inside the name becomes a space, and the ends are
  // trimmed. "<>" leaves nothing, so the name falls back to "skav".
  const std::pair<std::string, std::string> cases[] = {
      {"Eve <b>Editor</b>", "Eve bEditor/b"},
      {"<>", "skav"},
      {"  Ann\nLee ", "Ann Lee"},
  };
  for (const auto& [name, author] : cases) {
    SCOPED_TRACE(name);
    // The text differs from case to case so that each commit has a change to record.
    write(dir / "a.md", "text by " + author + "\n");
    auto id = git_commit::commit_file(*repo, "a.md", name, "u-1", std::nullopt);
    ASSERT_TRUE(id.has_value()) << id.error().report();
    EXPECT_EQ(run_git(dir.path(), {"log", "-1", "--format=%an <%ae>"}).out, author + " <u-1@vault>\n");
    // An empty status shows that the index follows the new commit as well; a stale entry would
    // leave a.md listed as changed.
    EXPECT_EQ(run_git(dir.path(), {"status", "--porcelain"}).out, "");
  }
}

TEST_F(GitCommitTest, AbsolutePathsDeletionsAndMessages) {
  write(dir / "notes/b.md", "beta\n");
  auto id = git_commit::commit_file(*repo, dir / "notes/b.md", "Bob", "bob", std::string("add b"));
  ASSERT_TRUE(id.has_value()) << id.error().report();
  EXPECT_EQ(run_git(dir.path(), {"log", "-1", "--format=%s"}).out, "add b\n");
  EXPECT_EQ(run_git(dir.path(), {"show", "HEAD:notes/b.md"}).out, "beta\n");

  // Committing a path that is gone from disk records its deletion. The notes folder disappears
  // from the tree with it, since git keeps no empty directories.
  std::filesystem::remove(dir / "notes/b.md");
  ASSERT_TRUE(git_commit::commit_file(*repo, "notes/b.md", "Bob", "bob", std::nullopt).has_value());
  EXPECT_EQ(run_git(dir.path(), {"ls-tree", "-r", "--name-only", "HEAD"}).out, "a.md\n");
  EXPECT_EQ(run_git(dir.path(), {"status", "--porcelain"}).out, "");

  TempDir other;
  write(other / "x.md", "x");
  std::string before = trimmed(run_git(dir.path(), {"rev-parse", "HEAD"}).out);
  auto outside = git_commit::commit_file(*repo, other / "x.md", "Bob", "bob", std::nullopt);
  ASSERT_FALSE(outside.has_value());
  // The message holds resolved paths, so the expected ones are resolved too; a temporary directory
  // may be reached through a symbolic link.
  std::string canon_file = std::filesystem::canonical(other / "x.md").native();
  std::string canon_dir = std::filesystem::canonical(dir.path()).native();
  EXPECT_EQ(outside.error().message(),
            "file path " + canon_file + " is outside the repository working directory " + canon_dir);
  EXPECT_EQ(trimmed(run_git(dir.path(), {"rev-parse", "HEAD"}).out), before);
}

TEST(GitCommitFirst, UnbornBranchGetsARootCommit) {
  TempDir dir;
  ASSERT_EQ(run_git(dir.path(), {"init", "-q", "-b", "main"}).status, 0);
  write(dir / "a.md", "a\n");
  auto repo = GitRepository::discover(dir.path());
  ASSERT_TRUE(repo.has_value());
  auto id = git_commit::commit_file(*repo, "a.md", "Ann", "ann", std::nullopt);
  ASSERT_TRUE(id.has_value()) << id.error().report();
  EXPECT_EQ(run_git(dir.path(), {"rev-list", "--count", "HEAD"}).out, "1\n");
  // A root commit has no parent to compare with, so its patch shows the whole file as added.
  EXPECT_EQ(git_commit::file_diff(*repo, *id, "a.md").find("+a\n") != std::string::npos, true);
}

TEST_F(GitCommitTest, FileContentsPatchesAndHistory) {
  for (int i = 0; i < 3; ++i) {
    write(dir / "a.md", fmt::format("alpha {}\n", i));
    ASSERT_TRUE(git_commit::commit_file(*repo, "a.md", "Alice", "alice", std::nullopt).has_value());
  }
  write(dir / "other.md", "o\n");
  ASSERT_TRUE(git_commit::commit_file(*repo, "other.md", "Alice", "alice", std::nullopt).has_value());
  // The move is made with git itself, so one commit both deletes a.md and adds moved.md.
  ASSERT_EQ(run_git(dir.path(), {"mv", "a.md", "moved.md"}).status, 0);
  ASSERT_EQ(run_git(dir.path(), {"commit", "-q", "-m", "move"}).status, 0);
  std::string head = trimmed(run_git(dir.path(), {"rev-parse", "HEAD"}).out);

  EXPECT_EQ(git_commit::file_at_commit(*repo, first, "a.md"), "alpha\n");
  // Abbreviated ids are not resolved here, though the history entries below carry the same seven
  // digits as commit_id; a lookup needs full_oid.
  EXPECT_EQ(git_commit::file_at_commit(*repo, first.substr(0, 7), "a.md"), std::nullopt);
  EXPECT_EQ(git_commit::file_at_commit(*repo, first, "missing.md"), std::nullopt);
  EXPECT_EQ(git_commit::file_at_commit(*repo, head, "moved.md"), "alpha 2\n");

  std::string patch = git_commit::file_diff(*repo, first, "a.md");
  EXPECT_NE(patch.find("+alpha\n"), std::string::npos) << patch;
  EXPECT_NE(patch.find("diff --git a/a.md b/a.md"), std::string::npos) << patch;
  // An id that can't be parsed gives an empty patch, not an error.
  EXPECT_EQ(git_commit::file_diff(*repo, "nonsense", "a.md"), "");

  // Entries come newest first, and the commit that touched only other.md is passed over.
  auto history = git_commit::file_history(*repo, "a.md", 100);
  ASSERT_EQ(history.size(), 5u);  // the move, three edits, the first commit
  EXPECT_EQ(history[0].summary, "move");
  EXPECT_EQ(history.back().full_oid, first);
  EXPECT_EQ(history.back().commit_id, first.substr(0, 7));
  EXPECT_EQ(history[1].author, "Alice");
  EXPECT_EQ(history[1].email, "alice@vault");
  EXPECT_EQ(history[1].message, "edit: a.md");
  EXPECT_EQ(git_commit::file_history(*repo, "a.md", 2).size(), 2u);
  // Renames are not followed: moved.md starts at the move, while for a.md the same commit counts
  // as its deletion.
  EXPECT_EQ(git_commit::file_history(*repo, "moved.md", 100).size(), 1u);
  EXPECT_EQ(git_commit::file_history(*repo, "other.md", 100).size(), 1u);

  auto text = json::to_compact(history[1]);
  EXPECT_NE(text->find(R"("email":"alice@vault","timestamp":)"), std::string::npos) << *text;
}

TEST_F(GitCommitTest, BinaryAndDirectoryEntriesGiveNothing) {
  // The bytes ff fe are not valid UTF-8, so the file has contents in git but no text to return.
  write(dir / "bin.md", std::string("\xff\xfe", 2));
  write(dir / "sub/x.md", "x");
  auto id = git_commit::commit_file(*repo, "bin.md", "A", "a", std::nullopt);
  ASSERT_TRUE(git_commit::commit_file(*repo, "sub/x.md", "A", "a", std::nullopt).has_value());
  std::string head = trimmed(run_git(dir.path(), {"rev-parse", "HEAD"}).out);
  EXPECT_EQ(git_commit::file_at_commit(*repo, *id, "bin.md"), std::nullopt);
  EXPECT_EQ(git_commit::file_at_commit(*repo, head, "sub"), std::nullopt);
  // A backslash in the requested path works as a separator, so this finds sub/x.md.
  EXPECT_EQ(git_commit::file_at_commit(*repo, head, "sub\\x.md"), "x");
}

// Renames, deletions, a file that replaces a folder, a mode change, a
// merge of a side branch and of an unrelated root: the one walk gives
// every path what the per-file walk gives it.
TEST_F(GitCommitTest, OneWalkEqualsThePerFileWalk) {
  // An ASSERT inside a lambda returns from the lambda only, so a failed git command is reported
  // but the following steps still run.
  const auto run = [&](std::vector<std::string> args) { ASSERT_EQ(run_git(dir.path(), args).status, 0) << args[0]; };
  const auto commit = [&](const std::string& m) {
    run({"add", "-A"});
    run({"commit", "-q", "--allow-empty", "-m", m});
  };
  write(dir / "dir/b.md", "b\n");
  write(dir / "dir/sub/c.md", "c\n");
  write(dir / "d.md", "d\n");
  write(dir / "f/inner.md", "i\n");
  commit("add");
  write(dir / "a.md", "alpha 2\n");
  commit("edit a");
  std::filesystem::create_directories(dir / "e");
  run({"mv", "dir/b.md", "e/b.md"});
  commit("move b");
  run({"rm", "-q", "d.md"});
  commit("drop d");
  run({"checkout", "-q", "-b", "side"});
  write(dir / "a.md", "side\n");
  write(dir / "side.md", "s\n");
  commit("side");
  run({"checkout", "-q", "main"});
  // Main changes other files than side did, so the branches diverge and still merge without a
  // conflict.
  write(dir / "dir/sub/c.md", "c 2\n");
  write(dir / "d.md", "back\n");
  commit("main");
  run({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  // The folder has to go first, because a file can't be written under a name a directory still
  // holds.
  run({"rm", "-q", "-r", "f"});
  write(dir / "f", "now a file\n");
  commit("folder to file");
  // The executable bit is set in the index only, giving a change of mode with the same contents.
  run({"update-index", "--chmod=+x", "a.md"});
  run({"commit", "-q", "-m", "mode"});
  commit("empty");
  // An orphan branch starts without parents but keeps the index and files of main, so they are
  // removed before its own two files are written.
  run({"checkout", "-q", "--orphan", "other"});
  run({"rm", "-q", "-r", "-f", "."});
  write(dir / "x.md", "x\n");
  write(dir / "a.md", "other a\n");
  commit("unrelated root");
  run({"checkout", "-q", "-f", "main"});
  // Git refuses to merge histories without a common ancestor unless told to. Both sides have their
  // own a.md, and "ours" settles that conflict so that the merge completes.
  run({"merge", "-q", "--allow-unrelated-histories", "-X", "ours", "-m", "merge other", "other"});

  // Besides live files the list has paths that were moved away, a name that was first a folder and
  // then a file, plain folders, and one path that never existed.
  const std::vector<std::string> paths = {"a.md", "dir/b.md",   "e/b.md", "dir/sub/c.md", "d.md",    "side.md",
                                          "f",    "f/inner.md", "x.md",   "dir",          "dir/sub", "missing.md"};
  // The expected side is computed from the repository at the time of the call, so the histories
  // passed in must be current with HEAD. The limit of 2 checks that cutting a longer walk equals
  // asking for less.
  const auto same_as_per_file = [&](const git_commit::FileHistories& all, const std::string& when) {
    for (const std::string& p : paths)
      for (std::size_t limit : {std::size_t{100}, std::size_t{2}})
        EXPECT_EQ(all.of(p, limit), git_commit::file_history(*repo, p, limit)) << when << ": " << p << " " << limit;
  };
  const auto walked = git_commit::FileHistories::walk(*repo, 100);
  // The fixed count guards against both walks agreeing on a wrong answer.
  EXPECT_EQ(walked.of("a.md", 100).size(), 7u);  // first, edit, side, merge side, mode, unrelated root, merge other
  same_as_per_file(walked, "walk");

  const std::string cache = dir / ".skav/git-history.json";
  same_as_per_file(git_commit::FileHistories::for_head(*repo, 100, dir.path()), "written");
  ASSERT_TRUE(std::filesystem::exists(cache));
  same_as_per_file(git_commit::FileHistories::for_head(*repo, 100, dir.path()), "read");
  // Head and limit match the request, but a.md refers to commit 7 of an empty list. The cache must
  // be rejected for its contents and the right histories still returned.
  write(cache, "{\"version\":1,\"head\":\"" + trimmed(run_git(dir.path(), {"rev-parse", "HEAD"}).out) +
                   "\",\"limit\":100,\"commits\":[],\"files\":{\"a.md\":[7]}}");
  same_as_per_file(git_commit::FileHistories::for_head(*repo, 100, dir.path()), "damaged");

  // Commits on top in a line are put in front; a merge walks again.
  auto kept = walked;
  for (int i = 0; i < 3; ++i) {
    write(dir / "a.md", fmt::format("later {}\n", i));
    ASSERT_TRUE(git_commit::commit_file(*repo, "a.md", "Alice", "alice", std::nullopt).has_value());
  }
  kept.update(*repo);
  same_as_per_file(kept, "line on top");
  // HEAD~2 is the "later 0" commit, so side2 forks below the head that kept already covers, and
  // the coming merge brings in a commit that isn't in line with it.
  run({"checkout", "-q", "-b", "side2", "HEAD~2"});
  write(dir / "side.md", "s2\n");
  commit("side 2");
  run({"checkout", "-q", "main"});
  run({"merge", "-q", "--no-ff", "-m", "merge side 2", "side2"});
  kept.update(*repo);
  same_as_per_file(kept, "after a merge");
}

}  // namespace
}  // namespace skav::history
