// `similar QUERY`: pages whose names are close to the query by signature.
#include <string>

#include "base/table.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "query/similar.hpp"

namespace skav::main {

Status cmd_similar(const GlobalOptions& cli, OutputMode mode, const cmd::Similar& args) {
  auto vault = vault::load(open_options(cli));
  if (!vault) return fail(std::move(vault.error()));
  auto result = query::similar(*vault, {.query = args.query, .threshold = args.threshold, .limit = args.limit});
  if (!result) return fail(std::move(result.error()));
  if (mode == OutputMode::Json) return print_json_result(*result);
  if (result->results.empty()) {
    write_stdout("No similar pages found for '" + shown(args.query) + "'.\n");
    return {};
  }
  Table table({"Page", "Distance", "Path"});
  for (const auto& m : result->results) table.add_row({shown(m.page), std::to_string(m.distance), shown(m.path)});
  write_stdout("Similar pages to '" + shown(args.query) + "':\n" + table.render());
  return {};
}

}  // namespace skav::main
