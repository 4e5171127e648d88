// A queue between threads: any number of senders, one or more receivers.
// Closing it tells the receivers that nothing more will come once the queue
// is drained. A capacity of 0 means unbounded; a bounded channel refuses a
// message it has no room for instead of blocking the sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace skav::watch {

template <class T>
class Channel {
 public:
  enum class Wait { Got, TimedOut, Closed };

  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the channel is closed or full; the message is then dropped.
  bool send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || (capacity_ != 0 && queue_.size() >= capacity_)) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Replaces every queued message by this one: for work where only the
  // newest request matters.
  bool send_replacing(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      queue_.clear();
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Waits at most `limit` for a message.
  template <class Rep, class Period>
  Wait receive_for(std::chrono::duration<Rep, Period> limit, T& out) {
    return receive_until(std::chrono::steady_clock::now() + limit, out);
  }

  Wait receive_until(std::chrono::steady_clock::time_point deadline, T& out) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; })) return Wait::TimedOut;
    return take(out);
  }

  // Waits as long as it takes: Got or Closed.
  Wait receive(T& out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    return take(out);
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  Wait take(T& out) {
    if (queue_.empty()) return Wait::Closed;
    out = std::move(queue_.front());
    queue_.pop_front();
    return Wait::Got;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace skav::watch
