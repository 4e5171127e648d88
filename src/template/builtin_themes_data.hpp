// The embedded files of the built-in theme tree, as the build generates
// them. Internal to builtin_themes.cpp.
#pragma once

#include <cstddef>

namespace skav::templating::embedded {

struct EmbeddedFile {
  const char* path;  // relative to the tree's root, "/" between components
  const char* begin;
  const char* end;
};

// Sorted by path in byte order; kFiles[kFileCount] is a null entry.
extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;

}  // namespace skav::templating::embedded
