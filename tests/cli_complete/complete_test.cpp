/*
 * Generates completion scripts for a sample command tree and checks them both as text and by
 * handing them to real shells. One parameterized suite asks of five shells that the visible words
 * are present, the hidden ones absent, and the syntax accepted. Another runs the script in bash,
 * fish, zsh and elvish over a shared table of command lines, reduces each shell's output to a list
 * of candidates and compares it with the table. Shells that are not installed are skipped, so a
 * passing run may have covered fewer of them. Scripts and scratch files go to a temporary folder.
 */
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cli/command.hpp"
#include "fixture.hpp"

namespace skav::cli {
namespace {

using testing::fixture;
using ::testing::HasSubstr;
using testing::have_program;
using ::testing::IsSupersetOf;
using testing::kElvishStub;
using ::testing::Not;
using testing::run;
using testing::shq;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

// Blank lines are dropped because bash's printf prints one empty line when COMPREPLY holds
// nothing; kept, it would look like an empty candidate.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The first tab-separated field of each line (fish prints "value\tdesc").
std::vector<std::string> first_fields(const std::string& text) {
  std::vector<std::string> out;
  // A line without a tab stays whole: find then returns npos, and substr takes everything up to
  // the end.
  for (const auto& l : lines_of(text)) out.push_back(l.substr(0, l.find('\t')));
  return out;
}

// The name serves both as the program to look for and as the suffix of the test name, which is why
// PowerShell is listed as pwsh.
struct ShellCase {
  Shell shell;
  const char* name;
};

class EveryShell : public ::testing::TestWithParam<ShellCase> {};

// The secret sits in two environment variables while the script is generated. The names of the
// options, such as pair-phrase, must be offered, but a generator that copied current values into
// the script would be caught by the last check.
TEST_P(EveryShell, OffersTheVisibleTreeAndNothingHidden) {
  ::setenv("SKAV_SERVER_KEY_SEED", testing::kSecret, 1);
  ::setenv("SKAV_CAP_PAIR_PHRASE", testing::kSecret, 1);
  // The environment belongs to the whole process, so the variables are unset right after this call
  // and later tests do not see them.
  const std::string script = generate_completion(fixture(), GetParam().shell, "skav");
  ::unsetenv("SKAV_SERVER_KEY_SEED");
  ::unsetenv("SKAV_CAP_PAIR_PHRASE");

  // Subcommands, option names and option values are mixed here, since each must appear somewhere
  // in the script whatever the shell's syntax.
  for (const char* word :
       {"check", "theme", "list", "install", "serve", "completions", "help", "dir", "format", "fail-on",
        "server-key-seed", "pair-phrase", "json", "table", "auto", "warning", "powershell", "version"})
    EXPECT_THAT(script, HasSubstr(word)) << word;
  for (const char* hidden : {"trace-internals", "dump-graph", "internal-debug"})
    EXPECT_THAT(script, Not(HasSubstr(hidden))) << hidden;
  EXPECT_THAT(script, Not(HasSubstr(testing::kSecret)));
}

TEST_P(EveryShell, ScriptIsAcceptedByTheShell) {
  const std::string script = generate_completion(fixture(), GetParam().shell, "skav");
  TempDir dir;
  const std::string path = dir.write("script", script);
  std::string check;
  // Bash, zsh, fish and elvish each have a mode that parses a script without running it.
  // PowerShell is started with a command that dot-sources the file instead.
  switch (GetParam().shell) {
    case Shell::Bash: check = "bash -n " + shq(path); break;
    case Shell::Zsh: check = "zsh -n " + shq(path); break;
    case Shell::Fish: check = "fish --no-execute " + shq(path); break;
    case Shell::Elvish: {
      // -compileonly does not know the editor's namespace; a stub provides it.
      const std::string stubbed = dir.write("stubbed.elv", std::string(kElvishStub) + script);
      // The stub is placed in front of the script, so the names it provides are known by the time
      // the compiler reaches their first use.
      check = "elvish -compileonly " + shq(stubbed);
      break;
    }
    case Shell::PowerShell:
      if (!have_program("pwsh")) GTEST_SKIP() << "pwsh is not installed";
      check = "pwsh -NoProfile -Command \". " + path + "\"";
      break;
  }
  if (!have_program(GetParam().name)) GTEST_SKIP() << GetParam().name << " is not installed";
  const auto r = run(check);
  EXPECT_EQ(r.status, 0) << r.err << "\n" << script;
  // A shell may print a complaint and still exit with zero, so silence is required as well.
  EXPECT_EQ(r.err, "");
}

// The last argument turns the program name into the test's suffix, as in
// Shells/EveryShell.ScriptIsAcceptedByTheShell/fish.
INSTANTIATE_TEST_SUITE_P(Shells, EveryShell,
                         ::testing::Values(ShellCase{Shell::Bash, "bash"}, ShellCase{Shell::Elvish, "elvish"},
                                           ShellCase{Shell::Fish, "fish"}, ShellCase{Shell::PowerShell, "pwsh"},
                                           ShellCase{Shell::Zsh, "zsh"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The offered words must all appear, but further candidates are allowed; the not_offered words
// must be absent. A case therefore need not list everything the shell prints.
struct CompletionCase {
  const char* line;  // the words, the last one being completed ("" after a space)
  std::vector<std::string> offered;
  std::vector<std::string> not_offered;
};

// Reading with >> loses a trailing space, yet that space means a new word is being started. "skav
// th" gives two words, while "skav theme " gives three, the last one empty. Quotes in the line are
// not interpreted.
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  if (!line.empty() && line.back() == ' ') words.push_back("");
  return words;
}

// Cases every shell with a real completion run must pass.
const std::vector<CompletionCase> kCases = {
    {"skav th", {"theme"}, {"check"}},
    {"skav ", {"check", "theme", "serve", "completions", "help"}, {"internal-debug", "list"}},
    {"skav theme ", {"list", "install", "help"}, {"check"}},
    {"skav --format ", {"json", "table", "auto"}, {"check"}},
    {"skav -d notes th", {"theme"}, {}},
    {"skav check --fail-on w", {"warning"}, {"error"}},
    {"skav -q completions ", {"bash", "elvish", "fish", "powershell", "zsh"}, {"check"}},
    {"skav theme list --", {"--dir", "--format", "--help", "--quiet"}, {"--version", "--trace-internals"}},
    {"skav --", {"--dir", "--version", "--help", "--pair-phrase"}, {"--trace-internals"}},
    {"skav check --", {"--fail-on", "--dir"}, {"--dump-graph", "--pair-phrase"}},
    {"skav help th", {"theme"}, {}},
    {"skav help theme ", {"list", "install"}, {"--help"}},
};

std::string describe(const CompletionCase& c) { return std::string("line: '") + c.line + "'"; }

void expect_offers(const CompletionCase& c, const std::vector<std::string>& got) {
  EXPECT_THAT(got, IsSupersetOf(c.offered)) << describe(c);
  for (const auto& no : c.not_offered)
    EXPECT_THAT(got, Not(::testing::Contains(no))) << describe(c) << " offers " << no;
}

// gtest builds a new fixture object for each test, so no test sees files written by another.
class Completing : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(Completing, BashFunctionFillsCompreply) {
  if (!have_program("bash")) GTEST_SKIP() << "bash is not installed";
  const std::string path = dir.write("skav.bash", generate_completion(fixture(), Shell::Bash, "skav"));
  for (const auto& c : kCases) {
    // COMP_WORDS and COMP_CWORD are what bash itself sets before calling a completion function.
    // For "skav theme " the array has three entries and the index is 2, the empty word.
    const auto words = split_words(c.line);
    std::string array;
    // Quoting keeps an empty last word as an entry of the array; unquoted, it would vanish and the
    // index would point past the end.
    for (const auto& w : words) array += " " + shq(w);
    const std::string body = "source " + shq(path) + "; COMP_WORDS=(" + array +
                             "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                             "; _skav; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // The whole body is quoted once more because it passes through the outer shell as one
    // argument. The two flags keep the user's startup files from changing the result.
    const auto r = run("bash --norc --noprofile -c " + shq(body));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_offers(c, lines_of(r.out));
  }
}

TEST_F(Completing, BashCompletesAValueAfterEquals) {
  if (!have_program("bash")) GTEST_SKIP() << "bash is not installed";
  const std::string path = dir.write("skav.bash", generate_completion(fixture(), Shell::Bash, "skav"));
  // '=' is a word break in bash: "--format=t" arrives as three words.
  const std::string body = "source " + shq(path) +
                           "; COMP_WORDS=(skav --format = t); COMP_CWORD=3; _skav; "
                           "printf '%s\\n' \"${COMPREPLY[@]}\"";
  const auto r = run("bash --norc --noprofile -c " + shq(body));
  // Exactly one candidate is expected: of json, table and auto, only table begins with the t at
  // index 3.
  EXPECT_THAT(lines_of(r.out), UnorderedElementsAre("table")) << r.err;
}

TEST_F(Completing, BashCompletesDirectoriesWhereTheHintSaysSo) {
  if (!have_program("bash")) GTEST_SKIP() << "bash is not installed";
  const std::string path = dir.write("skav.bash", generate_completion(fixture(), Shell::Bash, "skav"));
  // A folder and a file share the prefix "no", so the kind of path an option accepts is what
  // separates the two results.
  run("mkdir " + shq(dir.path() + "/notes") + " && touch " + shq(dir.path() + "/notes.md"));
  auto complete = [&](const std::string& words, int cword) {
    // The script completes names relative to the current folder, so the shell has to move into the
    // scratch folder first.
    const std::string body = "cd " + shq(dir.path()) + "; source " + shq(path) + "; COMP_WORDS=(" + words +
                             "); COMP_CWORD=" + std::to_string(cword) + "; _skav; printf '%s\\n' \"${COMPREPLY[@]}\"";
    return lines_of(run("bash --norc --noprofile -c " + shq(body)).out);
  };
  EXPECT_THAT(complete("skav --dir no", 2), UnorderedElementsAre("notes"));
  // The argument of check takes files as well as folders, whereas --dir above leaves notes.md out.
  EXPECT_THAT(complete("skav check no", 2), UnorderedElementsAre("notes", "notes.md"));
}

TEST_F(Completing, FishCompletesTheCommandLine) {
  if (!have_program("fish")) GTEST_SKIP() << "fish is not installed";
  const std::string path = dir.write("skav.fish", generate_completion(fixture(), Shell::Fish, "skav"));
  for (const auto& c : kCases) {
    // complete -C prints the candidates for a line as if it had been typed, so no terminal is
    // needed. Quoting keeps the trailing space that some cases depend on.
    const std::string body = "source " + shq(path) + "; complete -C " + shq(c.line);
    // A scratch home keeps fish from touching the user's configuration.
    const auto r = run("HOME=" + shq(dir.path()) + " XDG_CONFIG_HOME=" + shq(dir.path()) +
                       " XDG_DATA_HOME=" + shq(dir.path()) + " fish --no-config -c " + shq(body));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_offers(c, first_fields(r.out));
  }
}

TEST_F(Completing, FishCompletesDirectoriesAndFilesWhereTheHintsSaySo) {
  if (!have_program("fish")) GTEST_SKIP() << "fish is not installed";
  const std::string path = dir.write("skav.fish", generate_completion(fixture(), Shell::Fish, "skav"));
  run("mkdir " + shq(dir.path() + "/notes") + " && touch " + shq(dir.path() + "/notes.md"));
  auto complete = [&](const std::string& line) {
    const std::string body = "cd " + shq(dir.path()) + "; source " + shq(path) + "; complete -C " + shq(line);
    return first_fields(run("HOME=" + shq(dir.path()) + " XDG_CONFIG_HOME=" + shq(dir.path()) +
                            " XDG_DATA_HOME=" + shq(dir.path()) + " fish --no-config -c " + shq(body))
                            .out);
  };
  // Fish marks a folder with a trailing slash, unlike the bash test, which expects the bare name.
  EXPECT_THAT(complete("skav --dir no"), UnorderedElementsAre("notes/"));
  EXPECT_THAT(complete("skav check no"), UnorderedElementsAre("notes/", "notes.md"));
}

// Drives an interactive zsh on a pseudo-terminal: loads the script, wraps
// compadd to record every candidate offered, then types each line and a tab,
// writing "@@" to the record after each. Arguments: script, record file,
// lines. The markers are printed with split quotes so that the echoed input
// never matches them.
constexpr const char* kZshDriver = R"(zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "autoload -U compinit; compinit -u -D; source ${(q)1}; compdef _skav skav; print RE''ADY"
zpty -r -m z line '*READY*'
zpty -w z "compadd() { local -a __h; builtin compadd -A __h \"\$@\"; print -rl -- \$__h >> ${(q)2}; builtin compadd \"\$@\"; }; print S''ET"
zpty -r -m z line '*SET*'
for l in "${@[3,-1]}"; do
  zpty -w -n z "$l"$'\t'
  zpty -w -n z $'\C-e\C-u'
  zpty -w z "print -r -- @@ >> ${(q)2}"
done
zpty -w z "print DO''NE"
zpty -r -m z line '*DONE*'
zpty -d z
)";

TEST_F(Completing, ZshCompletesOnATerminal) {
  if (!have_program("zsh") || !have_program("timeout")) GTEST_SKIP() << "zsh is not installed";
  const std::string script = dir.write("_skav", generate_completion(fixture(), Shell::Zsh, "skav"));
  const std::string driver = dir.write("driver.zsh", kZshDriver);
  // The driver only appends to this file. Creating it beforehand means it can be read even if no
  // candidate was recorded.
  const std::string record = dir.write("offered", "");
  std::string lines;
  // Each line is quoted as one argument, so its inner and trailing spaces reach the driver, which
  // takes every argument from the third on as a line to type.
  for (const auto& c : kCases) lines += " " + shq(c.line);
  // The driver waits for markers from the terminal; should one not come, timeout ends the run with
  // a nonzero status instead of letting the test hang.
  const auto r = run("HOME=" + shq(dir.path()) + " timeout 60 zsh -f " + shq(driver) + " " + shq(script) + " " +
                     shq(record) + lines);
  ASSERT_EQ(r.status, 0) << r.err;

  // Starts with one open group, and each "@@" closes the current group by opening the next. The 12
  // cases thus leave 13 groups, the last one after the final marker.
  std::vector<std::vector<std::string>> offered(1);
  for (const auto& l : lines_of(testing::slurp(record))) {
    if (l == "@@") offered.emplace_back();
    else offered.back().push_back(l);
  }
  // A lost or extra marker would shift candidates to the wrong case, and a short list would be
  // indexed past its end, so the count is settled before the comparison.
  ASSERT_EQ(offered.size(), kCases.size() + 1);
  for (std::size_t i = 0; i < kCases.size(); ++i) expect_offers(kCases[i], offered[i]);
}

TEST_F(Completing, ElvishCompleterYieldsCandidates) {
  if (!have_program("elvish")) GTEST_SKIP() << "elvish is not installed";
  const std::string script = generate_completion(fixture(), Shell::Elvish, "skav");
  for (const auto& c : kCases) {
    std::string args;
    // Plain single quotes are enough because no case contains one. An empty last word becomes '',
    // which the completer still receives as an argument.
    for (const auto& w : split_words(c.line)) args += " '" + w + "'";
    // The file is written anew for each case: the stub first, then the script that relies on it,
    // then a call of the registered completer that echoes each candidate on its own line.
    const std::string path =
        dir.write("run.elv", std::string(kElvishStub) + script + "$edit:completion:arg-completer[skav]" + args +
                                 " | each {|c| echo $c }\n");
    const auto r = run("elvish -norc " + shq(path));
    ASSERT_EQ(r.status, 0) << r.err;
    // Elvish filters by the typed prefix itself; do the same here.
    const auto words = split_words(c.line);
    std::vector<std::string> got;
    // rfind with position 0 can match only at the start, which makes it a prefix test. An empty
    // last word lets every candidate through.
    for (const auto& cand : lines_of(r.out))
      if (cand.rfind(words.back(), 0) == 0) got.push_back(cand);
    expect_offers(c, got);
  }
}

TEST(PowerShellScript, IsStructurallySound) {
  Command root = fixture();
  // PowerShell accepts curly quotes as single quotes too, so inside a quoted string they have to
  // be doubled like the straight one in It's.
  root.subcommand(Command("quote").about("It's a ‘curly’ test"));
  const std::string script = generate_completion(root, Shell::PowerShell, "skav");
  EXPECT_THAT(script, HasSubstr("Register-ArgumentCompleter -Native -CommandName 'skav'"));
  EXPECT_THAT(script, HasSubstr("'It''s a ‘‘curly’’ test'"));
  // -v and -V differ only in case; every switch must tell them apart.
  EXPECT_THAT(script, Not(HasSubstr("switch (")));
  EXPECT_THAT(script, HasSubstr("'-v'"));
  EXPECT_THAT(script, HasSubstr("'-V'"));

  // Brackets balance outside single-quoted strings ('' is an escaped quote).
  int braces = 0, parens = 0;
  // The scan follows the straight quote alone. In 'It''s' the doubled quote is stepped over and
  // the string goes on; the next single one ends it. Brackets inside help texts are thereby left
  // out of the count.
  bool quoted = false;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (quoted) {
      if (c == '\'') {
        if (i + 1 < script.size() && script[i + 1] == '\'') ++i;
        else quoted = false;
      }
      continue;
    }
    if (c == '#') {  // comment to end of line
      // This lands on the newline, and the loop's own increment moves past it. A comment on the
      // last line without a newline ends the scan.
      i = script.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (c == '\'') quoted = true;
    if (c == '{') ++braces;
    if (c == '}') --braces;
    if (c == '(') ++parens;
    if (c == ')') --parens;
    // Checking at each step catches a closing bracket that comes before its opening one: ")(" adds
    // up to zero at the end but drops to -1 on the way.
    ASSERT_GE(braces, 0) << "at byte " << i;
    ASSERT_GE(parens, 0) << "at byte " << i;
  }
  // If a string were still open here, the rest of the script would have been skipped as quoted
  // text and the two totals below would say little.
  EXPECT_FALSE(quoted);
  EXPECT_EQ(braces, 0);
  EXPECT_EQ(parens, 0);
}

TEST(Scripts, QuoteHelpTextsThatCarryShellSyntax) {
  Command root("tool");
  // The help text gathers characters with a meaning in one shell or another: quotes, brackets, a
  // dollar sign, backticks, and a backslash at the very end, where it could swallow the closing
  // quote.
  root.arg(Arg("mode").long_name("mode").value_name("MODE").help("Say 'hi' [now]: $HOME `id` \\"))
      .subcommand(Command("run").about("Don't \"stop\" $now"));
  for (Shell shell : {Shell::Bash, Shell::Zsh, Shell::Fish, Shell::Elvish}) {
    const std::string script = generate_completion(root, shell, "tool");
    TempDir dir;
    const std::string path = dir.write("script", script);
    std::string check;
    const char* program = "";
    switch (shell) {
      case Shell::Bash:
        program = "bash";
        check = "bash -n " + shq(path);
        break;
      case Shell::Zsh:
        program = "zsh";
        check = "zsh -n " + shq(path);
        break;
      case Shell::Fish:
        program = "fish";
        check = "fish --no-execute " + shq(path);
        break;
      // Elvish is the only shell in the loop's list without a case of its own; it needs the stub
      // in front of the script here as well.
      default:
        program = "elvish";
        check = "elvish -compileonly " + shq(dir.write("s.elv", std::string(kElvishStub) + script));
    }
    // Moves on to the next shell, where GTEST_SKIP would leave the test and drop the remaining
    // ones.
    if (!have_program(program)) continue;
    const auto r = run(check);
    EXPECT_EQ(r.status, 0) << program << ": " << r.err << "\n" << script;
  }
}

}  // namespace
}  // namespace skav::cli
