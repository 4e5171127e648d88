// The elvish completion script: an arg-completer that walks the words before
// the cursor through tables of subcommands and value-taking options, then
// offers an option's values, option names, subcommand names or positional
// values. Elvish filters the candidates by the typed prefix itself.
#include <string>
#include <vector>

#include "base/cli/complete_tree.hpp"

namespace skav::cli::detail {
namespace {

// A single-quoted elvish string.
std::string elvish_quoted(const std::string& s) {
  // Elvish writes a quote inside single quotes by doubling it: `it's` becomes `'it''s'`.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Names a command in the script's tables: `app` with `my-cmd` gives `app__my_cmd`. The tables and
// the walk must agree on it.
std::string elvish_key(const CompNode& n) { return identifier(n.key("__")); }

// A lambda body that outputs the candidates for a value at `cur`; "" when
// nothing is offered.
std::string value_body(const std::vector<std::string>& values, ValueParser::Hint hint) {
  if (!values.empty()) {
    std::string out = "put";
    for (const auto& v : values) out += " " + elvish_quoted(v);
    return out;
  }
  switch (hint) {
    case ValueParser::Hint::FilePath:
    case ValueParser::Hint::AnyPath: return "edit:complete-filename $cur";
    // `nomatch-ok` turns a pattern without matches into no output; elvish would raise an exception
    // otherwise.
    case ValueParser::Hint::DirPath: return "put $cur*[nomatch-ok][type:dir]";
    case ValueParser::Hint::PageName: return "pages";
    default: return "";
  }
}

}  // namespace

std::string elvish_script(const CompNode& root) {
  // Rows of the five maps in the script. Four are keyed by the command, `values` by command and
  // option spelling.
  std::string subs, takes, values, opts, words;
  walk(root, [&](const CompNode& n) {
    const std::string k = elvish_key(n);
    // No row for a leaf command; the walk asks has-key before it indexes `subs`.
    if (!n.subcommands.empty()) {
      subs += "        &" + elvish_quoted(k) + "=[";
      for (const auto& s : n.subcommands)
        subs += "&" + elvish_quoted(s.name) + "=" + elvish_quoted(elvish_key(s)) + " ";
      subs += "]\n";
    }
    bool any_value = false;
    // Built ahead, but added to `takes` just when an option contributed to it.
    std::string take_row = "        &" + elvish_quoted(k) + "=[";
    for (const auto& o : n.options) {
      if (!o.takes_value) continue;
      std::vector<std::string> spellings;
      if (o.short_name) spellings.push_back(std::string("-") + *o.short_name);
      if (o.long_name) spellings.push_back("--" + *o.long_name);
      const std::string body = value_body(o.values, o.hint);
      for (const auto& w : spellings) {
        any_value = true;
        take_row += "&" + elvish_quoted(w) + "=$true ";
        // The key is command, space, spelling, as in `app__add --dir`. elvish_key yields no
        // spaces, so the parts cannot run together. An option without candidates gets a `takes`
        // entry but no row here.
        if (!body.empty()) values += "        &" + elvish_quoted(k + " " + w) + "={|cur| " + body + " }\n";
      }
    }
    if (any_value) takes += take_row + "]\n";

    // Written even for a command without options, since the script indexes `$opts[$cmd]` without a
    // has-key test.
    opts += "        &" + elvish_quoted(k) + "={\n";
    for (const auto& o : n.options) {
      if (o.short_name)
        opts +=
            "            cand " + elvish_quoted(std::string("-") + *o.short_name) + " " + elvish_quoted(o.help) + "\n";
      if (o.long_name)
        opts += "            cand " + elvish_quoted("--" + *o.long_name) + " " + elvish_quoted(o.help) + "\n";
    }
    opts += "        }\n";

    // Positional slots, subcommand names after the last positional, and
    // option names where nothing else fits.
    std::string chain;
    const auto& pos = n.positionals;
    const bool open_ended = !pos.empty() && pos.back().multiple;
    // Adds one arm to the if/elif chain. An empty body becomes `nop`, so a slot with nothing to
    // offer still claims its position and does not fall through to the option names.
    auto branch = [&](const std::string& test, const std::string& body) {
      chain += (chain.empty() ? "            if " : " elif ") + test + " {\n                " +
               (body.empty() ? "nop" : body) + "\n            }";
    };
    for (std::size_t i = 0; i < pos.size(); ++i) {
      const bool last_open = open_ended && i + 1 == pos.size();
      // Two positionals test `(== $npos 0)` and `(== $npos 1)`; if the second repeats, its test is
      // `(>= $npos 1)`.
      branch(std::string("(") + (last_open ? ">=" : "==") + " $npos " + std::to_string(i) + ")",
             value_body(pos[i].values, pos[i].hint));
    }
    if (!open_ended && !n.subcommands.empty()) {
      std::string body;
      for (const auto& s : n.subcommands) {
        if (!body.empty()) body += "\n                ";
        body += "cand " + elvish_quoted(s.name) + " " + elvish_quoted(s.about);
      }
      branch("(== $npos " + std::to_string(pos.size()) + ")", body);
    }
    const std::string fallback = open_ended ? "nop" : "$opts[$cmd]";
    // No arms means neither positionals nor subcommands; the option names then stand alone, as
    // `else` needs an `if`.
    if (chain.empty()) chain = "            " + fallback;
    else chain += " else {\n                " + fallback + "\n            }";
    words += "        &" + elvish_quoted(k) + "={|npos cur|\n" + chain + "\n        }\n";
  });

  std::string out;
  out += "# elvish completion for " + root.name + "\n\n";
  out += "use str\n\n";
  out += "set edit:completion:arg-completer[" + elvish_quoted(root.name) + "] = {|@words|\n";
  out += "    fn cand {|text desc|\n";
  out += "        edit:complex-candidate $text &display=$text'  '$desc\n";
  out += "    }\n";
  out += "    # The page names of the vault the command line names (its -d/--dir),\n";
  out += "    # from `list --json`; nothing when that fails.\n";
  out += "    fn pages {\n";
  out += "        var dir = []\n";
  out += "        for i [(range 1 (- (count $words) 1))] {\n";
  out += "            var w = $words[$i]\n";
  out += "            if (or (eq $w '-d') (eq $w '--dir')) {\n";
  out += "                set dir = [--dir $words[(+ $i 1)]]\n";
  // Elvish hands over `--dir=/x` as one word, so the value is cut out of it.
  out += "            } elif (str:has-prefix $w '--dir=') {\n";
  out += "                set dir = [--dir (str:trim-prefix $w '--dir=')]\n";
  out += "            }\n";
  out += "        }\n";
  // A failing command or malformed JSON raises an exception; the empty catch turns it into no page
  // names.
  out += "        try {\n";
  out += "            var listed = ((external " + elvish_quoted(root.name) +
         ") $@dir --json list 2>/dev/null | from-json)\n";
  out += "            for p $listed[pages] { put $p[page] }\n";
  out += "        } catch { }\n";
  out += "    }\n";
  out += "    var cmd = " + elvish_quoted(elvish_key(root)) + "\n";
  out += "    var skip = $false\n";
  out += "    var pending = ''\n";
  out += "    var npos = 0\n";
  // A lone `&` makes an empty map; `[]` would be a list, and the lookups by command key expect a
  // map.
  out += "    var subs = [\n" + (subs.empty() ? "        &\n" : subs) + "    ]\n";
  out += "    var takes = [\n" + (takes.empty() ? "        &\n" : takes) + "    ]\n";
  out += "    var values = [\n" + (values.empty() ? "        &\n" : values) + "    ]\n";
  out += "    var opts = [\n" + opts + "    ]\n";
  out += "    var positional = [\n" + words + "    ]\n\n";
  // The slice excludes its upper end: with `app add x` and an empty word at the cursor, `$words`
  // has 4 items and 1..3 yields `add` and `x`.
  out += "    for word $words[1..(- (count $words) 1)] {\n";
  // Tested first, so that a value spelled like a subcommand is not taken for one.
  out += "        if $skip {\n";
  out += "            set skip = $false\n";
  out += "        } elif (and (has-key $subs $cmd) (has-key $subs[$cmd] $word)) {\n";
  out += "            set cmd = $subs[$cmd][$word]\n";
  out += "            set npos = 0\n";
  out += "        } elif (and (has-key $takes $cmd) (has-key $takes[$cmd] $word)) {\n";
  out += "            set skip = $true\n";
  out += "            set pending = $word\n";
  out += "        } elif (not (str:has-prefix $word '-')) {\n";
  out += "            set npos = (+ $npos 1)\n";
  out += "        }\n";
  out += "    }\n";
  out += "    var cur = $words[-1]\n";
  out += "    if $skip {\n";
  // Options whose values have no candidates have no row, and indexing a missing key would raise an
  // exception.
  out += "        if (has-key $values $cmd' '$pending) {\n";
  out += "            $values[$cmd' '$pending] $cur\n";
  out += "        }\n";
  out += "    } elif (str:has-prefix $cur '-') {\n";
  out += "        $opts[$cmd]\n";
  out += "    } else {\n";
  out += "        $positional[$cmd] $npos $cur\n";
  out += "    }\n";
  out += "}\n";
  return out;
}

}  // namespace skav::cli::detail
