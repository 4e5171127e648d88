/*
 * Reads path strings from stored records and refuses those that could lead outside the vault.
 */
#include "types/paths.hpp"

#include "base/fs/fs.hpp"
#include "base/json/reader.hpp"

namespace skav::types {

bool is_stored_path(std::string_view path) { return fs::is_safe_relative_path(path); }

bool fail_unsafe_path(json::Reader& r, std::string_view path) {
  return r.fail_invalid_value(json::describe_string(path), "a relative path without `..`");
}

bool StoredPath::read(json::Reader& r, std::string& out) {
  std::string_view v;
  if (!r.read_str(v, "path string")) return false;
  if (!is_stored_path(v)) return fail_unsafe_path(r, v);
  // Assigned only after the check, so a refused path leaves out unchanged.
  out.assign(v.data(), v.size());
  return true;
}

bool StoredPathOrEmpty::read(json::Reader& r, std::string& out) {
  std::string_view v;
  if (!r.read_str(v, "path string")) return false;
  // Empty must be let through first, because is_stored_path refuses it.
  if (!v.empty() && !is_stored_path(v)) return fail_unsafe_path(r, v);
  out.assign(v.data(), v.size());
  return true;
}

}  // namespace skav::types
