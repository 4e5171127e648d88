// The bash completion script. The function walks the words before the cursor
// to find the subcommand being typed (stepping over option values and
// counting positionals), then completes an option's value, an option name,
// a subcommand name or a positional value.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli/complete_tree.hpp"

namespace skav::cli::detail {
namespace {

// A single-quoted bash word.
std::string bash_quoted(const std::string& s) {
  // A single quote cannot stand inside single quotes, so it closes the string, adds an escaped
  // quote and reopens: `it's` becomes `'it'\''s'`.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// A compgen -W word list: compgen expands each word again, so anything but
// plain characters is backslash-escaped before the list is single-quoted.
std::string wordlist(const std::vector<std::string>& words) {
  std::string list;
  for (const auto& w : words) {
    if (!list.empty()) list += ' ';
    for (char c : w) {
      const auto u = static_cast<unsigned char>(c);
      if (!(std::isalnum(u) || u >= 0x80 || std::string_view("-_./:=,+@%").find(c) != std::string_view::npos))
        list += '\\';
      list += c;
    }
  }
  return bash_quoted(list);
}

// mapfile -t stores one output line per element, so a candidate with a space in it stays whole.
std::string compgen_words(const std::vector<std::string>& words) {
  return "mapfile -t COMPREPLY < <(compgen -W " + wordlist(words) + " -- \"${cur}\")";
}

// The command that fills COMPREPLY for a value, or "" to leave it to bash's
// default completion.
std::string value_completion(const std::vector<std::string>& values, ValueParser::Hint hint,
                             const std::string& pages_fn) {
  if (!values.empty()) return compgen_words(values);
  switch (hint) {
    // Just a function name: that function fills COMPREPLY itself, reading the caller's `cur`
    // through bash's dynamic scoping.
    case ValueParser::Hint::PageName: return pages_fn;
    // `-o filenames` makes readline treat the candidates as paths, with a slash after directories
    // and special characters quoted.
    case ValueParser::Hint::FilePath:
    case ValueParser::Hint::AnyPath:
      return "compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "
             "\"${cur}\")";
    case ValueParser::Hint::DirPath:
      return "compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- "
             "\"${cur}\")";
    case ValueParser::Hint::CommandName: return "mapfile -t COMPREPLY < <(compgen -c -- \"${cur}\")";
    case ValueParser::Hint::Hostname: return "mapfile -t COMPREPLY < <(compgen -A hostname -- \"${cur}\")";
    default: return "";
  }
}

// A case pattern for both spellings: `-d`/`--dir` of `app__add` gives
// `'app__add,-d'|'app__add,--dir'`. Quoting makes the names match literally. With neither spelling
// the result is empty, which is no usable pattern, so the caller filters such options out.
std::string option_words_pattern(const std::string& key, const CompOption& o) {
  std::string pat;
  if (o.short_name) pat += bash_quoted(key + ",-" + std::string(1, *o.short_name));
  if (o.long_name) {
    if (!pat.empty()) pat += '|';
    pat += bash_quoted(key + ",--" + *o.long_name);
  }
  return pat;
}

std::vector<std::string> option_names(const CompNode& n) {
  std::vector<std::string> out;
  for (const auto& o : n.options) {
    if (o.short_name) out.push_back(std::string("-") + *o.short_name);
    if (o.long_name) out.push_back("--" + *o.long_name);
  }
  return out;
}

std::vector<std::string> sub_names(const CompNode& n) {
  std::vector<std::string> out;
  for (const auto& s : n.subcommands) out.push_back(s.name);
  return out;
}

// Case arms that share one body, kept in the order first seen: the global
// options every subcommand inherits collapse into one arm each.
class Arms {
 public:
  void add(const std::string& pattern, const std::string& body) {
    for (auto& [b, patterns] : arms_)
      if (b == body) {
        patterns.push_back(pattern);
        return;
      }
    arms_.push_back({body, {pattern}});
  }
  // A body has to end with a newline, since `;;` follows on its own line. With no arms the result
  // is empty, which bash_script tests for.
  std::string render(const std::string& indent) const {
    std::string out;
    for (const auto& [body, patterns] : arms_) {
      out += indent;
      for (std::size_t i = 0; i < patterns.size(); ++i) out += (i ? "|\\\n" + indent : "") + patterns[i];
      out += ")\n" + body + indent + "    ;;\n";
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> arms_;
};

}  // namespace

// The page names of the vault the command line names (its -d/--dir, else
// the program's own default and SKAV_DIR), one a line from `list --json`.
std::string pages_function(const std::string& fn, const std::string& program) {
  std::string out;
  out += fn + "() {\n";
  out += "    local i dir=() names\n";
  out += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n";
  out += "        case \"${COMP_WORDS[i]}\" in\n";
  out += "            -d|--dir)\n";
  // Bash splits `--dir=/x` into `--dir`, `=` and `/x`, so the value is then two words on. A later
  // -d/--dir overwrites an earlier one.
  out +=
      "                if [[ \"${COMP_WORDS[i+1]}\" == \"=\" ]]; then dir=(--dir \"${COMP_WORDS[i+2]}\"); "
      "else dir=(--dir \"${COMP_WORDS[i+1]}\"); fi\n";
  out += "                ;;\n";
  out += "        esac\n";
  out += "    done\n";
  // An empty `dir` array expands to no argument at all. With stderr dropped, a program that prints
  // no list leaves `names` empty.
  out += "    names=$(command " + bash_quoted(program) + " \"${dir[@]}\" --json list 2>/dev/null | sed -n " +
         bash_quoted(detail::kPageNamesSed) + ")\n";
  // Not compgen -W, which would expand each name again ("$5", a quote).
  // Each name goes in quoted as one word; what is typed matches the name
  // or its quoted form.
  out += "    local name quoted\n";
  out += "    COMPREPLY=()\n";
  out += "    while IFS= read -r name; do\n";
  // A here-string adds a newline, so even an empty `names` yields one blank line to skip.
  out += "        [[ -n $name ]] || continue\n";
  out += "        printf -v quoted '%q' \"$name\"\n";
  out += "        if [[ $name == \"$cur\"* || $quoted == \"$cur\"* ]]; then COMPREPLY+=(\"$quoted\"); fi\n";
  out += "    done <<< \"$names\"\n";
  out += "}\n\n";
  return out;
}

std::string bash_script(const CompNode& root) {
  const std::string fn = "_" + identifier(root.name);
  const std::string pages_fn = fn + "_pages";
  const std::string body_indent = "                ";
  Arms walk_arms, value_arms;
  std::string option_cases, word_cases;

  walk(root, [&](const CompNode& n) {
    const std::string key = n.key("__");
    // A subcommand name moves `cmd` down the tree and restarts the count. In `app add x`, `add`
    // sets `cmd` to `app__add` and `npos` to 0, then `x` makes it 1.
    for (const auto& s : n.subcommands)
      walk_arms.add(bash_quoted(key + "," + s.name),
                    body_indent + "cmd=" + bash_quoted(s.key("__")) + "\n" + body_indent + "npos=0\n");
    for (const auto& o : n.options) {
      if (!o.takes_value || (!o.short_name && !o.long_name)) continue;
      const std::string pat = option_words_pattern(key, o);
      // `pending` keeps the spelling as typed, so `cmd,pending` later matches the same pattern in
      // the value arms.
      walk_arms.add(pat, body_indent + "skip=1\n" + body_indent + "pending=\"${word}\"\n");
      const std::string action = value_completion(o.values, o.hint, pages_fn);
      // Without an action there is no value arm: COMPREPLY stays empty and the defaults registered
      // with `complete` take over.
      if (!action.empty()) value_arms.add(pat, body_indent + action + "\n");
    }
    option_cases +=
        "        " + bash_quoted(key) + ")\n            opts=" + wordlist(option_names(n)) + "\n            ;;\n";

    // Positional slots, then subcommand names after the last positional.
    std::string slots;
    const auto& pos = n.positionals;
    // A repeating last positional swallows the remaining words, so neither subcommand names nor
    // option names get a slot after it.
    const bool open_ended = !pos.empty() && pos.back().multiple;
    for (std::size_t i = 0; i < pos.size(); ++i) {
      const bool last_open = open_ended && i + 1 == pos.size();
      const std::string action = value_completion(pos[i].values, pos[i].hint, pages_fn);
      // With two positionals the labels are `0)` and `1)`, or `0)` and `*)` if the second repeats.
      slots += "                " + (last_open ? std::string("*") : std::to_string(i)) + ")\n";
      if (!action.empty()) slots += "                    " + action + "\n";
      slots += "                    ;;\n";
    }
    if (!open_ended && !n.subcommands.empty())
      slots += "                " + std::to_string(pos.size()) + ")\n                    " +
               compgen_words(sub_names(n)) + "\n                    ;;\n";
    if (!open_ended)
      slots +=
          "                *)\n                    mapfile -t COMPREPLY < <(compgen -W "
          "\"${opts}\" -- \"${cur}\")\n                    ;;\n";
    word_cases += "        " + bash_quoted(key) + ")\n            case \"${npos}\" in\n" + slots +
                  "            esac\n            ;;\n";
  });

  std::string out;
  out += "# bash completion for " + root.name + "\n\n";
  out += pages_function(pages_fn, root.name);
  out += fn + "() {\n";
  out += "    local cur cmd word skip pending npos opts i\n";
  // COMPREPLY is a global that outlives the call, so old candidates have to go before anything
  // returns early.
  out += "    COMPREPLY=()\n";
  out += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  out += "    # '=' is a word break: \"--opt=\" arrives as \"--opt\" \"=\".\n";
  out += "    [[ \"${cur}\" == \"=\" ]] && cur=\"\"\n";
  out += "    cmd=" + bash_quoted(root.key("__")) + "\n";
  out += "    skip=0\n    pending=\"\"\n    npos=0\n    opts=\"\"\n";
  out += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n";
  out += "        word=\"${COMP_WORDS[i]}\"\n";
  out += "        if (( skip )); then\n";
  out += "            skip=0\n";
  // The `=` of `--dir = /x` must not be spent as the value: it sets `skip` again, and `/x` then
  // clears it.
  out += "            [[ \"${word}\" == \"=\" ]] && skip=1\n";
  out += "            continue\n";
  out += "        fi\n";
  out += "        case \"${cmd},${word}\" in\n";
  out += walk_arms.render("            ");
  out += "            *)\n";
  out += "                [[ \"${word}\" != -* ]] && npos=$((npos + 1))\n";
  out += "                ;;\n";
  out += "        esac\n";
  out += "    done\n\n";
  // `skip` still set after the walk means the cursor is on the value of `pending`.
  out += "    if (( skip )); then\n";
  if (const std::string arms = value_arms.render("            "); !arms.empty()) {
    out += "        case \"${cmd},${pending}\" in\n";
    out += arms;
    out += "        esac\n";
  }
  out += "        return 0\n";
  out += "    fi\n\n";
  // `opts` has to be filled first; both the dash test and the last slot of the word cases read it.
  out += "    case \"${cmd}\" in\n" + option_cases + "    esac\n";
  out += "    if [[ \"${cur}\" == -* ]]; then\n";
  out += "        mapfile -t COMPREPLY < <(compgen -W \"${opts}\" -- \"${cur}\")\n";
  out += "        return 0\n";
  out += "    fi\n\n";
  out += "    case \"${cmd}\" in\n" + word_cases + "    esac\n";
  out += "    return 0\n";
  out += "}\n\n";
  const std::string name = bash_quoted(root.name);
  // `-o nosort` arrived with bash 4.4 and older shells reject it, hence the two forms. bashdefault
  // and default step in when COMPREPLY is empty.
  out +=
      "if [[ \"${BASH_VERSINFO[0]}\" -eq 4 && \"${BASH_VERSINFO[1]}\" -ge 4 || "
      "\"${BASH_VERSINFO[0]}\" -gt 4 ]]; then\n";
  out += "    complete -F " + fn + " -o nosort -o bashdefault -o default " + name + "\n";
  out += "else\n";
  out += "    complete -F " + fn + " -o bashdefault -o default " + name + "\n";
  out += "fi\n";
  return out;
}

}  // namespace skav::cli::detail
