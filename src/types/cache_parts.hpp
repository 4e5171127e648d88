#pragma once

// What the index cache's reader and its writer share.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "types/cache.hpp"

namespace skav::types {

// The operating system's reason alone, as the cache errors read.
Error io_reason(const Error& e);

// The index cache as index.json holds it; nothing when there is none or
// it is of another version, an error naming the file when it is damaged.
Result<std::optional<CacheIndex>> read_json_index(const std::string& vault_root);

}  // namespace skav::types
