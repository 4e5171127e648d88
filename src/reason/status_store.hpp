// The reasoning status of a theory, stored beside the theory cache so that
// a vault whose rule blocks did not change is answered without parsing or
// reasoning again. The stored status is the unfiltered one (every
// conclusion, in report order); filters apply to it after it is read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/fs/fs.hpp"
#include "reason/status.hpp"
#include "types/page.hpp"

namespace skav::reason {

// What a stored status answers for: the exact rule blocks of a scan (each
// block's file, page, start line and text, in gather order) under this
// build's reasoning, and the one theory.json it was written beside (its
// diagnostics are the status's when the cache serves a build).
struct StatusStoreKey {
  types::Hash32 blocks;
  fs::FileIdentity theory_json;
  friend bool operator==(const StatusStoreKey&, const StatusStoreKey&) = default;
};

// The digest of the rule blocks of `files`, in gather order.
types::Hash32 rule_blocks_digest(const std::vector<types::ParsedFile>& files);

// The stored status at `vault_root` when it was written for `key`; nothing
// when it is missing, for another key or another version, or damaged.
std::optional<ReasoningStatus> load_stored_status(const std::string& vault_root, const StatusStoreKey& key);

// Stores `status` (unfiltered) for `key`. The store is only a shortcut: a
// failure to write it is not reported.
void save_stored_status(const std::string& vault_root, const StatusStoreKey& key, const ReasoningStatus& status);

// The store's bytes and their reading, apart from the file.
std::string encode_stored_status(const StatusStoreKey& key, const ReasoningStatus& status);
std::optional<ReasoningStatus> decode_stored_status(std::string_view bytes, const StatusStoreKey& key);

}  // namespace skav::reason
