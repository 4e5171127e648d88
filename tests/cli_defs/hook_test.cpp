/*
 * Feeds hook command lines to the parser and compares the outcome with complete expected records,
 * or checks that the line is refused. Accepted lines go to expect_records as pairs of words and
 * record, so one entry pins both the given values and the defaults. Refused lines go to
 * expect_rejected, whose result carries the rendered error that is handed on to expect_in_order.
 * The tests share no state and can run in any order.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/hook.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST(HookGroup, RunningAndInspectionRecords) {
  namespace h = cmd::hook;
  // A changed default breaks entries that never mention the option: a bare dry-run must yield
  // theme "default" and limit 50. The limit spans the whole unsigned 64-bit range, 0 to
  // 18446744073709551615, and takes a leading plus, so +7 becomes 7. Words after -- are kept as
  // they stand, even --x, and the theme name need not exist for the line to parse.
  expect_records<cmd::Hook, cmd::HookCommands>({
      {{"hook", "list"}, h::List{"default"}},
      {{"hook", "list", "--theme", "no-such-theme"}, h::List{"no-such-theme"}},
      {{"hook", "run", "post-build"}, h::Run{"post-build", "default", {}}},
      {{"hook", "run", "post-build", "--", "a", "b"}, h::Run{"post-build", "default", {"a", "b"}}},
      {{"hook", "run", "pre-build", "--theme", "docs", "--", "{\"k\":1}", "--x"},
       h::Run{"pre-build", "docs", {"{\"k\":1}", "--x"}}},
      {{"hook", "coverage"}, h::Coverage{"default", std::nullopt}},
      {{"hook", "coverage", "--stage", "transform"}, h::Coverage{"default", HookStage::Transform}},
      {{"hook", "dry-run", "transform/callouts"}, h::DryRun{"transform/callouts", "default", 50}},
      {{"hook", "dry-run", "x/y", "--limit", "0"}, h::DryRun{"x/y", "default", 0}},
      {{"hook", "dry-run", "x/y", "--limit", "+7"}, h::DryRun{"x/y", "default", 7}},
      {{"hook", "dry-run", "x/y", "--limit", "18446744073709551615", "--theme", "t"},
       h::DryRun{"x/y", "t", UINT64_MAX}},
      {{"hook", "capabilities"}, h::Capabilities{"default", std::nullopt}},
      {{"hook", "capabilities", "--stage", "post-render"}, h::Capabilities{"default", HookStage::PostRender}},
  });
}

TEST(HookGroup, AuthoringRecords) {
  namespace h = cmd::hook;
  // Without --lang the record holds Py, and without --ecosystem it holds no adapter. Options may
  // precede the positionals, as in the banner entry. The fixture record keeps the --from value
  // first and the --hook value second, whichever came first on the command line.
  expect_records<cmd::Hook, cmd::HookCommands>({
      {{"hook", "new", "transform", "callouts"},
       h::New{HookStage::Transform, "callouts", HookLang::Py, std::nullopt, false}},
      {{"hook", "new", "pre-parse", "prelude", "--lang", "sh"},
       h::New{HookStage::PreParse, "prelude", HookLang::Sh, std::nullopt, false}},
      {{"hook", "new", "transform", "smallcaps", "--ecosystem", "pandoc", "--force"},
       h::New{HookStage::Transform, "smallcaps", HookLang::Py, EcosystemAdapter::Pandoc, true}},
      {{"hook", "new", "--lang", "js", "--ecosystem", "remark", "post-render", "banner"},
       h::New{HookStage::PostRender, "banner", HookLang::Js, EcosystemAdapter::Remark, false}},
      {{"hook", "test", "callouts"}, h::Test{"callouts", false}},
      {{"hook", "test", "callouts", "--update"}, h::Test{"callouts", true}},
      {{"hook", "fixture", "--hook", "callouts", "--from", "projects/q2"}, h::Fixture{"projects/q2", "callouts"}},
      {{"hook", "fixture", "--from", "a.md", "--hook", "h"}, h::Fixture{"a.md", "h"}},
      {{"hook", "watch", "callouts"}, h::Watch{"callouts"}},
  });
}

TEST(HookGroup, Rejections) {
  // The limit entries mark the edges of the number format: 18446744073709551616 is one above
  // UINT64_MAX, and a lone plus or an empty text has no digits. Value words match by exact case,
  // so Transform and Pandoc fail although transform and pandoc parse. A fixture needs both --from
  // and --hook.
  for (const Args& args : std::vector<Args>{
           {"hook", "run"},
           {"hook", "run", "post-build", "a"},  // extra only after --
           {"hook", "dry-run"},
           {"hook", "dry-run", "x/y", "--limit", "-1"},
           {"hook", "dry-run", "x/y", "--limit", "5x"},
           {"hook", "dry-run", "x/y", "--limit", ""},
           {"hook", "dry-run", "x/y", "--limit", "+"},
           {"hook", "dry-run", "x/y", "--limit", "18446744073709551616"},
           {"hook", "coverage", "--stage", "build"},
           {"hook", "capabilities", "--stage", "Transform"},
           {"hook", "list", "extra"},
           {"hook", "list", "--stage", "transform"},
           {"hook", "new", "build", "x"},
           {"hook", "new", "transform", "x", "--lang", "rb"},
           {"hook", "new", "transform", "x", "--lang", "PY"},
           {"hook", "new", "transform", "x", "--ecosystem", "Pandoc"},
           {"hook", "new", "transform"},
           {"hook", "new", "transform", "x", "--theme", "t"},
           {"hook", "test"},
           {"hook", "test", "x", "--update=yes"},
           {"hook", "fixture", "--from", "a"},
           {"hook", "fixture", "--hook", "h"},
           {"hook", "watch"},
           {"hook", "ls"},
       })
    expect_rejected(args);
}

TEST(HookGroup, ValueSetRejectionsListTheSetInOrder) {
  // The refused word leads the expected list because the message quotes it before the allowed
  // values.
  expect_in_order(expect_rejected({"hook", "coverage", "--stage", "build"}).rendered,
                  {"build", "pre-parse", "transform", "post-render"});
  expect_in_order(expect_rejected({"hook", "new", "transform", "x", "--lang", "rb"}).rendered,
                  {"rb", "py", "js", "sh"});
  expect_in_order(expect_rejected({"hook", "new", "transform", "x", "--ecosystem", "hugo"}).rendered,
                  {"hugo", "pandoc", "mdbook", "remark"});
}

}  // namespace
}  // namespace skav::main
