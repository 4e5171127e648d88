// The vault-wide index from leaf hash to the places holding that block,
// lookups by hash prefix, block references ([[page^id]], ^id) and the check
// of the references that explicit groundings carry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "scanner/names.hpp"
#include "types/page.hpp"

namespace skav::scanner {

struct BlockLocation {
  std::string file;  // the page's path
  std::size_t leaf_index = 0;
  types::MerkleLeaf leaf;
  friend bool operator==(const BlockLocation&, const BlockLocation&) = default;
};

// Leaf hash as 64 lower-case hex digits -> every place holding that block,
// pages in the order given and leaves in document order.
using HashIndex = std::unordered_map<std::string, std::vector<BlockLocation>>;

namespace lookup {
struct Found {
  std::string hash;
  std::vector<BlockLocation> locations;
};
struct NotFound {};
struct Ambiguous {
  std::string prefix;               // as the caller wrote it
  std::vector<std::string> hashes;  // every match, in byte order
};
}  // namespace lookup
using HashLookup = std::variant<lookup::Found, lookup::NotFound, lookup::Ambiguous>;

namespace block_ref {
struct Found {
  types::Hash32 hash;
};
struct PageNotFound {
  std::string page;
};
struct BlockNotFound {
  std::string block_id;
  std::string path;
};
}  // namespace block_ref
using BlockRefResolution = std::variant<block_ref::Found, block_ref::PageNotFound, block_ref::BlockNotFound>;

HashIndex index_leaves_by_hash(const std::vector<types::ParsedFile>& files);

// Case-insensitive prefix match over the index keys; no minimum length.
HashLookup lookup_hash_prefix(std::string_view prefix, const HashIndex& index);

// The current hash of the block with id `block_id` on the page `page`
// names (resolved among `entries`).
BlockRefResolution resolve_block_ref(const std::vector<types::ParsedFile>& files, const std::vector<PageEntry>& entries,
                                     std::string_view page, std::string_view block_id);

// Whether any explicit grounding of the pages' rule leaves names a source:
// only those references are resolved against the Merkle leaves.
bool any_grounding_source(const std::vector<types::ParsedFile>& files);

// One error per broken source reference of the explicit groundings carried
// by the pages' rule leaves.
std::vector<types::Diagnostic> check_grounding_refs(const std::vector<types::ParsedFile>& files,
                                                    const std::vector<PageEntry>& entries, const HashIndex& index);

// Paths equal component by component, "\" and "/" both separating.
bool same_path(std::string_view a, std::string_view b);

}  // namespace skav::scanner
