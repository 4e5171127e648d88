// The fish completion script. One helper walks the tokens before the cursor
// (stepping over option values) and reports the subcommand being typed and
// how many positionals precede the cursor; every `complete` line is
// conditioned on it.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli/complete_tree.hpp"

namespace skav::cli::detail {
namespace {

// A single-quoted fish word.
std::string fish_quoted(const std::string& s) {
  // Inside fish's single quotes, backslash and quote are the two characters that need a backslash:
  // `it's` becomes `'it\'s'`.
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// The -a argument: fish tokenizes it again, so each word's specials are
// backslash-escaped before the whole list is quoted.
std::string arg_list(const std::vector<std::string>& words) {
  std::string list;
  for (const auto& w : words) {
    if (!list.empty()) list += ' ';
    for (char c : w) {
      if (std::string_view(" \t\\'\"$()*?~#[]{}<>&|;%").find(c) != std::string_view::npos) list += '\\';
      list += c;
    }
  }
  return fish_quoted(list);
}

// identifier() leaves letters, digits and underscores, so the key can stand unquoted in the script
// and inside the -n conditions.
std::string fish_key(const CompNode& n) { return identifier(n.key("__")); }

// Flags that complete a value of the given kind.
std::string value_flags(const std::vector<std::string>& values, ValueParser::Hint hint, const std::string& pages_fn) {
  // The text starts with a space, ready to append. `-f` turns file names off, `-F` asks for them,
  // and a parenthesised `-a` is a command run when completion happens.
  if (!values.empty()) return " -f -a " + arg_list(values);
  switch (hint) {
    case ValueParser::Hint::PageName: return " -f -a '(" + pages_fn + ")'";
    case ValueParser::Hint::FilePath:
    case ValueParser::Hint::AnyPath: return " -F";
    case ValueParser::Hint::DirPath: return " -f -a '(__fish_complete_directories)'";
    case ValueParser::Hint::CommandName: return " -f -a '(__fish_complete_command)'";
    case ValueParser::Hint::Hostname: return " -f -a '(__fish_print_hostnames)'";
    // No candidates and no file names, in contrast to the bash script, which falls back to the
    // shell's defaults.
    default: return " -f";
  }
}

}  // namespace

std::string fish_script(const CompNode& root) {
  const std::string fn = "__fish_" + identifier(root.name);
  std::string cases, lines;
  // An option line shared by every command that has the option (the
  // inherited globals), with the keys of those commands.
  std::vector<std::pair<std::string, std::vector<std::string>>> option_lines;

  walk(root, [&](const CompNode& n) {
    const std::string k = fish_key(n);
    for (const auto& s : n.subcommands)
      cases += "            case " + fish_quoted(k + "," + s.name) + "\n                set cmd " + fish_key(s) +
               "\n                set npos 0\n";
    std::string value_words;
    for (const auto& w : n.value_option_words()) value_words += " " + fish_quoted(k + "," + w);
    // One arm covers the spellings of this command, as in `case 'app,-d' 'app,--dir'`; it is left
    // out when no option takes a value.
    if (!value_words.empty()) cases += "            case" + value_words + "\n                set skip 1\n";

    for (const auto& o : n.options) {
      if (!o.short_name && !o.long_name) continue;
      // `line` leaves out the command key, so an option with the same names, help and values in
      // two commands gives the same text and can share one entry.
      std::string line;
      if (o.short_name) line += " -s " + fish_quoted(std::string(1, *o.short_name));
      if (o.long_name) line += " -l " + fish_quoted(*o.long_name);
      if (!o.help.empty()) line += " -d " + fish_quoted(o.help);
      // `-r` tells fish the option needs an argument, so fish itself completes the value with the
      // flags that follow.
      if (o.takes_value) line += " -r" + value_flags(o.values, o.hint, fn + "_pages");
      auto it = std::find_if(option_lines.begin(), option_lines.end(),
                             [&](const auto& entry) { return entry.first == line; });
      if (it == option_lines.end()) option_lines.push_back({line, {k}});
      else it->second.push_back(k);
    }

    const auto& pos = n.positionals;
    const bool open_ended = !pos.empty() && pos.back().multiple;
    for (std::size_t i = 0; i < pos.size(); ++i) {
      const auto& p = pos[i];
      if (p.values.empty() && p.hint == ValueParser::Hint::Unknown) continue;
      const bool last_open = open_ended && i + 1 == pos.size();
      // The second of three positionals gives `1 1`, a single position; a repeating last one at
      // index 1 gives `1`, with no upper bound.
      std::string range = std::to_string(i) + (last_open ? "" : " " + std::to_string(i));
      std::string line = "complete -c " + fish_quoted(root.name) + " -n " +
                         fish_quoted(fn + "_pos " + k + " " + range) + value_flags(p.values, p.hint, fn + "_pages");
      if (!p.help.empty()) line += " -d " + fish_quoted(p.help);
      lines += line + "\n";
    }
    if (!open_ended) {
      const std::string at = std::to_string(pos.size());
      for (const auto& s : n.subcommands) {
        std::string line = "complete -c " + fish_quoted(root.name) + " -n " +
                           fish_quoted(fn + "_pos " + k + " " + at + " " + at) + " -f -a " + fish_quoted(s.name);
        if (!s.about.empty()) line += " -d " + fish_quoted(s.about);
        lines += line + "\n";
      }
    }
  });

  std::string out;
  out += "# fish completion for " + root.name + "\n\n";
  out += "# Prints the subcommand being typed and the number of positionals before\n";
  out += "# the cursor.\n";
  out += "function " + fn + "_state\n";
  // `-opc` gives the tokens of the current command up to the cursor, without the one being typed.
  out += "    set -l tokens (commandline -opc)\n";
  out += "    # Every complete line asks; walk each command line once.\n";
  out += "    set -l line (string join \\n -- $tokens)\n";
  // The state depends on nothing but these tokens, so the last result can be reused while they
  // stay the same.
  out += "    if set -q " + fn + "_cache_line; and test \"$" + fn + "_cache_line\" = \"$line\"\n";
  out += "        printf '%s\\n' $" + fn + "_cache\n";
  out += "        return\n";
  out += "    end\n";
  // Drops the program name, after the cache comparison, so that it is not counted as a positional.
  out += "    set -e tokens[1]\n";
  out += "    set -l cmd " + fish_key(root) + "\n";
  out += "    set -l skip 0\n";
  out += "    set -l npos 0\n";
  out += "    for tok in $tokens\n";
  out += "        if test $skip -eq 1\n";
  out += "            set skip 0\n";
  out += "            continue\n";
  out += "        end\n";
  out += "        switch \"$cmd,$tok\"\n";
  // These arms must precede `case '*'`, because fish takes the first that matches.
  out += cases;
  out += "            case '*'\n";
  out += "                if not string match -q -- '-*' $tok\n";
  out += "                    set npos (math $npos + 1)\n";
  out += "                end\n";
  out += "        end\n";
  out += "    end\n";
  out += "    set -g " + fn + "_cache_line $line\n";
  out += "    set -g " + fn + "_cache $cmd $npos\n";
  // Command substitution splits on newlines, so callers read the key as `$state[1]` and the count
  // as `$state[2]`.
  out += "    printf '%s\\n' $cmd $npos\n";
  out += "end\n\n";
  out += "function " + fn + "_at\n";
  out += "    set -l state (" + fn + "_state)\n";
  out += "    contains -- $state[1] $argv\n";
  out += "end\n\n";
  out += "# The page names of the vault the command line names (its -d/--dir).\n";
  out += "function " + fn + "_pages\n";
  out += "    set -l words (commandline -opc)\n";
  out += "    set -l dir\n";
  out += "    for i in (seq (count $words))\n";
  out += "        switch $words[$i]\n";
  out += "            case -d --dir\n";
  out += "                set dir --dir $words[(math $i + 1)]\n";
  out += "            case '--dir=*'\n";
  out += "                set dir --dir (string replace -- --dir= '' $words[$i])\n";
  out += "        end\n";
  out += "    end\n";
  // `command` skips fish functions of the same name. The output lines become the candidates, and
  // dropping stderr keeps error messages off the prompt.
  out += "    command " + fish_quoted(root.name) + " $dir --json list 2>/dev/null | sed -n " +
         fish_quoted(detail::kPageNamesSed) + "\n";
  out += "end\n\n";
  out += "# Arguments: the subcommand, the lowest positional index, optionally the\n";
  out += "# highest.\n";
  out += "function " + fn + "_pos\n";
  out += "    set -l state (" + fn + "_state)\n";
  out += "    test \"$state[1]\" = \"$argv[1]\"; or return 1\n";
  out += "    test $state[2] -ge $argv[2]; or return 1\n";
  // Without a third argument the slot is open upwards: `__fish_app_pos app__add 1` holds for
  // `npos` 1, 2 and beyond.
  out += "    if set -q argv[3]\n";
  out += "        test $state[2] -le $argv[3]; or return 1\n";
  out += "    end\n";
  out += "    return 0\n";
  out += "end\n\n";
  // A global `--dir` shared by `app` and `app__add` becomes one line whose condition is
  // `__fish_app_at app app__add`.
  for (const auto& [line, keys] : option_lines) {
    std::string at = fn + "_at";
    for (const auto& k : keys) at += " " + k;
    out += "complete -c " + fish_quoted(root.name) + " -n " + fish_quoted(at) + line + "\n";
  }
  out += lines;
  return out;
}

}  // namespace skav::cli::detail
