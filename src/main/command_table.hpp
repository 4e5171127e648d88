// The command table: one row per subcommand, in the order help lists them.
// A row gives the subcommand's name, its definition (options and help
// texts) with the mapping of its matches into its record, its handler, and
// what the dispatcher checks before the handler runs. The parser, the help,
// the man page, the completions and the dispatcher all read this table;
// the union of the records (`Commands`) is made from it.
#pragma once

#include <cstddef>
#include <tuple>
#include <variant>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/commands/agent.hpp"
#include "main/commands/agent_token.hpp"
#include "main/commands/ast.hpp"
#include "main/commands/blocks.hpp"
#include "main/commands/build.hpp"
#include "main/commands/cap.hpp"
#include "main/commands/cap/verbs.hpp"
#include "main/commands/check.hpp"
#include "main/commands/completions.hpp"
#include "main/commands/delegate.hpp"
#include "main/commands/derive_ssh_key.hpp"
#include "main/commands/diff.hpp"
#include "main/commands/ecosystem.hpp"
#include "main/commands/export.hpp"
#include "main/commands/history.hpp"
#include "main/commands/hook.hpp"
#include "main/commands/hook_run.hpp"
#include "main/commands/index.hpp"
#include "main/commands/invite.hpp"
#include "main/commands/links.hpp"
#include "main/commands/list.hpp"
#include "main/commands/man.hpp"
#include "main/commands/mcp.hpp"
#include "main/commands/path.hpp"
#include "main/commands/reason.hpp"
#include "main/commands/reason_handlers.hpp"
#include "main/commands/search.hpp"
#include "main/commands/serve.hpp"
#include "main/commands/similar.hpp"
#include "main/commands/stats.hpp"
#include "main/commands/theme.hpp"
#include "main/commands/view.hpp"
#include "main/commands/watch.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

// What a command does with `--at`: answers from the vault's past state (or,
// needing no vault, lets it pass); is refused by the dispatcher, since it
// works on the vault as it is now or on none; or refuses it in words of its
// own.
enum class At { answers, refused, own_words };

namespace at {
template <class R>
constexpr At answers(const R&) {
  return At::answers;
}
template <class R>
constexpr At refused(const R&) {
  return At::refused;
}
template <class R>
constexpr At own_words(const R&) {
  return At::own_words;
}
}  // namespace at

// Whether the command reads the vault's pages with the parser the [parse]
// table picks: a table that does not read is then warned of once before it
// runs. (`build` fails on one in its own check.)
enum class Pages { read, unread };

template <class R>
struct Row {
  using Record = R;
  const char* name;
  cli::Command (*definition)();
  mapping::Mapped<R> (*from_matches)(const cli::ArgMatches&);
  Status (*run)(const GlobalOptions&, OutputMode, const R&);
  At (*at)(const R&);
  Pages pages;
};

// Only `hook run` answers from a past state.
constexpr At hook_at(const cmd::Hook& hook) {
  return std::holds_alternative<cmd::hook::Run>(hook.command) ? At::answers : At::refused;
}

inline constexpr std::tuple kCommandTable{
    Row<cmd::Index>{"index", cmd::index_command, cmd::index_from_matches, cmd_index, at::answers, Pages::read},
    Row<cmd::Links>{"links", cmd::links_command, cmd::links_from_matches, cmd_links, at::answers, Pages::read},
    Row<cmd::Backlinks>{"backlinks", cmd::backlinks_command, cmd::backlinks_from_matches, cmd_backlinks, at::answers,
                        Pages::read},
    Row<cmd::Check>{"check", cmd::check_command, cmd::check_from_matches, cmd_check, at::answers, Pages::read},
    Row<cmd::Similar>{"similar", cmd::similar_command, cmd::similar_from_matches, cmd_similar, at::answers,
                      Pages::read},
    Row<cmd::Search>{"search", cmd::search_command, cmd::search_from_matches, cmd_search, at::answers, Pages::read},
    Row<cmd::List>{"list", cmd::list_command, cmd::list_from_matches, cmd_list, at::answers, Pages::read},
    Row<cmd::Stats>{"stats", cmd::stats_command, cmd::stats_from_matches, cmd_stats, at::answers, Pages::read},
    Row<cmd::Path>{"path", cmd::path_command, cmd::path_from_matches, cmd_path, at::answers, Pages::read},
    Row<cmd::Export>{"export", cmd::export_command, cmd::export_from_matches, cmd_export, at::answers, Pages::read},
    Row<cmd::Blocks>{"blocks", cmd::blocks_command, cmd::blocks_from_matches, cmd_blocks, at::answers, Pages::read},
    Row<cmd::Serve>{"serve", cmd::serve_command, cmd::serve_from_matches, cmd_serve, at::refused, Pages::read},
    Row<cmd::Invite>{"invite", cmd::invite_command, cmd::invite_from_matches, cmd_invite, at::refused, Pages::unread},
    Row<cmd::AgentToken>{"agent-token", cmd::agent_token_command, cmd::agent_token_from_matches, cmd_agent_token,
                         at::refused, Pages::unread},
    Row<cmd::DeriveSshKey>{"derive-ssh-key", cmd::derive_ssh_key_command, cmd::derive_ssh_key_from_matches,
                           cmd_derive_ssh_key, at::refused, Pages::unread},
    Row<cmd::Build>{"build", cmd::build_command, cmd::build_from_matches, cmd_build, at::own_words, Pages::unread},
    Row<cmd::View>{"view", cmd::view_command, cmd::view_from_matches, cmd_view, at::own_words, Pages::read},
    Row<cmd::Theme>{"theme", cmd::theme_command, cmd::theme_from_matches, cmd_theme, at::refused, Pages::unread},
    Row<cmd::Hook>{"hook", cmd::hook_command, cmd::hook_from_matches, cmd_hook, hook_at, Pages::unread},
    Row<cmd::Ecosystem>{"ecosystem", cmd::ecosystem_command, cmd::ecosystem_from_matches, cmd_ecosystem, at::refused,
                        Pages::read},
    Row<cmd::Ast>{"ast", cmd::ast_command, cmd::ast_from_matches, cmd_ast, at::refused, Pages::unread},
    Row<cmd::Agent>{"agent", cmd::agent_command, cmd::agent_from_matches, cmd_agent, at::answers, Pages::read},
    Row<cmd::Reason>{"reason", cmd::reason_command, cmd::reason_from_matches, cmd_reason, at::answers, Pages::read},
    Row<cmd::Diff>{"diff", cmd::diff_command, cmd::diff_from_matches, cmd_diff, at::answers, Pages::read},
    Row<cmd::Watch>{"watch", cmd::watch_command, cmd::watch_from_matches, cmd_watch, at::refused, Pages::read},
    Row<cmd::History>{"history", cmd::history_command, cmd::history_from_matches, cmd_history, at::refused,
                      Pages::read},
    Row<cmd::Delegate>{"delegate", cmd::delegate_command, cmd::delegate_from_matches, cmd_delegate, at::refused,
                       Pages::unread},
    Row<cmd::Mcp>{"mcp", cmd::mcp_command, cmd::mcp_from_matches, cmd_mcp, at::own_words, Pages::read},
    Row<cmd::Completions>{"completions", cmd::completions_command, cmd::completions_from_matches, cmd_completions,
                          at::answers, Pages::unread},
    Row<cmd::Man>{"man", cmd::man_command, cmd::man_from_matches, cmd_man, at::answers, Pages::unread},
    Row<cmd::Cap>{"cap", cmd::cap_command, cmd::cap_from_matches, cmd_cap, at::refused, Pages::unread},
};

inline constexpr std::size_t kCommandCount = std::tuple_size_v<decltype(kCommandTable)>;

namespace detail {
template <class Table>
struct RecordsOf;
template <class... R>
struct RecordsOf<const std::tuple<Row<R>...>> {
  using type = std::variant<R...>;
};
}  // namespace detail

// One alternative per row, in the table's order.
using Commands = detail::RecordsOf<decltype(kCommandTable)>::type;

// The row of a record type.
template <class R>
constexpr const Row<R>& row_of() {
  return std::get<Row<R>>(kCommandTable);
}

}  // namespace skav::main
