// `ast sample` and `ast diff`: the page AST a hook receives, and the
// structural diff of two AST files. Neither opens a vault: paths are used
// as written, relative to the working directory.
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/output.hpp"
#include "hooks/ast/diff.hpp"
#include "hooks/ast/json.hpp"
#include "hooks/ast/parse.hpp"
#include "main/commands/commands.hpp"
#include "render/render.hpp"

namespace skav::main {

namespace {

Status cmd_ast_sample(OutputMode mode, const cmd::ast::Sample& args) {
  auto text = fs::read_text_file(args.file);
  if (!text) return fail(std::move(text.error()).context("Cannot read page file: " + args.file));
  switch (args.stage) {
    case HookStage::PreParse:
      write_stdout(*text);
      return {};
    case HookStage::Transform: {
      const hooks::ast::Document doc = hooks::ast::parse_page(*text);
      if (mode == OutputMode::Json) {
        write_stdout(hooks::ast::to_json(doc, json::Layout::Compact));
      } else {
        write_stdout(hooks::ast::to_json(doc, json::Layout::Pretty) + "\n");
      }
      return {};
    }
    case HookStage::PostRender:
      // No known pages: every wikilink comes out as a link to a missing page.
      write_stdout(render::render_page_html(*text, render::PageLinks{}, "", "index.html"));
      return {};
  }
  return {};
}

Status cmd_ast_diff(OutputMode mode, const cmd::ast::Diff& args) {
  // Both files are read before either is parsed.
  auto before = fs::read_text_file(args.before);
  if (!before) return fail(std::move(before.error()).context("Cannot read before file: " + args.before));
  auto after = fs::read_text_file(args.after);
  if (!after) return fail(std::move(after.error()).context("Cannot read after file: " + args.after));
  auto b = json::from_text<json::Value>(*before);
  if (!b) return fail(b.error().to_error().context("Before file is not valid JSON: " + args.before));
  auto a = json::from_text<json::Value>(*after);
  if (!a) return fail(a.error().to_error().context("After file is not valid JSON: " + args.after));
  std::vector<hooks::ast::AstChange> changes;
  hooks::ast::diff_node(*b, *a, "", changes);
  if (mode == OutputMode::Json) {
    write_stdout(hooks::ast::changes_to_json(changes));
  } else if (changes.empty()) {
    write_stdout("No AST differences.\n");
  } else {
    write_stdout(hooks::ast::changes_to_text(changes));
  }
  // A non-empty diff fails the command after it is shown, with no message.
  if (!changes.empty()) return fail(Error::reported(ErrorKind::Failure));
  return {};
}

}  // namespace

Status cmd_ast(const GlobalOptions&, OutputMode mode, const cmd::Ast& args) {
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::ast::Sample>) {
          return cmd_ast_sample(mode, c);
        } else {
          return cmd_ast_diff(mode, c);
        }
      },
      args.command);
}

}  // namespace skav::main
