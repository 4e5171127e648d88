// The three roads by which a failure reaches the user: an error value
// returned to the entry, a problem a command detects itself, and a page that
// cannot be found.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace skav::main {

// The output mode decided once by the entry.
enum class OutputMode { Table, Json };

// Exit statuses.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Prints the human report of a returned error on standard error.
void report_error(const Error& e);

// Prints {"error": message, "code": status} on standard error and exits.
[[noreturn]] void print_json_error(std::string_view message, int status);

// A problem the command detected itself: "Error: M" in table mode, the JSON
// envelope in JSON mode; then exits with `status`.
[[noreturn]] void exit_with(OutputMode mode, std::string_view message, int status);

// "Page not found" with the hint in table mode; status 1.
[[noreturn]] void exit_page_not_found(OutputMode mode, std::string_view message);

// Flushes standard output and ends the process.
[[noreturn]] void exit_process(int status);

}  // namespace skav::main
