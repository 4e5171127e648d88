// `search QUERY`: full-text hits over the vault's current files, ranked,
// optionally restricted to a page's link neighbourhood (`--near`).
//
// A plain search never loads the vault: the search reads its own index (and
// builds it from a walk when it is missing), so neither a scan nor an
// index-cache update happens. Only `--near` and `--at` load the vault.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/table.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "query/search.hpp"
#include "search/search.hpp"
#include "types/cache.hpp"

namespace skav::main {

Status cmd_search(const GlobalOptions& cli, OutputMode mode, const cmd::Search& args) {
  // Option checks come before anything is read from disk.
  if (args.semantic || args.hybrid) {
    return fail(ErrorKind::Failure,
                fmt::format("{} requires the semantic feature. This build of skav has no vector search; use the "
                            "full-text search without the flag.",
                            args.semantic ? "--semantic" : "--hybrid"));
  }
  if (args.depth && !args.near) return fail(ErrorKind::Usage, "--depth requires --near to be specified");
  const std::uint64_t depth = args.depth.value_or(1);
  if (depth == 0) return fail(ErrorKind::Usage, "--depth must be >= 1");

  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));

  std::optional<LoadedVault> vault;
  if (cli.at) {
    auto loaded = vault::load(open_options(cli, args.scan));
    if (!loaded) return fail(std::move(loaded.error()));
    vault = std::move(*loaded);
  } else if (args.near) {
    std::error_code ec;
    if (!std::filesystem::exists(types::CacheIndex::file_path(*root), ec) || ec)
      return fail(ErrorKind::Failure, "Graph required for --near. Run `skav index` first.");
    auto loaded = vault::load(open_options(cli, args.scan));
    if (!loaded) return fail(std::move(loaded.error()));
    vault = std::move(*loaded);
  }

  auto found = query::search({.root = *root,
                               .scan = scan_options(cli, args.scan),
                               .query = args.query,
                               .context = args.context,
                               .limit = args.limit,
                               .path = args.path,
                               .case_sensitive = args.case_sensitive,
                               .near = args.near,
                               .depth = depth,
                               .verbose = cli.verbose > 0,
                               .log = stderr_log()},
                              vault ? &*vault : nullptr);
  if (!found) return fail(std::move(found.error()));
  query::SearchResult& result = *found;

  if (mode == OutputMode::Json) {
    const bool none = result.total_matches == 0;
    if (auto printed = print_json_result(result); !printed) return printed;
    if (none) return fail(Error::reported(ErrorKind::NotFound));
    return {};
  }
  if (result.total_matches == 0) {
    write_stderr(search::no_matches_message(shown(args.query)));
    return fail(Error::reported(ErrorKind::NotFound));
  }

  std::string suffix;
  if (result.near)
    suffix = fmt::format(", near: {}, depth: {}, {} pages", shown(*result.near), depth, *result.neighbourhood_size);
  Table table({"Page", "Score", "Line", "Heading", "Context"});
  for (const auto& hit : result.results) {
    table.add_row({shown(hit.page), fmt::format("{:.3f}", hit.score), std::to_string(hit.line),
                   hit.heading ? shown(*hit.heading) : std::string(), hit.context ? shown(*hit.context) : std::string()});
  }
  write_stdout(fmt::format("Search results for '{}' ({} matches{}):\n", shown(args.query), result.total_matches,
                           suffix) +
               table.render());
  return {};
}

}  // namespace skav::main
