/*
 * Ranks the loaded vault's pages against a query with the fuzzy matcher and copies the matches, in
 * the order it gives, into a result that repeats the query and threshold.
 */
#include "query/similar.hpp"

#include "base/fuzzy/fuzzy.hpp"

namespace skav::query {

Result<SimilarResult> similar(const vault::LoadedVault& v, const SimilarRequest& request) {
  const auto matches = fuzzy::rank_matches(fuzzy::page_candidates(v.files), request.query, request.threshold,
                                           static_cast<std::size_t>(request.limit));
  SimilarResult result{request.query, request.threshold, {}};
  for (const auto& m : matches) result.results.push_back({m.name, m.distance, m.path});
  return result;
}

}  // namespace skav::query
