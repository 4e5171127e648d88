#include "main/dispatch.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/output.hpp"
#include "base/text/text.hpp"
#include "config/parse_config.hpp"
#include "main/command_table.hpp"
#include "vault/vault.hpp"

namespace skav::main {

namespace {

void warn_of_parse_config(const Cli& cli) {
  auto root = vault::resolve_vault_root(cli.dir);
  if (!root) return;  // the command reports it
  if (auto failure = config::ParseConfig::check(*root))
    write_stderr("warning: " + text::for_terminal(failure->to_error().message(), true) + "\n");
}

}  // namespace

Status dispatch(const Cli& cli, OutputMode mode) {
  return std::visit(
      [&](const auto& args) -> Status {
        const auto& row = row_of<std::decay_t<decltype(args)>>();
        if (cli.at && row.at(args) == At::refused)
          return fail(ErrorKind::Usage,
                      fmt::format("`{}` does not answer from a past state of the vault; --at is not supported here",
                                  row.name));
        if (row.pages == Pages::read) warn_of_parse_config(cli);
        return row.run(cli, mode, args);
      },
      cli.command);
}

}  // namespace skav::main
