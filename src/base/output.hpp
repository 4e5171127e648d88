// Writing results and diagnostics to the standard streams.
//
// The program ignores SIGPIPE (install_process_defaults), so a reader that
// goes away shows up as EPIPE on a write. A result written to a closed pipe
// (`skav list | head`) ends the process at once, quietly and with status 0:
// the reader chose to stop reading, which is not a failure of the command,
// and a `set -o pipefail` script must not fail because of it. Any other
// failure to write standard output (a full disk, an I/O error) is reported
// as "Error: failed to write to standard output" with the reason on
// standard error and ends the process with status 1. A failure to write
// standard error is ignored: there is nowhere left to report it.
//
// These writes are unbuffered (one write(2) loop per call), so output from
// several calls arrives in call order, interleaved correctly with children
// that inherit the streams.
#pragma once

#include <string_view>

namespace skav {

// Process-wide start-up settings the entry applies once: ignore SIGPIPE,
// and open the null device on any of descriptors 0-2 that the parent left
// closed (a closed standard output then reads as "not a terminal" and
// swallows what is written).
void install_process_defaults();

// Writes all of `bytes` to `fd`, retrying interrupted and short writes;
// returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view bytes);

void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

// Reports "internal error: <what>" on standard error and aborts: for a
// fault in the program itself, never for bad input.
[[noreturn]] void internal_fault(std::string_view what);

// True when the descriptor refers to a terminal; false for files, pipes,
// the null device and closed or invalid descriptors.
bool is_terminal(int fd);
// The width in columns of the terminal the descriptor refers to; 0 when it
// is no terminal or does not say.
std::size_t terminal_columns(int fd);

}  // namespace skav
