// The error value every fallible operation returns: an outermost message over
// a chain of causes. Wrapping adds a new outermost message.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace skav {

class Error {
 public:
  Error() : chain_{std::string()} {}
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // An error from an errno value: the platform's reason, e.g.
  // "No such file or directory (os error 2)".
  static Error from_errno(int err);

  // A new error whose outermost message is `outer`, with this one as cause.
  [[nodiscard]] Error context(std::string outer) const&;
  [[nodiscard]] Error context(std::string outer) &&;

  // The display text: the outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // Outermost first, root cause last; never empty.
  const std::vector<std::string>& chain() const { return chain_; }

  // The human report: "Error: <outer>", then "Caused by:" and the causes.
  std::string report() const;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Wraps the error of a failed result with an outer message; passes success on.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (r) return r;
  return tl::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
}

}  // namespace skav
