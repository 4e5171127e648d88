// Shared pieces of the history tests: temporary vaults, page records and
// snapshot records built by hand, and the tests' git runner.
#pragma once

#include "support/git.hpp"
#include "support/temp_dir.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "base/time/time.hpp"
#include "history/jj_backend.hpp"
#include "types/page.hpp"

namespace skav::history::testing {

using TempDir = ::skav::testing::TempDir;

inline void write(const std::string& path, const std::string& content) {
  fs::WriteOptions options;
  options.create_parents = true;
  ASSERT_TRUE(fs::write_file_atomic(path, content, options).has_value()) << path;
}

inline time::DateTime at(const std::string& rfc3339) {
  auto t = time::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(time::DateTime{});
}

// A page record with links to `targets` and, when given, a content hash
// whose bytes are all `content`.
inline types::ParsedFile page(const std::string& name, std::vector<std::string> targets = {}, int content = -1,
                              std::string path = {}) {
  types::ParsedFile f;
  f.page_name = name;
  f.path = path.empty() ? name + ".md" : path;
  for (auto& t : targets) {
    types::WikiLink l;
    l.target_page = t;
    l.raw_target = t;
    f.links.push_back(std::move(l));
  }
  if (content >= 0) {
    types::FileMerkle m;
    m.root_hash.bytes.fill(static_cast<std::uint8_t>(content));
    f.file_merkle = m;
  }
  return f;
}

// 64 hex digits made from a small number, for distinct fake states.
inline std::string hash_of(int n) { return fmt::format("{:064x}", n); }

inline SnapshotInfo snap(const std::string& change_id, const std::string& when, std::string description = {},
                         std::string commit_id = {}) {
  SnapshotInfo s;
  s.change_id = change_id;
  s.commit_id = commit_id.empty() ? std::string(12, 'a') : commit_id;
  s.description = std::move(description);
  s.author_name = "skav";
  s.author_email = "skav@example.org";
  s.timestamp = at(when);
  return s;
}

using ::skav::testing::GitRun;
using ::skav::testing::run_git;

}  // namespace skav::history::testing
