// A scratch vault for the hook planning tests, removed at the end: files
// written with their mode, hook programs that are runnable by default.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace skav::hooks::testing {

class HookVault {
 public:
  HookVault() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skav-hooks-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    std::filesystem::create_directories(path_ + "/.skav");
  }
  ~HookVault() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  HookVault(const HookVault&) = delete;
  HookVault& operator=(const HookVault&) = delete;

  const std::string& root() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }

  void write(const std::string& rel, const std::string& text, unsigned mode = 0644) const {
    std::filesystem::create_directories(std::filesystem::path(file(rel)).parent_path());
    std::ofstream(file(rel), std::ios::binary | std::ios::trunc) << text;
    ::chmod(file(rel).c_str(), mode);
  }
  // A runnable hook program below .skav/hooks (or below `base`).
  void hook(const std::string& rel, const std::string& base = ".skav/hooks") const {
    write(base + "/" + rel, "#!/bin/sh\ncat\n", 0755);
  }

 private:
  std::string path_;
};

}  // namespace skav::hooks::testing
