// `similar`: pages whose names are close to a query by signature.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "vault/vault.hpp"

namespace skav::query {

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

struct SimilarRequest {
  std::string query;
  std::uint32_t threshold = 0;  // the most signature bits a match may differ in
  std::uint64_t limit = 0;
};

// Fewest differing bits first, ties in load order.
Result<SimilarResult> similar(const vault::LoadedVault& v, const SimilarRequest& request);

}  // namespace skav::query
