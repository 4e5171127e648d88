// `similar QUERY`: pages whose names are close to the query by signature.
#include <string>
#include <vector>

#include "base/table.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "base/fuzzy/fuzzy.hpp"
#include "main/commands/vault_front.hpp"

namespace skav::main {

namespace {

struct SimilarMatch {
  std::string page;
  std::uint32_t distance = 0;
  std::string path;
};
constexpr auto json_shape(json::Of<SimilarMatch>) {
  return json::record<SimilarMatch>("FuzzyMatch", json::field("page", &SimilarMatch::page),
                                    json::field("distance", &SimilarMatch::distance),
                                    json::field("path", &SimilarMatch::path));
}

struct SimilarResult {
  std::string query;
  std::uint32_t threshold = 0;
  std::vector<SimilarMatch> results;
};
constexpr auto json_shape(json::Of<SimilarResult>) {
  return json::record<SimilarResult>("SimilarResult", json::field("query", &SimilarResult::query),
                                     json::field("threshold", &SimilarResult::threshold),
                                     json::field("results", &SimilarResult::results));
}

}  // namespace

Status cmd_similar(const GlobalOptions& cli, OutputMode mode, const cmd::Similar& args) {
  auto vault = vault::load(open_options(cli));
  if (!vault) return fail(std::move(vault.error()));
  const auto matches = fuzzy::rank_matches(fuzzy::page_candidates(vault->files), args.query, args.threshold,
                                           static_cast<std::size_t>(args.limit));
  if (mode == OutputMode::Json) {
    SimilarResult result{args.query, args.threshold, {}};
    for (const auto& m : matches) result.results.push_back({m.name, m.distance, m.path});
    return print_json_result(result);
  }
  if (matches.empty()) {
    write_stdout("No similar pages found for '" + shown(args.query) + "'.\n");
    return {};
  }
  Table table({"Page", "Distance", "Path"});
  for (const auto& m : matches) table.add_row({shown(m.name), std::to_string(m.distance), shown(m.path)});
  write_stdout("Similar pages to '" + shown(args.query) + "':\n" + table.render());
  return {};
}

}  // namespace skav::main
