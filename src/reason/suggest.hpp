// "Did you mean": the known literals closest to one that was not found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skav::reason {

// Up to 5 candidates whose text signature is within 16 bits of the
// query's, closest first, ties in candidate order.
std::vector<std::string> suggest_similar(std::string_view query, const std::vector<std::string>& candidates);

}  // namespace skav::reason
