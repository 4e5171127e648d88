// Running the Python oracles (Debian's python3-jwt, python3-mnemonic) from
// the tests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"

namespace skav::user::testing {

struct PyRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A failed run records a test failure and keeps status -1, as does a process without an exit code.
inline PyRun python(const std::vector<std::string>& args) {
  proc::Command c("/usr/bin/python3");
  c.args(args);
  auto r = c.run();
  PyRun out;
  EXPECT_TRUE(r.has_value());
  if (!r) return out;
  out.status = r->status.code.value_or(-1);
  out.out = r->out;
  out.err = r->err;
  // Drops one final newline, so output can be compared or used as a token directly.
  if (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
  return out;
}

}  // namespace skav::user::testing
