// A git pack file (version 2) of whole objects, no deltas, written in
// pieces: the snapshot store's new objects are distinct pages, where a
// delta search costs much and finds nothing worth keeping.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/function_ref.hpp"

namespace skav::history {

struct PackObject {
  int type = 0;             // git's object type code: 1 commit, 2 tree, 3 blob, 4 tag
  std::uint64_t size = 0;   // of the content, before compression
  std::string_view deflated;  // the content as one zlib stream
};

// Where each object went in a written pack, for its index.
struct PackLayout {
  std::vector<std::uint64_t> offsets;  // of each object's header, in the objects' order
  std::vector<std::uint32_t> crcs;     // CRC-32 of each object's header and zlib stream
  std::array<std::uint8_t, 20> checksum{};  // the pack's trailer
};

// Hands the pack of `objects`, in their order, to `sink` in pieces of
// about a megabyte: the header, each object's type and size header with
// its zlib stream, and the SHA-1 of everything before it. The first
// failure of `sink` ends it. With `layout`, says where each object went.
Status write_pack(std::span<const PackObject> objects, FunctionRef<Status(std::string_view)> sink,
                  PackLayout* layout = nullptr);
// The same for `count` objects fetched one at a time, in order: the zlib
// stream of what fetch(i) returns need stay valid only until the next call.
Status write_pack(std::size_t count, FunctionRef<Result<PackObject>(std::size_t)> fetch,
                  FunctionRef<Status(std::string_view)> sink, PackLayout* layout = nullptr);

// The index (version 2) of a pack written with `layout`, whose objects
// have the ids `ids` (20 bytes each, in the objects' order): what git's
// own indexer would make of it, without reading the pack back.
Result<std::string> pack_index(std::span<const std::array<std::uint8_t, 20>> ids, const PackLayout& layout);

}  // namespace skav::history
