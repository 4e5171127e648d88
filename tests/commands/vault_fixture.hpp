// A small vault in a fresh temporary directory, removed when the test ends,
// and a way to run skav on it.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/run_skav.hpp"

namespace skav::testing {

// Owns one temporary directory from construction to destruction and resolves every name it is
// given relative to that root. The table and json helpers put their format flag in front of the
// arguments and hand over to run, which puts `-d` and the root before everything else, so the
// flags reach skav ahead of the command name. Copying is deleted because two owners would remove
// the same tree.
class Vault {
 public:
  Vault() {
    // mkdtemp writes the chosen name over the X's in place, so it needs a mutable string of its
    // own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "skav-cmd-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~Vault() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
  }
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << text;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void remove(const std::string& rel) const { std::filesystem::remove_all(path(rel)); }
  bool exists(const std::string& rel) const { return std::filesystem::exists(path(rel)); }
  // Sets the modification time to `seconds` since 1970 (content unchanged).
  void set_mtime(const std::string& rel, long seconds) const {
    struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
    ::utimes(path(rel).c_str(), tv);
  }

  // skav -d <root> ARGS...
  Run run(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env = {}) const {
    args.insert(args.begin(), {"-d", root_});
    return run_skav(args, env);
  }
  Run table(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--format", "table"});
    return run(std::move(args));
  }
  Run json(std::vector<std::string> args) const {
    args.insert(args.begin(), "--json");
    return run(std::move(args));
  }

 private:
  std::string root_;
};

}  // namespace skav::testing
