// `skav theme …`: maps the arguments onto the theme services and prints
// what they answer.
#include "main/commands/theme.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/output.hpp"
#include "base/table.hpp"
#include "config/common.hpp"
#include "main/cli/group_builders.hpp"
#include "main/commands/common.hpp"
#include "theme/themes.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

// The subcommand names and argument ids declared here are looked up again as plain strings by
// theme_from_matches and its helpers, so the compiler will not notice when one side changes alone.
cli::Command theme_command() {
  Command install = leaf("install", "Install a theme from a git repository");
  install.arg(required_positional("source", "SOURCE", "Theme source (user/repo, URL, or git@... with optional #ref)"))
      .arg(option("path", "path", "PATH", "Subdirectory within the repository to use as theme root"))
      .arg(option("name", "name", "NAME", "Override the installed theme directory name"))
      .arg(flag("force", "force", "Overwrite existing theme directory"));

  Command remove = leaf("remove", "Remove an installed theme");
  remove.arg(required_positional("name", "NAME", "Theme name to remove"));

  Command exp = leaf("export", "Export a bundled theme to .skav/themes/ for customisation");
  exp.arg(required_positional("name", "NAME", "Bundled theme name to export"))
      .arg(flag("force", "force", "Overwrite existing theme directory"));

  Command c = group("theme", "Theme management");
  c.subcommand(leaf("list", "List available themes (bundled + installed)"))
      .subcommand(std::move(install))
      .subcommand(std::move(remove))
      .subcommand(std::move(exp));
  return c;
}

namespace {

// Path and name remain empty optionals when not given, which lets the theme service tell "not
// given" from a given text; source and force must be present in the matches or the mapping fails.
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

Mapped<theme::Export> theme_export(const ArgMatches& m) {
  SKAV_MAP_TRY(name, mapping::required_string(m, "name"));
  SKAV_MAP_TRY(force, mapping::required_flag(m, "force"));
  return theme::Export{.name = std::move(name), .force = force};
}

}  // namespace

// Picks the helper by subcommand name and gives it the nested matches, not the outer ones, since
// the arguments belong to the subcommand. `into` turns the helper's result into a Theme result;
// `list` has no arguments and is built directly.
mapping::Mapped<Theme> theme_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(chosen, build::nested_subcommand(m));
  const ArgMatches& sub = chosen.matches;
  if (chosen.name == "list") return Theme{theme::List{}};
  if (chosen.name == "install") return into<Theme>(theme_install(sub));
  if (chosen.name == "remove") return into<Theme>(theme_remove(sub));
  if (chosen.name == "export") return into<Theme>(theme_export(sub));
  // Reached when a subcommand is declared in theme_command but has no branch above; it gives an
  // error instead of running some other action.
  return tl::unexpected(mapping::invalid_subcommand(chosen.name));
}

}  // namespace cmd

namespace {

namespace th = skav::theme;

void line_to_stderr(std::string_view line) { write_stderr(fmt::format("{}\n", line)); }

// Chooses which messages of the theme service are heard; a callback left unset drops its kind.
// With warnings_obey_quiet false, as `list` passes it, warnings appear even under --quiet, while
// install and remove silence them. Verbose lines depend on the verbosity count alone.
th::Reporter reporter(const GlobalOptions& cli, bool warnings_obey_quiet) {
  th::Reporter r;
  if (!(warnings_obey_quiet && cli.quiet)) r.warning = line_to_stderr;
  if (cli.verbose > 0) r.verbose = line_to_stderr;
  return r;
}

// Prints a record as the sole member of an outer object, so that the key names the action done, as
// in {"removed": {...}}. The text is serialised first, so a failure there writes nothing.
template <class T>
Status print_wrapped(std::string_view key, const T& record) {
  auto text = json::to_pretty(record);
  if (!text) return fail(text.error().to_error());
  // Indent the record one level under its key.
  std::string body;
  // Two blanks after each line break shift every line but the first, which follows the key on the
  // same line: a field indented by 2 ends up at 4 and the closing brace at 2. Line breaks inside
  // JSON strings are escaped, so values are not altered.
  for (char c : *text) {
    body.push_back(c);
    if (c == '\n') body += "  ";
  }
  write_stdout(fmt::format("{{\n  \"{}\": {}\n}}\n", key, body));
  return {};
}

// Unlike the other actions, which hand cli.dir to the service, this one resolves the vault root
// itself and stops if that fails.
Status list(const GlobalOptions& cli, OutputMode mode) {
  auto root = th::resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  auto themes = th::list_themes(*root, reporter(cli, false));
  if (!themes) return fail(std::move(themes.error()));
  if (mode == OutputMode::Json) return print_json_result(*themes);
  if (themes->themes.empty()) {
    write_stdout("No themes found.\n");
    return {};
  }
  Table table({"Name", "Source", "Version", "Description"});
  for (const th::ThemeListRow& r : themes->themes) {
    // Names and manifests come from the themes' authors: no control characters reach the terminal.
    table.add_row({shown(r.name), r.source, shown(r.version.value_or("-")), shown(r.description.value_or("-"))});
  }
  write_stdout(table.render());
  return {};
}

Status install(const GlobalOptions& cli, OutputMode mode, const cmd::theme::Install& args) {
  auto done = th::install_theme(
      cli.dir, th::InstallRequest{.source = args.source, .path = args.path, .name = args.name, .force = args.force},
      reporter(cli, true));
  if (!done) return fail(std::move(done.error()));
  if (mode == OutputMode::Json) return print_wrapped("installed", *done);
  std::string out = fmt::format("Installed theme {}\n", config::quoted(done->name));
  // Each name passes through `shown` before joining, and the separator goes in front of every name
  // but the first: "a" and "b" give "a, b".
  auto joined = [](const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : ", ") + shown(n);
    return s;
  };
  if (!done->hooks.empty()) out += fmt::format("Hooks: {}\n", joined(done->hooks));
  if (!done->render_hooks.empty()) out += fmt::format("Render hooks: {}\n", joined(done->render_hooks));
  // Either kind of hook is enough for this notice, and it is printed once even when both are
  // present. JSON output has already returned, so it carries only the record.
  if (!done->hooks.empty() || !done->render_hooks.empty()) {
    out += "These hook programs run on the next build or serve unless --safe-mode is given.\n";
  }
  write_stdout(out);
  return {};
}

Status remove(const GlobalOptions& cli, OutputMode mode, const cmd::theme::Remove& args) {
  auto gone = th::remove_theme(cli.dir, args.name, reporter(cli, true));
  if (!gone) return fail(std::move(gone.error()));
  if (mode == OutputMode::Json) return print_wrapped("removed", *gone);
  // The suffix tells the user that a bundled theme of the same name had been hidden by the removed
  // one.
  write_stdout(fmt::format("Removed theme {}{}\n", config::quoted(gone->name),
                           gone->was_shadowing ? " (was shadowing bundled theme)" : ""));
  return {};
}

// No reporter is passed here, so neither --quiet nor --verbose changes what an export prints.
Status export_theme(OutputMode mode, const GlobalOptions& cli, const cmd::theme::Export& args) {
  auto done = th::export_theme(cli.dir, args.name, args.force);
  if (!done) return fail(std::move(done.error()));
  if (mode == OutputMode::Json) return print_wrapped("exported", *done);
  write_stdout(
      fmt::format("Exported theme {} to {} ({} files)\n", config::quoted(done->name), done->path, done->files_written));
  return {};
}

}  // namespace

Status cmd_theme(const GlobalOptions& cli, OutputMode mode, const cmd::Theme& args) {
  // The lambda is instantiated once per alternative of the variant, and `if constexpr` discards
  // the branches whose function would not accept that type; a plain `if` would not compile.
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::theme::List>) {
          return list(cli, mode);
        } else if constexpr (std::is_same_v<T, cmd::theme::Install>) {
          return install(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::theme::Remove>) {
          return remove(cli, mode, c);
        } else {
          // Takes whatever the tests above left, at present Export. A new alternative without its
          // own branch would land here and fail to compile, as export_theme accepts only an
          // Export.
          return export_theme(mode, cli, c);
        }
      },
      args.command);
}

}  // namespace skav::main
