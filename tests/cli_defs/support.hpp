// Helpers for the command-line definition tests: parse a command line
// without exiting, read the chosen subcommand's record, set environment
// variables for one test.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"

namespace skav::main::testing {

// Parses `words` as if typed after "skav".
inline tl::expected<Cli, cli::Error> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "skav");
  return Cli::try_parse(words);
}

inline std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The record of subcommand T; a failed parse or another subcommand fails the
// test and yields a default record.
template <class T>
T parse_as(const std::vector<std::string>& words) {
  auto cli = parse(words);
  if (!cli) {
    ADD_FAILURE() << "`" << joined(words) << "` failed:\n" << cli.error().rendered;
    return T{};
  }
  if (!std::holds_alternative<T>(cli->command)) {
    ADD_FAILURE() << "`" << joined(words) << "` chose another subcommand";
    return T{};
  }
  return std::get<T>(std::move(cli->command));
}

// The error of a command line that must fail; a success fails the test.
inline cli::Error parse_error(const std::vector<std::string>& words) {
  auto cli = parse(words);
  if (cli) {
    ADD_FAILURE() << "`" << joined(words) << "` was accepted";
    return cli::Error{};
  }
  return cli.error();
}

// The help a command line prints (its `--help` output).
inline std::string help_of(std::vector<std::string> path) {
  path.push_back("--help");
  cli::Error e = parse_error(path);
  EXPECT_EQ(e.kind, cli::ErrorKind::DisplayHelp) << e.rendered;
  return e.rendered;
}

// Sets (or, with nullopt, unsets) a variable for the guard's lifetime.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs each test with none of the program's fallback variables set, so that
// the caller's environment cannot change a default.
class CleanEnv : public ::testing::Test {
 protected:
  EnvGuard dir_{"SKAV_DIR", std::nullopt};
  EnvGuard format_{"SKAV_FORMAT", std::nullopt};
  EnvGuard no_cache_{"SKAV_NO_CACHE", std::nullopt};
  EnvGuard no_color_{"NO_COLOR", std::nullopt};
  EnvGuard hostname_{"SKAV_HOSTNAME", std::nullopt};
  EnvGuard seed_{"SKAV_SERVER_KEY_SEED", std::nullopt};
};

}  // namespace skav::main::testing
