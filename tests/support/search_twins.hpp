// The search index's script twins a built site carries for a palette opened
// from disk (_search/meta.js and its one shard), made from a site's
// pages.json for fixtures that write their files by hand.
#pragma once

#include <string>

namespace skav::testing {

inline std::string search_meta_twin(const std::string& pages_json) {
  return "skavSearchFile({\"docs\": (" + pages_json +
         ").map(function (p) { return [p.n, p.s, 1]; }), \"avgDl\": 1, \"shards\": 1});\n";
}
inline std::string search_shard_twin() { return "skavSearchFile({});\n"; }

}  // namespace skav::testing
