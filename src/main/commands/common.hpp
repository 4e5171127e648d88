// Helpers the report commands share: printing a result and showing page
// text in a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "base/output.hpp"
#include "base/text/shown.hpp"
#include "types/page.hpp"

namespace skav::main {

// Past this size a JSON result goes to standard output in pieces as it is
// made, rather than held whole first.
inline constexpr std::size_t kJsonResultPiece = std::size_t{8} << 20;

// Writes the pretty JSON form of a result and one line break to standard
// output; a value that cannot become JSON text is the error (a result
// larger than one piece may then have been written in part).
template <class T>
Status print_json_result(const T& value) {
  json::Writer w(json::Layout::Pretty);
  w.spill_over(kJsonResultPiece, [](std::string_view piece) { write_stdout(piece); });
  json::Codec<T>::write(w, value);
  if (w.failed()) return fail(json::Error(w.error_message()).to_error());
  std::string rest = w.take();
  rest.push_back('\n');
  write_stdout(rest);
  return {};
}

// Page text as a table cell or a message line: control characters shown by
// visible stand-ins so a page cannot drive the terminal.
using text::shown;

}  // namespace skav::main
