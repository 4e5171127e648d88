// A small command tree with every shape the generators must handle, and a
// runner for the real shells and man tools.
#pragma once

#include "support/temp_dir.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/cli/command.hpp"

namespace skav::cli::testing {

// Planted in an environment variable by a test, which then searches the generated text for it. It
// has to differ from the tree's own texts, or a hit would not prove a leak.
inline constexpr const char* kSecret = "abandon-ability-able-sentinel";

// Outside an interactive session elvish has no `edit:` namespace; this stub
// stands in for the parts a completion script uses.
inline constexpr const char* kElvishStub =
    "var edit: = (ns [&completion:=(ns [&arg-completer=[&]])"
    " &complex-candidate~={|text &display='' &code-suffix=''| put $text}"
    " &complete-filename~={|p| put $p}])\n";

// root: global -d/--dir (directory, env), -f/--format (enum, env), -v, -q,
// a hidden global; subcommands check (enum option, file positional, hidden
// option), theme (nested group: list, install), serve (secret env option),
// completions (enum positional), a hidden subcommand.
inline Command fixture() {
  // Built as a local because it has children of its own, and moved into the root further down, so
  // it must not be used after that.
  Command theme("theme");
  theme.about("Manage themes")
      .subcommand_required()
      .subcommand(Command("list").about("List installed themes"))
      .subcommand(Command("install")
                      .about("Install a theme from a git URL")
                      .arg(Arg("source").value_name("SOURCE").required().help("Git URL"))
                      .arg(Arg("name").long_name("name").value_name("NAME").help("Local name")));

  Command root("skav");
  // The man page tests quote names, defaults, help texts and the order of enum values from this
  // chain, for example "[possible values: json, table, auto]", so an edit here needs a matching
  // edit there. Unlike the other root options, pair_phrase is not global. It also has
  // hide_env_values(), so output may name its variable but must not show the value.
  root.about("Bi-directional wikilink graph CLI for knowledge management, solo or team")
      .arg(Arg("dir")
               .long_name("dir")
               .short_name('d')
               .value_name("DIR")
               .value_parser(ValueParser::string().with_hint(ValueParser::Hint::DirPath))
               .default_value(".")
               .env("SKAV_DIR")
               .global()
               .help("Vault root directory"))
      .arg(Arg("format")
               .long_name("format")
               .short_name('f')
               .value_name("FORMAT")
               .value_parser(ValueParser::one_of({"json", "table", "auto"}))
               .default_value("auto")
               .env("SKAV_FORMAT")
               .global()
               .help("Output format (auto-detects: table for TTY, JSON for pipes)"))
      .arg(Arg("quiet")
               .long_name("quiet")
               .short_name('q')
               .action(ArgAction::SetTrue)
               .global()
               .help("Suppress non-essential output"))
      .arg(Arg("verbose")
               .long_name("verbose")
               .short_name('v')
               .action(ArgAction::Count)
               .global()
               .help("Increase verbosity (repeat for more: -vv)"))
      .arg(Arg("trace_internals")
               .long_name("trace-internals")
               .action(ArgAction::SetTrue)
               .global()
               .hidden()
               .help("Dump parser internals"))
      .arg(Arg("pair_phrase")
               .long_name("pair-phrase")
               .value_name("PHRASE")
               .env("SKAV_CAP_PAIR_PHRASE")
               .hide_env_values()
               .help("Pairing phrase"))
      .subcommand(
          Command("check")
              .about("Validate vault health")
              .arg(Arg("fail_on")
                       .long_name("fail-on")
                       .value_name("FAIL_ON")
                       .value_parser(ValueParser::one_of({"error", "warning"}))
                       .default_value("error")
                       .help("Issue level that fails the run"))
              .arg(Arg("dump_graph").long_name("dump-graph").action(ArgAction::SetTrue).hidden().help("Dump the graph"))
              .arg(Arg("page")
                       .value_name("PAGE")
                       .value_parser(ValueParser::string().with_hint(ValueParser::Hint::FilePath))
                       .help("Page to check")))
      .subcommand(std::move(theme))
      .subcommand(Command("serve")
                      .about("Start local web server")
                      .arg(Arg("server_key_seed")
                               .long_name("server-key-seed")
                               .value_name("SERVER_KEY_SEED")
                               .env("SKAV_SERVER_KEY_SEED")
                               .hide_env_values()
                               .help("BIP39 mnemonic of the server key"))
                      .arg(Arg("port")
                               .long_name("port")
                               .value_name("PORT")
                               .value_parser(ValueParser::unsigned_int(16))
                               .default_value("3000")
                               .help("Port to listen on")))
      .subcommand(Command("completions")
                      .about("Generate shell completion script")
                      .arg(Arg("shell")
                               .value_name("SHELL")
                               .required()
                               .value_parser(ValueParser::one_of({"bash", "elvish", "fish", "powershell", "zsh"}))
                               .help("Target shell")))
      .subcommand(Command("internal-debug").hide().about("Internal diagnostics"))
      .subcommand_required()
      .arg_required_else_help()
      .version("0.6.1")
      .after_help(
          "Examples:\n"
          "  skav list                    List all pages\n"
          "  skav check                   Validate vault health\n"
          "\n"
          "Learn more at https://example.org/skav");
  // Returned by value, so a test may use its tree without affecting another test.
  return root;
}

// Asks the shell through its builtin "command -v", which succeeds when the name resolves. The name
// goes into the line unquoted, so pass a plain program name such as "groff".
inline bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

using TempDir = ::skav::testing::TempDir;

struct RunResult {
  // Exit codes run from 0 to 255, so -1 can stand for a command that did not exit normally.
  int status = -1;
  std::string out, err;
};

// Copies the whole file through its stream buffer, byte for byte. A file that cannot be opened
// gives an empty string, just like an empty file, so callers cannot tell the two apart.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a /bin/sh command line with `input` on standard input.
inline RunResult run(const std::string& command, const std::string& input = "") {
  // Holds the input and both output files of this one call. They are read into strings before the
  // function returns, so the result does not depend on the directory.
  TempDir dir;
  const std::string in = dir.write("stdin", input);
  // The parentheses make the redirections cover the whole command line. Without them, "man -l - |
  // col -bx" would hand the input file to col instead of man, and errors from man would miss the
  // stderr file.
  const std::string cmd = "(" + command + ") <'" + in + "' >'" + dir.path() + "/stdout' 2>'" + dir.path() + "/stderr'";
  RunResult r;
  const int raw = std::system(cmd.c_str());
  // system() returns a wait status, not an exit code: on Linux an exit with 3 arrives as 768,
  // which WEXITSTATUS turns back into 3. Death by a signal becomes -1.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(dir.path() + "/stdout");
  r.err = slurp(dir.path() + "/stderr");
  return r;
}

// A single-quoted POSIX shell word.
inline std::string shq(const std::string& s) {
  // The opening quote is written even for an empty string, so the result is '' and still counts as
  // one word.
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so a quote in the text closes the word, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace skav::cli::testing
