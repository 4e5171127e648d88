#include "main/commands/services.hpp"

namespace skav::main {

// The drift checks are not part of this build yet: no block is reported as
// drifted.
std::vector<types::DriftDiagnostic> drift_findings(const std::vector<types::ParsedFile>& /*files*/,
                                                   const types::TheoryCache& /*theory*/) {
  return {};
}

}  // namespace skav::main
