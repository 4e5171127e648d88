// An owned file descriptor, closed when the owner goes away.
#pragma once

#include <utility>

#include <unistd.h>

namespace skav::fs {

// Owns one descriptor, -1 standing for none; a move leaves -1 in the source, so its destructor
// closes nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Closing the returned descriptor falls to the caller from here on.
  int release() { return std::exchange(fd_, -1); }
  // `fd` must not be the descriptor already held, which would be closed and then kept.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace skav::fs
