// Small shared pieces of the libgit2 wrappers; libgit2's own header stays in
// the .cpp files.
#pragma once

#include <string>

#include "base/error.hpp"

struct git_repository;

namespace skav::history::detail {

// Initialises libgit2 once per process (it is never shut down).
void ensure_libgit2();

// The text of libgit2's last error on this thread ("libgit2 error <code>"
// when it set none).
std::string git_error_text(int code);
// That text as an error value, optionally wrapped with a context message.
Error libgit2_error(int code);
Error libgit2_error(int code, std::string context);

// How open_checked finds the repository: at `path` exactly, at `path`
// exactly and bare, or at `path` or the nearest parent that holds one.
enum class OpenMode { Exact, Bare, Search };

// Opens a repository and puts a checking reader in front of libgit2's own for its
// loose objects: libgit2 loops for ever inflating a loose object that is
// cut short, so every loose object is inflated whole, bounded, by us first.
// A damaged object fails the read with "<store> is damaged: object <id> ..."
// where `store` names the repository for the user ("the snapshot store
// /v/.skav/jj"); without one it is "the git repository <its git dir>".
Result<git_repository*> open_checked(const std::string& path, OpenMode mode, const std::string& store = {});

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
