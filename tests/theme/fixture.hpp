// Scratch directories and real git repositories made with `git init` for
// the theme tests.
#pragma once

#include "support/git.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skav::theme::testing {

namespace stdfs = std::filesystem;

using TempDir = ::skav::testing::TempDir;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry under `root` as relative path -> contents ("<dir>" for a
// directory, "-> target" for a link), for comparing whole trees.
inline std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = stdfs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "-> " + stdfs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "<dir>";
    else out[rel] = read_file(it->path().string());
  }
  return out;
}

using ::skav::testing::git;

// A repository in a folder of its own, on branch main.
class Repo {
 public:
  Repo() { git(dir_.path(), {"init", "-q", "-b", "main"}); }
  const std::string& path() const { return dir_.path(); }
  std::string url() const { return "file://" + dir_.path(); }
  void write(const std::string& rel, const std::string& text) const { dir_.write(rel, text); }
  void symlink(const std::string& target, const std::string& rel) const {
    stdfs::create_directories(stdfs::path(dir_.file(rel)).parent_path());
    stdfs::create_symlink(target, dir_.file(rel));
  }
  void make_executable(const std::string& rel) const { ::chmod(dir_.file(rel).c_str(), 0755); }
  // Commits everything and returns the commit id.
  std::string commit(const std::string& message = "c") const {
    git(path(), {"add", "-A"});
    git(path(), {"commit", "-q", "--allow-empty", "-m", message});
    return head();
  }
  std::string head() const {
    std::string h = git(path(), {"rev-parse", "HEAD"});
    while (!h.empty() && h.back() == '\n') h.pop_back();
    return h;
  }
  void run(const std::vector<std::string>& args) const { git(path(), args); }

 private:
  TempDir dir_;
};

inline std::string manifest(const std::string& name, const std::string& version = "1.0.0",
                            const std::string& extra = "") {
  return "[theme]\nname = \"" + name + "\"\nversion = \"" + version + "\"\n" + extra;
}

}  // namespace skav::theme::testing
