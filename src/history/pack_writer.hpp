// A git pack file (version 2) of whole objects, no deltas, written in
// pieces: the snapshot store's new objects are distinct pages, where a
// delta search costs much and finds nothing worth keeping.
#pragma once

#include <cstdint>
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

// Hands the pack of `objects`, in their order, to `sink` in pieces of
// about a megabyte: the header, each object's type and size header with
// its zlib stream, and the SHA-1 of everything before it. The first
// failure of `sink` ends it.
Status write_pack(std::span<const PackObject> objects, FunctionRef<Status(std::string_view)> sink);

}  // namespace skav::history
