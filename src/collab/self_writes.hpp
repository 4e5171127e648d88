// The files the server wrote itself, so that the file watcher does not
// take them back as outside edits: path → BLAKE3 of the bytes written.
// A record lasts until the watcher has seen its path once, or for
// kSelfWriteLifetime; a later write of the same path replaces it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace skav::collab {

inline constexpr std::chrono::seconds kSelfWriteLifetime{30};

class SelfWriteSet {
 public:
  using Clock = std::chrono::steady_clock;

  void insert(const std::string& path, std::string_view bytes);
  // Whether the file at `path` now holding `bytes` is the server's own
  // write; a path seen is forgotten either way, so the next change is
  // the world's.
  bool take(const std::string& path, std::string_view bytes);
  bool contains(const std::string& path) const;
  std::size_t size() const;

  // For tests.
  void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Record {
    std::string hash;
    Clock::time_point expires;
  };
  void expire_locked(Clock::time_point now);

  mutable std::mutex mu_;
  std::map<std::string, Record, std::less<>> records_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
};

}  // namespace skav::collab
