/*
 * Describes the command line of six command groups and turns parsed arguments back into typed
 * records. For each group, a `*_command` function builds the tree of subcommands and arguments,
 * and the matching `*_from_matches` function picks the nested subcommand by name, reads its
 * arguments by id and returns the record inside the group's variant, or the first error it meets.
 * The two halves are tied together by strings, so a subcommand name or argument id that differs
 * between them still compiles and fails only at run time. The only shared state is two default
 * texts, built on first use; no command is carried out here.
 */
#include "main/cli/commands_groups.hpp"

#include "main/cli/builders.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace skav::main::cmd {

namespace {

using cli::Arg;
using cli::ArgAction;
using cli::ArgMatches;
using cli::Command;
using cli::ValueParser;
using mapping::Mapped;
using build::flag;
using build::group;
using build::option;
using build::positional;
using build::required_positional;

// ---- building blocks of the definitions -------------------------------------

Arg unsigned_option(std::string id, std::string long_name, std::string value_name,
                    unsigned bits, std::string default_text, std::string help) {
  // `bits` must agree with the integer type the mapping function asks for: 64 goes with
  // `required_unsigned<std::uint64_t>`, 32 with `required_unsigned<std::uint32_t>`. Widening one
  // side alone would let the parser accept numbers that the record cannot hold. The default is
  // passed as text, like a word typed by the user, and it is what lets the mapping treat the
  // option as required even when it is omitted.
  Arg a = option(std::move(id), std::move(long_name), std::move(value_name), std::move(help));
  a.value_parser(ValueParser::unsigned_int(bits)).default_value(std::move(default_text));
  return a;
}

// `--theme` of the hook subcommands and `agent run`; ecosystem check words
// its help differently.
constexpr const char* kThemeHelp = "Theme name (looks in .skav/themes/<name>/hooks/)";

// The default value means an omitted `--theme` still reads as "default", so the mapping functions
// use `required_string` and the records hold a plain string, not an optional. The id "theme" is
// the lookup key in each of those functions and has to stay the same here and there.
Arg theme_option(std::string help = kThemeHelp) {
  Arg a = option("theme", "theme", "THEME", std::move(help));
  a.default_value("default");
  return a;
}

// Words after "--" only, all of them, in order.
Arg extra_positional() {
  // `num_args(1, SIZE_MAX)` sets no practical upper limit but asks for at least one word once the
  // argument is present. For example, `skav hook run post-build -- a b` gives `extra` the two
  // entries "a" and "b". The words are stored as typed; merging them as JSON fields is left to
  // whoever uses the record.
  Arg a = positional("extra", "EXTRA", "Extra JSON fields merged into the context (after --)");
  a.action(ArgAction::Append).num_args(1, SIZE_MAX).last();
  return a;
}

// No default is set on purpose of the mapping: `hook_coverage` and `hook_capabilities` read this
// id with `optional_value`, and an empty optional stands for every stage. Adding a default here
// would silently narrow both reports to one stage.
Arg stage_filter() {
  Arg a = option("stage", "stage", "STAGE", "Restrict the report to a single stage");
  a.value_parser(value_set_parser<HookStage>());
  return a;
}

// Default texts derived from typed defaults, produced once per process.
const std::string& hook_lang_default() {
  // The function-local static is initialised once, even with concurrent first calls, and lives
  // until the process ends, so the returned reference stays valid. Taking the text from `name_of`
  // keeps `--lang` in step with the spelling of the enum value.
  static const std::string text(name_of(HookLang::Py));
  return text;
}

// Names the same stage as the initialiser of `ast::Sample::stage` in the header. The two are
// written separately, so a change of default has to be made in both places.
const std::string& ast_stage_default() {
  static const std::string text(name_of(HookStage::Transform));
  return text;
}

// Makes a subcommand that carries out work itself and holds no further subcommands; nodes that
// only hold others are made with `group`. Arguments, examples and exit status texts are added by
// the caller afterwards.
Command leaf(std::string name, std::string about) {
  Command c(std::move(name));
  c.about(std::move(about));
  return c;
}

// ---- mapping helpers --------------------------------------------------------

// A nested record into its group's record.
template <class Group, class Rec>
Mapped<Group> into(Mapped<Rec> rec) {
  // `Mapped<Rec>` and `Mapped<Group>` are different types, so a failed result can't be returned as
  // it is. The error is taken out and wrapped again, and the test has to come before the
  // dereference below, which needs a value.
  if (!rec) return tl::unexpected(rec.error());
  // The braces initialise the group's single member, a variant, from the record, and the record's
  // type selects the alternative. This works because each variant lists a type once:
  // `into<Theme>(theme_remove(sub))` ends as a `Theme` whose `command` holds `theme::Remove`.
  return Group{std::move(*rec)};
}

}  // namespace

// ---- theme ------------------------------------------------------------------

cli::Command theme_command() {
  // `path` and `name` have no default, which lets the record tell "not given" from a given value.
  // `force` is a flag and always reads as true or false.
  Command install = leaf("install", "Install a theme from a git repository");
  install
      .arg(required_positional("source", "SOURCE",
                               "Theme source (user/repo, URL, or git@... with optional #ref)"))
      .arg(option("path", "path", "PATH", "Subdirectory within the repository to use as theme root"))
      .arg(option("name", "name", "NAME", "Override the installed theme directory name"))
      .arg(flag("force", "force", "Overwrite existing theme directory"));

  Command remove = leaf("remove", "Remove an installed theme");
  // The id "name" is a required positional here but an optional option of `install`. The two don't
  // clash, since each subcommand's arguments are read from its own matches.
  remove.arg(required_positional("name", "NAME", "Theme name to remove"));

  // The variable is called `exp` because `export` is a C++ keyword; the user still types "export".
  Command exp = leaf("export", "Export a bundled theme to .skav/themes/ for customisation");
  exp.arg(required_positional("name", "NAME", "Bundled theme name to export"))
      .arg(flag("force", "force", "Overwrite existing theme directory"));

  Command c = group("theme", "Theme management");
  // `list` takes no arguments and can be passed as a temporary. The other commands are moved in
  // and are left in a moved-from state, so arguments have to be added to them before this chain.
  c.subcommand(leaf("list", "List available themes (bundled + installed)"))
      .subcommand(std::move(install))
      .subcommand(std::move(remove))
      .subcommand(std::move(exp));
  return c;
}

namespace {

// `SKAV_MAP_TRY` binds a local to the value or leaves the function with the error, so the first
// failing lookup decides what is reported. The optional lookups have no error path, and absence
// travels on as an empty optional. The designated initialisers have to follow the order of the
// fields in `theme::Install`, a C++20 rule.
Mapped<theme::Install> theme_install(const ArgMatches& m) {
  SKAV_MAP_TRY(source, mapping::required_string(m, "source"));
  auto path = mapping::optional_string(m, "path");
  auto name = mapping::optional_string(m, "name");
  SKAV_MAP_TRY(force, mapping::required_flag(m, "force"));
  return theme::Install{.source = std::move(source), .path = std::move(path), .name = std::move(name), .force = force};
}

Mapped<theme::Remove> theme_remove(const ArgMatches& m) {
  SKAV_MAP_TRY(name, mapping::required_string(m, "name"));
  return theme::Remove{std::move(name)};
}

// `name` is passed on as text. Whether it names a bundled theme isn't checked at this point, so
// the code that uses the record has to deal with an unknown one.
Mapped<theme::Export> theme_export(const ArgMatches& m) {
  SKAV_MAP_TRY(name, mapping::required_string(m, "name"));
  SKAV_MAP_TRY(force, mapping::required_flag(m, "force"));
  return theme::Export{.name = std::move(name), .force = force};
}

}  // namespace

// Reads the arguments from the nested matches, not from `m`, which belongs to the group. Each
// string compared below has to equal the name given to `leaf` in `theme_command`; for `skav theme
// remove dusk`, `chosen.name` is "remove" and `sub` holds "name" = "dusk".
mapping::Mapped<Theme> theme_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(chosen, build::nested_subcommand(m));
  const ArgMatches& sub = chosen.matches;
  // No arguments means nothing can fail, so the record is built directly without a mapping
  // function or `into`.
  if (chosen.name == "list") return Theme{theme::List{}};
  if (chosen.name == "install") return into<Theme>(theme_install(sub));
  if (chosen.name == "remove") return into<Theme>(theme_remove(sub));
  if (chosen.name == "export") return into<Theme>(theme_export(sub));
  // Reached when a subcommand is defined in `theme_command` but has no branch above. The compiler
  // doesn't notice such a gap, so a new subcommand needs a definition, a record in the variant and
  // a branch here.
  return tl::unexpected(mapping::invalid_subcommand(chosen.name));
}

// ---- hook -------------------------------------------------------------------

cli::Command hook_command() {
  Command list = leaf("list", "List all active hooks for the current vault and theme");
  list.arg(theme_option());

  Command run = leaf("run", "Run a named hook with real vault context");
  // This text is what users are told about the exit status. It has to be changed along with the
  // behaviour, since scripts may depend on the numbers.
  run.exit_status("0 every hook succeeded; otherwise the status of the first hook that failed; 2 a usage error");
  run.arg(required_positional("name", "NAME", "Hook lifecycle name (e.g. post-build, pre-build)"))
      .arg(theme_option())
      .arg(extra_positional());

  Arg ecosystem = option(
      "ecosystem", "ecosystem", "ECOSYSTEM",
      "Scaffold against an ecosystem plugin adapter. Seeds the manifest fields the chosen "
      "ecosystem requires (so `dry-run`/`build` work without further hand-edits) and, for "
      "`pandoc`, drops a starter identity Lua filter on disk at the `lua_filter` path");
  // Without a default, an omitted `--ecosystem` reaches `hook::New` as an empty optional, meaning
  // that no adapter was chosen. The value set limits the option to the spellings of
  // `EcosystemAdapter`, so the mapping can return the enum instead of text.
  ecosystem.value_parser(value_set_parser<EcosystemAdapter>());
  // Has to be added to the command before `name`, because positionals are filled in order. In
  // `skav hook new transform callouts`, "transform" becomes the stage and "callouts" the extension
  // id; swapping the two would test "callouts" against the stage names.
  Arg stage = required_positional("stage", "STAGE",
                                  "Hook pipeline stage (pre-parse, transform, or post-render)");
  stage.value_parser(value_set_parser<HookStage>());
  Arg lang = option("lang", "lang", "LANG", "Implementation language for the scaffolded skeleton");
  // With the default in place, `skav hook new transform callouts` maps to `HookLang::Py`, and
  // `hook_new` can ask for `lang` as a required value. `--lang sh` replaces it.
  lang.value_parser(value_set_parser<HookLang>()).default_value(hook_lang_default());
  // Called `make` since `new` is a reserved word in C++.
  Command make = leaf("new", "Scaffold a new render-pipeline hook (skeleton + manifest + fixture)");
  // The long text adds where the files go: for stage transform, name callouts and extension py,
  // the skeleton is `.skav/hooks/transform.d/callouts.py` and the manifest
  // `.skav/hooks/transform.d/callouts.py.toml`. The manifest keeps the script's extension in its
  // name, and the warning against renaming it belongs to that rule.
  make.long_about(
          "Scaffold a new render-pipeline hook (skeleton + manifest + fixture).\n"
          "\n"
          "Writes the persistent-mode skeleton at `.skav/hooks/<stage>.d/<name>.<ext>` and the "
          "sidecar manifest at `.skav/hooks/<stage>.d/<name>.<ext>.toml` (the canonical form "
          "composition reads \u2014 do not rename to `<name>.toml`).")
      .after_help(
          "Examples:\n"
          "  skav hook new transform callouts\n"
          "  skav hook new pre-parse prelude --lang sh\n"
          "  skav hook new post-render banner --lang js\n"
          "  skav hook new transform smallcaps --ecosystem pandoc")
      .arg(std::move(stage))
      .arg(required_positional(
          "name", "NAME", "Extension id (also used as filename stem and template-var namespace)"))
      .arg(std::move(lang))
      .arg(std::move(ecosystem))
      .arg(flag("force", "force", "Overwrite existing scaffold files"));

  Command test = leaf("test",
                      "Run a render-pipeline hook against its test fixture and diff the output "
                      "against the stored golden. Non-zero exit on mismatch.");
  test.exit_status("0 the output matches the golden; non-zero on a mismatch or a failure; 2 a usage error");
  // `--update` switches the command from comparing to writing: the current output becomes the new
  // golden. It is off unless given, so a plain test run reports a mismatch and doesn't replace the
  // expected result.
  test.arg(required_positional("name", "NAME",
                               "Hook extension id to test. Looks for the hook under "
                               "`.skav/hooks/<stage>.d/<name>.*` and its fixture at "
                               "`tests/hook-fixtures/<name>/`"))
      .arg(flag("update", "update",
                "Regenerate the golden from the hook's current output instead of diffing "
                "(like `cargo insta accept`)"));

  Arg from = option("from", "from", "PAGE",
                    "Vault-relative page path (e.g. `projects/q2.md`; the `.md` suffix is optional)");
  // `option` alone leaves an argument optional. Both options of `fixture` are marked required
  // because neither has a sensible default and `hook_fixture` reads them with `required_string`;
  // without the mark, leaving one out would surface only during mapping.
  from.required();
  Arg hook_name = option("hook", "hook", "NAME", "Hook extension id whose fixture is populated");
  hook_name.required();
  Command fixture = leaf("fixture",
                         "Capture a vault page's pre- and post-hook forms into the hook's fixture "
                         "directory.");
  fixture.arg(std::move(from)).arg(std::move(hook_name));

  Command watch = leaf("watch",
                       "Watch a hook's source file and stream its stderr; restarts the "
                       "persistent-mode subprocess when the source changes.");
  watch.arg(required_positional("name", "NAME", "Hook extension id to watch"));

  Command coverage = leaf("coverage",
                          "Report per-hook coverage (matched pages, invocations, failures, "
                          "latency) for the most-recent build, or a fresh dry-run against the "
                          "current vault if no build coverage has been persisted.");
  // The `--json` in the examples is the global flag, which is why it isn't among the arguments
  // here. `ecosystem check` differs by declaring a flag of its own with that name.
  coverage
      .after_help(
          "Examples:\n"
          "  skav hook coverage\n"
          "  skav hook coverage --json\n"
          "  skav hook coverage --stage transform")
      .arg(theme_option())
      .arg(stage_filter());

  Command dry_run = leaf("dry-run",
                         "Evaluate a hook's selector against the vault and print the matched "
                         "pages. The hook is NOT invoked. Exits 0 if any pages match; 1 if zero "
                         "match.");
  // By this contract, status 1 covers both "no page matched" and a failure, so a script can't tell
  // them apart by the number alone. Status 0 needs at least one match.
  dry_run.exit_status("0 some page matches; 1 no page matches, or a failure; 2 a usage error");
  // The doubled backslash in the help of `spec` is C++ escaping, and the user reads `\d+-`. As the
  // help describes it, a file with the stem `10-callouts` in the transform stage is selected by
  // `transform/callouts`, without the ordering number.
  dry_run
      .after_help(
          "Examples:\n"
          "  skav hook dry-run transform/callouts\n"
          "  skav hook dry-run pre-parse/prelude --limit 100\n"
          "  skav -d demo-vault hook dry-run transform/callouts")
      .arg(required_positional(
          "spec", "SPEC",
          "Hook selector in the form `<stage>/<name>`. `<stage>` is one of `pre-parse`, "
          "`transform`, or `post-render`; `<name>` matches the hook's extension_id (filename "
          "stem minus any leading `\\d+-` ordering prefix)"))
      .arg(theme_option())
      .arg(unsigned_option("limit", "limit", "LIMIT", 64, "50",
                           "Maximum number of matched pages to print"));

  Command capabilities = leaf("capabilities",
                              "Probe every composed hook and report supported stages, AST types, "
                              "and schema version.");
  // Takes the same two arguments as `coverage`, from the same helpers, so `--theme` and `--stage`
  // keep one spelling and one meaning in both reports.
  capabilities
      .long_about(
          "Probe every composed hook and report supported stages, AST types, and schema "
          "version.\n"
          "\n"
          "Each hook is spawned, asked for its capability probe, and shut down cleanly. "
          "Non-zero exit when any hook's probe fails.")
      .after_help(
          "Examples:\n"
          "  skav hook capabilities\n"
          "  skav hook capabilities --json\n"
          "  skav hook capabilities --stage transform")
      .arg(theme_option())
      .arg(stage_filter());

  Command c = group("hook", "Hook management");
  // The names given to `leaf` above, such as "new" and "dry-run", are what `hook_from_matches`
  // compares against, not the C++ variable names `make` and `dry_run`.
  c.subcommand(std::move(list))
      .subcommand(std::move(run))
      .subcommand(std::move(make))
      .subcommand(std::move(test))
      .subcommand(std::move(fixture))
      .subcommand(std::move(watch))
      .subcommand(std::move(coverage))
      .subcommand(std::move(dry_run))
      .subcommand(std::move(capabilities));
  return c;
}

namespace {

Mapped<hook::List> hook_list(const ArgMatches& m) {
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  return hook::List{std::move(theme)};
}

// `string_list` has no error path, so a run without words after `--` isn't a failure. `extra`
// keeps the order of the command line.
Mapped<hook::Run> hook_run(const ArgMatches& m) {
  SKAV_MAP_TRY(name, mapping::required_string(m, "name"));
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  auto extra = mapping::string_list(m, "extra");
  return hook::Run{.name = std::move(name), .theme = std::move(theme), .extra = std::move(extra)};
}

// `stage` and `lang` come back as enum values, which works only because the definitions attach the
// matching value sets. Each template argument has to name the same enum as the `value_set_parser`
// used for that id.
Mapped<hook::New> hook_new(const ArgMatches& m) {
  SKAV_MAP_TRY(stage, mapping::required_value<HookStage>(m, "stage"));
  SKAV_MAP_TRY(name, mapping::required_string(m, "name"));
  SKAV_MAP_TRY(lang, mapping::required_value<HookLang>(m, "lang"));
  auto ecosystem = mapping::optional_value<EcosystemAdapter>(m, "ecosystem");
  SKAV_MAP_TRY(force, mapping::required_flag(m, "force"));
  return hook::New{.stage = stage, .name = std::move(name), .lang = lang, .ecosystem = ecosystem, .force = force};
}

Mapped<hook::Test> hook_test(const ArgMatches& m) {
  SKAV_MAP_TRY(name, mapping::required_string(m, "name"));
  SKAV_MAP_TRY(update, mapping::required_flag(m, "update"));
  return hook::Test{.name = std::move(name), .update = update};
}

// Both lookups can end the function. `from` is passed on as written, so `projects/q2` and
// `projects/q2.md` stay different strings in the record, and treating them alike is up to its
// user.
Mapped<hook::Fixture> hook_fixture(const ArgMatches& m) {
  SKAV_MAP_TRY(from, mapping::required_string(m, "from"));
  // The local `hook` has the same name as the namespace, yet `hook::Fixture` below still compiles:
  // name lookup to the left of `::` skips variables. A plain `hook` in this function means the
  // string.
  SKAV_MAP_TRY(hook, mapping::required_string(m, "hook"));
  return hook::Fixture{.from = std::move(from), .hook = std::move(hook)};
}

Mapped<hook::Watch> hook_watch(const ArgMatches& m) {
  SKAV_MAP_TRY(name, mapping::required_string(m, "name"));
  return hook::Watch{std::move(name)};
}

// An absent stage isn't an error, so it is read inside the initialiser and not through
// `SKAV_MAP_TRY`, which would turn the optional into something that must be present.
Mapped<hook::Coverage> hook_coverage(const ArgMatches& m) {
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  return hook::Coverage{.theme = std::move(theme), .stage = mapping::optional_value<HookStage>(m, "stage")};
}

// `spec` stays one string, for example "transform/callouts". It isn't split into stage and name
// here, so a spec without a slash or with an unknown stage still produces a record. `limit` is 50
// when the option is omitted.
Mapped<hook::DryRun> hook_dry_run(const ArgMatches& m) {
  SKAV_MAP_TRY(spec, mapping::required_string(m, "spec"));
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  SKAV_MAP_TRY(limit, mapping::required_unsigned<std::uint64_t>(m, "limit"));
  return hook::DryRun{.spec = std::move(spec), .theme = std::move(theme), .limit = limit};
}

Mapped<hook::Capabilities> hook_capabilities(const ArgMatches& m) {
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  return hook::Capabilities{.theme = std::move(theme), .stage = mapping::optional_value<HookStage>(m, "stage")};
}

}  // namespace

// Follows the same pattern as `theme_from_matches`, but each of the nine branches goes through a
// mapping function, since even `list` has a `theme` to read.
mapping::Mapped<Hook> hook_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(chosen, build::nested_subcommand(m));
  const ArgMatches& sub = chosen.matches;
  if (chosen.name == "list") return into<Hook>(hook_list(sub));
  if (chosen.name == "run") return into<Hook>(hook_run(sub));
  if (chosen.name == "new") return into<Hook>(hook_new(sub));
  if (chosen.name == "test") return into<Hook>(hook_test(sub));
  if (chosen.name == "fixture") return into<Hook>(hook_fixture(sub));
  if (chosen.name == "watch") return into<Hook>(hook_watch(sub));
  if (chosen.name == "coverage") return into<Hook>(hook_coverage(sub));
  if (chosen.name == "dry-run") return into<Hook>(hook_dry_run(sub));
  if (chosen.name == "capabilities") return into<Hook>(hook_capabilities(sub));
  // Keeps an unmatched name from falling off the end of a function that has to return a value, and
  // puts the name in the error.
  return tl::unexpected(mapping::invalid_subcommand(chosen.name));
}

// ---- ecosystem --------------------------------------------------------------

cli::Command ecosystem_command() {
  Command check = leaf("check",
                       "Probe every registered ecosystem's runtime and report per-ecosystem "
                       "detection + version + configured-hook count + reachable plugins");
  // Only a configured ecosystem can make the check fail. A vault whose hooks use just Pandoc
  // filters is expected to pass on a machine that lacks mdBook, and one with no configured hooks
  // passes whatever is installed.
  check
      .long_about(
          "Probe every registered ecosystem's runtime and report per-ecosystem detection + "
          "version + configured-hook count + reachable plugins.\n"
          "\n"
          "Exit 0 when every *configured* ecosystem is available; non-zero only when the "
          "vault's hooks reference an ecosystem whose runtime is missing or below the minimum "
          "version. The zero-configured state always exits 0.")
      .arg(theme_option("Theme name (looks in `.skav/themes/<name>/hooks/`)"))
      // Shares id and long name with the global --json; under this subcommand
      // the word names this flag.
      .arg(flag("json", "json",
                "Emit machine-readable JSON instead of the table. Equivalent to the global "
                "`--json` flag; kept here so the per-command help is self-documenting"));

  Command c = group("ecosystem",
                    "Plugin-ecosystem introspection (Pandoc filters, mdBook preprocessors, remark "
                    "plugins)");
  c.after_help(
       "Examples:\n"
       "  skav ecosystem check               Report runtimes + configured hooks\n"
       "  skav ecosystem check --json        Machine-readable report for CI pre-flight")
      .subcommand(std::move(check));
  return c;
}

namespace {

// Reads `json` from the subcommand's own matches, where the id belongs to the flag declared in
// `check`. Dropping that declaration as a duplicate of the global flag would also mean changing
// this lookup.
Mapped<ecosystem::Check> ecosystem_check(const ArgMatches& m) {
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  SKAV_MAP_TRY(json, mapping::required_flag(m, "json"));
  return ecosystem::Check{.theme = std::move(theme), .json = json};
}

}  // namespace

// With a single subcommand, the name is still compared, so a second one added to the definition
// can't be mapped as `check` by mistake.
mapping::Mapped<Ecosystem> ecosystem_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(chosen, build::nested_subcommand(m));
  if (chosen.name == "check") return into<Ecosystem>(ecosystem_check(chosen.matches));
  return tl::unexpected(mapping::invalid_subcommand(chosen.name));
}

// ---- ast --------------------------------------------------------------------

cli::Command ast_command() {
  Arg file = required_positional(
      "file", "FILE",
      "Path to a Markdown file. Relative paths resolve against the current working directory "
      "(not the vault root) so the command is usable outside an indexed vault");
  // The value stays a string; the hint only marks it as a file path. Whether the file exists is
  // left to the code that opens it.
  file.value_parser(ValueParser::string().with_hint(ValueParser::Hint::FilePath));
  Arg stage = option("stage", "stage", "STAGE",
                     "Which pipeline stage's input to emit. Defaults to `transform`, which prints "
                     "the AST JSON a transform hook would receive");
  // The help above spells out `transform` in prose while the default is derived from the enum, so
  // changing the default means changing the sentence as well. Because of the default, `skav ast
  // sample notes/page.md` maps to `HookStage::Transform`.
  stage.value_parser(value_set_parser<HookStage>()).default_value(ast_stage_default());
  Command sample = leaf("sample",
                        "Print the canonical skav-ext AST (or pre-parse text / post-render HTML) "
                        "for a page file");
  sample.arg(std::move(file)).arg(std::move(stage));

  // Order matters for the two positionals: the first path is the old document and the second the
  // new one. Adding them in the other order would reverse the direction of the reported changes.
  Arg before = required_positional("before", "BEFORE", "Path to the *before* AST JSON file");
  before.value_parser(ValueParser::string().with_hint(ValueParser::Hint::FilePath));
  Arg after = required_positional("after", "AFTER", "Path to the *after* AST JSON file");
  after.value_parser(ValueParser::string().with_hint(ValueParser::Hint::FilePath));
  Command diff = leaf("diff",
                      "Tree-aware structural diff of two skav-ext AST JSON documents. Exits "
                      "non-zero when the diff is non-empty");
  // A difference and an unreadable file both give a non-zero status other than the usage error's
  // 2, so the text promises only that 0 means "same".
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

// `file` is copied into the record unresolved. As its help says, a relative path counts from the
// working directory and not from the vault root, unlike the page path of `hook fixture`.
Mapped<ast::Sample> ast_sample(const ArgMatches& m) {
  SKAV_MAP_TRY(file, mapping::required_string(m, "file"));
  SKAV_MAP_TRY(stage, mapping::required_value<HookStage>(m, "stage"));
  return ast::Sample{.file = std::move(file), .stage = stage};
}

// Carries two paths and reads neither file. The record here is `ast::Diff`; the qualifier is
// needed because `cmd` has a `Diff` of its own.
Mapped<ast::Diff> ast_diff(const ArgMatches& m) {
  SKAV_MAP_TRY(before, mapping::required_string(m, "before"));
  SKAV_MAP_TRY(after, mapping::required_string(m, "after"));
  return ast::Diff{.before = std::move(before), .after = std::move(after)};
}

}  // namespace

// Passes `chosen.matches` straight on instead of naming it first; the nested matches are used as
// in the other groups.
mapping::Mapped<Ast> ast_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(chosen, build::nested_subcommand(m));
  if (chosen.name == "sample") return into<Ast>(ast_sample(chosen.matches));
  if (chosen.name == "diff") return into<Ast>(ast_diff(chosen.matches));
  return tl::unexpected(mapping::invalid_subcommand(chosen.name));
}

// ---- agent ------------------------------------------------------------------

cli::Command agent_command() {
  // Each occurrence takes zero or more pages; occurrences accumulate.
  Arg pages = option("target_pages", "pages", "TARGET_PAGES",
                     "Target pages for the agent (empty = vault-wide)");
  // For example, `--pages "Note A" "Note B" --pages "Note C"` gives three pages in that order. The
  // lower bound of 0 lets a bare `--pages` through, which adds nothing and so means the same as
  // leaving the option out: vault-wide.
  pages.action(ArgAction::Append).num_args(0, SIZE_MAX);
  Command run = leaf("run", "Run an on-agent hook with task context");
  run.exit_status("0 every hook accepted the action; otherwise the status of the first hook that refused it; 2 a usage error");
  // In the second example, `name` comes before `--pages`. As that option takes any number of
  // words, a name written right after it could be read as one more page.
  run.after_help(
         "Examples:\n"
         "  skav agent run link-checker\n"
         "  skav agent run summariser --pages \"Note A\" \"Note B\" --budget 4000")
      .arg(required_positional("name", "NAME", "Agent task name"))
      .arg(theme_option())
      .arg(std::move(pages))
      .arg(unsigned_option("budget", "budget", "BUDGET", 32, "0",
                           "Token budget for the agent action (0 = unlimited)"))
      .arg(extra_positional());

  Command c = group("agent", "Agent lifecycle integration");
  c.subcommand(std::move(run));
  return c;
}

namespace {

// The id "target_pages" is looked up, not the long name "pages" that the user types. An empty list
// is a valid result and is passed on as such, with no error or substitute.
Mapped<agent::Run> agent_run(const ArgMatches& m) {
  SKAV_MAP_TRY(name, mapping::required_string(m, "name"));
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  auto target_pages = mapping::string_list(m, "target_pages");
  // The 32-bit type matches the width given to `unsigned_option` in `agent_command`, which caps
  // the budget at 4294967295. An omitted option gives 0, which means no limit and not a budget of
  // nothing.
  SKAV_MAP_TRY(budget, mapping::required_unsigned<std::uint32_t>(m, "budget"));
  auto extra = mapping::string_list(m, "extra");
  return agent::Run{.name = std::move(name),
                    .theme = std::move(theme),
                    .target_pages = std::move(target_pages),
                    .budget = budget,
                    .extra = std::move(extra)};
}

}  // namespace

mapping::Mapped<Agent> agent_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(chosen, build::nested_subcommand(m));
  if (chosen.name == "run") return into<Agent>(agent_run(chosen.matches));
  return tl::unexpected(mapping::invalid_subcommand(chosen.name));
}

// ---- reason -----------------------------------------------------------------

cli::Command reason_command() {
  Command status = leaf("status", "Show current reasoning status: conclusions from vault-wide TVL");
  // The four flags are independent: none excludes another, and none is on by default. `skav reason
  // status --positive --definite` maps to two true and two false fields, and how they combine is
  // settled where the record is used.
  status.arg(flag("positive", "positive", "Show only positive conclusions (+D, +d)"))
      .arg(flag("negative", "negative", "Show only negative conclusions (-D, -d)"))
      .arg(flag("definite", "definite", "Show only definite conclusions (+D, -D)"))
      .arg(flag("defeasible", "defeasible", "Show only defeasible conclusions (+d, -d)"))
      .arg(option("literal", "literal", "LITERAL",
                  "Filter conclusions by literal name pattern (supports * and ? wildcards)"));

  // The id `output_as` differs from the long name `as`, and the mapping needs the id. `export`
  // below uses the same pair with another value set, so the two ids have to be read back with
  // different enum types.
  Arg explain_as = option("output_as", "as", "OUTPUT_AS",
                          "Output format for the explanation (the global -f/--format picks table or "
                          "JSON for the other commands)");
  // The default is a literal here, unlike the language and stage defaults that come from
  // `name_of`. It has to be a spelling in the `ExplainFormat` set and should agree with the
  // `ExplainFormat::Json` initialiser in the header.
  explain_as.value_parser(value_set_parser<ExplainFormat>()).default_value("json");
  Command explain = leaf("explain", "Explain why a conclusion holds (proof tree with provenance)");
  explain
      .arg(required_positional("literal", "LITERAL",
                               "Literal to explain (e.g. \"flies\", \"~guilty\")"))
      .arg(unsigned_option("depth", "depth", "DEPTH", 64, "10", "Maximum proof tree depth"))
      .arg(std::move(explain_as));

  Arg file = option("file", "file", "FILE", "Read hypothetical TVL from a file instead of inline");
  file.value_parser(ValueParser::string().with_hint(ValueParser::Hint::FilePath));
  Command what_if = leaf("what-if", "Hypothetical reasoning: what if facts/rules were added?");
  // `tvl` uses `positional`, not `required_positional`, because the text can come from `--file`
  // instead. Nothing in this definition links the two, so the record can carry either, both or
  // neither.
  what_if
      .arg(positional("tvl", "TVL", "Inline TVL to add hypothetically (e.g. \"(given bird)\")"))
      .arg(std::move(file))
      .arg(option("goal", "goal", "GOAL",
                  "Focus diff on a specific literal (e.g. \"flies\", \"~guilty\")"));

  Command why_not = leaf("why-not", "Why is a literal not provable?");
  why_not.arg(required_positional("literal", "LITERAL",
                                  "Literal to analyze (e.g. \"flies\", \"~guilty\")"));

  Command require = leaf("require", "What facts are needed to prove a literal? (abductive reasoning)");
  // Here the id has an underscore and the long name a hyphen: the user types `--max-solutions 3`,
  // and `reason_require` looks up "max_solutions". The default of 5 applies when the option is
  // omitted.
  require
      .arg(required_positional(
          "literal", "LITERAL",
          "Goal literal to make provable (e.g. \"ready-for-production\", \"~guilty\")"))
      .arg(unsigned_option("max_solutions", "max-solutions", "MAX_SOLUTIONS", 64, "5",
                           "Maximum number of solution sets to return"))
      .arg(option("assume", "assume", "ASSUME",
                  "Assume these facts already true (inline TVL, e.g. \"(given bird)\")"));

  Command conflicts = leaf("conflicts", "Analyze unresolved logical conflicts in the theory");
  // `--fail-on-conflicts` lets conflicts be reported without counting as an error by default; with
  // it, finding some leads to status 1. That makes the command usable both for reading and as a
  // gate in scripts.
  conflicts.arg(flag("suggest", "suggest", "Suggest resolutions for each conflict"))
      .arg(flag("fail_on_conflicts", "fail-on-conflicts", "Exit non-zero (1) if conflicts are found"));

  Arg export_as = option("output_as", "as", "OUTPUT_AS",
                         "Output format: tvl (reconstructed TVL with provenance comments), json "
                         "(structured theory). Renamed from --format to avoid collision with the "
                         "global -f/--format flag");
  // `TheoryExportFormat` is a separate set from the one `explain` uses, so a format added to one
  // isn't offered by the other.
  export_as.value_parser(value_set_parser<TheoryExportFormat>()).default_value("json");
  Command exp = leaf("export", "Export the combined theory (TVL with provenance or structured JSON)");
  exp.arg(std::move(export_as))
      .arg(flag("with_conclusions", "with-conclusions",
                "Include reasoning results (conclusions) in the export"));

  Command provenance = leaf(
      "provenance", "Trace full provenance for a conclusion, cross-referenced with the link graph");
  provenance.arg(required_positional(
      "literal", "LITERAL",
      "Literal to trace (e.g. \"flies\", \"~guilty\", \"decided-use-redis\")"));

  Command c = group("reason", "Defeasible reasoning over vault-wide TVL");
  // Completes the tree after every subcommand has its arguments. A command left out of this chain
  // would be unreachable even with a branch in `reason_from_matches`.
  c.subcommand(std::move(status))
      .subcommand(std::move(explain))
      .subcommand(std::move(what_if))
      .subcommand(std::move(why_not))
      .subcommand(std::move(require))
      .subcommand(std::move(conflicts))
      .subcommand(std::move(exp))
      .subcommand(std::move(provenance));
  return c;
}

namespace {

// Flags go through `SKAV_MAP_TRY` although the user may omit them: an omitted flag is false, not
// missing, so an error here points to an id that the definition doesn't declare.
Mapped<reason::Status> reason_status(const ArgMatches& m) {
  SKAV_MAP_TRY(positive, mapping::required_flag(m, "positive"));
  SKAV_MAP_TRY(negative, mapping::required_flag(m, "negative"));
  SKAV_MAP_TRY(definite, mapping::required_flag(m, "definite"));
  SKAV_MAP_TRY(defeasible, mapping::required_flag(m, "defeasible"));
  return reason::Status{.positive = positive,
                        .negative = negative,
                        .definite = definite,
                        .defeasible = defeasible,
                        .literal = mapping::optional_string(m, "literal")};
}

// With just a literal, as in `skav reason explain flies`, the record has depth 10 and
// `ExplainFormat::Json`, both taken from the definition's defaults and not from the initialisers
// in the header.
Mapped<reason::Explain> reason_explain(const ArgMatches& m) {
  SKAV_MAP_TRY(literal, mapping::required_string(m, "literal"));
  SKAV_MAP_TRY(depth, mapping::required_unsigned<std::uint64_t>(m, "depth"));
  SKAV_MAP_TRY(output_as, mapping::required_value<ExplainFormat>(m, "output_as"));
  return reason::Explain{.literal = std::move(literal), .depth = depth, .output_as = output_as};
}

// Contains no lookup that can fail, so it always returns a record, even with all three fields
// empty. The user of the record has to decide what an empty request means and which of `tvl` and
// `file` counts when both are set.
Mapped<reason::WhatIf> reason_what_if(const ArgMatches& m) {
  auto tvl = mapping::optional_string(m, "tvl");
  auto file = mapping::optional_string(m, "file");
  auto goal = mapping::optional_string(m, "goal");
  return reason::WhatIf{.tvl = std::move(tvl), .file = std::move(file), .goal = std::move(goal)};
}

Mapped<reason::WhyNot> reason_why_not(const ArgMatches& m) {
  SKAV_MAP_TRY(literal, mapping::required_string(m, "literal"));
  return reason::WhyNot{std::move(literal)};
}

// The literal is moved into the record first and `assume` is read while the braces are evaluated.
// Braced initialisers run from left to right, and the two steps don't touch the same data.
Mapped<reason::Require> reason_require(const ArgMatches& m) {
  SKAV_MAP_TRY(literal, mapping::required_string(m, "literal"));
  SKAV_MAP_TRY(max_solutions, mapping::required_unsigned<std::uint64_t>(m, "max_solutions"));
  return reason::Require{
      .literal = std::move(literal), .max_solutions = max_solutions, .assume = mapping::optional_string(m, "assume")};
}

Mapped<reason::Conflicts> reason_conflicts(const ArgMatches& m) {
  SKAV_MAP_TRY(suggest, mapping::required_flag(m, "suggest"));
  SKAV_MAP_TRY(fail_on_conflicts, mapping::required_flag(m, "fail_on_conflicts"));
  return reason::Conflicts{.suggest = suggest, .fail_on_conflicts = fail_on_conflicts};
}

// Asking for `ExplainFormat` here by mistake would still find the id, because `explain` uses the
// same one, but the definition parses it with the `TheoryExportFormat` set.
Mapped<reason::Export> reason_export(const ArgMatches& m) {
  SKAV_MAP_TRY(output_as, mapping::required_value<TheoryExportFormat>(m, "output_as"));
  SKAV_MAP_TRY(with_conclusions, mapping::required_flag(m, "with_conclusions"));
  return reason::Export{.output_as = output_as, .with_conclusions = with_conclusions};
}

Mapped<reason::Provenance> reason_provenance(const ArgMatches& m) {
  SKAV_MAP_TRY(literal, mapping::required_string(m, "literal"));
  return reason::Provenance{std::move(literal)};
}

}  // namespace

// The compared names are the hyphenated ones from the command line, such as "what-if" and
// "why-not". Renaming a subcommand in `reason_command` alone would send it to the error at the
// end.
mapping::Mapped<Reason> reason_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(chosen, build::nested_subcommand(m));
  const ArgMatches& sub = chosen.matches;
  if (chosen.name == "status") return into<Reason>(reason_status(sub));
  if (chosen.name == "explain") return into<Reason>(reason_explain(sub));
  if (chosen.name == "what-if") return into<Reason>(reason_what_if(sub));
  if (chosen.name == "why-not") return into<Reason>(reason_why_not(sub));
  if (chosen.name == "require") return into<Reason>(reason_require(sub));
  if (chosen.name == "conflicts") return into<Reason>(reason_conflicts(sub));
  if (chosen.name == "export") return into<Reason>(reason_export(sub));
  if (chosen.name == "provenance") return into<Reason>(reason_provenance(sub));
  return tl::unexpected(mapping::invalid_subcommand(chosen.name));
}

}  // namespace skav::main::cmd
