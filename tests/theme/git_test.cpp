#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "theme/git.hpp"

namespace skav::theme {
namespace {

using namespace testing;

// Points the system temporary directory at a folder of the test's own, so
// the test sees that the clone went away and that nothing landed there.
class InstallFromGit : public ::testing::Test {
 protected:
  // tmp_ and dest_ are members, so they were created under the old temporary directory before this
  // runs. Repositories and other TempDirs made in a test body do land inside tmp_, but their
  // destructors run before TearDown looks there.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied into a string because the setenv below may invalidate the pointer; nullopt keeps
    // "unset" apart from "set but empty".
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  // Also runs when a failed ASSERT ends the test body early, so the variable never leaks into the
  // next test.
  void TearDown() override {
    if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    EXPECT_TRUE(tree_of(tmp_.path()).empty()) << "the temporary clone was left behind";
  }
  // The staging folder is not created here. A test that installs more than once reuses the same
  // path.
  Result<InstallOutcome> install(const InstallSource& s, const CopyOptions& copy = {}, const GitSettings& git = {}) {
    return install_from_git(s, dest_.path() + "/staging", copy, git);
  }
  // A staging folder that does not exist gives an empty map, since tree_of stops at the iterator's
  // error.
  std::map<std::string, std::string> installed() const { return tree_of(dest_.path() + "/staging"); }

  TempDir tmp_, dest_;
  std::optional<std::string> saved_;
};

TEST_F(InstallFromGit, CopiesTheDefaultBranchWithoutGitFiles) {
  Repo repo;
  repo.write("theme.toml", manifest("paper"));
  repo.write("templates/page.html", "<p>{{ page.title }}</p>");
  repo.write(".github/workflows/ci.yml", "on: push");
  repo.write(".gitignore", "x");
  repo.write("docs/.gitattributes", "* text");
  repo.write("hooks/pre-build", "#!/bin/sh\n");
  repo.make_executable("hooks/pre-build");
  const std::string head = repo.commit();

  auto out = install({.url = repo.url(), .ref = std::nullopt, .path = std::nullopt});
  ASSERT_TRUE(out) << out.error().report();
  EXPECT_EQ(out->commit, head);
  // theme.toml, page.html and pre-build; directories and the dropped git files do not count.
  EXPECT_EQ(out->files_copied, 3u);
  // 41 bytes of manifest, 23 of page and 10 of hook make 74.
  EXPECT_EQ(out->bytes_copied, manifest("paper").size() + std::string("<p>{{ page.title }}</p>#!/bin/sh\n").size());
  // docs stays as an empty directory because its only file, .gitattributes, was left out.
  const std::map<std::string, std::string> want = {{"docs", "<dir>"},
                                                   {"hooks", "<dir>"},
                                                   {"hooks/pre-build", "#!/bin/sh\n"},
                                                   {"templates", "<dir>"},
                                                   {"templates/page.html", "<p>{{ page.title }}</p>"},
                                                   {"theme.toml", manifest("paper")}};
  EXPECT_EQ(installed(), want);
  // tree_of compares contents but not permissions, so the mode needs a check of its own.
  EXPECT_EQ(::access((dest_.path() + "/staging/hooks/pre-build").c_str(), X_OK), 0) << "the exec bit is kept";
}

TEST_F(InstallFromGit, ChecksOutBranchTagAndShortCommit) {
  Repo repo;
  repo.write("theme.toml", manifest("paper", "1.0.0"));
  const std::string first = repo.commit();
  repo.run({"tag", "v1"});
  repo.write("theme.toml", manifest("paper", "2.0.0"));
  repo.commit();
  repo.run({"checkout", "-q", "-b", "dev"});
  repo.write("theme.toml", manifest("paper", "3.0.0-dev"));
  const std::string dev = repo.commit();
  // A clone without a ref follows the source's HEAD; left on dev, the default case would get
  // 3.0.0-dev instead of 2.0.0.
  repo.run({"checkout", "-q", "main"});

  struct Case {
    std::optional<std::string> ref;
    std::string version, commit;
  };
  // An empty commit means the id is not checked: that of the 2.0.0 commit was not kept.
  const Case cases[] = {{std::nullopt, "2.0.0", ""},
                        {"dev", "3.0.0-dev", dev},
                        {"v1", "1.0.0", first},
                        {first.substr(0, 7), "1.0.0", first}};
  for (const Case& c : cases) {
    // Each case starts without the staging tree of the one before.
    std::filesystem::remove_all(dest_.path() + "/staging");
    auto out = install({.url = repo.url(), .ref = c.ref, .path = std::nullopt});
    ASSERT_TRUE(out) << c.ref.value_or("(default)") << ": " << out.error().report();
    EXPECT_EQ(installed()["theme.toml"], manifest("paper", c.version));
    if (!c.commit.empty()) {
      EXPECT_EQ(out->commit, c.commit);
    }
  }
}

TEST_F(InstallFromGit, ThemeRootInsideTheRepository) {
  Repo repo;
  repo.write("themes/light/theme.toml", manifest("light"));
  repo.write("themes/light/static/a.css", "a{}");
  repo.write("alt/theme.toml", manifest("alt"));
  repo.commit();

  // The given path becomes the root of the staged tree: themes/light/static/a.css arrives as
  // static/a.css, and alt is not copied.
  auto out = install({.url = repo.url(), .ref = std::nullopt, .path = "themes/light"});
  ASSERT_TRUE(out) << out.error().report();
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{
                             {"static", "<dir>"}, {"static/a.css", "a{}"}, {"theme.toml", manifest("light")}}));

  auto missing = install({.url = repo.url(), .ref = std::nullopt, .path = "themes/dark"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "path \"themes/dark\" was not found in the cloned repository; directories containing theme.toml: alt, "
            "themes/light");
}

TEST_F(InstallFromGit, UnknownRefsFailWithGitsWords) {
  Repo repo;
  repo.write("theme.toml", manifest("paper"));
  repo.commit();

  // A name that is not a commit id already fails in the clone. Git's own wording may vary, so only
  // the prefix, the ref and the hint are pinned.
  auto branch = install({.url = repo.url(), .ref = "nope", .path = std::nullopt});
  ASSERT_FALSE(branch);
  EXPECT_EQ(branch.error().message().rfind("git clone failed: ", 0), 0u) << branch.error().message();
  EXPECT_NE(branch.error().message().find("nope"), std::string::npos);
  EXPECT_NE(branch.error().message().find("\nhint: tried to clone from " + repo.url()), std::string::npos);

  // Seven hex digits can be a short commit id, so the clone succeeds and the failure comes from
  // the checkout after it.
  auto commit = install({.url = repo.url(), .ref = "abcdef1", .path = std::nullopt});
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().message().rfind("git checkout \"abcdef1\" failed: ", 0), 0u) << commit.error().message();
}

// A port on the loopback address that nothing listens on.
int closed_port() {
  // The port stays 0 in the zeroed address, so bind() lets the kernel pick a free one and
  // getsockname() reads it back. Nothing ever calls listen(), and the socket is closed before the
  // number is used, so a connection is refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(InstallFromGit, NetworkFailureGivesTheNetworkHint) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/theme.git";
  auto out = install({.url = url, .ref = std::nullopt, .path = std::nullopt});
  ASSERT_FALSE(out);
  const std::string& m = out.error().message();
  EXPECT_EQ(m.rfind("git clone failed: ", 0), 0u) << m;
  // Comparing everything from the hint to the end also proves that nothing follows it.
  EXPECT_EQ(m.substr(m.find("\nhint: ")), "\nhint: check your network connectivity and try again");
}

TEST_F(InstallFromGit, StallingGitIsKilledAtTheDeadline) {
  TempDir bin;
  // exec replaces the shell with sleep, so killing the started process ends the sleep too and
  // leaves no orphan.
  bin.write("git", "#!/bin/sh\nexec sleep 30\n");
  ::chmod(bin.file("git").c_str(), 0755);
  // The script sleeps 30 s against a deadline of 200 ms, so only the timeout can end the run this
  // early. The URL is never contacted.
  GitSettings git{.program = bin.file("git"), .timeout = std::chrono::milliseconds(200)};
  auto out = install({.url = "https://example.org/x.git", .ref = std::nullopt, .path = std::nullopt}, {}, git);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "git clone failed: timed out after 200 ms\nhint: check your network connectivity and try again");
}

TEST_F(InstallFromGit, CloneFailuresAreClassifiedByWhatGitSaid) {
  struct Case {
    std::string said, hint;
  };
  const std::string url = "https://example.org/acme/x.git";
  // The third text names both an unresolved host and a missing repository, and the network hint
  // has to win. The last matches no known phrase and falls back to naming the URL.
  const Case cases[] = {
      {"remote: Repository not found.",
       "repository not found at " + url + " \u2014 verify the URL is correct and you have access"},
      {"fatal: Authentication failed for x",
       "repository not found at " + url + " \u2014 verify the URL is correct and you have access"},
      {"Could not resolve host: example.org; Repository not found", "check your network connectivity and try again"},
      {"fatal: something else", "tried to clone from " + url},
  };
  TempDir bin;
  for (const Case& c : cases) {
    // The text sits inside single quotes in the script, so a case must not contain an apostrophe.
    // The spaces around it check that git's output is trimmed before it goes into the message.
    bin.write("git", "#!/bin/sh\necho '  " + c.said + "  ' >&2\nexit 128\n");
    ::chmod(bin.file("git").c_str(), 0755);
    GitSettings git{.program = bin.file("git"), .timeout = std::chrono::seconds(30)};
    auto out = install({.url = url, .ref = std::nullopt, .path = std::nullopt}, {}, git);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "git clone failed: " + c.said + "\nhint: " + c.hint);
  }
}

TEST_F(InstallFromGit, MissingGitProgram) {
  // A full path to a file that was never created, so the test works on machines that do have git.
  GitSettings git{.program = dest_.path() + "/no-such-git"};
  auto out = install({.url = "https://example.org/x.git", .ref = std::nullopt, .path = std::nullopt}, {}, git);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "git is required for theme installation but was not found on PATH\n"
            "hint: install git from https://git-scm.com/download/linux or with: apt-get install git");
}

TEST_F(InstallFromGit, HostileRepositoryBringsNothingFromOutside) {
  TempDir outside;
  outside.write("id_rsa", "SECRET KEY");
  outside.write("docs/notes.md", "private");
  // Taken before the install and compared afterwards, to show that nothing was written through the
  // links.
  const auto outside_before = tree_of(outside.path());

  Repo sub;
  sub.write("x", "x");
  const std::string sub_head = sub.commit();

  Repo repo;
  repo.write("theme.toml", manifest("evil"));
  repo.symlink(outside.file("id_rsa"), "static/key.txt");
  repo.symlink(outside.path(), "static/home");
  repo.symlink("../../..", "templates/up");
  repo.write(".gitmodules", "[submodule \"sub\"]\n\tpath = vendor/sub\n\turl = " + sub.url() + "\n");
  repo.run({"add", "-A"});
  // Mode 160000 marks a submodule entry. It goes straight into the index, with no vendor/sub in
  // the work tree; Repo::commit() would run `add -A` again and stage that absence as a removal,
  // hence the separate commit below.
  repo.run({"update-index", "--add", "--cacheinfo", "160000," + sub_head + ",vendor/sub"});
  repo.run({"commit", "-q", "-m", "with a submodule"});

  std::vector<std::string> notes;
  // The notes are copied into strings, as a view need not outlive the call.
  CopyOptions copy{.limits = {}, .note = [&](std::string_view n) { notes.emplace_back(n); }};
  auto out = install({.url = repo.url(), .ref = std::nullopt, .path = std::nullopt}, copy);
  ASSERT_TRUE(out) << out.error().report();
  // The submodule is not fetched: vendor/sub is there but empty, without the file x. static and
  // templates held nothing but links, so they are empty too.
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{{".gitmodules", read_file(repo.path() + "/.gitmodules")},
                                                             {"static", "<dir>"},
                                                             {"templates", "<dir>"},
                                                             {"theme.toml", manifest("evil")},
                                                             {"vendor", "<dir>"},
                                                             {"vendor/sub", "<dir>"}}));
  // Directory iteration has no fixed order, so the notes are sorted before the comparison.
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes,
            (std::vector<std::string>{"skipped symbolic link static/home", "skipped symbolic link static/key.txt",
                                      "skipped symbolic link templates/up"}));
  EXPECT_EQ(tree_of(outside.path()), outside_before);

  // A theme root reached through a link out of the clone is refused.
  auto through = install({.url = repo.url(), .ref = std::nullopt, .path = "static/home"});
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(),
            "path \"static/home\" leads outside the cloned repository through a symbolic link");
}

TEST_F(InstallFromGit, DotDotEntryIsRefusedByTheCheckout) {
  Repo repo;
  std::string blob = git(repo.path(), {"hash-object", "-w", "--stdin"});  // empty blob
  // Drops the newline that ends git's output, as the id is pasted into the lines for mktree.
  blob.pop_back();
  // `git add` cannot record a path named "..", so the tree is written by hand, one "mode type id,
  // tab, name" line per entry.
  proc::Command mktree("git");
  mktree.args({"-C", repo.path(), "mktree"}).stdin_data("100644 blob " + blob + "\t..\n100644 blob " + blob + "\tok\n");
  auto tree = mktree.run();
  ASSERT_TRUE(tree && tree->status.success());
  std::string id = tree->out.substr(0, tree->out.find('\n'));
  std::string commit = git(repo.path(), {"commit-tree", id, "-m", "x"});
  commit.pop_back();
  // Moves main to the crafted commit, since that is the branch a clone checks out.
  repo.run({"update-ref", "refs/heads/main", commit});

  auto out = install({.url = repo.url(), .ref = std::nullopt, .path = std::nullopt});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message().rfind("git clone failed: ", 0), 0u);
  EXPECT_TRUE(installed().empty());
  // An entry named ".." that was followed from staging would end up here.
  EXPECT_TRUE(tree_of(dest_.path()).empty()) << "nothing beside the staging directory either";
}

TEST_F(InstallFromGit, HugeThemeStopsAtTheLimit) {
  Repo repo;
  repo.write("theme.toml", manifest("big"));
  repo.write("static/huge.bin", std::string(3u << 20, 'x'));
  repo.commit();
  // The 3 MiB file exceeds the 1 MiB limit (1 << 20 = 1048576, the number in the message), while
  // two files stay far below 100, so only the size can stop this copy.
  CopyOptions copy{.limits = {.max_files = 100, .max_bytes = 1u << 20}, .note = {}};
  auto out = install({.url = repo.url(), .ref = std::nullopt, .path = std::nullopt}, copy);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message().rfind("the theme is larger than the limit of 1048576 bytes", 0), 0u)
      << out.error().message();

  // The other way round: about 3 MiB fits easily into 1 GiB, but two files exceed a limit of one.
  CopyOptions few{.limits = {.max_files = 1, .max_bytes = 1u << 30}, .note = {}};
  auto many = install({.url = repo.url(), .ref = std::nullopt, .path = std::nullopt}, few);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "the theme holds more than the limit of 1 files");
}

}  // namespace
}  // namespace skav::theme
