// `cap pair`: the two sides of a pairing, and the line reader the grantor
// waits on.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/commands/cap.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

// Longest line read from standard input, its line feed included.
inline constexpr std::size_t kStdinLineLimit = 4096;

// One line of standard input without white space at either end. "EOF on
// stdin while waiting for <label> — pairing aborted" when input ends before
// any byte; "reading <label> from stdin" over the reason for a read error,
// a line that is not UTF-8 or one longer than kStdinLineLimit.
Result<std::string> read_stdin_line(std::string_view label);

// The grantor side unless --grantee is given. A failed tag check prints its
// own message and ends with status 1.
Status cmd_cap_pair(const GlobalOptions& cli, OutputMode mode, const cmd::cap::Pair& args);

}  // namespace skav::main
