// The zsh completion script: one _arguments call per command level, nested
// through `->state` dispatch on the subcommand word, and a _describe
// function per level listing its subcommands.
#include <string>
#include <vector>

#include "base/cli/complete_tree.hpp"

namespace skav::cli::detail {
namespace {

// A single-quoted zsh word.
std::string zsh_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is added
    // and a new quote is opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Text inside an _arguments spec: its brackets and colons are syntax.
std::string spec_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    // For example, "a: [b]" becomes "a\: \[b\]". Without the backslashes a bracket would end the
    // description early and a colon would start the next field.
    if (c == '\\' || c == '[' || c == ']' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// One word of a "(a b c)" value list.
std::string list_word(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Spaces separate the words of the list and parentheses delimit it, so both are escaped inside
    // a value. emit_level uses the same escaping for subcommand names in its case patterns.
    if (c == '\\' || c == ' ' || c == '(' || c == ')' || c == ':' || c == '"' || c == '$' || c == '`' || c == '\t')
      out += '\\';
    out += c;
  }
  return out;
}

std::string action(const std::vector<std::string>& values, ValueParser::Hint hint, const std::string& pages_fn) {
  // Page names are looked up by a function at completion time, but only when the argument declares
  // no values of its own.
  if (hint == ValueParser::Hint::PageName && values.empty()) return pages_fn;
  if (!values.empty()) {
    std::string out = "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out += ' ';
      out += list_word(values[i]);
    }
    return out + ")";
  }
  switch (hint) {
    case ValueParser::Hint::FilePath:
    case ValueParser::Hint::AnyPath: return "_files";
    case ValueParser::Hint::DirPath: return "_files -/";
    case ValueParser::Hint::CommandName: return "_command_names -e";
    case ValueParser::Hint::Hostname: return "_hosts";
    case ValueParser::Hint::Url: return "_urls";
    // A single space tells _arguments that a value is expected but that there is nothing to offer
    // for it.
    default: return " ";
  }
}

// An option with both spellings and a directory value gives '(-d
// --dir)'{-d+,--dir=}'[help]:DIR:_files -/'. The braces stay outside the quotes so that zsh
// expands them into two specs sharing the prefix and the tail.
std::string option_spec(const CompOption& o, const std::string& pages_fn) {
  std::vector<std::string> names;
  // The + and the = on the next line let the value follow in the same word as well as in the next
  // one.
  if (o.short_name) names.push_back(std::string("-") + *o.short_name + (o.takes_value ? "+" : ""));
  if (o.long_name) names.push_back("--" + *o.long_name + (o.takes_value ? "=" : ""));
  // An argument with neither spelling cannot be typed as an option; emit_level skips the empty
  // result.
  if (names.empty()) return {};
  std::string tail = "[" + spec_text(o.help) + "]";
  if (o.takes_value) tail += ":" + spec_text(o.value_name) + ":" + action(o.values, o.hint, pages_fn);

  std::string prefix;
  // The star lets the option be offered again. Otherwise the parenthesized list names both
  // spellings, so using one removes the other as well.
  if (o.repeatable) {
    prefix = zsh_quoted("*");
  } else {
    std::string excl = "(";
    if (o.short_name) excl += std::string("-") + *o.short_name;
    if (o.long_name) excl += std::string(o.short_name ? " " : "") + "--" + *o.long_name;
    prefix = zsh_quoted(excl + ")");
  }
  if (names.size() == 1) return prefix + zsh_quoted(names[0] + tail);
  return prefix + "{" + names[0] + "," + names[1] + "}" + zsh_quoted(tail);
}

std::string positional_spec(const CompPositional& p, const std::string& pages_fn) {
  const std::string body =
      spec_text(p.value_name) + " -- " + spec_text(p.help) + ":" + action(p.values, p.hint, pages_fn);
  // A required positional starts with ":" and an optional one with "::"; the star in front makes
  // the spec cover all remaining words.
  if (p.multiple) return zsh_quoted("*:" + std::string(p.required ? "" : ":") + body);
  return zsh_quoted(std::string(p.required ? ":" : "::") + body);
}

// emit_level calls this function by name and zsh_script defines it, so both must take the name
// from here. For the path skav, theme it is _skav__theme_commands.
std::string commands_fn(const CompNode& n) { return "_" + identifier(n.key("__")) + "_commands"; }
std::string state_name(const CompNode& n) { return identifier(n.key("__")); }

// The first path element is the program name at every depth, so all levels share one page
// function. The path must not be empty.
std::string pages_fn_of(const CompNode& n) { return "_" + identifier(n.path.front()) + "_pages"; }

// Writes one _arguments call for this level and, inside a case on the subcommand word, calls
// itself for each child. Every spec line ends in a backslash, so the whole list is one shell
// command that the "&& ret=0" line closes.
void emit_level(std::string& out, const CompNode& n, const std::string& indent) {
  out += indent + "_arguments \"${_arguments_options[@]}\" : \\\n";
  const std::string pages_fn = pages_fn_of(n);
  for (const auto& o : n.options) {
    const std::string spec = option_spec(o, pages_fn);
    if (!spec.empty()) out += spec + " \\\n";
  }
  for (const auto& p : n.positionals) out += positional_spec(p, pages_fn) + " \\\n";
  const bool open_ended = !n.positionals.empty() && n.positionals.back().multiple;
  // When the last positional takes every remaining word, a subcommand word could never be reached,
  // so no dispatch is written.
  const bool dispatch = !n.subcommands.empty() && !open_ended;
  if (dispatch) {
    // One colon makes the subcommand word required, two make it optional.
    out += std::string(n.subcommand_required ? "\": :" : "\":: :") + commands_fn(n) + "\" \\\n";
    // The three colons narrow words and CURRENT to what this spec covers, and the arrow puts the
    // state name into $state for the case below.
    out += "\"*::: :->" + state_name(n) + "\" \\\n";
  }
  out += "&& ret=0\n";
  if (!dispatch) return;

  // The subcommand word is the first one after this level's positionals.
  const std::string word = "$line[" + std::to_string(n.positionals.size() + 1) + "]";
  out += indent + "case $state in\n";
  out += indent + "    (" + state_name(n) + ")\n";
  // The nested _arguments call treats the first entry of words as the command name, so the
  // subcommand is put back in front. CURRENT then has to grow by one to keep pointing at the same
  // word.
  out += indent + "        words=(" + word + " \"${words[@]}\")\n";
  out += indent + "        (( CURRENT += 1 ))\n";
  out += indent + "        curcontext=\"${curcontext%:*:*}:" + identifier(n.key("-")) + "-command-" + word + ":\"\n";
  out += indent + "        case " + word + " in\n";
  for (const auto& s : n.subcommands) {
    out += indent + "            (" + list_word(s.name) + ")\n";
    emit_level(out, s, indent + "                ");
    out += indent + "                ;;\n";
  }
  out += indent + "        esac\n";
  out += indent + "        ;;\n";
  out += indent + "esac\n";
}

}  // namespace

std::string zsh_script(const CompNode& root) {
  const std::string fn = "_" + identifier(root.name);
  std::string out;
  out += "#compdef " + root.name + "\n\n";
  out += "autoload -U is-at-least\n\n";
  out += fn + "() {\n";
  out += "    typeset -A opt_args\n";
  out += "    typeset -a _arguments_options\n";
  out += "    local ret=1\n\n";
  out += "    if is-at-least 5.2; then\n";
  out += "        _arguments_options=(-s -S -C)\n";
  out += "    else\n";
  out += "        _arguments_options=(-s -C)\n";
  out += "    fi\n\n";
  // _arguments reports through these variables; declaring them local keeps them out of the user's
  // shell.
  out += "    local context curcontext=\"$curcontext\" state line\n";
  emit_level(out, root, "    ");
  out += "    return ret\n";
  out += "}\n\n";
  // The page names of the vault the command line names (its -d/--dir).
  const std::string pages_fn = pages_fn_of(root);
  // The function is defined only if none of that name exists, so one the user has already set up
  // is kept.
  out += "(( $+functions[" + pages_fn + "] )) ||\n";
  out += pages_fn + "() {\n";
  out += "    local -a all dir pages\n";
  out += "    local i\n";
  // The words are taken from the whole edit buffer because nested levels have cut down the words
  // array, and a -d typed before the subcommand would be missing from it.
  out += "    all=(${(z)BUFFER})\n";
  out += "    for (( i = 1; i < ${#all}; i++ )); do\n";
  out += "        case ${all[i]} in\n";
  // The (Q) flag removes the quoting the user typed. The loop stops before the last word, so
  // all[i+1] exists.
  out += "            (-d|--dir) dir=(--dir ${(Q)all[i+1]}) ;;\n";
  out += "            (--dir=*) dir=(--dir ${(Q)${all[i]#--dir=}}) ;;\n";
  out += "        esac\n";
  out += "    done\n";
  // The sed program is placed between single quotes here, so it must not contain one itself. The
  // (f) flag splits the output at line breaks, which keeps page names with spaces whole.
  out += "    pages=(${(f)\"$(command " + root.name + " $dir --json list 2>/dev/null | sed -n '" +
         detail::kPageNamesSed + "')\"})\n";
  out += "    compadd -a pages\n";
  out += "}\n\n";

  walk(root, [&](const CompNode& n) {
    if (n.subcommands.empty()) return;
    const std::string f = commands_fn(n);
    out += "(( $+functions[" + f + "] )) ||\n";
    out += f + "() {\n";
    out += "    local commands; commands=(\n";
    for (const auto& s : n.subcommands) {
      std::string entry;
      for (char c : s.name) {
        // _describe splits each entry at its first unescaped colon, so colons in the name are
        // escaped while those in the description can stay.
        if (c == ':' || c == '\\') entry += '\\';
        entry += c;
      }
      out += "        " + zsh_quoted(entry + ":" + s.about) + "\n";
    }
    out += "    )\n";
    out += "    _describe -t commands " + zsh_quoted(n.key(" ") + " commands") + " commands \"$@\"\n";
    out += "}\n\n";
  });

  // When zsh autoloads the script, its body runs as the function itself, so the newly defined
  // function is called at once for the current completion. When the script is sourced, it only
  // registers the function.
  out += "if [ \"$funcstack[1]\" = \"" + fn + "\" ]; then\n";
  out += "    " + fn + " \"$@\"\n";
  out += "else\n";
  out += "    compdef " + fn + " " + zsh_quoted(root.name) + "\n";
  out += "fi\n";
  return out;
}

}  // namespace skav::cli::detail
