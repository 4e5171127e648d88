/*
 * Converts paths between JSON strings and the filesystem type; a path that is not UTF-8 fails the
 * writer but still emits null as its value.
 */
#include "base/json/codec.hpp"

#include <leaf/utf8.hpp>

namespace skav::json {

void PathText::write(Writer& w, const std::string& v) {
  if (!leaf::utf8::is_valid(v)) {
    w.fail("path contains invalid UTF-8 characters");
    w.null();
    return;
  }
  w.string(v);
}

bool PathText::read(Reader& r, std::filesystem::path& out) {
  std::string_view v;
  if (!r.read_str(v, "path string")) return false;
  out = std::filesystem::path(std::string(v));
  return true;
}

}  // namespace skav::json
