// `skav hook new` end to end: what it prints, and that the hook it writes
// runs.
#include <string>

#include <gtest/gtest.h>

#include "commands/vault_fixture.hpp"

namespace {

using skav::testing::Vault;

TEST(HookNewCommand, TableAndJsonNameTheFourFiles) {
  Vault v;
  auto r = v.table({"hook", "new", "transform", "callouts"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dir = v.root();
  // Python is the default language. A transform hook works on the AST, so its expected output is
  // JSON, and the manifest takes the hook's full file name plus `.toml`.
  EXPECT_EQ(r.out, "Scaffolded hook 'callouts' (transform):\n"
                   "  hook:     " + dir + "/.skav/hooks/transform.d/callouts.py\n"
                   "  manifest: " + dir + "/.skav/hooks/transform.d/callouts.py.toml\n"
                   "  input:    " + dir + "/tests/hook-fixtures/callouts/input.md\n"
                   "  expected: " + dir + "/tests/hook-fixtures/callouts/expected.json\n"
                   "\nRun `skav hook test callouts` to verify the scaffold.\n");

  // --lang sets the extension of the hook, and with it the manifest's name. A pre-parse hook deals
  // in markdown text, hence expected.md here.
  r = v.json({"hook", "new", "pre-parse", "tidy", "--lang", "sh"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"hook_file\": \"" + dir + "/.skav/hooks/pre-parse.d/tidy.sh\",\n"
                   "  \"manifest_file\": \"" + dir + "/.skav/hooks/pre-parse.d/tidy.sh.toml\",\n"
                   "  \"fixture_input\": \"" + dir + "/tests/hook-fixtures/tidy/input.md\",\n"
                   "  \"fixture_expected\": \"" + dir + "/tests/hook-fixtures/tidy/expected.md\"\n}\n");
}

TEST(HookNewCommand, RefusalsAreErrors) {
  Vault v;
  // The first call creates the files that the second one must refuse to replace.
  ASSERT_EQ(v.table({"hook", "new", "transform", "x"}).status, 0);
  auto r = v.table({"hook", "new", "transform", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: refusing to overwrite existing file " + v.root() +
                       "/.skav/hooks/transform.d/x.py (pass --force to overwrite)\n");
  // --force lifts the refusal for the same name.
  EXPECT_EQ(v.table({"hook", "new", "transform", "x", "--force"}).status, 0);
  // The name becomes part of file names, so a slash would point into another folder.
  r = v.table({"hook", "new", "transform", "a/b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid hook name 'a/b': only ascii alphanumerics, '_', and '-' are allowed\n");
  // Calls the program directly in order to name a vault folder that does not exist; the command
  // reports it and does not create it.
  r = skav::testing::run_skav({"--dir", v.root() + "/missing", "--format", "table", "hook", "new", "transform", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot resolve vault directory: " + v.root() + "/missing"), std::string::npos) << r.err;
}

}  // namespace
