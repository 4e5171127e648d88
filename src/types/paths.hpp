// Paths as the caches store them: vault-relative UTF-8 text. Reading one
// back refuses an absolute path or one with a ".." component, so that a
// corrupt or hostile cache cannot point the program outside the vault.
#pragma once

#include <string>
#include <string_view>

#include "base/json/codec.hpp"

namespace skav::types {

// Relative, non-empty, no NUL, no ".." component.
bool is_stored_path(std::string_view path);

// The "invalid value" failure for a path read back that is not stored-path
// safe; always false.
bool fail_unsafe_path(json::Reader& r, std::string_view path);

// A path field of a stored record ("path string" in type errors).
struct StoredPath {
  static bool read(json::Reader& r, std::string& out);
  static void write(json::Writer& w, const std::string& v) { json::PathText::write(w, v); }
};

// The same, where an empty path stands for "no file".
struct StoredPathOrEmpty {
  static bool read(json::Reader& r, std::string& out);
  static void write(json::Writer& w, const std::string& v) { json::PathText::write(w, v); }
};

}  // namespace skav::types
