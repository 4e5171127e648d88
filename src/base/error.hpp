// The error value every fallible operation returns: an outermost message over
// a chain of causes. Wrapping adds a new outermost message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace skav {

// What kind of failure an error is, for the caller that decides what follows
// from it: the program entry turns it into an exit status, a web route into
// an HTTP status. Libraries pick the kind; they never end the process.
enum class ErrorKind : std::uint8_t {
  Failure,       // the work could not be done
  Usage,         // the request itself is malformed (a bad option, an empty query)
  NotFound,      // a page, literal, snapshot or block the request names does not exist
  Conflict,      // the request clashes with what is there (an ambiguous prefix, unresolved conflicts)
  Refused,       // the request is not allowed
  Invalid,       // the vault's own content cannot be accepted (rule blocks that do not parse)
  NameTooLong,   // a name the request gave is longer than the file system takes
  TooLarge,      // what the request sends is over its limit
  NoSpace,       // the disk (or the quota) is full
  NotPermitted,  // the file system does not permit it (no permission, mounted read-only)
};

// What an error holds for the front that shows it.
enum class ErrorForm : std::uint8_t {
  Chain,     // a failure with its causes
  Problem,   // a problem found in the request: its message (and hint) alone
  Reported,  // everything has been shown already; only the kind is left to act on
};

class Error {
 public:
  Error() : chain_{std::string()} {}
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // A problem found in the request, shown without a chain.
  static Error problem(ErrorKind kind, std::string message);
  // The caller has shown all there is to say; the kind decides the rest.
  static Error reported(ErrorKind kind);
  // The same, ending the program with this exit status (a hook's own).
  static Error reported_status(int status);

  ErrorKind kind() const { return kind_; }
  ErrorForm form() const { return form_; }
  // What the person who asked can do about a problem ("run `skav list` to
  // see all pages"); empty when there is no advice. Fronts show it as they
  // show things.
  const std::string& hint() const { return hint_; }
  [[nodiscard]] Error with_hint(std::string hint) &&;
  // A short stable name of the problem ("page-not-found"), for a front
  // that shows some problems in a form of their own; empty for most.
  const std::string& tag() const { return tag_; }
  [[nodiscard]] Error tagged(std::string tag) &&;
  // The exit status a reported error asks for, when it names one.
  std::optional<int> exit_status() const { return exit_status_; }
  // The same error with another kind.
  [[nodiscard]] Error with_kind(ErrorKind kind) &&;

  // An error from an errno value: the platform's reason, e.g.
  // "No such file or directory (os error 2)"; a name too long, a full
  // disk and a permission the file system withholds take their own kinds,
  // so that no front calls them a failure of its own.
  static Error from_errno(int err);

  // A new error whose outermost message is `outer`, with this one as cause.
  // It keeps the kind and is shown as a chain (without hint or tag).
  [[nodiscard]] Error context(std::string outer) const&;
  [[nodiscard]] Error context(std::string outer) &&;

  // The display text: the outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // Outermost first, root cause last; never empty.
  const std::vector<std::string>& chain() const { return chain_; }

  // The human report: "Error: <outer>", then "Caused by:" and the causes.
  std::string report() const;
  // The chain on one line for a log: its messages, outermost first, joined
  // by ": " (an empty one left out).
  std::string one_line() const;

 private:
  std::vector<std::string> chain_;
  std::string hint_;
  std::string tag_;
  ErrorKind kind_ = ErrorKind::Failure;
  ErrorForm form_ = ErrorForm::Chain;
  std::optional<int> exit_status_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected<Error>(Error::problem(kind, std::move(message)));
}

// Wraps the error of a failed result with an outer message; passes success on.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (r) return r;
  return tl::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
}

}  // namespace skav
