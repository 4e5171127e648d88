// Outside programs as oracles: Node's crypto for the key derivations and
// Python's tomllib for every TOML file the verbs write.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"

namespace skav::testing {

// Runs `node -e script`; its standard output without the final line feed.
inline std::string node_eval(const std::string& script) {
  proc::Command c("node");
  c.arg("-e");
  c.arg(script);
  auto r = c.run();
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().error().report());
  if (!r) return {};
  std::string out = r->out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Reads the TOML file with tomllib and prints `expr` (a Python expression
// over `d`, the loaded document); an unreadable file fails the test.
inline std::string toml_oracle(const std::string& path, const std::string& expr) {
  // Debian's interpreter: the pyenv shim first on PATH takes seconds to start.
  proc::Command c("/usr/bin/python3");
  c.arg("-c");
  c.arg("import sys, tomllib\nd = tomllib.load(open(sys.argv[1], 'rb'))\nprint(" + expr + ")");
  c.arg(path);
  auto r = c.run();
  EXPECT_TRUE(r && r->status.success()) << path << ": " << (r ? r->err : r.error().error().report());
  if (!r) return {};
  std::string out = r->out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace skav::testing
