// `skav hook …`: one handler per subcommand.
#include <type_traits>
#include <variant>

#include "main/commands/commands.hpp"
#include "main/commands/hook_handlers.hpp"
#include "main/commands/hook_plan.hpp"
#include "main/commands/hook_run.hpp"

namespace skav::main {

Status cmd_hook(const GlobalOptions& cli, OutputMode mode, const cmd::Hook& args) {
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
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
          static_assert(std::is_same_v<T, cmd::hook::Capabilities>);
          return cmd_hook_capabilities(cli, mode, c);
        }
      },
      args.command);
}

}  // namespace skav::main
