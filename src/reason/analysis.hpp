// How the vault analyses (explain, why-not, require, provenance) fail: an
// error with a kind, and for a literal the vault does not know the closest
// literals it does know, so that every front can offer them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.hpp"

namespace skav::reason {

// The error's kind tells the cases apart: NotFound for a literal the
// analysis does not know (its message is the sentence to show, and
// `suggestions` holds the nearest known literals, possibly none); Conflict
// for a question the vault already answers otherwise (why-not of a
// provable literal); anything else is a failure of the work itself.
struct AnalysisError {
  Error error;
  std::vector<std::string> suggestions;

  // Any error converts: a failure without suggestions.
  AnalysisError(Error e) : error(std::move(e)) {}
  AnalysisError(Error e, std::vector<std::string> s) : error(std::move(e)), suggestions(std::move(s)) {}
};

template <class T>
using AnalysisResult = tl::expected<T, AnalysisError>;

inline tl::unexpected<AnalysisError> refuse(AnalysisError e) { return tl::unexpected<AnalysisError>(std::move(e)); }

// A literal the analysis does not know.
inline AnalysisError unknown_literal(std::string message, std::vector<std::string> suggestions) {
  return {Error::problem(ErrorKind::NotFound, std::move(message)), std::move(suggestions)};
}

// A request text that cannot be used (an assumption or hypothesis that does
// not parse), tagged kInputErrorTag: a terminal shows the message alone.
inline constexpr std::string_view kInputErrorTag = "unusable-input";
inline Error input_error(std::string message) {
  return Error::problem(ErrorKind::Failure, std::move(message)).tagged(std::string(kInputErrorTag));
}

}  // namespace skav::reason
