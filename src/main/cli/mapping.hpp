// Reading matched arguments into records. Fields are read in declaration
// order; the first failure ends the mapping. The three mapping errors carry
// fixed messages; Cli::try_parse formats them against the root command.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/cli/command.hpp"
#include "main/cli/value_sets.hpp"

namespace skav::main::mapping {

template <class T>
using Mapped = tl::expected<T, cli::Error>;

cli::Error missing_argument(std::string_view id);
cli::Error missing_subcommand();
cli::Error invalid_subcommand(std::string_view name);

inline tl::unexpected<cli::Error> missing(std::string_view id) {
  return tl::unexpected<cli::Error>(missing_argument(id));
}

// Required single values.
Mapped<std::string> required_string(const cli::ArgMatches& m, const std::string& id);
Mapped<bool> required_flag(const cli::ArgMatches& m, const std::string& id);
Mapped<std::uint8_t> required_count(const cli::ArgMatches& m, const std::string& id);

template <class T>
Mapped<T> required_unsigned(const cli::ArgMatches& m, const std::string& id) {
  auto v = m.get_unsigned(id);
  if (!v) return missing(id);
  return static_cast<T>(*v);
}

template <class E>
Mapped<E> required_value(const cli::ArgMatches& m, const std::string& id) {
  auto v = get_value<E>(m, id);
  if (!v) return missing(id);
  return *v;
}

// Optional single values: absent stays absent.
inline std::optional<std::string> optional_string(const cli::ArgMatches& m, const std::string& id) {
  return m.get_string(id);
}

template <class T>
std::optional<T> optional_unsigned(const cli::ArgMatches& m, const std::string& id) {
  auto v = m.get_unsigned(id);
  if (!v) return std::nullopt;
  return static_cast<T>(*v);
}

template <class E>
std::optional<E> optional_value(const cli::ArgMatches& m, const std::string& id) {
  return get_value<E>(m, id);
}

// Lists: every value in the order given; empty when absent.
inline std::vector<std::string> string_list(const cli::ArgMatches& m, const std::string& id) {
  return m.get_many_strings(id);
}

}  // namespace skav::main::mapping

// Unwraps a mapped field or returns its error from the enclosing function.
#define SKAV_MAP_TRY(var, expr)                                   \
  auto var##_mapped = (expr);                                     \
  if (!var##_mapped) return tl::unexpected(var##_mapped.error()); \
  auto var = std::move(*var##_mapped)
