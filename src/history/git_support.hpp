// Small shared pieces of the libgit2 wrappers; libgit2's own header stays in
// the .cpp files.
#pragma once

#include <string>

#include "base/error.hpp"

namespace skav::history::detail {

// Initialises libgit2 once per process (it is never shut down).
void ensure_libgit2();

// The text of libgit2's last error on this thread ("libgit2 error <code>"
// when it set none).
std::string git_error_text(int code);
// That text as an error value, optionally wrapped with a context message.
Error libgit2_error(int code);
Error libgit2_error(int code, std::string context);

// Owns one libgit2 object and frees it with its free function.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p != nullptr) Free(p);
  }
  T** out() { return &p; }
  T* get() const { return p; }
};

}  // namespace skav::history::detail
