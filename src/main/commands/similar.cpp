/*
 * Declares the `similar` command, maps its matches to a Similar record and runs it. The record's
 * query and two bounds go unchanged to query::similar over a freshly loaded vault, and the answer
 * is printed as JSON or as a table. A failed load or query returns its error before anything is
 * written.
 */
#include "main/commands/similar.hpp"

#include <limits>
#include <string>

#include "base/table.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "query/similar.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

Command similar_command() {
  Command c("similar");
  c.arg(positional("query", "QUERY", "Search string").required());
  // A negative value meets the bound, not the not-a-number message.
  c.arg(option("threshold", "threshold", "THRESHOLD", "Max Hamming distance")
            .value_parser(ValueParser::unsigned_int(32))
            .default_value("12"));
  c.arg(option("limit", "limit", "LIMIT", "Max results").value_parser(u64()).default_value("10"));
  c.about("Find pages with similar names (SimHash)");
  return c;
}

// The widths read here follow the parsers set in similar_command: 32 bits for the threshold, 64
// for the limit. Change both sides together.
mapping::Mapped<Similar> similar_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(query, mapping::required_string(m, "query"));
  SKAV_MAP_TRY(threshold, mapping::required_unsigned<std::uint32_t>(m, "threshold"));
  SKAV_MAP_TRY(limit, mapping::required_unsigned<std::uint64_t>(m, "limit"));
  return Similar{.query = std::move(query), .threshold = threshold, .limit = limit};
}

}  // namespace cmd

Status cmd_similar(const GlobalOptions& cli, OutputMode mode, const cmd::Similar& args) {
  auto vault = vault::load(open_options(cli));
  if (!vault) return fail(std::move(vault.error()));
  auto result = query::similar(*vault, {.query = args.query, .threshold = args.threshold, .limit = args.limit});
  if (!result) return fail(std::move(result.error()));
  // JSON is handled before the empty case, so a script gets a result document even when nothing
  // matched; the sentence below is for text output only.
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
