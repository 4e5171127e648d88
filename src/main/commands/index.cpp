#include "main/commands/index.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/output.hpp"
#include "base/progress/progress.hpp"
#include "base/table.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "vault/reindex.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

Command index_command() {
  Command c("index");
  augment_scan_args(c);
  c.about("Build or refresh the link index");
  return c;
}

mapping::Mapped<Index> index_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(scan, scan_args_from_matches(m));
  return Index{std::move(scan)};
}

}  // namespace cmd

namespace {

Status print_summary(OutputMode mode, const vault::IndexSummary& s) {
  if (mode == OutputMode::Json) return print_json_result(s);
  Table t({"Metric", "Value"});
  t.add_row({"Files scanned", std::to_string(s.files_scanned)});
  t.add_row({"Links found", std::to_string(s.links_found)});
  t.add_row({"Dead links", std::to_string(s.dead_links)});
  t.add_row({"Diagnostics", std::to_string(s.diagnostics)});
  t.add_row({"Elapsed (ms)", std::to_string(s.elapsed_ms)});
  t.add_row({"Search index docs", std::to_string(s.search_index_docs)});
  t.add_row({"Search index size (KB)", std::to_string(s.search_index_size_kb)});
  write_stdout(t.render());
  return {};
}

}  // namespace

Status cmd_index(const GlobalOptions& cli, OutputMode mode, const cmd::Index& args) {
  // Progress of the long steps, on standard error when a person watches it.
  std::optional<progress::TerminalLine> line;
  if (is_terminal(2)) line.emplace(progress::TerminalLine::Options{});
  vault::OpenOptions open = open_options(cli, args.scan);
  // What the load read and no longer needs goes with the rest at the exit.
  open.keep_spent = true;
  if (line) {
    open.progress = line->callback();
    // A verbose line takes the place of the progress line, never its end.
    open.log = [&line](std::string_view text) {
      line->finish();
      write_stderr(std::string(text) + "\n");
    };
  }
  auto done = vault::reindex({
      .open = std::move(open),
      .on_summary =
          [mode, &line](const vault::ReindexReport& r) {
            if (line) line->finish();
            Status printed = print_summary(mode, r.summary);
            // A folder without pages is most often the wrong folder.
            if (printed && r.summary.files_scanned == 0 && !r.vault.snapshot)
              write_stderr(
                  fmt::format("No pages found in {}: skav reads the .md, .tvl and .fountain files below "
                              "it, leaving out hidden ones and --exclude patterns. Choose the vault with "
                              "--dir.\n",
                              r.vault.root));
            return printed;
          },
  });
  if (line) line->finish();
  if (!done) return fail(std::move(done.error()));
  // The process ends right after: the records, leaves and graph are left
  // to it rather than freed node by node, which at 10,000 pages costs
  // tens of ms after everything else is done.
  left_to_exit(std::move(*done));
  return {};
}

}  // namespace skav::main
