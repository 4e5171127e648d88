// Number options meet a negative value with the bound it crosses, not with
// "a value is required" nor a range up to the width of the type: every
// number option of every command, and the ones a user meets first, word
// for word.
#include <string>
#include <vector>

#include "support.hpp"

namespace skav::main::testing {
namespace {

// One option to probe. The path is empty for an option of the root command, and the long name is
// stored without its leading dashes.
struct NumberOption {
  std::vector<std::string> path;  // subcommand names below the root
  std::string long_name;
};

// Walks the command tree depth first and appends each matching option to out, so a command's own
// options come before those of its subcommands. path holds the names that lead to c and becomes
// the start of the command line the test builds.
void number_options(const cli::Command& c, std::vector<std::string> path, std::vector<NumberOption>& out) {
  for (const cli::Arg& a : c.get_args()) {
    const auto kind = a.get_value_parser().kind;
    // The test spells options as "--" plus the long name, so arguments without one are passed
    // over. A counting flag takes no value and so has nothing to refuse.
    if (a.get_long() && kind == cli::ValueParser::Kind::Unsigned && a.get_action() != cli::ArgAction::Count)
      out.push_back({path, *a.get_long()});
  }
  for (const cli::Command& sub : c.get_subcommands()) {
    // Each subcommand gets its own copy of the path. Pushing onto path itself would leave the name
    // behind for the next sibling, giving {a, b} where {b} is meant.
    auto below = path;
    below.push_back(sub.get_name());
    number_options(sub, below, out);
  }
}

// Takes its options from the real command tree, so a new number option is covered without an edit
// here. Required arguments are left out of the words, as with "links --depth -1" and no page, so
// the bad value has to be reported even then.
TEST(NumberOptions, ANegativeValueIsRefusedWithTheBoundItCrosses) {
  std::vector<NumberOption> options;
  number_options(Cli::root_command(), {}, options);
  // Without this floor, a walk that found nothing would let the loops below pass without checking
  // anything.
  ASSERT_GT(options.size(), 10u);
  for (const NumberOption& o : options) {
    // As a separate word, "-1" could be taken for an option of its own; joined by "=" it cannot.
    // Both forms have to end in the same message.
    for (const std::string& form : {std::string("separate"), std::string("attached")}) {
      std::vector<std::string> words = o.path;
      if (form == "separate") {
        words.push_back("--" + o.long_name);
        words.push_back("-1");
      } else {
        words.push_back("--" + o.long_name + "=-1");
      }
      const cli::Error e = parse_error(words);
      EXPECT_EQ(e.exit_code(), 2) << joined(words);
      // The closing quote is left out because a value name may follow the option, as in '--depth
      // <DEPTH>'.
      EXPECT_NE(e.rendered.find("invalid value '-1' for '--" + o.long_name), std::string::npos) << joined(words) << "\n"
                                                                                                << e.rendered;
      EXPECT_NE(e.rendered.find("': must be "), std::string::npos) << joined(words) << "\n" << e.rendered;
      // The largest unsigned 64-bit number and the "..=" range sign would both show the user the
      // type instead of the rule.
      EXPECT_EQ(e.rendered.find("18446744073709551615"), std::string::npos) << joined(words) << "\n" << e.rendered;
      EXPECT_EQ(e.rendered.find("..="), std::string::npos) << joined(words) << "\n" << e.rendered;
    }
  }
}

TEST(NumberOptions, TheFirstOnesAUserMeetsSayWhatIsWrong) {
  const struct {
    std::vector<std::string> words;
    std::string line;
  } cases[] = {
      {{"links", "P", "--depth", "-1"}, "error: invalid value '-1' for '--depth <DEPTH>': must be at least 0"},
      {{"search", "x", "--limit", "-1"}, "error: invalid value '-1' for '--limit <LIMIT>': must be at least 0"},
      {{"backlinks", "P", "--context", "-5"},
       "error: invalid value '-5' for '--context <CONTEXT>': must be at least 0"},
      {{"history", "timeline", "--limit", "-1"}, "error: invalid value '-1' for '--limit <LIMIT>': must be at least 0"},
      {{"similar", "q", "--threshold", "-1"},
       "error: invalid value '-1' for '--threshold <THRESHOLD>': must be at least 0"},
      {{"similar", "q", "--threshold", "4294967296"},
       "error: invalid value '4294967296' for '--threshold <THRESHOLD>': must be at most 4294967295"},
      {{"view", "--context-lines", "0"}, "error: invalid value '0' for '--context-lines <N>': must be from 1 to 20"},
      {{"watch", "--debounce", "5001"},
       "error: invalid value '5001' for '--debounce <DEBOUNCE>': must be from 10 to 5000"},
  };
  for (const auto& c : cases) {
    const cli::Error e = parse_error(c.words);
    EXPECT_EQ(e.exit_code(), 2) << joined(c.words);
    // Only the first line is compared. If the text has no line break, find returns npos and substr
    // yields all of it.
    EXPECT_EQ(e.rendered.substr(0, e.rendered.find('\n')), c.line) << joined(c.words);
  }
  // A duration says why it is refused.
  for (const auto& words : std::vector<std::vector<std::string>>{{"serve", "--git-poll-interval", "-1"}}) {
    const cli::Error e = parse_error(words);
    EXPECT_EQ(e.exit_code(), 2) << joined(words);
    EXPECT_NE(e.rendered.find("invalid value '-1' for '" + words[1]), std::string::npos) << e.rendered;
  }
  // A word after a number option that is an option stays an option.
  EXPECT_NE(parse_error({"links", "P", "--depth", "--fuzzy"}).rendered.find("a value is required for '--depth"),
            std::string::npos);
}

}  // namespace
}  // namespace skav::main::testing
