// What a newcomer meets first: a file or an empty folder given as the
// vault, a port another server holds, and tables on a narrow terminal.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"
#include "base/text/text.hpp"
#include "http/server.hpp"
#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

// A file given as the vault is refused by every command that opens one,
// before anything else is said; the commands that open none go on.
TEST(VaultFolder, AFileIsRefusedFirstByEveryCommandThatOpensAVault) {
  Vault v;
  v.write("Welcome.md", "# Welcome\n\nSee [[Other]].\n");
  const std::string file = v.path("Welcome.md");
  const std::string refusal = "Error: not a vault folder: " + file + " is a file\n";
  const std::vector<std::vector<std::string>> commands = {
      {"index"},
      {"list"},
      {"links", "Welcome"},
      {"search", "water"},
      {"stats"},
      {"check"},
      {"theme", "list"},
      {"hook", "list"},
      {"history", "timeline"},
      {"build"},
      {"serve", "--port", "0"},
      {"watch"},
      {"cap", "check"},
      {"--at", "HEAD", "links", "Welcome"},
  };
  for (std::vector<std::string> args : commands) {
    args.insert(args.begin(), {"--format", "table", "-d", file});
    const auto r = run_skav(args);
    EXPECT_EQ(r.status, 1) << args[4] << "\n" << r.err;
    EXPECT_EQ(r.err, refusal) << args[4];
    EXPECT_EQ(r.out, "") << args[4];
  }
  const auto json = run_skav({"--json", "-d", file, "list"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "{\n  \"error\": \"not a vault folder: " + file + " is a file\",\n  \"code\": 1\n}\n");
  EXPECT_FALSE(v.exists("Welcome.md/.skav"));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-d", file, "man"}, {"-d", file, "completions", "bash"}}) {
    const auto r = run_skav(args);
    EXPECT_EQ(r.status, 0) << args[2] << "\n" << r.err;
  }
}

TEST(VaultFolder, IndexOfAFolderWithoutPagesSaysWhereItLooked) {
  Vault v;
  v.write("notes.txt", "not a page\n");
  const auto r = v.table({"index"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("No pages found in " + std::filesystem::canonical(v.root()).string() + ":"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("--dir"), std::string::npos) << r.err;
  v.write("Welcome.md", "# Welcome\n");
  EXPECT_EQ(v.table({"index"}).err.find("No pages found"), std::string::npos);
}

// `serve` binds before it names an address: a port another server holds is
// said to be in use, with the option that chooses another, and no start line
// points to the other server.
TEST(ServePort, APortInUseIsNamedBeforeAnyAddress) {
  Vault v;
  v.write("Welcome.md", "# Welcome\n");
  auto other = http::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(other);
  const std::string port = std::to_string(other->port());
  const auto r = v.table({"serve", "--port", port});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find("http://"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: port " + port + " is in use (another server?): choose one with --port\n"),
            std::string::npos)
      << r.err;
}

// What `skav ARGS` prints on a terminal `columns` wide.
std::string on_terminal(const Vault& v, const std::string& args, int columns) {
  proc::Command c("script");
  c.args({"-qefc",
          "stty cols " + std::to_string(columns) + " 2>/dev/null; '" SKAV_BINARY "' -d '" + v.root() + "' " + args,
          "/dev/null"});
  c.env_remove("SKAV_DIR");
  c.env_remove("SKAV_FORMAT");
  auto r = c.run();
  EXPECT_TRUE(r.has_value());
  return r ? r->out : std::string();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// A table with a context column fits the terminal, the context cut with an
// ellipsis; into a pipe it is whole.
TEST(TableWidth, TheContextGivesWayToTheTerminalsWidth) {
  Vault v;
  const std::string long_line = "Sync the gardens of every season " + std::string(120, 'x') + " [[Compost]] here.";
  v.write("Sync.md", "# Sync\n\n" + long_line + "\n");
  v.write("Compost.md", "# Compost\n");
  const struct {
    std::string args;
    int columns;
  } cases[] = {
      {"search sync --context 200", 80},
      {"search sync --context 200", 60},
      {"links Sync --context 200", 80},
  };
  for (const auto& c : cases) {
    const std::string shown = on_terminal(v, c.args, c.columns);
    bool cut = false;
    for (const std::string& line : lines(shown)) {
      EXPECT_LE(text::display_width(line), static_cast<std::size_t>(c.columns)) << c.args << "\n" << shown;
      cut = cut || line.find("\u2026 |") != std::string::npos;
    }
    EXPECT_TRUE(cut) << c.args << "\n" << shown;
  }
  const auto piped = v.table({"search", "sync", "--context", "200"});
  EXPECT_NE(piped.out.find(long_line.substr(0, 100)), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find("\u2026"), std::string::npos) << piped.out;
}

}  // namespace
}  // namespace skav::testing
