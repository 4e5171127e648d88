// `view [PAGE]`: the terminal viewer on a page of the vault.
#include "main/commands/view.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/fs/fs.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/output.hpp"
#include "base/parallel.hpp"
#include "base/text/text.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/vault_front.hpp"
#include "tui/color.hpp"
#include "types/cache.hpp"
#include "view/app.hpp"
#include "view/picker.hpp"
#include "view/start.hpp"
#include "view/start_table.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

Command view_command() {
  Command c("view");
  c.arg(positional("page", "PAGE", "Page title to open (launches a page picker when omitted)")
            .value_parser(cli::ValueParser::string().with_hint(cli::ValueParser::Hint::PageName)));
  c.arg(option("context_lines", "context-lines", "N", "Lines shown per context card in non-focused mode (1\u201320)")
            .value_parser(ValueParser::unsigned_int(8, 1, 20))
            .default_value("5"));
  c.arg(option("main_width", "main-width", "pct",
               "Percentage of terminal columns allocated to the main pane (30\u201380)")
            .value_parser(ValueParser::unsigned_int(8, 30, 80))
            .default_value("58"));
  c.about("Launch a two-pane Xanadu-style view of a note");
  return c;
}

mapping::Mapped<View> view_from_matches(const cli::ArgMatches& m) {
  auto page = mapping::optional_string(m, "page");
  SKAV_MAP_TRY(context_lines, mapping::required_unsigned<std::uint8_t>(m, "context_lines"));
  SKAV_MAP_TRY(main_width, mapping::required_unsigned<std::uint8_t>(m, "main_width"));
  return View{.page = std::move(page), .context_lines = context_lines, .main_width = main_width};
}

}  // namespace cmd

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

// The vault's load behind a first frame drawn from the start table, and
// the table written anew when the load leaves it stale. Runs on a thread
// of its own once the first frame is out; the viewer waits for it before
// it handles a key.
struct Behind {
  vault::OpenOptions open;
  view::StartRequest request;
  std::string root;
  std::optional<fs::FileIdentity> table_for;  // the index.json the table read was made beside
  std::optional<view::StartTable> table;      // the table read, checked here
  std::mutex mutex;                           // the log lines
  std::vector<std::string> log;
  std::optional<Result<vault::LoadedVault>> loaded;
  std::optional<BackgroundTask> task;
  std::atomic<bool> done{false};
  // The load chose another start than the table did: the viewer ends and
  // starts again from the load.
  bool restart = false;

  void begin() {
    task.emplace([this] {
      // The lines wait until the terminal is given back.
      const LogSink keep = [this](std::string_view line) {
        std::lock_guard lock(mutex);
        log.emplace_back(line);
      };
      const LogScope scope(keep);
      open.log = keep;
      if (table && !table->intact()) table_for.reset();
      loaded.emplace(vault::load(open));
      if (*loaded) refresh_table(root, **loaded, table_for);
      done = true;
    });
  }

  // Writes the table when the index.json the load left is not the one the
  // table on disk was made beside.
  static void refresh_table(const std::string& root, const vault::LoadedVault& v,
                            const std::optional<fs::FileIdentity>& table_for) {
    const auto id = fs::file_identity(types::CacheIndex::file_path(root));
    if (!id || (table_for && *table_for == *id)) return;
    (void)view::StartTable::write(root, view::StartTable::encode(*id, v.page_index, [&v](std::string_view page) {
                                    return view::backlinks_of_page(v, page);
                                  }));
  }

  void write_log() {
    std::lock_guard lock(mutex);
    for (const std::string& line : log) write_stderr(line + "\n");
    log.clear();
  }
};

}  // namespace

namespace {

view::Picker terminal_picker() {
  return [](std::string_view query, const view::Candidates& candidates) {
    // The picker offers the closest names; first say the one typed is none.
    if (!query.empty() && !candidates.empty()) write_stdout("Page not found: '" + text::for_terminal(query) + "'\n");
    return view::pick_page(query, candidates, STDIN_FILENO, STDOUT_FILENO);
  };
}

Status run_viewer(view::ViewApp& app) {
  return view::run(app, {.in_fd = STDIN_FILENO, .out_fd = STDOUT_FILENO, .debug = [](std::string_view line) {
                           write_stderr(text::for_terminal(line) + "\n");
                         }});
}

// The viewer over a loaded vault; the start table is brought up to date
// behind its first frame when it is stale.
Status view_loaded(vault::LoadedVault& loaded, const view::StartRequest& request, std::uint64_t load_ms,
                   const std::optional<fs::FileIdentity>& table_for) {
  auto start = view::prepare_start(loaded, request, terminal_picker());
  if (!start) return fail(std::move(start.error()));
  if (!*start) return {};
  (*start)->index_load_ms = load_ms;
  view::ViewApp app = view::make_app(std::move(**start));
  std::optional<BackgroundTask> writing;
  std::atomic<bool> written{false};
  if (!request.debug_render) {
    app.pending = view::Pending{.begin =
                                    [&] {
                                      writing.emplace([&] {
                                        Behind::refresh_table(loaded.root, loaded, table_for);
                                        written = true;
                                      });
                                    },
                                .poll = [&](view::ViewApp&, bool wait) -> Result<bool> {
                                  if (!wait && !written) return false;
                                  if (writing) writing->wait();
                                  return true;
                                }};
  }
  Status ran = run_viewer(app);
  if (writing) writing->wait();
  return ran;
}

// The table read beside the index.json of now, or nothing.
std::optional<view::StartTable> open_table(const std::string& root, std::optional<fs::FileIdentity>& index_identity) {
  index_identity = fs::file_identity(types::CacheIndex::file_path(root));
  if (!index_identity) return std::nullopt;
  return view::StartTable::open(root, *index_identity);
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
  const view::StartRequest request{.page = args.page,
                                   .no_input = cli.no_input,
                                   .context_lines = args.context_lines,
                                   .main_width = args.main_width,
                                   .color_level = tui::detect_color_level(tui::process_color_env(cli.no_color)),
                                   .debug_render = view::debug_render_from_env()};
  // Lean records carry all the viewer reads, and it shows none of the
  // load's figures.
  vault::OpenOptions open = open_options(cli, types::RecordParts::Lean);
  open.figures = false;

  // A page typed that the start table names: the first frame is drawn from
  // the table and the vault is loaded behind it. The debug timings keep
  // the load before the viewer, which they time.
  std::optional<fs::FileIdentity> index_identity;
  std::optional<view::StartTable> table;
  if (request.page && !request.debug_render) table = open_table(*root, index_identity);
  std::optional<std::string> named;
  if (table) named = table->only_named(*request.page);
  if (named) {
    auto behind = std::make_unique<Behind>();
    behind->open = open;
    behind->request = request;
    behind->root = *root;
    behind->table_for = index_identity;
    behind->table = table;
    view::AppOptions start = view::first_frame_start(*root, *table, *named, request);
    {
      const std::optional<std::string> first_path = start.page_path;
      view::ViewApp app = view::make_app(std::move(start));
      Behind& b = *behind;
      app.pending = view::Pending{
          .begin = [&b] { b.begin(); },
          .poll = [&b, &first_path](view::ViewApp& app, bool wait) -> Result<bool> {
            if (!wait && !b.done) return false;
            b.task->wait();
            Result<vault::LoadedVault>& loaded = *b.loaded;
            if (!loaded) return fail(loaded.error());
            bool picker_asked = false;
            auto final_start = view::prepare_start(*loaded, b.request, [&](std::string_view, const view::Candidates&) {
              picker_asked = true;
              return Result<std::optional<std::string>>(std::nullopt);
            });
            // A start the load chooses otherwise (or not at all, or through
            // the picker) is made again from the load.
            if (!final_start || !*final_start || picker_asked || (*final_start)->page_name != app.page_name ||
                (*final_start)->page_path != first_path) {
              b.restart = true;
              app.should_quit = true;
              return true;
            }
            view::AppOptions& o = **final_start;
            view::replace_pages(app, std::move(o.page_names), std::move(o.pages), std::move(o.backlink_source),
                                o.attachments, std::move(o.resolver));
            return true;
          }};
      Status ran = run_viewer(app);
      if (b.task) b.task->wait();
      b.write_log();
      if (!b.restart) {
        if (b.loaded && *b.loaded) (void)kept_to_exit(std::move(**b.loaded));
        (void)left_to_exit(std::move(behind));
        return ran;
      }
      if (!ran) return ran;
      vault::LoadedVault& loaded = **b.loaded;
      Status again = view_loaded(loaded, request, 0, fs::file_identity(types::CacheIndex::file_path(*root)));
      (void)kept_to_exit(std::move(loaded));
      (void)left_to_exit(std::move(behind));
      return again;
    }
  }

  std::error_code ec;
  const bool fresh = !std::filesystem::exists(types::CacheIndex::file_path(*root), ec);
  if (fresh) write_stderr("Building index…\n");
  const auto load_started = std::chrono::steady_clock::now();
  auto loaded = vault::load(open);
  const auto load_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - load_started);
  if (!loaded) {
    if (!fresh) return fail(std::move(loaded.error()));
    write_error_object("INDEX_BUILD_FAILED", loaded.error().message());
    return fail(Error::reported(ErrorKind::Failure));
  }
  // The table on disk, when one was read, was made beside the index.json
  // of then.
  Status ran =
      view_loaded(*loaded, request, static_cast<std::uint64_t>(load_ms.count()), table ? index_identity : std::nullopt);
  // The viewer is done with the vault; quitting need not hand every record
  // back.
  (void)kept_to_exit(std::move(*loaded));
  return ran;
}

}  // namespace skav::main
