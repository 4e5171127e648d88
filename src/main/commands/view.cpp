// `view [PAGE]`: the terminal viewer on a page of the vault.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "base/json/writer.hpp"
#include "base/output.hpp"
#include "base/text/text.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/vault_front.hpp"
#include "tui/color.hpp"
#include "types/cache.hpp"
#include "view/app.hpp"
#include "view/picker.hpp"
#include "view/start.hpp"

namespace skav::main {

namespace {

// A compact {"error":{"code":…,"message":…}} line on standard error; the
// viewer's own reports, written whatever the output mode.
void write_error_object(std::string_view code, std::string_view message) {
  json::Writer w(json::Layout::Compact);
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("code");
  w.string(code);
  w.key("message");
  w.string(message);
  w.end_object();
  w.end_object();
  std::string text = w.take();
  text += '\n';
  write_stderr(text);
}

}  // namespace

Status cmd_view(const GlobalOptions& cli, OutputMode, const cmd::View& args) {
  if (cli.at) return fail(ErrorKind::Usage, "`view` shows the vault as it is now; --at is not supported here");
  if (!is_terminal(STDIN_FILENO)) {
    write_error_object("NOT_A_TTY", "skav view requires an interactive terminal.");
    return fail(Error::reported(ErrorKind::Failure));
  }
  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  std::error_code ec;
  const bool fresh = !std::filesystem::exists(types::CacheIndex::file_path(*root), ec);
  if (fresh) write_stderr("Building index…\n");
  // Lean records carry all the viewer reads, and it shows none of the
  // load's figures.
  vault::OpenOptions open = open_options(cli, types::RecordParts::Lean);
  open.figures = false;
  const auto load_started = std::chrono::steady_clock::now();
  auto loaded = vault::load(open);
  const auto load_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - load_started);
  if (!loaded) {
    if (!fresh) return fail(std::move(loaded.error()));
    write_error_object("INDEX_BUILD_FAILED", loaded.error().message());
    return fail(Error::reported(ErrorKind::Failure));
  }
  const view::StartRequest request{.page = args.page,
                                   .no_input = cli.no_input,
                                   .context_lines = args.context_lines,
                                   .main_width = args.main_width,
                                   .color_level = tui::detect_color_level(tui::process_color_env(cli.no_color)),
                                   .debug_render = view::debug_render_from_env()};
  auto start = view::prepare_start(*loaded, request, [](std::string_view query, const view::Candidates& candidates) {
    return view::pick_page(query, candidates, STDIN_FILENO, STDOUT_FILENO);
  });
  if (!start) return fail(std::move(start.error()));
  if (!*start) return {};
  (*start)->index_load_ms = static_cast<std::uint64_t>(load_ms.count());
  view::ViewApp app = view::make_app(std::move(**start));
  Status ran = view::run(app, {.in_fd = STDIN_FILENO,
                               .out_fd = STDOUT_FILENO,
                               .debug = [](std::string_view line) { write_stderr(text::for_terminal(line) + "\n"); }});
  // The viewer is done with the vault; quitting need not hand every record
  // back.
  (void)kept_to_exit(std::move(*loaded));
  return ran;
}

}  // namespace skav::main
