/*
 * Parses command lines of the ast group into records and checks which ones are refused.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/ast.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST(AstGroup, Records) {
  namespace a = cmd::ast;
  // Without --stage the record holds Transform. The option may stand before or after the path, and
  // a path that does not exist still parses, so finding the file is left to later code.
  expect_records<cmd::Ast, cmd::AstCommands>({
      {{"ast", "sample", "notes/page.md"}, a::Sample{"notes/page.md", HookStage::Transform}},
      {{"ast", "sample", "notes/page.md", "--stage", "pre-parse"}, a::Sample{"notes/page.md", HookStage::PreParse}},
      {{"ast", "sample", "--stage", "post-render", "no/such/file.md"},
       a::Sample{"no/such/file.md", HookStage::PostRender}},
      {{"ast", "diff", "before.json", "after.json"}, a::Diff{"before.json", "after.json"}},
  });
}

TEST(AstGroup, Rejections) {
  // Stage names are case-sensitive, so "Transform" is refused. sample takes exactly one path and
  // diff exactly two.
  for (const Args& args : std::vector<Args>{
           {"ast", "sample"},
           {"ast", "sample", "p.md", "--stage", "Transform"},
           {"ast", "sample", "p.md", "--stage", "parse"},
           {"ast", "sample", "a.md", "b.md"},
           {"ast", "diff", "before.json"},
           {"ast", "diff", "a.json", "b.json", "c.json"},
           {"ast", "print", "p.md"},
       })
    expect_rejected(args);
}

}  // namespace
}  // namespace skav::main
