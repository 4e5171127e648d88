/*
 * Checks the build command: its defaults, the spellings of the output option, a line with many
 * options set, the refusals and the help text.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/build.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST_F(Reports, Build) {
  cmd::Build b = parse_as<cmd::Build>({"build"});
  EXPECT_EQ(b.out_dir, "dist");
  EXPECT_EQ(b.theme, "default");
  EXPECT_FALSE(b.public_);
  EXPECT_FALSE(b.site_url);
  EXPECT_FALSE(b.safe_mode);
  EXPECT_FALSE(b.strict_parsers);
  EXPECT_TRUE(b.scan.exclude.empty());
  EXPECT_FALSE(b.scan.include_hidden);

  // The three spellings fill the same field.
  for (const char* form : {"-o", "--out-dir", "--out"})
    EXPECT_EQ(parse_as<cmd::Build>({"build", form, "site"}).out_dir, "site") << form;

  // The parser passes the theme name through without looking it up, so an unknown theme is no
  // parse error.
  cmd::Build full =
      parse_as<cmd::Build>({"build", "--include-hidden", "--strict-parsers", "--theme", "no-such-theme", "--site-url",
                            "https://notes.example.org/", "--safe-mode", "--public", "pub"});
  EXPECT_TRUE(full.strict_parsers && full.safe_mode && full.scan.include_hidden);
  EXPECT_EQ(full.theme, "no-such-theme");
  EXPECT_EQ(full.site_url, "https://notes.example.org/");
  EXPECT_EQ(full.public_, "pub");

  // --out is another name for --out-dir, so giving both repeats one option, and the error uses the
  // main name.
  expect_all_rejected({
      {{"build", "--out", "a", "--out-dir", "b"}, "--out-dir"},
      {{"build", "--out-dir"}, "--out-dir"},
      {{"build", "--site-url"}, "--site-url"},
  });
  std::string help = help_of({"build"});
  EXPECT_TRUE(contains(help, "-o, --out-dir <OUT_DIR>")) << help;
  // The search includes " <" so that it cannot match inside "--out-dir <OUT_DIR>".
  EXPECT_FALSE(contains(help, "--out <")) << help;
}

}  // namespace
}  // namespace skav::main
