/*
 * Picks the unit by range and divides rounding down: 13 days give "1w" and 364 give "12mo".
 */
#include "config/humanise.hpp"

#include <fmt/format.h>

namespace skav::config {

std::string humanise_days(std::int64_t n) {
  if (n <= 0) return "today";
  if (n < 7) return fmt::format("{}d", n);
  if (n < 30) return fmt::format("{}w", n / 7);
  if (n < 365) return fmt::format("{}mo", n / 30);
  return fmt::format("{}y", n / 365);
}

}  // namespace skav::config
