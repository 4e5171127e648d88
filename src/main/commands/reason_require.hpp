// The refusals that `reason require`, `reason why-not` and `reason what-if`
// share: a literal that no rule concludes, and a request text that cannot
// be used.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "main/output_mode.hpp"
#include "reason/analysis.hpp"

namespace skav::main {

// A literal that no rule has as head: `message` on standard error in table
// mode; in JSON mode {"error", "literal", "suggestions"} on standard
// output; status 1.
Error literal_unknown(OutputMode mode, const std::string& message, const std::string& literal,
                      const std::vector<std::string>& suggestions);

// A message of the command's own on standard error (table mode) or the
// JSON error envelope (JSON mode); status 1.
using reason::input_error;

}  // namespace skav::main
