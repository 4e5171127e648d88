/*
 * Takes a recovery phrase from the argument itself or, when that is `-`, from one line of standard
 * input, and warns when it was typed.
 */
#include "main/commands/phrase_input.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/output.hpp"

namespace skav::main {

namespace {

// The longest phrase line read from standard input: 24 words of at most
// eight letters with their blanks fit many times over.
constexpr std::size_t kMaxPhraseLine = 4096;

}  // namespace

Status failure(Error e) { return fail(std::move(e).with_kind(ErrorKind::Failure)); }

void warn_if_typed(const std::string& given, bool from_env, std::string_view env_name) {
  if (given == "-" || from_env) return;
  // An empty env_name means there is no variable to suggest, so the advice names only standard
  // input.
  const std::string advice =
      env_name.empty() ? std::string("pass `--mnemonic -` to read it from standard input")
                       : fmt::format("set {} or pass `--mnemonic -` to read it from standard input", env_name);
  write_stderr(fmt::format(
      "warning: a recovery phrase given on the command line can be seen by other local users; {}\n", advice));
}

Result<crypto::SecretBytes> read_phrase(const std::string& given) {
  if (given != "-") return crypto::SecretBytes(given);
  crypto::SecretBytes line;
  for (;;) {
    // One byte per call, so nothing after the newline is consumed.
    std::uint8_t c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno).context("failed to read the phrase from standard input"));
    // End of input closes the line as a newline does; empty input gives an empty phrase.
    if (n == 0 || c == '\n') break;
    // Tested after the newline, so exactly 4096 bytes still pass and one more is refused.
    if (line.size() == kMaxPhraseLine)
      return fail(fmt::format("the phrase read from standard input is longer than {} bytes", kMaxPhraseLine));
    line.append(&c, 1);
  }
  return line;
}

}  // namespace skav::main
