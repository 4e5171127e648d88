#include "main/dispatch.hpp"

#include <filesystem>
#include <string>
#include <string_view>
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

// The commands that never open the vault: a --dir (or SKAV_DIR) that is
// no folder is not theirs to refuse.
bool opens_vault(std::string_view name) {
  for (std::string_view none : {"derive-ssh-key", "ast", "delegate", "completions", "man"})
    if (name == none) return false;
  return true;
}

// A file given as the vault is refused before any command speaks of it
// (each would fail in its own words, the first of them about its config).
Status check_vault_folder(const Cli& cli) {
  std::error_code ec;
  const std::filesystem::path dir(cli.dir);
  const auto status = std::filesystem::status(dir, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return {};
  const std::string shown = std::filesystem::absolute(dir, ec).lexically_normal().string();
  const char* what = std::filesystem::is_regular_file(status) ? "is a file" : "is not a folder";
  return fail(Error::problem(ErrorKind::Failure, fmt::format("not a vault folder: {} {}", shown, what)));
}

}  // namespace

Status dispatch(const Cli& cli, OutputMode mode) {
  return std::visit(
      [&](const auto& args) -> Status {
        const auto& row = row_of<std::decay_t<decltype(args)>>();
        if (opens_vault(row.name))
          if (Status s = check_vault_folder(cli); !s) return s;
        if (cli.at && row.at(args) == At::refused)
          return fail(
              ErrorKind::Usage,
              fmt::format("`{}` does not answer from a past state of the vault; --at is not supported here", row.name));
        if (row.pages == Pages::read) warn_of_parse_config(cli);
        return row.run(cli, mode, args);
      },
      cli.command);
}

}  // namespace skav::main
