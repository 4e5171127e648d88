// A git pack file (version 2) written in pieces: whole objects, and
// objects kept as the change from another object of the same pack (a
// snapshot's trees and edited pages against their previous versions).
// A first snapshot's objects are distinct pages, where a delta search
// costs much and finds nothing worth keeping, so only the caller that
// knows an object's previous version asks for a delta.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/function_ref.hpp"

namespace skav::history {

inline constexpr int kOfsDelta = 6;  // git's type code of a delta on an earlier object of the pack

struct PackObject {
  int type = 0;                   // git's object type code: 1 commit, 2 tree, 3 blob, 4 tag, or kOfsDelta
  std::uint64_t size = 0;         // of the content (a delta's own bytes), before compression
  std::string_view deflated;      // the content as one zlib stream
  std::uint64_t base_offset = 0;  // a delta's base: where its header stands in the pack,
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t base_object = npos;  // or which earlier object of those fetched it is
};

// Objects of an existing pack taken as they stand: its bytes between the
// 12-byte header and the trailer, and how many objects they hold. They
// keep their offsets, so their deltas (relative offsets) stay valid.
struct PackPrefix {
  std::string_view body;
  std::uint32_t count = 0;
};

// Where each object went in a written pack, for its index.
struct PackLayout {
  std::vector<std::uint64_t> offsets;       // of each object's header, in the objects' order
  std::vector<std::uint32_t> crcs;          // CRC-32 of each object's header and zlib stream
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
// With `prefix`, its objects come first and `layout` covers only the
// fetched ones.
Status write_pack(std::size_t count, FunctionRef<Result<PackObject>(std::size_t)> fetch,
                  FunctionRef<Status(std::string_view)> sink, PackLayout* layout = nullptr,
                  const PackPrefix* prefix = nullptr);

// The index (version 2) of a pack written with `layout`, whose objects
// have the ids `ids` (20 bytes each, in the objects' order): what git's
// own indexer would make of it, without reading the pack back.
Result<std::string> pack_index(std::span<const std::array<std::uint8_t, 20>> ids, const PackLayout& layout);

// One object of a pack's index: id, CRC-32 and offset.
struct PackEntry {
  std::array<std::uint8_t, 20> id{};
  std::uint32_t crc = 0;
  std::uint64_t offset = 0;
};
// The entries of a pack index (version 2), in id order, and the checksum
// of the pack it describes; an error when the bytes are not such an index.
struct PackIndex {
  std::vector<PackEntry> entries;
  std::array<std::uint8_t, 20> pack_checksum{};
};
Result<PackIndex> read_pack_index(std::string_view bytes);

// The type code of the object whose header stands at `offset` of `pack`
// and, for a delta on an earlier object, that object's offset; nothing
// when no sound header stands there.
struct PackHeader {
  int type = 0;
  std::uint64_t base_offset = 0;
};
std::optional<PackHeader> read_pack_header(std::string_view pack, std::uint64_t offset);

// A git delta that makes `target` from `base`: runs of 16 bytes or more
// found in `base` are copied, the rest inserted. Nothing when it would
// not come to under `limit` bytes.
std::optional<std::string> make_delta(std::string_view base, std::string_view target, std::size_t limit);
// `base` with `delta` applied; nothing when the delta is damaged or does
// not fit `base`.
std::optional<std::string> apply_delta(std::string_view base, std::string_view delta);

}  // namespace skav::history
