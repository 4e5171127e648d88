/*
 * Decides by name which environment variables are withheld from hook programs, and reads the
 * nesting depth handed down by an outer skav. drop_secrets collects the matching names from the
 * process environment and removes each from the command.
 */
#include "hooks/env.hpp"

#include <array>
#include <cstdlib>

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

extern char** environ;

namespace skav::hooks {

bool is_secret_variable(std::string_view name) {
  // Names are compared in upper case: a shell passes SKAV_api_key on as
  // readily as SKAV_API_KEY.
  const std::string upper = text::to_upper(name);
  // Each of these also contains one of the marks below; the list keeps them covered if the marks
  // are ever narrowed.
  static constexpr std::array<std::string_view, 4> kNamed = {"SKAV_SERVER_KEY_SEED", "SKAV_CAP_SECRET",
                                                             "SKAV_CAP_SIGNING_KEY", "SKAV_CAP_PAIR_PHRASE"};
  for (std::string_view n : kNamed)
    if (upper == n) return true;
  if (!upper.starts_with("SKAV_")) return false;
  // "PASS" covers PASSWORD and PASSPHRASE, and the short forms of both.
  static constexpr std::array<std::string_view, 7> kMarks = {"SECRET", "KEY",      "TOKEN", "PASS",
                                                             "PHRASE", "MNEMONIC", "SEED"};
  // A mark counts anywhere in the name, so SKAV_MONKEY is withheld too, while SKAV_HOOK_DEPTH
  // passes.
  for (std::string_view m : kMarks)
    if (upper.find(m) != std::string::npos) return true;
  return false;
}

std::vector<std::string> secret_variables_present() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const std::size_t eq = kv.find('=');
    const std::string_view name = kv.substr(0, eq);
    // The name is kept in its original spelling, not upper case, because removal has to name the
    // variable as it is set.
    if (is_secret_variable(name)) out.emplace_back(name);
  }
  return out;
}

void drop_secrets(proc::Command& cmd) {
  for (std::string& name : secret_variables_present()) cmd.env_remove(std::move(name));
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps v far from overflowing 64 bits. "4294967295" is accepted,
    // "4294967296" refused.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::uint32_t inherited_depth() {
  const char* v = std::getenv(std::string(kDepthVariable).c_str());
  if (!v || !text::is_valid_utf8(v)) return 0;
  return parse_depth(v).value_or(0);
}

}  // namespace skav::hooks
