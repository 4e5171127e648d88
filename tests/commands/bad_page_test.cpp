// One page that is not UTF-8 stops every command that reads the vault; the
// failure names the file and the two ways on, and no run leaves its lock
// file behind.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_skav.hpp"
#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

const std::vector<std::vector<std::string>>& readers() {
  static const std::vector<std::vector<std::string>> rows = {
      {"index"},        {"list"},   {"stats"},        {"links", "A"},     {"backlinks", "A"}, {"check"},
      {"search", "ok"}, {"export"}, {"similar", "A"}, {"path", "A", "A"}, {"build"},
  };
  return rows;
}

TEST(BadPage, EveryReaderNamesTheFileAndTheWaysOn) {
  for (const auto& args : readers()) {
    Vault v;
    v.write("A.md", "ok\n");
    v.write("notes/Bad.md", "bad \xff\xfe text\n");
    const skav::testing::Run r = v.table(args);
    EXPECT_EQ(r.status, 1) << args.front() << r.out << r.err;
    EXPECT_NE(r.err.find("failed to read " + v.path("notes/Bad.md")), std::string::npos) << args.front() << r.err;
    EXPECT_NE(
        r.err.find("Hint: convert notes/Bad.md to UTF-8, or add it to .skavignore to leave it out of the vault\n"),
        std::string::npos)
        << args.front() << "\n"
        << r.err;
    EXPECT_FALSE(v.exists(".skav/reindex.lock")) << args.front();
  }
}

// A page that cannot be read is a failure of that file, with the same ways
// on. File modes do not bind root: there skav runs as the nobody user.
TEST(BadPage, AnUnreadablePageNamesTheFileAndTheWaysOn) {
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to drop root";
  Vault v;
  v.write("A.md", "ok\n");
  v.write("notes/Locked.md", "text\n");
  ::chmod(v.root().c_str(), 0777);
  ::chmod(v.path("notes").c_str(), 0777);
  ::chmod(v.path("notes/Locked.md").c_str(), 0);
  std::vector<std::string> wrapper;
  if (::geteuid() == 0) wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const auto& args : readers()) {
    std::vector<std::string> line = {"--format", "table", "-d", v.root()};
    line.insert(line.end(), args.begin(), args.end());
    const skav::testing::Run r = run_skav(line, {}, "", wrapper);
    EXPECT_EQ(r.status, 1) << args.front() << r.out << r.err;
    EXPECT_NE(r.err.find("failed to read " + v.path("notes/Locked.md")), std::string::npos) << args.front() << r.err;
    EXPECT_NE(
        r.err.find("Hint: make notes/Locked.md readable, or add it to .skavignore to leave it out of the vault\n"),
        std::string::npos)
        << args.front() << "\n"
        << r.err;
  }
}

TEST(BadPage, IgnoringItIsAWayOn) {
  Vault v;
  v.write("A.md", "ok\n");
  v.write("Bad.md", "bad \xff text\n");
  v.write(".skavignore", "Bad.md\n");
  for (const auto& args : readers()) {
    if (args.front() == "build") continue;  // writes a site; index covers the walk
    const skav::testing::Run r = v.table(args);
    EXPECT_EQ(r.err.find("UTF-8"), std::string::npos) << args.front() << r.err;
  }
  EXPECT_EQ(v.table({"index"}).status, 0);
  EXPECT_FALSE(v.exists(".skav/reindex.lock"));
}

}  // namespace
}  // namespace skav::testing
