// bash completes a page argument to the vault's page names (not to file
// names, which the commands refuse), in the vault the command line names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/proc/proc.hpp"
#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

// What bash offers for `words`, the last one being completed, in `cwd`.
std::string offered(const std::vector<std::string>& words, const std::string& cwd) {
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  const std::string script = "source <(skav completions bash)\nCOMP_WORDS=(" + array +
                             ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
                             "\n_skav\nprintf '%s|' \"${COMPREPLY[@]}\"";
  proc::Command c("bash");
  c.args({"-c", script});
  c.cwd(cwd);
  c.env_remove("SKAV_DIR");
  c.env("PATH", std::filesystem::path(SKAV_BINARY).parent_path().string() + ":/usr/bin:/bin");
  auto r = c.run();
  EXPECT_TRUE(r.has_value());
  return r ? r->out : std::string();
}

TEST(PageCompletion, OffersPageNames) {
  Vault v;
  v.write("Gardening.md", "[[Compost]]\n");
  v.write("garden/Garlic notes.md", "plain\n");
  v.write("Compost.md", "plain\n");
  const std::string elsewhere = std::filesystem::temp_directory_path().string();
  const struct {
    std::vector<std::string> words;
    std::string cwd, offered;
  } cases[] = {
      {{"skav", "links", "Gar"}, v.root(), "Gardening|Garlic\\ notes|"},
      {{"skav", "backlinks", "Com"}, v.root(), "Compost|"},
      {{"skav", "-d", v.root(), "links", "Gard"}, elsewhere, "Gardening|"},
      {{"skav", "--dir", "=", v.root(), "path", "Gardening", "C"}, elsewhere, "Compost|"},
      {{"skav", "search", "x", "--near", "Garl"}, v.root(), "Garlic\\ notes|"},
      {{"skav", "history", "page", "Comp"}, v.root(), "Compost|"},
      {{"skav", "links", "Nothing"}, v.root(), "|"},
  };
  for (const auto& c : cases) EXPECT_EQ(offered(c.words, c.cwd), c.offered) << c.words.back();
  EXPECT_FALSE(v.exists(".skav")) << "completing writes nothing into the vault";
}

// fish the same, from its completion of a whole line.
TEST(PageCompletion, FishOffersPageNamesToo) {
  Vault v;
  v.write("Gardening.md", "[[Compost]]\n");
  v.write("garden/Garlic notes.md", "plain\n");
  v.write("Compost.md", "plain\n");
  const std::string bin = std::filesystem::path(SKAV_BINARY).parent_path().string();
  for (const auto& [line, offered] : std::vector<std::pair<std::string, std::string>>{
           {"skav links Gar", "Gardening|Garlic notes|"},
           {"skav -d " + v.root() + " path Gardening Co", "Compost|"},
       }) {
    proc::Command c("fish");
    c.args({"--no-config", "-c",
            "skav completions fish | source; for l in (complete -C '" + line +
                "'); printf '%s|' (string split -f1 \\t -- $l); end"});
    c.cwd(line.find(" -d ") == std::string::npos ? v.root() : std::filesystem::temp_directory_path().string());
    c.env_remove("SKAV_DIR");
    c.env("PATH", bin + ":/usr/bin:/bin");
    auto r = c.run();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, offered) << line << "\n" << r->err;
  }
}

// zsh: the page arguments complete from the vault's page names (compadd
// is zsh's to filter by what is typed; here it prints what it is given).
TEST(PageCompletion, ZshOffersThePagesOfTheVaultNamed) {
  Vault v;
  v.write("Gardening.md", "[[Compost]]\n");
  v.write("garden/Garlic notes.md", "plain\n");
  proc::Command c("zsh");
  c.args({"-f", "-c",
          "compdef() { :; }; source <(skav completions zsh); compadd() { printf '%s|' \"${(@P)${@[-1]}}\"; }; "
          "BUFFER=\"skav -d " +
              v.root() + " links Gar\"; _skav_pages"});
  c.cwd(std::filesystem::temp_directory_path().string());
  c.env_remove("SKAV_DIR");
  c.env("PATH", std::filesystem::path(SKAV_BINARY).parent_path().string() + ":/usr/bin:/bin");
  auto r = c.run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "Gardening|Garlic notes|") << r->err;
}

// What a shell other than bash offers: `script` runs in `shell` with the
// generated script loaded first; `cwd` as for `offered`.
proc::Output run_shell(const std::string& shell, const std::vector<std::string>& args, const std::string& cwd) {
  proc::Command c(shell);
  c.args(args);
  c.cwd(cwd);
  c.env_remove("SKAV_DIR");
  c.env("PATH", std::filesystem::path(SKAV_BINARY).parent_path().string() + ":/usr/bin:/bin");
  auto r = c.run();
  EXPECT_TRUE(r.has_value());
  return r ? *r : proc::Output{};
}

// elvish: the arg-completer puts the vault's page names (elvish filters
// them by what is typed). Outside a terminal the editor is not there, so
// a stand-in of the two editor functions the script calls goes first.
TEST(PageCompletion, ElvishOffersThePagesOfTheVaultNamed) {
  Vault v;
  v.write("Gardening.md", "[[Compost]]\n");
  v.write("garden/Garlic notes.md", "plain\n");
  const std::string elsewhere = std::filesystem::temp_directory_path().string();
  const std::string stub =
      "var edit: = (ns [&completion:=(ns [&arg-completer=[&]])"
      " &complex-candidate~={|text &display='' &code-suffix=''| put $text}"
      " &complete-filename~={|p| put $p}])\n";
  const struct {
    std::string words;  // elvish words, the last one being completed
    std::string cwd, offered;
  } cases[] = {
      {"skav -d '" + v.root() + "' links Gar", elsewhere, "Gardening|Garlic notes|"},
      {"skav '--dir=" + v.root() + "' path Gardening ''", elsewhere, "Gardening|Garlic notes|"},
      {"skav search x --near ''", v.root(), "Gardening|Garlic notes|"},
      {"skav -d /nonexistent links ''", elsewhere, ""},
  };
  for (const auto& c : cases) {
    const std::string script = stub +
                               "eval (skav completions elvish | slurp)\n"
                               "$edit:completion:arg-completer[skav] " +
                               c.words + " | each {|w| if (str:has-prefix $w Gar) { print $w'|' } }\n";
    const proc::Output r = run_shell("elvish", {"-norc", "-c", "use str\n" + script}, c.cwd);
    EXPECT_EQ(r.out, c.offered) << c.words << "\n" << r.err;
  }
  EXPECT_FALSE(v.exists(".skav")) << "completing writes nothing into the vault";
}

// PowerShell: every page argument calls the script's page function, which
// reads `list --json` of the vault the line names. Where pwsh is installed
// the completer runs too.
TEST(PageCompletion, PowerShellOffersThePagesOfTheVaultNamed) {
  Vault v;
  v.write("Gardening.md", "[[Compost]]\n");
  v.write("garden/Garlic notes.md", "plain\n");
  const proc::Output script = run_shell("skav", {"completions", "powershell"}, v.root());
  ASSERT_TRUE(script.status.success()) << script.err;
  EXPECT_NE(script.out.find("function __skav_pages {"), std::string::npos);
  EXPECT_NE(script.out.find("& 'skav' @dir --json list 2>$null"), std::string::npos);
  // `links PAGE` and `path FROM TO` complete from it; `--near PAGE` too.
  const std::size_t links = script.out.rfind("'skav__links' {");
  ASSERT_NE(links, std::string::npos);
  const std::size_t links_end = script.out.find("break", links);
  EXPECT_NE(script.out.substr(links, links_end - links).find("__skav_pages"), std::string::npos);
  const std::size_t near = script.out.rfind("'skav__search;--near' {");
  ASSERT_NE(near, std::string::npos);
  EXPECT_NE(script.out.substr(near, 120).find("__skav_pages"), std::string::npos);

  proc::Command probe("sh");
  probe.args({"-c", "command -v pwsh"});
  if (auto found = probe.run(); !found || !found->status.success()) GTEST_SKIP() << "pwsh is not installed";
  const std::string line = "skav -d '" + v.root() + "' links Gar";
  const proc::Output r =
      run_shell("pwsh",
                {"-NoProfile", "-Command",
                 "skav completions powershell | Out-String | Invoke-Expression; "
                 "(TabExpansion2 -inputScript \"" +
                     line + "\" -cursorColumn " + std::to_string(line.size()) +
                     ").CompletionMatches | ForEach-Object { $_.CompletionText + '|' } | Join-String"},
                std::filesystem::temp_directory_path().string());
  EXPECT_EQ(r.out, "Gardening|'Garlic notes'|\n") << r.err;
}

// A name that carries a quote, a backslash, a blank or a "$" reaches the
// command as it is, in every shell a script is made for: bash's words are
// read back as the shell reads them, the others' candidates are the names.
TEST(PageCompletion, EveryShellKeepsNamesWithSpecials) {
  Vault v;
  for (const char* name : {"Say \"hi\"", "It's", "back\\slash", "two words", "cost $5"})
    v.write(std::string(name) + ".md", "plain\n");
  const std::string all = "back\\slash|cost $5|It's|Say \"hi\"|two words|";
  const std::string bash_words =
      "\n_skav\nfor w in \"${COMPREPLY[@]}\"; do eval \"set -- $w\"; printf '%s|' \"$1\"; done";
  const std::string elvish_stub =
      "var edit: = (ns [&completion:=(ns [&arg-completer=[&]])"
      " &complex-candidate~={|text &display='' &code-suffix=''| put $text}"
      " &complete-filename~={|p| put $p}])\n";
  const struct {
    std::string shell;
    std::vector<std::string> args;
    std::string offered;
  } cases[] = {
      {"bash", {"-c", "source <(skav completions bash)\nCOMP_WORDS=(skav links '')\nCOMP_CWORD=2" + bash_words}, all},
      {"bash",
       {"-c", "source <(skav completions bash)\nCOMP_WORDS=(skav links cost)\nCOMP_CWORD=2" + bash_words},
       "cost $5|"},
      {"bash",
       {"-c", "source <(skav completions bash)\nCOMP_WORDS=(skav links 'Say\\ \\\"')\nCOMP_CWORD=2" + bash_words},
       "Say \"hi\"|"},
      {"zsh",
       {"-f", "-c",
        "compdef() { :; }; source <(skav completions zsh); compadd() { printf '%s|' \"${(@P)${@[-1]}}\"; }; "
        "BUFFER='skav links '; _skav_pages"},
       all},
      {"fish",
       {"--no-config", "-c",
        "skav completions fish | source; for l in (complete -C 'skav links '); printf '%s|' (string split -f1 \\t -- "
        "$l); end"},
       all},
      {"elvish",
       {"-norc", "-c",
        elvish_stub + "eval (skav completions elvish | slurp)\n"
                      "$edit:completion:arg-completer[skav] skav links '' | each {|w| print $w'|' }\n"},
       all},
  };
  for (const auto& c : cases) {
    const proc::Output r = run_shell(c.shell, c.args, v.root());
    EXPECT_EQ(r.out, c.offered) << c.shell << " " << c.args.back() << "\n" << r.err;
  }
}

}  // namespace
}  // namespace skav::testing
