// A temporary vault whose states are recorded one `skav index` at a time,
// for the tests of the history and diff commands. Runs use UTC so times in
// tables are fixed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vault_fixture.hpp"

namespace skav::testing {

class SnapshotVault : public ::testing::Test {
 protected:
  using Out = skav::testing::Run;
  Out sk(std::vector<std::string> args) const { return v.run(std::move(args), {{"TZ", "UTC"}}); }
  Out table(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--format", "table"});
    return sk(std::move(args));
  }
  Out json(std::vector<std::string> args) const {
    args.insert(args.begin(), "--json");
    return sk(std::move(args));
  }
  // Takes a snapshot. Every page first gets a time of its own per step, so
  // the index cache never mistakes an edit for an unchanged file.
  void index() {
    ++step;
    namespace fs = std::filesystem;
    for (const auto& e : fs::directory_iterator(v.root()))
      if (e.is_regular_file() && e.path().extension() == ".md")
        v.set_mtime(e.path().filename().string(), 1700000000 + step * 10);
    auto r = sk({"index"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  Vault v;
  int step = 0;
};

}  // namespace skav::testing
