// How a failure reaches the user. Commands and services return error values
// with a kind and a form (base/error.hpp); only the entry shows them and
// turns the kind into the exit status.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "main/output_mode.hpp"
#include "query/pages.hpp"

namespace skav::main {

// Exit statuses.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The exit status of an error of this kind.
int exit_status(ErrorKind kind);
// The exit status an error ends the program with: the one it names; 1 for
// a failure shown with its causes, whatever its kind; else its kind's.
int exit_status(const Error& e);

// Shows an error on standard error as its form says: the chain report in
// both modes; a problem as "Error: <message>" with its hint below in a
// table run (some tagged problems in a form of their own: "Page not found"
// without the lead, "No path found" as a sentence) and as the JSON
// envelope {"error", "code"} in a JSON run; nothing for an error already
// shown. The one printer of errors: fronts return them to the entry.
void report_error(const Error& e, OutputMode mode);

// The tag of a problem a table run shows as its message alone, control
// characters made visible.
inline constexpr std::string_view kMessageOnlyTag = "message-only";

// Writes {"error": message, "hint": hint, "code": status} on standard error,
// without "hint" when there is none.
void print_json_error(std::string_view message, int status, std::string_view hint = {});

// "Page not found" with its hint.
using query::page_not_found;

}  // namespace skav::main
