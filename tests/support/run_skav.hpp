// Runs the built skav binary for end-to-end tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"

namespace skav::testing {

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs skav with `args`; `env` entries are set on top of a cleaned
// environment (the SKAV_* variables and NO_COLOR of the caller are removed
// so tests do not depend on who runs them). A `wrapper` (a program and its
// arguments) runs skav in its stead.
inline Run run_skav(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env = {},
                    const std::string& cwd = "", const std::vector<std::string>& wrapper = {}) {
  proc::Command c(wrapper.empty() ? std::string(SKAV_BINARY) : wrapper.front());
  if (!wrapper.empty()) {
    c.args({wrapper.begin() + 1, wrapper.end()});
    c.arg(SKAV_BINARY);
  }
  c.args(args);
  for (const char* name : {"SKAV_DIR", "SKAV_FORMAT", "SKAV_NO_CACHE", "NO_COLOR",
                           "SKAV_HOSTNAME", "SKAV_SERVER_KEY_SEED", "SKAV_CAP_SITE_URL",
                           "SKAV_CAP_PAIR_PHRASE"})
    c.env_remove(name);
  for (const auto& [k, v] : env) c.env(k, v);
  if (!cwd.empty()) c.cwd(cwd);
  auto r = c.run();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().error().report());
  Run out;
  if (!r) return out;
  out.status = r->status.code ? *r->status.code : 128 + r->status.signal.value_or(0);
  out.out = std::move(r->out);
  out.err = std::move(r->err);
  return out;
}

}  // namespace skav::testing
