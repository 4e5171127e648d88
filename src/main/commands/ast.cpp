// `ast sample` and `ast diff`: the page AST a hook receives, and the
// structural diff of two AST files. Neither opens a vault: paths are used
// as written, relative to the working directory.
#include "main/commands/ast.hpp"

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
#include "main/cli/group_builders.hpp"
#include "main/report.hpp"
#include "render/render.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

namespace {

// Takes the default word from the value set, so it is "transform" exactly as the parser spells it.
// The static string is built on the first call and lives until the program ends, which keeps the
// returned reference valid.
const std::string& ast_stage_default() {
  static const std::string text(name_of(HookStage::Transform));
  return text;
}

}  // namespace

// Builds both subcommands completely before moving them into the group; the moved arguments and
// commands must not be used afterwards.
cli::Command ast_command() {
  Arg file =
      required_positional("file", "FILE",
                          "Path to a Markdown file. Relative paths resolve against the current working directory "
                          "(not the vault root) so the command is usable outside an indexed vault");
  // The value stays a plain string. The file is not opened until cmd_ast_sample runs, so a missing
  // file is a run failure rather than a parse failure.
  file.value_parser(ValueParser::string().with_hint(ValueParser::Hint::FilePath));
  Arg stage = option("stage", "stage", "STAGE",
                     "Which pipeline stage's input to emit. Defaults to `transform`, which prints "
                     "the AST JSON a transform hook would receive");
  // With a default that belongs to the set, ast_sample can read the stage as a required value even
  // when `--stage` is omitted.
  stage.value_parser(value_set_parser<HookStage>()).default_value(ast_stage_default());
  Command sample = leaf("sample",
                        "Print the canonical skav-ext AST (or pre-parse text / post-render HTML) "
                        "for a page file");
  sample.arg(std::move(file)).arg(std::move(stage));

  Arg before = required_positional("before", "BEFORE", "Path to the *before* AST JSON file");
  before.value_parser(ValueParser::string().with_hint(ValueParser::Hint::FilePath));
  Arg after = required_positional("after", "AFTER", "Path to the *after* AST JSON file");
  after.value_parser(ValueParser::string().with_hint(ValueParser::Hint::FilePath));
  Command diff = leaf("diff",
                      "Tree-aware structural diff of two skav-ext AST JSON documents. Exits "
                      "non-zero when the diff is non-empty");
  diff.exit_status("0 the two documents are the same; non-zero when they differ or cannot be read; 2 a usage error");
  diff.arg(std::move(before)).arg(std::move(after));

  Command c = group("ast", "Inspect the skav-ext AST for a page or diff two AST documents");
  c.after_help(
       "Examples:\n"
       "  skav ast sample notes/page.md                  Print canonical AST JSON\n"
       "  skav ast sample notes/page.md --stage pre-parse  Print raw markdown input\n"
       "  skav ast diff before.json after.json           Tree diff of two AST files")
      .subcommand(std::move(sample))
      .subcommand(std::move(diff));
  return c;
}

namespace {

// The stage comes back as an enumeration variant, so cmd_ast_sample can switch on it without
// comparing words.
Mapped<ast::Sample> ast_sample(const ArgMatches& m) {
  SKAV_MAP_TRY(file, mapping::required_string(m, "file"));
  SKAV_MAP_TRY(stage, mapping::required_value<HookStage>(m, "stage"));
  return ast::Sample{.file = std::move(file), .stage = stage};
}

Mapped<ast::Diff> ast_diff(const ArgMatches& m) {
  SKAV_MAP_TRY(before, mapping::required_string(m, "before"));
  SKAV_MAP_TRY(after, mapping::required_string(m, "after"));
  return ast::Diff{.before = std::move(before), .after = std::move(after)};
}

}  // namespace

// The names compared here must equal those given to leaf in ast_command; a name with no branch
// becomes the invalid-subcommand error.
mapping::Mapped<Ast> ast_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(chosen, build::nested_subcommand(m));
  if (chosen.name == "sample") return into<Ast>(ast_sample(chosen.matches));
  if (chosen.name == "diff") return into<Ast>(ast_diff(chosen.matches));
  return tl::unexpected(mapping::invalid_subcommand(chosen.name));
}

}  // namespace cmd

namespace {

// Reads the file once and prints what the chosen stage takes as input. The output mode matters
// only for the transform stage; the other two print the same text in either mode.
Status cmd_ast_sample(OutputMode mode, const cmd::ast::Sample& args) {
  auto text = fs::read_text_file(args.file);
  if (!text) return fail(std::move(text.error()).context("Cannot read page file: " + args.file));
  switch (args.stage) {
    // The text goes out as it was read, with no newline added, so a file without a final newline
    // prints without one.
    case HookStage::PreParse: write_stdout(*text); return {};
    case HookStage::Transform: {
      const hooks::ast::Document doc = hooks::ast::parse_page(*text);
      // JSON mode writes the compact layout with nothing after it; otherwise the layout is
      // indented and ends in a newline.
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
  // Each of the three stages returns inside the switch, so this line is reached only by a value
  // outside the enumeration.
  return {};
}

// Prints the differences and also reports them through the status: success means both files were
// read, parsed and found equal. Each error names the side it came from, before or after, together
// with its path.
Status cmd_ast_diff(OutputMode mode, const cmd::ast::Diff& args) {
  // Both files are read before either is parsed.
  auto before = fs::read_text_file(args.before);
  if (!before) return fail(std::move(before.error()).context("Cannot read before file: " + args.before));
  auto after = fs::read_text_file(args.after);
  if (!after) return fail(std::move(after.error()).context("Cannot read after file: " + args.after));
  // Because both reads come first, a before file with invalid JSON is reported only once the after
  // file has proved readable.
  auto b = json::from_text<json::Value>(*before);
  // The JSON reader has its own error type, which is converted to the common one before the path
  // is added.
  if (!b) return fail(b.error().to_error().context("Before file is not valid JSON: " + args.before));
  auto a = json::from_text<json::Value>(*after);
  if (!a) return fail(a.error().to_error().context("After file is not valid JSON: " + args.after));
  // The order gives the diff its direction: `b` holds the before document and `a` the after
  // document.
  const std::vector<hooks::ast::AstChange> changes = hooks::ast::diff_documents(*b, *a);
  if (mode == OutputMode::Json) {
    // This branch comes ahead of the empty check so that JSON mode writes the change list even
    // when it is empty, and the plain sentence below never reaches a JSON consumer.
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

// Chooses the handler from the record's type at compile time; the global options are left unnamed
// because neither handler needs them.
Status cmd_ast(const GlobalOptions&, OutputMode mode, const cmd::Ast& args) {
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::ast::Sample>) {
          return cmd_ast_sample(mode, c);
        } else {
          // Takes whatever is not a Sample. A third alternative would land here and fail to
          // compile, since cmd_ast_diff accepts only a Diff.
          return cmd_ast_diff(mode, c);
        }
      },
      args.command);
}

}  // namespace skav::main
