#include "history/git_support.hpp"

#include <mutex>

#include <fmt/format.h>
#include <git2.h>

namespace skav::history::detail {

void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

std::string git_error_text(int code) {
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr && e->message[0] != '\0') return e->message;
  return fmt::format("libgit2 error {}", code);
}

Error libgit2_error(int code) { return Error(git_error_text(code)); }
Error libgit2_error(int code, std::string context) { return libgit2_error(code).context(std::move(context)); }

}  // namespace skav::history::detail
