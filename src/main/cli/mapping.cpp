/*
 * Reads required values out of parsed matches and builds the errors for what is absent. Lookups
 * report a missing id through missing(), which wraps missing_argument() as the failure side of
 * Mapped.
 */
#include "main/cli/mapping.hpp"

namespace skav::main::mapping {

namespace {
cli::Error make(cli::ErrorKind kind, std::string message) {
  cli::Error e;
  e.kind = kind;
  e.message = std::move(message);
  // Uses e.message because the parameter was moved from on the line above.
  e.rendered = "error: " + e.message + "\n";
  return e;
}
}  // namespace

cli::Error missing_argument(std::string_view id) {
  return make(cli::ErrorKind::MissingRequiredArgument,
              "the following required argument was not provided: " + std::string(id));
}

cli::Error missing_subcommand() {
  return make(cli::ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided");
}

cli::Error invalid_subcommand(std::string_view name) {
  return make(cli::ErrorKind::InvalidSubcommand, "the subcommand '" + std::string(name) + "' wasn't recognized");
}

Mapped<std::string> required_string(const cli::ArgMatches& m, const std::string& id) {
  auto v = m.get_string(id);
  if (!v) return missing(id);
  return *v;
}

// An error means the id has no value; a stored false is a normal result.
Mapped<bool> required_flag(const cli::ArgMatches& m, const std::string& id) {
  auto v = m.get_bool(id);
  if (!v) return missing(id);
  return *v;
}

// Tests presence first, so that an absent id is not mistaken for a count.
Mapped<std::uint8_t> required_count(const cli::ArgMatches& m, const std::string& id) {
  if (!m.contains(id)) return missing(id);
  return m.get_count(id);
}

}  // namespace skav::main::mapping
