// A throw-away directory tree for walk tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/walk.hpp"

namespace skav::scanner::testing {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skav-walk-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    root_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes a file, creating its directories; a path ending in "/" makes a
  // directory only.
  void add(const std::string& rel, const std::string& content = "x\n") const {
    std::filesystem::path p = path(rel);
    if (!rel.empty() && rel.back() == '/') {
      std::filesystem::create_directories(p);
      return;
    }
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0);
  }

 private:
  std::string root_;
};

// The relative paths the walk yields under `root`, sorted, or the error text.
inline std::vector<std::string> walked(const std::string& root, const ScanOptions& options = {}) {
  auto files = list_vault_files(root, options);
  if (!files) return {"error: " + files.error().message()};
  std::vector<std::string> out;
  for (const auto& f : *files) out.push_back(f.rel_path);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace skav::scanner::testing
