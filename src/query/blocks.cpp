/*
 * Answers two questions about Merkle blocks in a loaded vault. One path resolves a page name,
 * finds its parsed file and turns each kept leaf into a row; the other searches the vault's files
 * for a hash and shapes the outcome as one of four results. Both get page text through the vault's
 * page reader.
 */
#include "query/blocks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/fuzzy/fuzzy.hpp"
#include "query/pages.hpp"
#include "scanner/block_lookup.hpp"
#include "vault/page_files.hpp"

namespace skav::query {

namespace {

Lines lines_of(const types::MerkleLeaf& leaf) { return {leaf.start_line, leaf.end_line}; }

}  // namespace

Result<BlocksReport> blocks(const vault::LoadedVault& v, const BlocksRequest& request) {
  const auto name = resolve_page(v, request.page);
  if (!name) return fail(name.error());
  const auto page =
      std::find_if(v.files.begin(), v.files.end(), [&](const types::ParsedFile& f) { return f.page_name == *name; });
  // A resolved name may still match no parsed file, so the end iterator is caught before page is
  // dereferenced.
  if (page == v.files.end()) return fail(page_not_found(fuzzy::page_not_found_text(request.page, {}), request.page));

  scanner::PageTexts texts(vault::page_reader(v));
  BlocksReport report;
  report.page = page->page_name;
  if (page->file_merkle) report.file_hash = page->file_merkle->root_hash.to_hex();
  report.blocks.reserve(page->merkle_leaves.size());
  for (const auto& leaf : page->merkle_leaves) {
    if (request.keep && !request.keep(leaf.node_type)) continue;
    BlockRow row;
    // The index counts listed rows, not leaves: if keep drops the second of three leaves, the rows
    // are 0 and 1.
    row.index = report.blocks.size();
    row.type = scanner::leaf_type_name(leaf.node_type);
    row.lines = lines_of(leaf);
    row.hash = leaf.hash.to_hex();
    row.text = scanner::block_excerpt(texts.get(page->path), leaf.start_line, leaf.end_line);
    if (leaf.tvl_hashes)
      row.tvl_hashes = TvlHashesOut{leaf.tvl_hashes->content_hash.to_hex(), leaf.tvl_hashes->ast_hash.to_hex()};
    report.blocks.push_back(std::move(row));
  }
  report.block_count = report.blocks.size();
  report.snapshot = v.snapshot;
  return report;
}

Result<BlockResolution> resolve_block(const vault::LoadedVault& v, const ResolveBlockRequest& request) {
  const std::string& hash = request.hash;
  const scanner::BlockSearch found = scanner::find_block(hash, v.files, vault::page_reader(v));

  // No match is an ordinary result here, not an error.
  if (std::holds_alternative<scanner::found::Nothing>(found))
    return NoBlock{
        fmt::format("content hash {} not found \u2014 source content may have been modified or removed", hash)};

  if (const auto* several = std::get_if<scanner::found::Several>(&found)) {
    AmbiguousOut out{fmt::format("ambiguous hash prefix {}", hash), {}, "use a longer prefix to disambiguate"};
    for (const auto& c : several->candidates) out.matches.push_back({c.file, {c.start_line, c.end_line}, c.hash});
    return out;
  }

  // std::get throws on any other alternative, so the two tests above must come first.
  const auto& block = std::get<scanner::found::Block>(found);
  auto place = [](const scanner::BlockPlace& p) {
    return PlaceOut{p.file, p.page, {p.start_line, p.end_line}, p.type, p.text};
  };
  if (block.places.size() == 1) {
    PlaceOut p = place(block.places.front());
    // The initialiser goes by position, and here type comes before lines, unlike in PlaceOut.
    return SinglePlace{block.hash, p.file, p.page, p.type, p.lines, p.text};
  }
  SeveralPlaces out{block.hash, {}, "identical content at multiple locations"};
  for (const auto& p : block.places) out.locations.push_back(place(p));
  return out;
}

}  // namespace skav::query
