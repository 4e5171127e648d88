// Helpers for the command-line definition tests: parse a command line
// without exiting, read the chosen subcommand's record, check the lines the
// parser turns away and the help it prints, set environment variables for
// one test.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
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

// The help a command line prints (its `--help` output, or `flag`'s).
inline std::string help_of(std::vector<std::string> path, const char* flag = "--help") {
  path.push_back(flag);
  cli::Error e = parse_error(path);
  EXPECT_EQ(e.kind, cli::ErrorKind::DisplayHelp) << e.rendered;
  EXPECT_EQ(e.exit_code(), 0) << joined(path);
  return e.rendered;
}

using Args = std::vector<std::string>;

// The record of the subcommand `T`, or a test failure naming the command line.
template <class T>
std::optional<T> record(const Args& args) {
  auto cli = parse(args);
  if (!cli) {
    ADD_FAILURE() << joined(args) << ": " << cli.error().rendered;
    return std::nullopt;
  }
  const T* r = std::get_if<T>(&cli->command);
  if (!r) {
    ADD_FAILURE() << joined(args) << ": parsed into another subcommand";
    return std::nullopt;
  }
  return *r;
}

// The nested record `T` of a group whose record holds `command`.
template <class Group, class T>
std::optional<T> nested_record(const Args& args) {
  auto g = record<Group>(args);
  if (!g) return std::nullopt;
  const T* r = std::get_if<T>(&g->command);
  if (!r) {
    ADD_FAILURE() << joined(args) << ": parsed into another nested subcommand";
    return std::nullopt;
  }
  return *r;
}

template <class Union>
using Cases = std::vector<std::pair<Args, Union>>;

// Each command line must become exactly the expected nested record.
template <class Group, class Union>
void expect_records(const Cases<Union>& cases) {
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(joined(args));
    Group got = parse_as<Group>(args);
    EXPECT_EQ(got.command.index(), want.index());
    EXPECT_TRUE(got.command == want);
  }
}

// A command line the parser turns away: usage error on stderr, status 2.
inline cli::Error expect_rejected(const Args& args) {
  auto cli = parse(args);
  if (cli) {
    ADD_FAILURE() << "`" << joined(args) << "` was accepted";
    return {};
  }
  EXPECT_EQ(cli.error().exit_code(), 2) << joined(args) << "\n" << cli.error().rendered;
  EXPECT_TRUE(cli.error().use_stderr()) << joined(args);
  EXPECT_NE(cli.error().kind, cli::ErrorKind::DisplayHelp) << joined(args);
  return cli.error();
}

struct Rejected {
  std::vector<std::string> words;
  std::string fragment;  // must appear in the printed error; empty for any
};

// Each command line turned away with status 2 on stderr, its error naming
// the fragment.
inline void expect_all_rejected(const std::vector<Rejected>& cases) {
  for (const Rejected& c : cases) {
    cli::Error e = parse_error(c.words);
    EXPECT_EQ(e.exit_code(), 2) << joined(c.words) << "\n" << e.rendered;
    EXPECT_TRUE(e.use_stderr()) << joined(c.words);
    EXPECT_NE(e.rendered.find(c.fragment), std::string::npos)
        << joined(c.words) << ": expected '" << c.fragment << "' in\n"
        << e.rendered;
  }
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `parts` occur in `text` in this order.
inline void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const auto& p : parts) {
    auto found = text.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p << "\n" << text;
    at = found + p.size();
  }
}

// Runs of white space as one space: the help renderer wraps long texts.
inline std::string flat(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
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

// The fixture of the report and credential commands' tests.
class Reports : public CleanEnv {};

}  // namespace skav::main::testing
