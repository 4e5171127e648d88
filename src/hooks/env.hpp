// What hook programs may see of skav's own environment: never its secrets,
// and the recursion depth of hooks that run skav again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc/proc.hpp"

namespace skav::hooks {

// Hooks raised by a skav that runs at this depth or deeper are not run.
inline constexpr std::uint32_t kMaxHookDepth = 8;
inline constexpr std::string_view kDepthVariable = "SKAV_HOOK_DEPTH";

// The server key seed, the capability secrets and the pairing phrase, and
// any other SKAV_ variable whose name marks it as a key, secret, token or
// passphrase.
bool is_secret_variable(std::string_view name);

// The secret variables set in this process's environment, by name.
std::vector<std::string> secret_variables_present();

// Removes every secret of this process's environment from what `cmd`
// passes on (the command inherits the environment).
void drop_secrets(proc::Command& cmd);

// An unsigned 32-bit decimal: an optional "+", digits only, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);
inline std::optional<std::uint32_t> parse_depth(std::string_view text) { return parse_u32(text); }

// This process's own SKAV_HOOK_DEPTH, 0 when unset or unreadable.
std::uint32_t inherited_depth();

}  // namespace skav::hooks
