// The completion view of a command tree, and the dispatch to each shell's
// script generator.
#include <algorithm>
#include <cctype>

#include "base/cli/command.hpp"
#include "base/cli/complete_tree.hpp"

namespace skav::cli {
namespace detail {

// Defined in complete_<shell>.cpp.
std::string bash_script(const CompNode& root);
std::string elvish_script(const CompNode& root);
std::string fish_script(const CompNode& root);
std::string powershell_script(const CompNode& root);
std::string zsh_script(const CompNode& root);

namespace {

bool defines_long(const std::vector<Arg>& args, const std::string& name) {
  return std::any_of(args.begin(), args.end(), [&](const Arg& a) { return a.get_long() == name; });
}

bool defines_short(const std::vector<Arg>& args, char c) {
  return std::any_of(args.begin(), args.end(), [&](const Arg& a) { return a.get_short() == c; });
}

bool is_multiple(const Arg& a) { return a.max_values() > 1 || a.get_action() == ArgAction::Append; }

// The names under `help`: every visible subcommand, recursively, without
// arguments of their own.
Command help_mirror(const Command& cmd) {
  Command m(cmd.get_name());
  m.about(cmd.get_about());
  for (const auto& sub : cmd.get_subcommands())
    if (!sub.is_hidden()) m.subcommand(help_mirror(sub));
  return m;
}

// Turns a command and, by recursion, its visible subcommands into nodes. `path` must hold at least
// the command's own name. `in_help` is set inside the generated `help` command and turns off the
// builtin flags and a further `help`; without it, `help` would gain a `help` mirroring the same
// names, and the recursion would not end.
CompNode build(const Command& cmd, std::vector<std::string> path, const std::vector<Arg>& inherited, bool in_help) {
  CompNode node;
  // Read before the next line moves `path` away. For the root this is the binary name handed to
  // completion_tree, not the command's own name.
  node.name = path.back();
  node.path = std::move(path);
  node.about = one_line(cmd.get_about());
  node.subcommand_required = cmd.is_subcommand_required();

  for (const Arg& a : user_args(cmd, inherited, !in_help)) {
    const auto& parser = a.get_value_parser();
    if (a.is_positional()) {
      CompPositional p;
      p.value_name = a.display_value_name();
      p.help = one_line(a.get_help());
      p.required = a.is_required();
      p.multiple = is_multiple(a);
      p.values = parser.possible_values;
      p.hint = parser.hint;
      node.positionals.push_back(std::move(p));
      continue;
    }
    CompOption o;
    o.short_name = a.get_short();
    o.long_name = a.get_long();
    o.help = one_line(a.get_help());
    o.takes_value = a.takes_value();
    o.repeatable = a.get_action() == ArgAction::Append || a.get_action() == ArgAction::Count;
    if (o.takes_value) {
      o.value_name = a.display_value_name();
      o.values = parser.possible_values;
      o.hint = parser.hint;
    }
    node.options.push_back(std::move(o));
  }

  // Visible globals pile up on the way down: a global of the root reaches a grandchild through its
  // parent's list.
  std::vector<Arg> globals = inherited;
  for (const Arg& a : cmd.get_args())
    if (a.is_global() && !a.is_hidden()) globals.push_back(a);
  for (const Command& sub : user_subcommands(cmd, !in_help)) {
    // The `help` in this list is the generated one just when the command defines none itself; a
    // command's own `help` keeps its flags and globals.
    const bool sub_in_help = in_help || (sub.get_name() == "help" && !cmd.find_subcommand("help"));
    auto sub_path = node.path;
    sub_path.push_back(sub.get_name());
    node.subcommands.push_back(
        build(sub, std::move(sub_path), sub_in_help ? std::vector<Arg>{} : globals, sub_in_help));
  }
  return node;
}

}  // namespace

// Lists the command's own visible arguments first, then the inherited ones it does not redefine
// under the same id, then the builtin flags if asked for.
std::vector<Arg> user_args(const Command& cmd, const std::vector<Arg>& inherited, bool with_builtins) {
  std::vector<Arg> out;
  for (const Arg& a : cmd.get_args())
    if (!a.is_hidden()) out.push_back(a);
  for (const Arg& a : inherited) {
    if (a.is_hidden() || cmd.find_arg(a.id())) continue;
    out.push_back(a);
  }
  if (!with_builtins) return out;
  // The builtin flags give way to arguments that already use their names.
  std::vector<Arg> all = cmd.get_args();
  // Hidden arguments count here although `out` leaves them out, so a hidden `--help` still keeps
  // the builtin away.
  all.insert(all.end(), inherited.begin(), inherited.end());
  if (!defines_long(all, "help")) {
    Arg help("help");
    help.long_name("help").action(ArgAction::Help).help(kHelpFlagText);
    // The two spellings yield separately: a command that uses `-h` for something else still gets
    // `--help`, without the short form.
    if (!defines_short(all, 'h')) help.short_name('h');
    out.push_back(std::move(help));
  }
  if (cmd.get_version() && !defines_long(all, "version")) {
    Arg version("version");
    version.long_name("version").action(ArgAction::Version).help(kVersionFlagText);
    if (!defines_short(all, 'V')) version.short_name('V');
    out.push_back(std::move(version));
  }
  return out;
}

std::vector<Command> user_subcommands(const Command& cmd, bool with_help) {
  std::vector<Command> out;
  for (const Command& sub : cmd.get_subcommands())
    if (!sub.is_hidden()) out.push_back(sub);
  // A command without visible subcommands has nothing for `help` to list, and one that defines
  // `help` keeps its own.
  if (with_help && !out.empty() && !cmd.find_subcommand("help")) {
    Command help("help");
    help.about(kHelpCommandText);
    for (const Command& sub : cmd.get_subcommands())
      if (!sub.is_hidden()) help.subcommand(help_mirror(sub));
    out.push_back(std::move(help));
  }
  return out;
}

// Joins the path: "app", "page", "add" with the separator "__" gives `app__page__add`.
std::string CompNode::key(const std::string& sep) const {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// For an option `-d`/`--dir` with a value this gives both spellings; a script needs them to know
// that the next word is a value and not a positional.
std::vector<std::string> CompNode::value_option_words() const {
  std::vector<std::string> out;
  for (const auto& o : options) {
    if (!o.takes_value) continue;
    if (o.short_name) out.push_back(std::string("-") + *o.short_name);
    if (o.long_name) out.push_back("--" + *o.long_name);
  }
  return out;
}

CompNode completion_tree(const Command& root, const std::string& bin_name) {
  return build(root, {bin_name}, {}, false);
}

std::string one_line(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      // Whitespace is remembered, not written, until the next other character: a leading run
      // leaves the flag false and a trailing run is dropped. "  a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string identifier(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Works byte by byte, so the length stays the same: `my-tool` becomes `my_tool`, and a
    // two-byte UTF-8 letter becomes two underscores. The 0x80 test keeps out letters a locale
    // might add.
    if (!(std::isalnum(u) && u < 0x80) && c != '_') c = '_';
  }
  return out;
}

}  // namespace detail

std::string generate_completion(const Command& root, Shell shell, const std::string& bin_name) {
  const detail::CompNode tree = detail::completion_tree(root, bin_name);
  switch (shell) {
    case Shell::Bash: return detail::bash_script(tree);
    case Shell::Elvish: return detail::elvish_script(tree);
    case Shell::Fish: return detail::fish_script(tree);
    case Shell::PowerShell: return detail::powershell_script(tree);
    case Shell::Zsh: return detail::zsh_script(tree);
  }
  return {};
}

}  // namespace skav::cli
