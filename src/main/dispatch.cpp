#include "main/dispatch.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/cli/command.hpp"
#include "base/output.hpp"
#include "base/text/text.hpp"
#include "config/parse_config.hpp"
#include "main/cap/cap_commands.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/credentials.hpp"
#include "main/commands/hook_run.hpp"
#include "main/commands/reason_handlers.hpp"
#include "vault/vault.hpp"

namespace skav::main {

namespace {

constexpr std::array<const char*, 31> kCommandNames = {
    "index",  "links",     "backlinks",   "check",   "similar",   "search",         "list",
    "stats",  "path",      "export",      "blocks",  "serve",     "invite",         "agent-token",
    "derive-ssh-key",      "build",       "view",    "theme",     "hook",           "ecosystem",
    "ast",    "agent",     "reason",      "diff",    "watch",     "history",        "delegate",
    "mcp",    "completions", "man",       "cap"};
static_assert(std::variant_size_v<Commands> == kCommandNames.size());

// The commands that read the vault's pages, whose parser the [parse]
// table picks. `build` fails on a table that does not read (its mixed-
// parser check); the others say so once and go on.
constexpr std::array<std::string_view, 20> kWarnOfParseConfig = {
    "index", "links",   "backlinks", "check",  "similar", "search", "list", "stats",   "path",  "export",
    "blocks", "serve", "view",      "ecosystem", "reason", "diff",   "watch", "history", "mcp", "agent"};

void warn_of_parse_config(const Cli& cli) {
  const std::string_view name = command_name(cli.command);
  if (std::find(kWarnOfParseConfig.begin(), kWarnOfParseConfig.end(), name) == kWarnOfParseConfig.end()) return;
  auto root = vault::resolve_vault_root(cli.dir);
  if (!root) return;  // the command reports it
  if (auto failure = config::ParseConfig::check(*root))
    write_stderr("warning: " + text::for_terminal(failure->to_error().message(), true) + "\n");
}

Status not_available(const Commands& command) { return command_not_available(command_name(command)); }

Status completions(const cmd::Completions& c) {
  write_stdout(cli::generate_completion(Cli::root_command(), c.shell, "skav"));
  return {};
}

Status man_page() {
  write_stdout(cli::generate_man_page(Cli::root_command()));
  return {};
}

// The commands that answer from the vault's state (the loader's two
// roads) take `--at`; `completions` and `man` never read a vault and let
// it pass. Every other command works on the vault as it is now, or on no
// vault, and refuses it rather than answer for today under a past label.
bool answers_at(const Commands& command) {
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Hook>) {
          return std::holds_alternative<cmd::hook::Run>(c.command);
        } else {
          return std::is_same_v<T, cmd::Index> || std::is_same_v<T, cmd::Links> || std::is_same_v<T, cmd::Backlinks> ||
                 std::is_same_v<T, cmd::Check> || std::is_same_v<T, cmd::Similar> || std::is_same_v<T, cmd::Search> ||
                 std::is_same_v<T, cmd::List> || std::is_same_v<T, cmd::Stats> || std::is_same_v<T, cmd::Path> ||
                 std::is_same_v<T, cmd::Export> || std::is_same_v<T, cmd::Blocks> || std::is_same_v<T, cmd::Agent> ||
                 std::is_same_v<T, cmd::Reason> || std::is_same_v<T, cmd::Diff> ||
                 std::is_same_v<T, cmd::Completions> || std::is_same_v<T, cmd::Man>;
        }
      },
      command);
}

}  // namespace

const char* command_name(const Commands& command) { return kCommandNames[command.index()]; }

Status command_not_available(std::string_view name) {
  return fail(fmt::format("the `{}` command is not available yet in this build of skav", name));
}

Status dispatch(const Cli& cli, OutputMode mode) {
  // build, view and mcp say it in words of their own.
  const std::string_view name = command_name(cli.command);
  if (cli.at && !answers_at(cli.command) && name != "build" && name != "view" && name != "mcp")
    return fail(ErrorKind::Usage,
                fmt::format("`{}` does not answer from a past state of the vault; --at is not supported here", name));
  warn_of_parse_config(cli);
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Index>) {
          return cmd_index(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Links>) {
          return cmd_links(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Backlinks>) {
          return cmd_backlinks(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Check>) {
          return cmd_check(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Similar>) {
          return cmd_similar(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Search>) {
          return cmd_search(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::List>) {
          return cmd_list(cli, mode);
        } else if constexpr (std::is_same_v<T, cmd::Stats>) {
          return cmd_stats(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Path>) {
          return cmd_path(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Export>) {
          return cmd_export(cli, mode);
        } else if constexpr (std::is_same_v<T, cmd::Blocks>) {
          return cmd_blocks(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Reason>) {
          return cmd_reason(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::History>) {
          return cmd_history(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Diff>) {
          return cmd_diff(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Watch>) {
          return cmd_watch(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Build>) {
          return cmd_build(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Serve>) {
          return cmd_serve(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Mcp>) {
          return cmd_mcp(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Theme>) {
          return cmd_theme(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Ecosystem>) {
          return cmd_ecosystem(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Hook>) {
          return cmd_hook(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::View>) {
          return cmd_view(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Agent>) {
          return std::visit([&](const cmd::agent::Run& run) { return cmd_agent_run(cli, mode, run); }, c.command);
        } else if constexpr (std::is_same_v<T, cmd::Ast>) {
          return cmd_ast(mode, c);
        } else if constexpr (std::is_same_v<T, cmd::Invite>) {
          return cmd_invite(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::AgentToken>) {
          return cmd_agent_token(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::DeriveSshKey>) {
          return cmd_derive_ssh_key(c);
        } else if constexpr (std::is_same_v<T, cmd::Delegate>) {
          // --json only: piped, the bare token stays what scripts read.
          return cmd_delegate(cli.json ? OutputMode::Json : OutputMode::Table, c);
        } else if constexpr (std::is_same_v<T, cmd::Completions>) {
          return completions(c);
        } else if constexpr (std::is_same_v<T, cmd::Man>) {
          return man_page();
        } else if constexpr (std::is_same_v<T, cmd::Cap>) {
          return cmd_cap(cli, mode, c);
        } else {
          return not_available(cli.command);
        }
      },
      cli.command);
}

}  // namespace skav::main
