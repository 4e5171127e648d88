// What the key and token commands share: a recovery phrase read from
// `--mnemonic` (or standard input), the warning when it was typed, and the
// one exit status of their failures. Phrases stay in wiped buffers and are
// never part of a message.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"

namespace skav::main {

// Every failure of these commands ends with status 1.
Status failure(Error e);

// A phrase typed on the command line is visible to other local users
// (in the process list): said once, with the safer ways to pass it.
void warn_if_typed(const std::string& given, bool from_env, std::string_view env_name);

// The phrase of `--mnemonic`: "-" reads one line from standard input.
Result<crypto::SecretBytes> read_phrase(const std::string& given);

}  // namespace skav::main
