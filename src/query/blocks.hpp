// `blocks`: a page's Merkle blocks, and where a block's content lives.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "types/page.hpp"
#include "vault/vault.hpp"

namespace skav::query {

using Lines = std::pair<std::uint32_t, std::uint32_t>;

// Both hashes of a rule block as hex text, made from the binary pair in the leaf.
struct TvlHashesOut {
  std::string content_hash;
  std::string ast_hash;
};
// The JSON record is named TvlLeafHash, not after this struct.
constexpr auto json_shape(json::Of<TvlHashesOut>) {
  return json::record<TvlHashesOut>("TvlLeafHash", json::field("content_hash", &TvlHashesOut::content_hash),
                                    json::field("ast_hash", &TvlHashesOut::ast_hash));
}

// One listed block. Its index is the position among the report's rows, so it shifts when a filter
// drops earlier blocks.
struct BlockRow {
  std::uint64_t index = 0;
  std::string type;
  // The leaf's start line, then its end line.
  Lines lines;
  std::string hash;
  std::string text;
  // Set only for leaves that carry rule hashes; otherwise the JSON form leaves the key out.
  std::optional<TvlHashesOut> tvl_hashes;
};
constexpr auto json_shape(json::Of<BlockRow>) {
  return json::record<BlockRow>("BlockRow", json::field("index", &BlockRow::index),
                                json::field("type", &BlockRow::type), json::field("lines", &BlockRow::lines),
                                json::field("hash", &BlockRow::hash), json::field("text", &BlockRow::text),
                                json::field("tvl_hashes", &BlockRow::tvl_hashes).omit_if_none());
}

// A page's listing after the filter: block_count equals the size of blocks, which can be less than
// the page's number of leaves.
struct BlocksReport {
  std::string page;
  // Unset when the page has no file-level Merkle record; unlike snapshot, its field is not marked
  // for omission in that case.
  std::optional<std::string> file_hash;
  std::uint64_t block_count = 0;
  std::vector<BlockRow> blocks;
  std::optional<vault::SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<BlocksReport>) {
  return json::record<BlocksReport>(
      "BlocksReport", json::field("page", &BlocksReport::page), json::field("file_hash", &BlocksReport::file_hash),
      json::field("block_count", &BlocksReport::block_count), json::field("blocks", &BlocksReport::blocks),
      json::field("snapshot", &BlocksReport::snapshot).omit_if_none());
}

// One spot where a block's content occurs. It is an element of SeveralPlaces and also the step
// from which resolve_block fills a SinglePlace.
struct PlaceOut {
  std::string file;
  std::string page;
  Lines lines;
  std::string type;
  std::string text;
};
// The JSON record is named BlockLocation, so renaming the struct does not touch that name.
constexpr auto json_shape(json::Of<PlaceOut>) {
  return json::record<PlaceOut>("BlockLocation", json::field("file", &PlaceOut::file),
                                json::field("page", &PlaceOut::page), json::field("lines", &PlaceOut::lines),
                                json::field("type", &PlaceOut::type), json::field("text", &PlaceOut::text));
}

// The flat form for a block found at exactly one place: the place's fields sit beside the hash
// instead of in a list. resolve_block fills it by position, so a moved or inserted member must be
// matched there.
struct SinglePlace {
  std::string hash;
  std::string file;
  std::string page;
  std::string type;
  Lines lines;
  std::string text;
};
constexpr auto json_shape(json::Of<SinglePlace>) {
  return json::record<SinglePlace>("SinglePlace", json::field("hash", &SinglePlace::hash),
                                   json::field("file", &SinglePlace::file), json::field("page", &SinglePlace::page),
                                   json::field("type", &SinglePlace::type), json::field("lines", &SinglePlace::lines),
                                   json::field("text", &SinglePlace::text));
}

// One block whose content occurs at more than one place; the hash is given once for all locations.
struct SeveralPlaces {
  std::string hash;
  std::vector<PlaceOut> locations;
  std::string note;
};
constexpr auto json_shape(json::Of<SeveralPlaces>) {
  return json::record<SeveralPlaces>("SeveralPlaces", json::field("hash", &SeveralPlaces::hash),
                                     json::field("locations", &SeveralPlaces::locations),
                                     json::field("note", &SeveralPlaces::note));
}

// One candidate under an ambiguous prefix. The hash is the candidate's own, not the prefix asked
// for, so a caller can take a longer prefix from it.
struct BlockMatch {
  std::string file;
  Lines lines;
  std::string hash;
};
constexpr auto json_shape(json::Of<BlockMatch>) {
  return json::record<BlockMatch>("BlockMatch", json::field("file", &BlockMatch::file),
                                  json::field("lines", &BlockMatch::lines), json::field("hash", &BlockMatch::hash));
}

// A value, not a failure, for a prefix that fits several blocks. It differs from SeveralPlaces,
// where a single block has several locations.
struct AmbiguousOut {
  std::string error;
  std::vector<BlockMatch> matches;
  std::string suggestion;
};
constexpr auto json_shape(json::Of<AmbiguousOut>) {
  return json::record<AmbiguousOut>("AmbiguousHash", json::field("error", &AmbiguousOut::error),
                                    json::field("matches", &AmbiguousOut::matches),
                                    json::field("suggestion", &AmbiguousOut::suggestion));
}

// A bare message under the key "error", the same key AmbiguousOut uses.
struct ErrorOut {
  std::string error;
};
constexpr auto json_shape(json::Of<ErrorOut>) {
  return json::record<ErrorOut>("ErrorOut", json::field("error", &ErrorOut::error));
}

struct BlocksRequest {
  // Goes through resolve_page before the files are searched.
  std::string page;
  // Which blocks to list; left empty, all of them.
  std::function<bool(const types::LeafType&)> keep{};
};

// The blocks of the page `request.page` names, in page order;
// page_not_found when none.
Result<BlocksReport> blocks(const vault::LoadedVault& v, const BlocksRequest& request);

struct ResolveBlockRequest {
  std::string hash;  // a content hash or a prefix of one
};

// What a hash finds: nothing, several blocks (a prefix too short to tell
// them apart), one block at one place, or one block at several places.
struct NoBlock {
  // Quotes the hash as it was asked for.
  std::string message;
};
using BlockResolution = std::variant<NoBlock, AmbiguousOut, SinglePlace, SeveralPlaces>;

// Each outcome of the search, no match included, comes back as a value, so a caller must handle
// all four alternatives.
Result<BlockResolution> resolve_block(const vault::LoadedVault& v, const ResolveBlockRequest& request);

}  // namespace skav::query
