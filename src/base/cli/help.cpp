// Help, usage, version and error rendering of the command tree.
#include <algorithm>
#include <cstdlib>

#include "base/cli/command.hpp"
#include "base/cli/engine.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::cli {
namespace detail {

std::string Chain::bin_name() const {
  std::string out = program;
  // The loop starts at 1 because the program name stands in for the root's own name.
  for (std::size_t i = 1; i < cmds.size(); ++i) out += " " + cmds[i]->get_name();
  return out;
}

std::optional<Chain> resolve(const Command& root, const std::vector<std::string>& path, std::string program) {
  // The chain stores pointers to commands, so root must outlive it.
  Chain c{{&root}, std::move(program)};
  for (const auto& name : path) {
    // Each name is looked up below the command found last, so an empty path yields a chain holding
    // just the root.
    const Command* sub = c.leaf().find_subcommand(name);
    if (!sub) return std::nullopt;
    c.cmds.push_back(sub);
  }
  return c;
}

std::vector<const Arg*> inherited_globals(const Chain& c) {
  std::vector<const Arg*> out;
  // The bound leaves out the leaf, whose own arguments the callers list separately. A chain of one
  // command therefore inherits nothing.
  for (std::size_t i = 0; i + 1 < c.cmds.size(); ++i)
    for (const auto& a : c.cmds[i]->get_args()) {
      if (!a.is_global()) continue;
      // A lower command that defines the same id shadows the global.
      bool shadowed = false;
      // All lower levels are searched, the leaf included. If the root and a middle command both
      // define a global with the same id, only the middle one's is listed.
      for (std::size_t j = i + 1; j < c.cmds.size() && !shadowed; ++j)
        shadowed = c.cmds[j]->find_arg(a.id()) != nullptr;
      if (!shadowed) out.push_back(&a);
    }
  return out;
}

namespace {

// A positional that appends takes several words even when each occurrence holds one value. An
// option that appends does not count, since its name is repeated for each value.
bool is_multi(const Arg& a) { return a.max_values() > 1 || (a.is_positional() && a.get_action() == ArgAction::Append); }

// "<V>", "[<V>]", "<V>...", "<V> <V>" after an option name.
std::string value_part(const Arg& a) {
  const std::string v = "<" + a.display_value_name() + ">";
  const std::size_t lo = a.min_values(), hi = a.max_values();
  // The forms by minimum and maximum: 1 and 1 give <V>, 0 and 1 give [<V>], 2 and 2 give <V> <V>,
  // 1 and 3 give <V>..., 0 and 3 give [<V>...]. An exact count above 8 is shortened to the dotted
  // form to keep the line readable.
  if (hi == 1) return lo == 0 ? "[" + v + "]" : v;
  if (lo == hi && hi <= 8) {
    std::string out = v;
    for (std::size_t i = 1; i < hi; ++i) out += " " + v;
    return out;
  }
  return lo == 0 ? "[" + v + "...]" : v + "...";
}

std::string positional_usage(const Arg& a) {
  const std::string name = a.display_value_name();
  const std::string dots = is_multi(a) ? "..." : "";
  // An argument marked last is shown behind the "--" separator, and when it is optional the
  // brackets enclose the separator too: [-- <V>].
  if (a.is_last()) {
    std::string inner = "-- <" + name + ">" + dots;
    return a.is_required() ? inner : "[" + inner + "]";
  }
  return a.is_required() ? "<" + name + ">" + dots : "[" + name + "]" + dots;
}

// Visible args at the leaf: its own, then the inherited globals.
std::vector<const Arg*> visible_args(const Chain& c) {
  std::vector<const Arg*> out;
  for (const auto& a : c.leaf().get_args())
    if (!a.is_hidden()) out.push_back(&a);
  for (const Arg* a : inherited_globals(c))
    if (!a->is_hidden()) out.push_back(a);
  return out;
}

// Hidden arguments count here, unlike in visible_args, so a command that defines a hidden --help
// or --version also suppresses the built-in row.
bool defines_long(const Chain& c, const std::string& name) {
  for (const auto& a : c.leaf().get_args())
    if (a.get_long() == name) return true;
  for (const Arg* a : inherited_globals(c))
    if (a->get_long() == name) return true;
  return false;
}

// help_text uses this twice: to decide whether long help has a layout of its own, and whether the
// short help should point to it.
bool long_help_exists(const Chain& c) {
  const Command& leaf = c.leaf();
  if (leaf.get_long_about() || leaf.get_after_long_help()) return true;
  for (const Arg* a : visible_args(c))
    if (a->get_long_help()) return true;
  return false;
}

// Greedy word wrap; explicit line breaks are kept and runs of spaces inside a
// line survive. A word longer than the width gets a line of its own.
std::vector<std::string> wrap(const std::string& text, std::size_t width) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each pass handles one explicit line. Empty text gives a single empty line, and text ending in
  // a line break gives an empty last line.
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Widths are display columns, not bytes. A width of 0 turns wrapping off, and a line that fits
    // is kept exactly as it is.
    if (::skav::text::display_width(line) <= width || width == 0) {
      out.push_back(line);
    } else {
      std::string cur;
      std::size_t pos = 0;
      bool first_word = true;
      while (pos <= line.size()) {
        std::size_t sp = line.find(' ', pos);
        std::string word = line.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
        // Two spaces in a row produce an empty word, and joining it with a space is what preserves
        // the run.
        std::string candidate = first_word ? word : cur + " " + word;
        // With width 10, "one two three four" breaks before "three", as "one two three" is 13
        // columns, and then keeps "three four", which is exactly 10. An empty word never causes a
        // break, and an overlong first word is accepted because there is nothing to flush before
        // it.
        if (!first_word && !word.empty() && ::skav::text::display_width(candidate) > width) {
          while (!cur.empty() && cur.back() == ' ') cur.pop_back();
          out.push_back(cur);
          cur = word;
        } else {
          cur = candidate;
        }
        first_word = false;
        if (sp == std::string::npos) break;
        pos = sp + 1;
      }
      while (!cur.empty() && cur.back() == ' ') cur.pop_back();
      out.push_back(cur);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string quote_if_spaced(const std::string& s) {
  // Only text with whitespace is quoted, so that a value with spaces can be told apart from
  // several values. Quotes and backslashes are escaped only in that case.
  if (s.find_first_of(" \t\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// The bracketed notes after an argument's help: env, default, possible values.
std::vector<std::string> spec_values(const Arg& a) {
  std::vector<std::string> out;
  if (const auto& env = a.get_env()) {
    // With hidden values the variable is named but never read, so its content does not reach the
    // help text.
    if (a.is_hide_env_values()) {
      out.push_back("[env: " + *env + "]");
    } else {
      const char* v = std::getenv(env->c_str());
      // An unset variable is shown like an empty one, as "[env: NAME=]".
      out.push_back("[env: " + *env + "=" + (v ? ::skav::text::decode_lossy(v) : std::string()) + "]");
    }
  }
  if (a.takes_value() && !a.get_default_values().empty()) {
    std::string d;
    for (const auto& v : a.get_default_values()) d += (d.empty() ? "" : " ") + quote_if_spaced(v);
    out.push_back("[default: " + d + "]");
  }
  const auto& pv = a.get_value_parser().possible_values;
  if (a.takes_value() && !pv.empty()) {
    std::string list;
    for (const auto& v : pv) list += (list.empty() ? "" : ", ") + quote_if_spaced(v);
    out.push_back("[possible values: " + list + "]");
  }
  return out;
}

// One row of a help section: the left column and its description.
struct Row {
  std::string spec;
  std::string help;                // the description proper
  std::vector<std::string> notes;  // bracketed notes
};

std::string option_spec(const Arg& a) {
  std::string s;
  if (a.is_positional()) {
    const std::string name = a.display_value_name();
    s = a.is_required() && !a.is_last() ? "<" + name + ">" : "[" + name + "]";
    if (is_multi(a)) s += "...";
    return s;
  }
  if (a.get_short()) {
    s = std::string("-") + *a.get_short();
    if (a.get_long()) s += ", ";
  } else {
    // Four spaces are as wide as "-x, ", so long names line up whether or not the option has a
    // short one.
    s = "    ";
  }
  if (a.get_long()) s += "--" + *a.get_long();
  if (a.takes_value()) s += " " + value_part(a);
  return s;
}

void render_section(std::string& out, const std::string& title, const std::vector<Row>& rows, bool use_long,
                    bool is_args) {
  // An empty section leaves out its title too, so callers need not test the rows first.
  if (rows.empty()) return;
  out += "\n" + title + ":\n";
  std::size_t longest = 0;
  for (const auto& r : rows) longest = std::max(longest, ::skav::text::display_width(r.spec));
  // The 4 columns are the two spaces before the left column and the two after its longest entry.
  const std::size_t taken = longest + 4;
  auto joined = [&](const Row& r) {
    std::string text = r.help;
    // In the long help of arguments and options each note gets its own line, set off from the
    // description by a blank one; elsewhere the notes follow on the same line.
    const std::string sep_notes = use_long && is_args ? "\n" : " ";
    std::string notes;
    for (const auto& n : r.notes) notes += (notes.empty() ? "" : sep_notes) + n;
    if (!notes.empty()) text += (text.empty() ? "" : (use_long && is_args ? "\n\n" : " ")) + notes;
    return text;
  };
  // Long help, or descriptions that cannot fit beside a wide left column, go
  // on lines of their own below the argument.
  bool next_line = use_long && is_args;
  // A left column over 40 of the 100 columns is tested further. With a longest entry of 40, taken
  // is 44 and 56 columns remain, so a single description of 57 moves the descriptions of the whole
  // section below their entries.
  if (!next_line && is_args && taken<kTermWidth&& static_cast<double>(taken) / static_cast<double>(kTermWidth)> 0.40) {
    for (const auto& r : rows)
      if (::skav::text::display_width(joined(r)) > kTermWidth - taken) next_line = true;
  }
  const std::string indent(next_line ? 10 : taken, ' ');
  // The comparison keeps the unsigned subtraction from wrapping around. The fallback is 1 and not
  // 0, because wrap takes 0 to mean no limit.
  const std::size_t avail = kTermWidth > indent.size() ? kTermWidth - indent.size() : 1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // Only long help separates entries with a blank line; short help that was pushed onto its own
    // lines stays compact.
    if (i > 0 && next_line && use_long) out += "\n";
    std::string text = joined(r);
    out += "  " + r.spec;
    if (text.empty()) {
      out += "\n";
      continue;
    }
    auto lines = wrap(text, avail);
    if (next_line) {
      out += "\n";
      for (const auto& l : lines) out += (l.empty() ? std::string() : indent + l) + "\n";
    } else {
      // longest is the maximum over these same rows, so the subtraction cannot go below zero. The
      // extra 2 is the gap counted in taken.
      out += std::string(longest - ::skav::text::display_width(r.spec) + 2, ' ');
      for (std::size_t j = 0; j < lines.size(); ++j) {
        // The first line follows the padding just written, so only later lines are indented, and
        // empty ones stay free of trailing spaces.
        if (j > 0) out += lines[j].empty() ? std::string() : indent;
        out += lines[j] + "\n";
      }
    }
  }
}

Row arg_row(const Arg& a, bool use_long) {
  Row r;
  r.spec = option_spec(a);
  // An argument without long help shows its short text in both layouts.
  r.help = use_long && a.get_long_help() ? *a.get_long_help() : a.get_help();
  r.notes = spec_values(a);
  return r;
}

void append_wrapped(std::string& out, const std::string& text) {
  for (const auto& l : wrap(text, kTermWidth)) out += l + "\n";
}

}  // namespace

std::string arg_display(const Arg& a) {
  // Angle brackets are used even for an optional positional, because messages name the argument
  // and do not describe how it is used.
  if (a.is_positional()) return "<" + a.display_value_name() + ">" + (is_multi(a) ? "..." : "");
  // An option with no long name must have a short one, as it is dereferenced unchecked.
  std::string s = a.get_long() ? "--" + *a.get_long() : std::string("-") + *a.get_short();
  if (a.takes_value()) s += " " + value_part(a);
  return s;
}

std::string usage_text(const Chain& c) {
  const Command& leaf = c.leaf();
  std::string out = c.bin_name();
  const auto args = visible_args(c);
  bool options_tag = false;
  // Only declared optional arguments count. The built-in help and version flags do not, so a
  // command with nothing else shows no [OPTIONS].
  for (const Arg* a : args)
    if (!a->is_positional() && !a->is_required()) options_tag = true;
  if (options_tag) out += " [OPTIONS]";
  // Required options are spelled out one by one, since the [OPTIONS] tag would suggest they can be
  // left out.
  for (const Arg* a : args)
    if (!a->is_positional() && a->is_required()) out += " " + arg_display(*a);
  for (const Arg* a : args)
    if (a->is_positional()) out += " " + positional_usage(*a);
  bool subs = false;
  for (const auto& s : leaf.get_subcommands())
    if (!s.is_hidden()) subs = true;
  if (subs) out += leaf.is_subcommand_required() ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string help_text(const Chain& c, bool long_help) {
  const Command& leaf = c.leaf();
  const bool has_long = long_help_exists(c);
  // A command with no long text anywhere renders --help exactly like -h.
  const bool use_long = long_help && has_long;
  std::string out;
  const std::string& about = use_long && leaf.get_long_about() ? *leaf.get_long_about() : leaf.get_about();
  if (!about.empty()) {
    append_wrapped(out, about);
    out += "\n";
  }
  out += "Usage: " + usage_text(c) + "\n";

  std::vector<Row> commands;
  for (const auto& s : leaf.get_subcommands())
    if (!s.is_hidden()) commands.push_back(Row{s.get_name(), s.get_about(), {}});
  // The help row appears only beside other visible subcommands, and not when the command defines
  // its own help subcommand.
  if (!commands.empty() && !leaf.find_subcommand("help"))
    commands.push_back(Row{"help", "Print this message or the help of the given subcommand(s)", {}});
  render_section(out, "Commands", commands, use_long, false);

  const auto args = visible_args(c);
  std::vector<Row> positionals, options;
  for (const Arg* a : args) (a->is_positional() ? positionals : options).push_back(arg_row(*a, use_long));
  // The built-in rows come after the declared options. The pointer to --help is added only in
  // short help, and only if long help has more to show.
  if (!defines_long(c, "help"))
    options.push_back(
        Row{"-h, --help", has_long && !use_long ? "Print help (see more with '--help')" : "Print help", {}});
  if (leaf.get_version() && !defines_long(c, "version")) options.push_back(Row{"-V, --version", "Print version", {}});
  render_section(out, "Arguments", positionals, use_long, true);
  render_section(out, "Options", options, use_long, true);

  // Long help falls back to the short closing text when no long one is set.
  const auto& after = use_long && leaf.get_after_long_help() ? leaf.get_after_long_help() : leaf.get_after_help();
  if (after && !after->empty()) {
    out += "\n";
    append_wrapped(out, *after);
  }
  // The search runs from the leaf up to the root and stops at the first command with a status, so
  // a subcommand without one shows that of its nearest ancestor.
  for (auto it = c.cmds.rbegin(); it != c.cmds.rend(); ++it) {
    if (const auto& status = (*it)->get_exit_status()) {
      if (!out.ends_with("\n")) out += "\n";
      out += "\n";
      append_wrapped(out, "Exit status: " + *status);
      break;
    }
  }
  return out;
}

std::string version_text(const Command& c) { return c.get_name() + " " + c.get_version().value_or("") + "\n"; }

Error make_error(const Chain& c, ErrorKind kind, std::string message) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  // message keeps the bare text, while rendered holds the complete output with the usage line of
  // the chain's leaf.
  e.rendered = "error: " + e.message + "\n\nUsage: " + usage_text(c) + "\n\nFor more information, try '--help'.\n";
  return e;
}

// Help and version output travels in the same type as errors, told apart by its kind; message
// stays empty.
Error make_display(ErrorKind kind, std::string text) {
  Error e;
  e.kind = kind;
  e.rendered = std::move(text);
  return e;
}

}  // namespace detail

std::string render_help(const Command& root, const std::vector<std::string>& path, bool long_help) {
  auto chain = detail::resolve(root, path, root.get_bin_name());
  // A path that names no subcommand gives an empty string, not an error.
  if (!chain) return std::string();
  return detail::help_text(*chain, long_help);
}

Error format_error(const Command& root, ErrorKind kind, std::string message) {
  // The chain holds just the root, so the usage line shown is the root's, whichever subcommand the
  // message concerns.
  return detail::make_error(detail::Chain{{&root}, root.get_bin_name()}, kind, std::move(message));
}

}  // namespace skav::cli
