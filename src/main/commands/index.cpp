// `index`: re-index the vault through the vault service (index cache,
// history snapshot and historical index, search index, post-index point)
// and print its summary.
#include <string>

#include "base/table.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "vault/reindex.hpp"

namespace skav::main {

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
  auto done = vault::reindex({
      .open = open_options(cli, args.scan),
      .on_summary = [mode](const vault::ReindexReport& r) { return print_summary(mode, r.summary); },
  });
  if (!done) return fail(std::move(done.error()));
  return {};
}

}  // namespace skav::main
