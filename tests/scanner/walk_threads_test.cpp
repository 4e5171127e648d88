// The walk on several threads against the walk on one: the same files in
// the same order, the same other files, the same refusals logged and the
// same failure, wherever the walk stops.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scanner/walk.hpp"
#include "walk_fixture.hpp"

namespace skav::scanner {
namespace {

using testing::TempTree;

// Everything one walk reported, in the order it reported it.
struct Walked {
  std::vector<std::string> events;  // "file <kind> <rel> <path>" or "other <rel>"
  std::string failure;              // the error's message, or empty
  std::string log;                  // the scan's own log lines
  // Events are compared in order, so two walks that report the same files in a different order are
  // unequal.
  bool operator==(const Walked&) const = default;
  // GoogleTest finds this by argument-dependent lookup and prints both sides with it when an
  // EXPECT_EQ on two walks fails.
  friend void PrintTo(const Walked& w, std::ostream* os) {
    *os << fmt::format("{} events", w.events.size());
    for (const std::string& e : w.events) *os << "\n  " << e;
    *os << "\nfailure: " << w.failure << "\nlog:\n" << w.log;
  }
};

// Filters the captured stderr down to lines that begin with the scan's prefix, so unrelated output
// cannot make two walks differ.
std::string scan_lines(const std::string& err) {
  std::string out;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t nl = err.find('\n', at);
    // A last line without a newline still counts: it ends at the end of the text, and `at` then
    // moves past the size and ends the loop.
    if (nl == std::string::npos) nl = err.size();
    const std::string line = err.substr(at, nl - at);
    if (line.rfind("[skav] scan:", 0) == 0) out += line + "\n";
    at = nl + 1;
  }
  return out;
}

// The walk with `threads`, its visit failing at the `fail_at`-th file
// (counting from 1; 0: never), and other files heard when `others`.
Walked walk(const std::string& root, const ScanOptions& options, unsigned threads, bool others,
            std::size_t fail_at = 0) {
  Walked w;
  std::size_t seen = 0;
  // Stays an empty function when `others` is false, which is how the walk is told that nobody
  // listens for other files.
  OtherFileSink other;
  if (others) other = [&](const std::string& rel) { w.events.push_back("other " + rel); };
  ::testing::internal::CaptureStderr();
  // Both callbacks append to `w.events` without a lock, and the visit counts in `seen`, so this
  // relies on the walk calling them one at a time, in report order, whatever `threads` is.
  Status s = for_each_vault_file(
      root, options,
      [&](const VaultFile& f) -> Status {
        w.events.push_back(
            fmt::format("file {} {} {}", f.kind == VaultFileKind::Page ? "page" : "rules", f.rel_path, f.path));
        // The event is pushed before this check, so the file that stops the walk is itself the
        // last file event expected. `seen` is at least 1 here, so a `fail_at` of 0 never matches.
        if (++seen == fail_at) return fail(fmt::format("stopped at {}", f.rel_path));
        return {};
      },
      other, threads);
  // Ends the capture begun above. GoogleTest allows one stderr capture at a time, so each must be
  // closed before the next walk starts.
  w.log = scan_lines(::testing::internal::GetCapturedStderr());
  if (!s) w.failure = s.error().message();
  return w;
}

// A folder chain below `dir` whose paths outgrow PATH_MAX, made through
// descriptors; the walk cannot open its deepest folders by path, even as
// root. Returns the chain's top, relative to `dir`.
std::string deep_chain(const std::string& dir) {
  // 200 bytes fits the usual 255-byte limit on one name, while 24 levels of 201 bytes with the
  // slash make 4824, beyond Linux's PATH_MAX of 4096.
  const std::string name(200, 'd');
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_GE(fd, 0);
  for (int k = 0; k < 24 && fd >= 0; ++k) {
    EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    // True for k = 0, 6, 12 and 18. The page goes into the folder held by `fd`, before the step
    // down, so the first one lands in `dir` itself.
    if (k % 6 == 0) {
      const int page = ::openat(fd, "page.md", O_WRONLY | O_CREAT, 0644);
      if (page >= 0) ::close(page);
    }
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    // A failed open leaves -1 here, which ends the loop and skips the close after it.
    fd = next;
  }
  if (fd >= 0) ::close(fd);
  return name;
}

// Removes what deep_chain made, through descriptors as well.
void remove_below(int dir_fd) {
  const std::string name(200, 'd');
  const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY);
  // Ends the recursion: the deepest folder has no subfolder of that name.
  if (sub < 0) return;
  // The contents go first, since AT_REMOVEDIR removes only an empty folder. One descriptor stays
  // open per level on the way down.
  remove_below(sub);
  (void)::unlinkat(sub, "page.md", 0);
  ::close(sub);
  (void)::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

struct VaultCase {
  // Shown in failure traces, and for one case also compared by the test to choose its cleanup, so
  // rename that one in both places.
  const char* name;
  std::function<void(const TempTree&, const TempTree& outside)> make;
  ScanOptions options{};
};

const VaultCase kVaults[] = {
    {"empty", [](const TempTree&, const TempTree&) {}},
    {"nested folders",
     [](const TempTree& t, const TempTree&) {
       for (const char* f : {"a/1.md", "a/b/2.md", "a/b/c/3.fountain", "a/b/c/d/e/4.md", "a/5.tvl", "z.md", "m/n.md",
                             "m/o/p.md", "m/o/q/", "x.txt", "a/b/pic.png"})
         t.add(f);
     }},
    {"folders of many files, cut into slices",
     [](const TempTree& t, const TempTree&) {
       // Multiples of 97 from 0 to 1261 give 14 .tvl files among the 1300. The zero padding makes
       // name order match number order.
       for (int i = 0; i < 1300; ++i) t.add(fmt::format("big/p{:04}.{}", i, i % 97 == 0 ? "tvl" : "md"));
       for (int i = 0; i < 40; ++i) t.add(fmt::format("big/sub{:02}/q{}.md", i, i));
       for (int i = 0; i < 700; ++i) t.add(fmt::format("p{:03}.md", i));
       t.add("big/sub07/deeper/r.md");
     }},
    {"more entries than one thread walks alone",
     [](const TempTree& t, const TempTree&) {
       // 10000 files here and 20 folders of 400 below make 18000, besides the ignore file. Every
       // third folder, from d00, holds its files one level deeper.
       for (int i = 0; i < 10000; ++i) t.add(fmt::format("p{:05}.md", i), "");
       for (int d = 0; d < 20; ++d)
         for (int i = 0; i < 400; ++i)
           t.add(fmt::format("d{:02}/{}q{:03}.{}", d, d % 3 == 0 ? "inner/" : "", i, i % 50 == 0 ? "png" : "md"), "");
       t.add(".ignore", "d07/\n");
     }},
    {"ignored folders and files",
     [](const TempTree& t, const TempTree&) {
       t.add(".git/");
       // In gitignore syntax the last matching pattern wins, so the negated line must follow
       // `*.tmp.md` to bring keep.tmp.md back.
       t.add(".gitignore", "drafts/\n*.tmp.md\n!keep.tmp.md\n");
       t.add(".ignore", "private/\n");
       t.add(".skavignore", "archive/**\n!archive/kept.md\n");
       for (const char* f : {"drafts/a.md", "x.tmp.md", "keep.tmp.md", "private/p.md", "archive/old.md",
                             "archive/kept.md", "notes/n.md", "notes/.ignore", "notes/local.md", "build/b.md"})
         t.add(f);
       t.add("notes/.ignore", "local.md\n");
       t.add("sub/.gitignore", "/only-here.md\n");
       t.add("sub/only-here.md");
       t.add("sub/deeper/only-here.md");
     },
     {.exclude = {"build/"}}},
    {"fixed skips, nested vaults and site output",
     [](const TempTree& t, const TempTree&) {
       for (const char* f : {"node_modules/m.md", ".git/g.md", "tests/hook-fixtures/f.md", "tests/t.md", "inner/.skav/",
                             "inner/i.md", "site/.skav-site", "site/s.md", "ok.md"})
         t.add(f);
     },
     {.exclude = {}, .verbose = true}},
    {"links in and out of the vault",
     [](const TempTree& t, const TempTree& outside) {
       outside.add("secret.md");
       outside.add("dir/in.md");
       t.add("real.md");
       t.add("sub/s.md");
       t.add("pic.png");
       t.link("inner.md", t.path("real.md"));
       t.link("leak.md", outside.path("secret.md"));
       t.link("leakdir", outside.path("dir"));
       t.link("innerdir", t.path("sub"));
       t.link("broken.md", t.path("missing.md"));
       // Points at itself, so resolving it can never reach a file.
       t.link("loop.md", t.path("loop.md"));
       t.link("piclink.png", t.path("pic.png"));
       // A relative target resolves from the link's own folder, so this leads from sub/ to real.md
       // at the top.
       t.link("sub/up.md", "../real.md");
     },
     {.exclude = {}, .verbose = true}},
    {"hidden files and folders",
     [](const TempTree& t, const TempTree&) {
       for (const char* f : {".hidden.md", ".cfg/a.md", "notes/.private/b.md", ".shown/c.md", "notes/d.md"}) t.add(f);
       t.add(".gitignore", "!.shown/\n");
     },
     {.exclude = {}, .verbose = true}},
    {"hidden folders walked on request",
     [](const TempTree& t, const TempTree&) {
       for (const char* f : {".cfg/a.md", "notes/.private/b.md", "notes/d.md", ".skav/x.md"}) t.add(f);
     },
     {.exclude = {}, .include_hidden = true}},
    {"names that are not text",
     [](const TempTree& t, const TempTree&) {
       t.add("ok.md");
       // The bytes FF and FE never occur in UTF-8. The escape ends at the dot; a hex digit
       // straight after it would be read as part of the escape.
       t.add("bad\xFF.md");
       t.add("dir\xFE/inside.md");
       t.add("other\xFF.png");
       t.add("z.md");
     }},
    {"a folder the walk cannot open",
     [](const TempTree& t, const TempTree&) {
       t.add("a.md");
       // By name, before.md sorts ahead of the chain of d's, and zz and z/ after it, so there are
       // entries on both sides of the failing folder.
       t.add("m/before.md");
       (void)deep_chain(t.path("m"));
       t.add("m/zz/after.md");
       t.add("z/after.md");
     }},
    {"an unreadable folder",
     [](const TempTree& t, const TempTree&) {
       t.add("a.md");
       t.add("locked/l.md");
       t.add("z.md");
       ::chmod(t.path("locked").c_str(), 0);  // root reads it all the same
     }},
};

TEST(ParallelWalk, ReportsWhatTheOneThreadWalkReports) {
  for (const VaultCase& c : kVaults) {
    SCOPED_TRACE(c.name);
    TempTree outside;
    TempTree t;
    c.make(t, outside);
    for (bool others : {false, true}) {
      SCOPED_TRACE(others ? "with other files" : "pages only");
      const Walked one = walk(t.root(), c.options, 1, others);
      // The one-thread result is the expectation and no list is written out by hand, so a change
      // that alters both walks alike still passes here.
      for (unsigned threads : {2u, 8u}) EXPECT_EQ(walk(t.root(), c.options, threads, others), one) << threads;
      // Stopped by its visit at the first, a middle and the last file.
      std::size_t files = 0;
      // Counts file events only, because `fail_at` counts visits and not other files.
      for (const std::string& e : one.events) files += e.rfind("file ", 0) == 0;
      // With 11 files the stops are 1, 6 and 11; with one file all three are 1. With none, every
      // stop is skipped below.
      for (std::size_t at : {std::size_t{1}, files / 2 + 1, files}) {
        if (at == 0 || at > files) continue;
        SCOPED_TRACE(fmt::format("visit fails at file {}", at));
        const Walked stopped = walk(t.root(), c.options, 1, others, at);
        // Without a failure here the comparison after it would only repeat the full walk.
        ASSERT_FALSE(stopped.failure.empty());
        EXPECT_EQ(walk(t.root(), c.options, 8, others, at), stopped);
      }
    }
    // The list form, and the records of a whole walk.
    ::testing::internal::CaptureStderr();
    auto listed_one = list_vault_files(t.root(), c.options, 1);
    auto listed_many = list_vault_files(t.root(), c.options, 8);
    (void)::testing::internal::GetCapturedStderr();
    // Must hold before the branch below, which reads both results on the strength of the first
    // alone.
    ASSERT_EQ(listed_one.has_value(), listed_many.has_value());
    if (listed_one) {
      ASSERT_EQ(listed_one->size(), listed_many->size());
      for (std::size_t i = 0; i < listed_one->size(); ++i) {
        EXPECT_EQ((*listed_one)[i].rel_path, (*listed_many)[i].rel_path);
        EXPECT_EQ((*listed_one)[i].path, (*listed_many)[i].path);
        EXPECT_EQ((*listed_one)[i].kind, (*listed_many)[i].kind);
      }
    } else {
      EXPECT_EQ(listed_one.error().message(), listed_many.error().message());
    }
    if (std::string_view(c.name) == "a folder the walk cannot open") {
      const int fd = ::open(t.path("m").c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      // The chain's full path is too long to use, so it is taken down through descriptors while
      // the tree still exists.
      remove_below(fd);
      ::close(fd);
    }
    ::chmod(t.path("locked").c_str(), 0755);
  }
}

TEST(ParallelWalk, AFolderTheWalkCannotOpenFailsBothWalksAlike) {
  // The table above compares the two walks; this pins that the case
  // really fails, so that the comparison covers a failure below the root.
  TempTree t;
  t.add("m/before.md");
  (void)deep_chain(t.path("m"));
  for (unsigned threads : {1u, 8u}) {
    const Walked w = walk(t.root(), {}, threads, false);
    // Zero means the message starts with this text. The slash after `m` requires the failing
    // folder to lie below m, not to be m itself.
    EXPECT_EQ(w.failure.rfind("failed to read directory " + t.path("m/"), 0), 0u) << threads << ": " << w.failure;
    // The pages up the chain, as far as it opens, came before it.
    EXPECT_GE(w.events.size(), 3u) << threads;
  }
  const int fd = ::open(t.path("m").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  remove_below(fd);
  ::close(fd);
}

}  // namespace
}  // namespace skav::scanner
