// The monotonic clock the server's lifetimes and windows are measured on,
// as a value so that tests can move time by hand.
#pragma once

#include <chrono>
#include <functional>

namespace skav::web {

using MonoInstant = std::chrono::steady_clock::time_point;
using MonoClock = std::function<MonoInstant()>;

inline MonoClock system_mono_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// `now - then`, or zero when `then` lies after `now`.
inline std::chrono::steady_clock::duration elapsed(MonoInstant then, MonoInstant now) {
  return now > then ? now - then : std::chrono::steady_clock::duration::zero();
}

}  // namespace skav::web
