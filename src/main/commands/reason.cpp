#include <type_traits>
#include <variant>

#include "main/commands/reason_handlers.hpp"

namespace skav::main {

Status cmd_reason(const GlobalOptions& cli, OutputMode mode, const cmd::Reason& args) {
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::reason::Status>) return cmd_reason_status(cli, mode, c);
        else if constexpr (std::is_same_v<T, cmd::reason::Export>) return cmd_reason_export(cli, mode, c);
        else if constexpr (std::is_same_v<T, cmd::reason::Explain>) return cmd_reason_explain(cli, mode, c);
        else if constexpr (std::is_same_v<T, cmd::reason::Provenance>) return cmd_reason_provenance(cli, mode, c);
        else if constexpr (std::is_same_v<T, cmd::reason::Conflicts>) return cmd_reason_conflicts(cli, mode, c);
        else if constexpr (std::is_same_v<T, cmd::reason::Require>) return cmd_reason_require(cli, mode, c);
        else if constexpr (std::is_same_v<T, cmd::reason::WhatIf>) return cmd_reason_what_if(cli, mode, c);
        else return cmd_reason_why_not(cli, mode, c);
      },
      args.command);
}

}  // namespace skav::main
