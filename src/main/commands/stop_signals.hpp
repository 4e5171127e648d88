// SIGINT and SIGTERM, taken by a thread of their own while a server runs,
// request its stop. The mask is set before any server thread starts, so no
// other thread takes them; the signals' disposition is reset too, so that
// a server started with them ignored (a background job of a
// non-interactive shell) still stops on them.
#pragma once

#include <signal.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "http/server.hpp"

namespace skav::main {

// SIGINT and SIGTERM back to their default action, whatever was inherited;
// what they had goes to the non-null pointers.
inline void default_disposition(struct sigaction* old_int = nullptr, struct sigaction* old_term = nullptr) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, old_int);
  ::sigaction(SIGTERM, &dfl, old_term);
}

class StopOnSignals {
 public:
  explicit StopOnSignals(const http::StopSignal& stop) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_mask_);
    default_disposition(&old_int_, &old_term_);
    thread_ = std::thread([this, stop] {
      const timespec tick{0, 100'000'000};
      while (!done_) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) stop.request();
      }
    });
  }
  ~StopOnSignals() {
    done_ = true;
    thread_.join();
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  sigset_t set_{};
  sigset_t old_mask_{};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// SIGINT and SIGTERM end the process with their default action, whatever
// the disposition and mask it inherited.
inline void end_on_signals() {
  default_disposition();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace skav::main
