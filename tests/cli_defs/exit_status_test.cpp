// Every help ends with what the command's exit statuses mean, the man page
// has an EXIT STATUS section, `help --help` is the help of help, and no
// text points to a placeholder address.
#include <string>
#include <vector>

#include "base/cli/command.hpp"
#include "support.hpp"

namespace skav::main::testing {
namespace {

void command_paths(const cli::Command& c, std::vector<std::string> path, std::vector<std::vector<std::string>>& out) {
  out.push_back(path);
  for (const cli::Command& sub : c.get_subcommands()) {
    auto below = path;
    below.push_back(sub.get_name());
    command_paths(sub, below, out);
  }
}

TEST(ExitStatus, EveryHelpEndsWithItsExitStatuses) {
  std::vector<std::vector<std::string>> paths;
  command_paths(Cli::root_command(), {}, paths);
  ASSERT_GT(paths.size(), 60u);
  for (const auto& path : paths) {
    for (const char* ask : {"-h", "--help"}) {
      std::vector<std::string> words = path;
      words.push_back(ask);
      const cli::Error e = parse_error(words);
      ASSERT_EQ(e.kind, cli::ErrorKind::DisplayHelp) << joined(words);
      const std::size_t footer = e.rendered.rfind("\nExit status: ");
      ASSERT_NE(footer, std::string::npos) << joined(words) << "\n" << e.rendered;
      std::string text = e.rendered.substr(footer);
      for (char& ch : text)
        if (ch == '\n') ch = ' ';
      EXPECT_NE(text.find("2 a usage error"), std::string::npos) << joined(words) << text;
      EXPECT_EQ(e.rendered.find("example.org/skav"), std::string::npos) << joined(words);
    }
  }
  // The commands whose statuses differ say how.
  EXPECT_NE(help_of({"hook", "run"}).find("Exit status: 0 every hook succeeded; otherwise the status of the first"),
            std::string::npos);
  EXPECT_NE(help_of({"hook", "dry-run"}).find("Exit status: 0 some page matches; 1 no page matches"),
            std::string::npos);
  EXPECT_NE(help_of({"list"}).find("Exit status: 0 done; 1 a failure, or nothing found"), std::string::npos);
}

TEST(ExitStatus, TheManPageHasItsSection) {
  const std::string man = cli::generate_man_page(Cli::root_command());
  const std::size_t at = man.find("\n.SH EXIT STATUS\n");
  ASSERT_NE(at, std::string::npos);
  for (const char* line :
       {"0: the command did what was asked", "1: a failure", "2: a usage error", "hook run and agent run end"})
    EXPECT_NE(man.find(line, at), std::string::npos) << line;
  EXPECT_EQ(man.find("example.org/skav"), std::string::npos);
}

TEST(ExitStatus, HelpOfHelp) {
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"help", "--help"}, {"help", "-h"}, {"help", "help"}, {"theme", "help", "--help"}}) {
    const cli::Error e = parse_error(words);
    EXPECT_EQ(e.kind, cli::ErrorKind::DisplayHelp) << joined(words) << e.rendered;
    EXPECT_EQ(e.exit_code(), 0) << joined(words);
    EXPECT_NE(e.rendered.find("Print this message or the help of the given subcommand(s)"), std::string::npos)
        << joined(words) << e.rendered;
  }
  // After a command name, --help asks for that command's help.
  EXPECT_NE(parse_error({"help", "theme", "--help"}).rendered.find("Theme management"), std::string::npos);
}

// Help texts say what an option does now, not how it came to be.
TEST(HelpTexts, NoChangelog) {
  const std::string explain = help_of({"reason", "explain"});
  EXPECT_EQ(explain.find("renamed"), std::string::npos) << explain;
  EXPECT_NE(explain.find("Output format for the explanation"), std::string::npos);
}

}  // namespace
}  // namespace skav::main::testing
