// The files the server itself has just written, so that the file watcher
// does not take them for outside edits: a writer inserts the full path
// before it writes and removes it again when the write fails; the watcher
// removes an entry when it consumes the event. Paths compare component by
// component, so redundant separators do not matter.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace skav::web {

class SelfWriteSet {
 public:
  void insert(const std::string& path) {
    std::lock_guard lock(mu_);
    paths_.insert(key(path));
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mu_);
    paths_.erase(key(path));
  }
  bool contains(const std::string& path) const {
    std::lock_guard lock(mu_);
    return paths_.count(key(path)) != 0;
  }

 private:
  static std::string key(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
  }

  mutable std::mutex mu_;
  std::set<std::string> paths_;
};

}  // namespace skav::web
