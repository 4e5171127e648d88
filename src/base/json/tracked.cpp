/*
 * Turns the steps from a document's root to a failing spot into readable text and puts that text
 * before the error, and sorts error messages by how they begin.
 */
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.hpp"

namespace skav::json {

std::string format_path(const std::vector<Reader::PathStep>& path) {
  std::string out;
  for (const Reader::PathStep& step : path) {
    if (step.is_index) {
      fmt::format_to(std::back_inserter(out), "[{}]", step.index);
    } else {
      // The dot only separates, so it is left out at the start: key a, index 3, key b gives
      // "a[3].b".
      if (!out.empty()) out += '.';
      out += step.key;
    }
  }
  return out;
}

bool is_record_message(std::string_view message) {
  static constexpr std::array<std::string_view, 8> kRecord = {
      "missing field ", "duplicate field ", "unknown variant ", "unknown field ",
      "invalid type: ", "invalid value: ",  "invalid length ",  "data did not match any variant"};
  // substr clamps to the message's length, so a message shorter than a prefix just compares
  // unequal.
  for (std::string_view prefix : kRecord)
    if (message.substr(0, prefix.size()) == prefix) return true;
  return false;
}

std::string TrackedError::qualified() const {
  if (path.empty()) return error.display();
  return path + ": " + error.display();
}

}  // namespace skav::json
