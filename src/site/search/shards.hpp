// The search index the site's palettes read, cut so that a query loads only
// what it needs: under _search/, one small table of the documents and the
// terms in shards by a hash of the term, each term with its postings. The
// palette fetches the table and the shards of the query's words, ranks with
// BM25 (k1 1.2, b 0.75) and reads the snippets of the best pages from their
// source copies.
//
//   _search/meta.json  {"avgDl":x,"docs":[[name,slug,length(,ext)]…],"shards":K,"v":1}
//                      (ext, the source copy's extension, only when not "md")
//   _search/<k>.json   {"term":[doc,count,doc,count,…],…} for the terms whose
//                      hash is k modulo K; each doc after the first written
//                      as its distance from the one before
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "engine/vault_index.hpp"
#include "site/output.hpp"
#include "site/search/client_search.hpp"

namespace skav::site {

inline constexpr std::string_view kSearchShardDir = "_search";

// FNV-1a over the term's UTF-8 bytes, 32 bits: the shard of a term is this
// modulo the shard count (the palette's script computes the same).
std::uint32_t search_term_hash(std::string_view term);

struct SearchShardReport {
  std::uint64_t shards = 0;
  std::uint64_t terms = 0;
  std::uint64_t bytes = 0;  // of every file of the index
};

// Writes _search/ for every file of `index`, in index order, with the terms
// as the client search index has them (for_each_search_token over the
// prose). Files whose bytes are already there are left alone.
Result<SearchShardReport> write_search_shards(const engine::VaultIndex& index, std::string_view vault_root,
                                              OutputDir& out, const TextOf& text_of = {});

// search-index.json (write_search_index_file, with `reuse`) and _search/
// in one go: the shards take the terms of the pages the index cut afresh.
Status write_search_index_and_shards(const engine::VaultIndex& index, std::string_view vault_root, OutputDir& out,
                                     const TextOf& text_of, SearchIndexReuse* reuse, SearchShardReport* shards);

}  // namespace skav::site
