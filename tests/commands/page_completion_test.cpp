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
          "BUFFER=\"skav -d " + v.root() + " links Gar\"; _skav_pages"});
  c.cwd(std::filesystem::temp_directory_path().string());
  c.env_remove("SKAV_DIR");
  c.env("PATH", std::filesystem::path(SKAV_BINARY).parent_path().string() + ":/usr/bin:/bin");
  auto r = c.run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "Gardening|Garlic notes|") << r->err;
}

}  // namespace
}  // namespace skav::testing
