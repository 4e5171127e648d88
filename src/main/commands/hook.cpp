// `skav hook …`: one handler per subcommand.
#include "main/commands/hook.hpp"

#include <type_traits>
#include <variant>

#include "main/cli/group_builders.hpp"
#include "main/commands/hook_handlers.hpp"
#include "main/commands/hook_plan.hpp"
#include "main/commands/hook_run.hpp"
#include "main/report.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

namespace {

// Default texts derived from typed defaults, produced once per process.
const std::string& hook_lang_default() {
  // Built on the first call and kept until the process exits, so the returned reference stays
  // valid. Taking the text from name_of ties the default to the enumerator instead of a second
  // spelling.
  static const std::string text(name_of(HookLang::Py));
  return text;
}

}  // namespace

// Builds the argument tree that hook_from_matches later reads back. The two are joined only by
// strings: each leaf name must equal a name compared there, and each argument id must equal the
// key its mapper asks for. Renaming either on one side still compiles and shows up only when the
// command is run.
cli::Command hook_command() {
  Command list = leaf("list", "List all active hooks for the current vault and theme");
  list.arg(theme_option());

  Command run = leaf("run", "Run a named hook with real vault context");
  run.exit_status("0 every hook succeeded; otherwise the status of the first hook that failed; 2 a usage error");
  // The order of the positionals is the order on the command line: the hook name comes first and
  // the extra arguments follow it.
  run.arg(required_positional("name", "NAME", "Hook lifecycle name (e.g. post-build, pre-build)"))
      .arg(theme_option())
      .arg(extra_positional());

  Arg ecosystem = option("ecosystem", "ecosystem", "ECOSYSTEM",
                         "Scaffold against an ecosystem plugin adapter. Seeds the manifest fields the chosen "
                         "ecosystem requires (so `dry-run`/`build` work without further hand-edits) and, for "
                         "`pandoc`, drops a starter identity Lua filter on disk at the `lua_filter` path");
  // Has no default, so leaving the option out stays distinguishable from choosing an adapter;
  // hook_new then passes on an empty optional.
  ecosystem.value_parser(value_set_parser<EcosystemAdapter>());
  // Added to the leaf before the name, so `skav hook new transform callouts` reads `transform` as
  // the stage and `callouts` as the name. Swapping the two arg calls would swap their meaning.
  Arg stage = required_positional("stage", "STAGE", "Hook pipeline stage (pre-parse, transform, or post-render)");
  stage.value_parser(value_set_parser<HookStage>());
  Arg lang = option("lang", "lang", "LANG", "Implementation language for the scaffolded skeleton");
  // The default is given as text and must be a spelling that the value set accepts. It is also
  // what lets hook_new read the language as a required value when the user leaves out --lang.
  lang.value_parser(value_set_parser<HookLang>()).default_value(hook_lang_default());
  Command make = leaf("new", "Scaffold a new render-pipeline hook (skeleton + manifest + fixture)");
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
      .arg(required_positional("name", "NAME", "Extension id (also used as filename stem and template-var namespace)"))
      .arg(std::move(lang))
      .arg(std::move(ecosystem))
      .arg(flag("force", "force", "Overwrite existing scaffold files"));

  Command test = leaf("test",
                      "Run a render-pipeline hook against its test fixture and diff the output "
                      "against the stored golden. Non-zero exit on mismatch.");
  // The non-zero status on a mismatch comes from cmd_hook_test, which turns a false result of
  // print_outcome into a failure.
  test.exit_status("0 the output matches the golden; non-zero on a mismatch or a failure; 2 a usage error");
  test.arg(required_positional("name", "NAME",
                               "Hook extension id to test. Looks for the hook under "
                               "`.skav/hooks/<stage>.d/<name>.*` and its fixture at "
                               "`tests/hook-fixtures/<name>/`"))
      .arg(flag("update", "update",
                "Regenerate the golden from the hook's current output instead of diffing "
                "(like `cargo insta accept`)"));

  Arg from =
      option("from", "from", "PAGE", "Vault-relative page path (e.g. `projects/q2.md`; the `.md` suffix is optional)");
  // Marked required although it is an option, because hook_fixture reads both `from` and `hook`
  // with required_string and the handler has no fallback page or hook.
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

  // The theme and stage filter are the same shared arguments that `capabilities` uses, so their
  // ids and parsing stay alike in both. Without a stage the filter is left empty rather than set
  // to some default stage.
  Command coverage = leaf("coverage",
                          "Report per-hook coverage (matched pages, invocations, failures, "
                          "latency) for the most-recent build, or a fresh dry-run against the "
                          "current vault if no build coverage has been persisted.");
  coverage
      .after_help(
          "Examples:\n"
          "  skav hook coverage\n"
          "  skav hook coverage --json\n"
          "  skav hook coverage --stage transform")
      .arg(theme_option())
      .arg(stage_filter());

  // The spec is accepted here as plain text. Its `<stage>/<name>` form is checked in
  // cmd_hook_dry_run, so a malformed spec passes parsing and is turned down by the handler, before
  // it looks for the vault.
  Command dry_run = leaf("dry-run",
                         "Evaluate a hook's selector against the vault and print the matched "
                         "pages. The hook is NOT invoked. Exits 0 if any pages match; 1 if zero "
                         "match.");
  // Status 1 covers two cases: cmd_hook_dry_run returns a failure when the total is zero, even
  // though the evaluation itself succeeded, and it also fails on real errors.
  dry_run.exit_status("0 some page matches; 1 no page matches, or a failure; 2 a usage error");
  dry_run
      .after_help(
          "Examples:\n"
          "  skav hook dry-run transform/callouts\n"
          "  skav hook dry-run pre-parse/prelude --limit 100\n"
          "  skav -d demo-vault hook dry-run transform/callouts")
      .arg(required_positional("spec", "SPEC",
                               "Hook selector in the form `<stage>/<name>`. `<stage>` is one of `pre-parse`, "
                               "`transform`, or `post-render`; `<name>` matches the hook's extension_id (filename "
                               "stem minus any leading `\\d+-` ordering prefix)"))
      .arg(theme_option())
      .arg(unsigned_option("limit", "limit", "LIMIT", 64, "50", "Maximum number of matched pages to print"));

  Command capabilities = leaf("capabilities",
                              "Probe every composed hook and report supported stages, AST types, "
                              "and schema version.");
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

  // Each leaf is moved into the group, so any further change to one has to be made above this
  // chain. A leaf left out of the chain is built but cannot be reached from the command line.
  Command c = group("hook", "Hook management");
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

// Each mapper below turns one leaf's matches into its typed struct. SKAV_MAP_TRY binds the value
// to the given name or returns the mapping error at once, so a struct is built only when its
// required values were all read.
Mapped<hook::List> hook_list(const ArgMatches& m) {
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  return hook::List{std::move(theme)};
}

// The extra arguments are read without SKAV_MAP_TRY, so unlike the name and theme they cannot make
// the mapping fail.
Mapped<hook::Run> hook_run(const ArgMatches& m) {
  SKAV_MAP_TRY(name, mapping::required_string(m, "name"));
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  auto extra = mapping::string_list(m, "extra");
  return hook::Run{.name = std::move(name), .theme = std::move(theme), .extra = std::move(extra)};
}

// Stage and language arrive as enumerators, so cmd_hook_new does no text parsing. The ecosystem is
// optional: `skav hook new pre-parse prelude --lang sh` gives stage PreParse, name `prelude`,
// language Sh and no ecosystem.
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

// The keys are the argument ids, `from` for the page and `hook` for the extension id. Both results
// are strings, so swapping them would compile; the designated initialisers keep them apart.
Mapped<hook::Fixture> hook_fixture(const ArgMatches& m) {
  SKAV_MAP_TRY(from, mapping::required_string(m, "from"));
  SKAV_MAP_TRY(hook, mapping::required_string(m, "hook"));
  return hook::Fixture{.from = std::move(from), .hook = std::move(hook)};
}

Mapped<hook::Watch> hook_watch(const ArgMatches& m) {
  SKAV_MAP_TRY(name, mapping::required_string(m, "name"));
  return hook::Watch{std::move(name)};
}

// Only the theme can end the mapping early; a missing stage filter becomes nullopt, which
// cmd_hook_coverage passes on as no stage.
Mapped<hook::Coverage> hook_coverage(const ArgMatches& m) {
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  return hook::Coverage{.theme = std::move(theme), .stage = mapping::optional_value<HookStage>(m, "stage")};
}

// The limit is always read from the matches, where the option's default of 50 stands in for a
// missing --limit, so the struct's own default of 0 does not survive this mapping.
Mapped<hook::DryRun> hook_dry_run(const ArgMatches& m) {
  SKAV_MAP_TRY(spec, mapping::required_string(m, "spec"));
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  SKAV_MAP_TRY(limit, mapping::required_unsigned<std::uint64_t>(m, "limit"));
  return hook::DryRun{.spec = std::move(spec), .theme = std::move(theme), .limit = limit};
}

// Reads the same two arguments as hook_coverage but returns a separate type, because the variant
// and cmd_hook choose the handler by type.
Mapped<hook::Capabilities> hook_capabilities(const ArgMatches& m) {
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  return hook::Capabilities{.theme = std::move(theme), .stage = mapping::optional_value<HookStage>(m, "stage")};
}

}  // namespace

// Finds which subcommand was given, runs its mapper and wraps the result as a Hook, with into
// carrying either the value or the error across. For `skav hook dry-run transform/callouts` the
// name is `dry-run`, and the result holds a DryRun with that spec and limit 50.
mapping::Mapped<Hook> hook_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(chosen, build::nested_subcommand(m));
  // Refers into chosen, so it is usable only while chosen is alive; the mappers run and return
  // their own values before that ends.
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
  // Reached when no comparison above matched. A leaf added to hook_command without a branch here
  // compiles, and ends in this error when it is used.
  return tl::unexpected(mapping::invalid_subcommand(chosen.name));
}

}  // namespace cmd

// Calls the handler for whichever alternative args holds and returns its status unchanged. The
// output mode goes only to the handlers that take it; test, fixture, dry-run and watch have no
// such parameter.
Status cmd_hook(const GlobalOptions& cli, OutputMode mode, const cmd::Hook& args) {
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        // The visitor receives a const reference, so the type is decayed first; without that no
        // comparison would match. `if constexpr` also discards the other branches, which would not
        // compile for this argument type.
        if constexpr (std::is_same_v<T, cmd::hook::New>) {
          return cmd_hook_new(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::hook::Test>) {
          return cmd_hook_test(cli, c);
        } else if constexpr (std::is_same_v<T, cmd::hook::Fixture>) {
          return cmd_hook_fixture(cli, c);
        } else if constexpr (std::is_same_v<T, cmd::hook::DryRun>) {
          return cmd_hook_dry_run(cli, c);
        } else if constexpr (std::is_same_v<T, cmd::hook::Coverage>) {
          return cmd_hook_coverage(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::hook::List>) {
          return cmd_hook_list(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::hook::Run>) {
          return cmd_hook_run(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::hook::Watch>) {
          return cmd_hook_watch(cli, c);
        } else {
          // Makes the last branch explicit: a type added to HookCommands without its own branch
          // stops the build here instead of being sent to the capabilities handler.
          static_assert(std::is_same_v<T, cmd::hook::Capabilities>);
          return cmd_hook_capabilities(cli, mode, c);
        }
      },
      args.command);
}

}  // namespace skav::main
