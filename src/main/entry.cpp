#include "main/entry.hpp"

#include <unistd.h>
#include <array>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "base/cli/command.hpp"
#include "base/log.hpp"
#include "base/output.hpp"
#include "main/cli/cli.hpp"
#include "main/dispatch.hpp"
#include "main/process_args.hpp"
#include "main/report.hpp"
#include "types/state_dir.hpp"

namespace skav::main {

namespace {

constexpr const char* kOutOfMemory = "out of memory";

// An allocation that fails where no caller turns it into an error value
// (on a worker thread, say) ends the run as a reported failure, not as an
// abort with a core dump. Nothing here may allocate.
[[noreturn]] void on_terminate() noexcept {
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      static constexpr char kLine[] = "Error: out of memory\n";
      (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
      std::_Exit(1);
    } catch (...) {}
  }
  std::abort();
}

Status dispatch_guarded(const Cli& cli, OutputMode mode) {
  try {
    return dispatch(cli, mode);
  } catch (const std::bad_alloc&) {
    return fail(Error(kOutOfMemory));
  }
}

// With no --dir, the vault is the nearest folder at or above the working
// folder that holds `.skav`, as git finds `.git`; else the working folder.
void find_vault_of_working_folder(Cli& cli) {
  if (cli.dir_given) return;
  std::array<char, 4096> here{};
  if (::getcwd(here.data(), here.size()) == nullptr) return;
  const std::string cwd(here.data());
  if (auto vault = types::nearest_vault(cwd); vault && *vault != cwd) cli.dir = *vault;
}

}  // namespace

OutputMode decide_output_mode(bool json, OutputFormat format, bool stdout_is_terminal) {
  if (json) return OutputMode::Json;
  switch (format) {
    case OutputFormat::Json: return OutputMode::Json;
    case OutputFormat::Table: return OutputMode::Table;
    case OutputFormat::Auto: break;
  }
  return stdout_is_terminal ? OutputMode::Table : OutputMode::Json;
}

int run(int argc, char** argv) {
  install_process_defaults();
  std::set_terminate(on_terminate);
  // The libraries' warnings and verbose lines reach the user on standard
  // error, each its own write.
  set_process_log([](std::string_view line) { write_stderr(std::string(line) + "\n"); });
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("skav");
  remember_process_arguments(args);
  // Help and version print on standard output with status 0; every parse
  // failure prints on standard error with status 2.
  auto parsed = Cli::try_parse(args);
  if (!parsed) return parsed.error().print();
  Cli cli = std::move(*parsed);
  find_vault_of_working_folder(cli);
  const OutputMode mode = decide_output_mode(cli.json, cli.format, is_terminal(STDOUT_FILENO));
  cli.format = mode == OutputMode::Json ? OutputFormat::Json : OutputFormat::Table;
  Status result = dispatch_guarded(cli, mode);
  if (!result) {
    report_error(result.error(), mode);
    return exit_status(result.error());
  }
  return 0;
}

}  // namespace skav::main
