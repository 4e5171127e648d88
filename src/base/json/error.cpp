/*
 * Formats JSON errors for display.
 */
#include "base/json/error.hpp"

#include <fmt/format.h>

namespace skav::json {

std::string Error::display() const {
  // Tests the line, since column 0 can be a real position.
  if (line_ == 0) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

}  // namespace skav::json
