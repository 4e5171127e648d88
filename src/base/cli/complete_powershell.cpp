// The PowerShell completion script: a native argument completer that walks
// the words before the cursor (stepping over option values), then offers an
// option's values, option names, subcommand names or positional values.
// Every switch is case-sensitive: -v and -V are different options.
#include <string>
#include <vector>

#include "base/cli/complete_tree.hpp"

namespace skav::cli::detail {
namespace {

// A single-quoted PowerShell string. PowerShell also takes the typographic
// single quotes U+2018..U+201B as quote marks, so those are doubled too.
std::string powershell_quoted(const std::string& s) {
  // Everything inside the quotes is literal to PowerShell, so doubling quote marks is the only
  // escape needed: it's becomes 'it''s'.
  std::string out = "'";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are the UTF-8 bytes E2 80 98 to E2 80 9B. The bounds test comes first, so a
    // sequence cut off at the end of the string is copied byte by byte instead of being read past
    // the end.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      const auto d = static_cast<unsigned char>(s[i + 2]);
      if (d >= 0x98 && d <= 0x9B) {
        // The whole three-byte character is written twice; i then moves by two here and by one in
        // the loop header.
        out += s.substr(i, 3) + s.substr(i, 3);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out + "'";
}

// The script keeps this key in $command and compares it as a string, so every case label and every
// assignment to $command has to be built through this function.
std::string powershell_key(const CompNode& n) { return identifier(n.key("__")); }

// A completion result; PowerShell refuses an empty tooltip.
std::string result(const std::string& text, const std::string& type, const std::string& tip) {
  // The text is passed twice: first as what gets inserted, then as the list item, which is the
  // field the script's closing filter compares with the typed word.
  return "[CompletionResult]::new(" + powershell_quoted(text) + ", " + powershell_quoted(text) +
         ", [CompletionResultType]::" + type + ", " + powershell_quoted(tip.empty() ? text : tip) + ")";
}

// The name of the script's function that outputs the vault's page names.
std::string pages_fn(const CompNode& root) { return "__" + identifier(root.name) + "_pages"; }

// Statements that output the candidates for a value; "" when none.
std::string value_body(const std::vector<std::string>& values, ValueParser::Hint hint, const std::string& indent,
                       const std::string& pages) {
  std::string out;
  // A fixed list of values wins over the hint, so an option with both offers only its declared
  // values.
  if (!values.empty()) {
    for (const auto& v : values) out += indent + result(v, "ParameterValue", v) + "\n";
    return out;
  }
  // Here the candidates are known only when the user presses the key, so the script gets a call
  // instead of a list. A hint without a case yields "", which lets the caller leave out the whole
  // switch case.
  switch (hint) {
    case ValueParser::Hint::FilePath:
    case ValueParser::Hint::AnyPath: return indent + "[CompletionCompleters]::CompleteFilename($wordToComplete)\n";
    case ValueParser::Hint::DirPath:
      return indent +
             "[CompletionCompleters]::CompleteFilename($wordToComplete) | Where-Object { "
             "$_.ResultType -eq [CompletionResultType]::ProviderContainer }\n";
    case ValueParser::Hint::CommandName: return indent + "[CompletionCompleters]::CompleteCommand($wordToComplete)\n";
    case ValueParser::Hint::PageName: return indent + pages + "\n";
    default: return "";
  }
}

// Every line of `text` moved one level deeper.
std::string indented(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line break ends at the final character, so the substring takes the
    // rest and the loop stops.
    if (end == std::string::npos) end = text.size() - 1;
    out += "    " + text.substr(start, end - start + 1);
    start = end + 1;
  }
  return out;
}

}  // namespace

// One walk over the tree fills four sets of switch cases, which are then pasted into a fixed
// script. walk_cases update the state for each word before the cursor; the other three produce
// candidates from that state: after an option awaiting its value, for a word starting with '-',
// and for any other word.
std::string powershell_script(const CompNode& root) {
  std::string walk_cases, value_cases, option_cases, word_cases;
  const std::string in3 = "            ", in4 = in3 + "    ", in5 = in4 + "    ";
  walk(root, [&](const CompNode& n) {
    const std::string k = powershell_key(n);
    // A subcommand word moves the state down one level, for example 'skav;theme' { $command =
    // 'skav__theme'; ... }. Positions restart at 0 there, and $matched keeps the word itself from
    // being counted as a positional.
    for (const auto& s : n.subcommands)
      walk_cases += in3 + powershell_quoted(k + ";" + s.name) +
                    " { $command = " + powershell_quoted(powershell_key(s)) +
                    "; $npos = 0; $matched = $true; break }\n";
    for (const auto& o : n.options) {
      // Flags need no case: the walk neither counts words that start with '-' nor skips the word
      // after them. The same holds for --name=value, which carries its value in one word.
      if (!o.takes_value) continue;
      const std::string body = value_body(o.values, o.hint, in5, pages_fn(root));
      std::vector<std::string> spellings;
      if (o.short_name) spellings.push_back(std::string("-") + *o.short_name);
      if (o.long_name) spellings.push_back("--" + *o.long_name);
      for (const auto& w : spellings) {
        // $skip makes the walk step over the next word. If the words run out while it is still
        // set, the cursor is on the value, and $pending tells which option it belongs to.
        walk_cases +=
            in3 + powershell_quoted(k + ";" + w) + " { $skip = $true; $pending = $word; $matched = $true; break }\n";
        if (!body.empty())
          value_cases += in4 + powershell_quoted(k + ";" + w) + " {\n" + body + in5 + "break\n" + in4 + "}\n";
      }
    }

    // Kept apart from option_cases because the same lines also serve as the fallback for an empty
    // or plain word below.
    std::string options;
    for (const auto& o : n.options) {
      if (o.short_name) options += in5 + result(std::string("-") + *o.short_name, "ParameterName", o.help) + "\n";
      if (o.long_name) options += in5 + result("--" + *o.long_name, "ParameterName", o.help) + "\n";
    }
    option_cases += in4 + powershell_quoted(k) + " {\n" + options + in5 + "break\n" + in4 + "}\n";

    // Positional slots, subcommand names after the last positional, and
    // option names where nothing else fits.
    std::string chain;
    const auto& pos = n.positionals;
    // A last positional that takes every remaining word leaves no position for subcommand names or
    // for the option fallback, so both are dropped.
    const bool open_ended = !pos.empty() && pos.back().multiple;
    // The closing brace is left without a line break so that a following elseif or else can join
    // it on the same line.
    auto branch = [&](const std::string& test, const std::string& body) {
      chain += (chain.empty() ? in5 + "if " : " elseif ") + test + " {\n" + body + in5 + "}";
    };
    for (std::size_t i = 0; i < pos.size(); ++i) {
      // With two positionals, the second open-ended, the tests are ($npos -eq 0) and ($npos -ge
      // 1).
      const bool last_open = open_ended && i + 1 == pos.size();
      // The body may be empty. The branch is still needed, as it keeps this position from falling
      // through to the option names.
      branch(std::string("($npos ") + (last_open ? "-ge " : "-eq ") + std::to_string(i) + ")",
             value_body(pos[i].values, pos[i].hint, in5 + "    ", pages_fn(root)));
    }
    if (!open_ended && !n.subcommands.empty()) {
      std::string body;
      for (const auto& s : n.subcommands) body += in5 + "    " + result(s.name, "ParameterValue", s.about) + "\n";
      // The subcommand's position equals the number of positionals: 0 when there are none, 2 after
      // two of them.
      branch("($npos -eq " + std::to_string(pos.size()) + ")", body);
    }
    if (!open_ended) {
      // Without positionals or subcommands there is no if to attach an else to, so the options
      // stand alone.
      if (chain.empty()) chain = options;
      else chain += " else {\n" + indented(options) + in5 + "}\n";
    } else {
      chain += "\n";
    }
    word_cases += in4 + powershell_quoted(k) + " {\n" + chain + in5 + "break\n" + in4 + "}\n";
  });

  std::string out;
  out += "# PowerShell completion for " + root.name + "\n\n";
  // PowerShell accepts using statements only ahead of all other statements, and the short type
  // names in the script depend on them.
  out += "using namespace System.Management.Automation\n";
  out += "using namespace System.Management.Automation.Language\n\n";
  out += "Register-ArgumentCompleter -Native -CommandName " + powershell_quoted(root.name) + " -ScriptBlock {\n";
  out += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  out += "    # The page names of the vault the command line names (its -d/--dir),\n";
  out += "    # from `list --json`; nothing when that fails. A name that needs\n";
  out += "    # quoting is inserted quoted and listed as it is.\n";
  out += "    function " + pages_fn(root) + " {\n";
  out += "        $dir = @()\n";
  out += "        # A quoted word counts as the text it stands for.\n";
  out += "        $words = @($commandAst.CommandElements | ForEach-Object {\n";
  out += "            if ($_ -is [StringConstantExpressionAst]) { $_.Value } else { $_.Extent.Text }\n";
  out += "        })\n";
  // The loop starts after the program name and stops one word early so that $words[$j + 1] exists.
  // A later -d or --dir replaces an earlier one.
  out += "        for ($j = 1; $j -lt $words.Count - 1; $j++) {\n";
  out += "            if ($words[$j] -ceq '-d' -or $words[$j] -ceq '--dir') { $dir = @('--dir', $words[$j + 1]) }\n";
  // Substring(6) drops the six characters of --dir= and keeps the rest.
  out += "            elseif ($words[$j].StartsWith('--dir=')) { $dir = @('--dir', $words[$j].Substring(6)) }\n";
  out += "        }\n";
  // The quote mark is built from its character code to avoid nesting quotes in the lines below.
  out += "        $q = [string][char]39\n";
  out += "        try {\n";
  // An empty @dir splats to no arguments. The output lines are joined because the JSON document
  // spans several of them and has to be parsed as one text.
  out += "            $listed = (& " + powershell_quoted(root.name) +
         " @dir --json list 2>$null) -join \"`n\" | ConvertFrom-Json\n";
  out += "            foreach ($p in $listed.pages) {\n";
  out += "                $text = $p.page\n";
  out +=
      "                if ($text -match '[\\s''\"`$;,(){}@&|<>#]') { $text = $q + ($text -replace $q, ($q + $q)) + $q "
      "}\n";
  // The inserted text may be quoted while the list text is the bare name, so the closing filter
  // still matches what the user typed.
  out += "                [CompletionResult]::new($text, $p.page, [CompletionResultType]::ParameterValue, $p.page)\n";
  out += "            }\n";
  out += "        } catch { }\n";
  out += "    }\n\n";
  out += "    $command = " + powershell_quoted(powershell_key(root)) + "\n";
  out += "    $skip = $false\n";
  out += "    $pending = ''\n";
  out += "    $npos = 0\n";
  out += "    $elements = $commandAst.CommandElements\n";
  out += "    for ($i = 1; $i -lt $elements.Count; $i++) {\n";
  out += "        $element = $elements[$i]\n";
  out += "        # The word under the cursor is the one being completed.\n";
  // With the cursor after a space, every element ends before it and the whole line is walked.
  out += "        if ($element.Extent.EndOffset -ge $cursorPosition) { break }\n";
  out += "        $word = $element.Extent.Text\n";
  // This runs before any matching, so a value that looks like an option or a subcommand is still
  // taken as a value.
  out += "        if ($skip) {\n";
  out += "            $skip = $false\n";
  out += "            continue\n";
  out += "        }\n";
  out += "        $matched = $false\n";
  out += "        switch -CaseSensitive -Exact ($command + ';' + $word) {\n";
  out += walk_cases;
  out += "        }\n";
  // For skav theme list foo, theme and list each move $command down and reset $npos, then foo
  // matches no case and $npos becomes 1.
  out += "        if (-not $matched -and -not $word.StartsWith('-')) { $npos++ }\n";
  out += "    }\n\n";
  out += "    $completions = @(\n";
  // The pending value is tested first, so a value typed with a leading '-' gets the option's
  // values and not option names.
  out += "        if ($skip) {\n";
  out += "            switch -CaseSensitive -Exact ($command + ';' + $pending) {\n";
  out += value_cases;
  out += "            }\n";
  out += "        } elseif ($wordToComplete.StartsWith('-')) {\n";
  out += "            switch -CaseSensitive -Exact ($command) {\n";
  out += option_cases;
  out += "            }\n";
  out += "        } else {\n";
  out += "            switch -CaseSensitive -Exact ($command) {\n";
  out += word_cases;
  out += "            }\n";
  out += "        }\n";
  out += "    )\n\n";
  out += "    # Paths come filtered already; names and values are filtered here.\n";
  out += "    $completions | Where-Object {\n";
  out += "        $_.ResultType -eq [CompletionResultType]::ProviderItem -or\n";
  out += "        $_.ResultType -eq [CompletionResultType]::ProviderContainer -or\n";
  out += "        $_.ResultType -eq [CompletionResultType]::Command -or\n";
  // A typed opening quote is stripped before the comparison, since the list text has none. Ordinal
  // makes the prefix test case-sensitive.
  out += "        $_.ListItemText.StartsWith($wordToComplete.TrimStart([char]39), [StringComparison]::Ordinal)\n";
  out += "    }\n";
  out += "}\n";
  return out;
}

}  // namespace skav::cli::detail
