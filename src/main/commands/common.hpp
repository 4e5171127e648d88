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

// Writes the pretty JSON form of a result and one line break to standard
// output; a value that cannot become JSON text is the error.
template <class T>
Status print_json_result(const T& value) {
  auto text = json::to_pretty(value);
  if (!text) return fail(text.error().display());
  text->push_back('\n');
  write_stdout(*text);
  return {};
}

// Page text as a table cell or a message line: control characters shown by
// visible stand-ins so a page cannot drive the terminal.
using text::shown;

}  // namespace skav::main
