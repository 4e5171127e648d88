// Short texts for how long something has gone unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace skav::config {

// "today" for 0 or less, then "<n>d" up to 6, "<n/7>w" up to 29,
// "<n/30>mo" up to 364 and "<n/365>y"; the template filter humanise_days.
std::string humanise_days(std::int64_t days);

}  // namespace skav::config
