// `hook watch`: the hook author's loop. The named hook runs as a persistent
// process whose standard error is passed on; every save of its program file
// restarts it. It is sent no page: `hook test` runs its fixture.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "hooks/authoring/fixtures.hpp"

namespace skav::hooks::authoring {

struct WatchOptions {
  // Restarts before the loop stops by itself; none: no limit.
  std::optional<std::uint64_t> max_restarts;
  // A change restarts the hook once no further change has come for this
  // long, so one save (often several file events) restarts it once.
  std::chrono::milliseconds debounce{100};
  // Set by a caller that ends the loop itself (a test, a web route); the
  // command leaves it null and runs until interrupted.
  const std::atomic<bool>* stop = nullptr;
};

namespace watch_event {
struct Spawned {};
struct Restarting {};
// Text to pass on unchanged: the hook's standard error or a loop message.
struct Message {
  std::string text;
};
struct Stopped {};
}  // namespace watch_event

using WatchEvent =
    std::variant<watch_event::Spawned, watch_event::Restarting, watch_event::Message, watch_event::Stopped>;
using WatchReport = std::function<void(const WatchEvent&)>;

// Fails when the hook cannot be found, the watch cannot be set up or the
// first start fails; otherwise runs until a restart fails, the watch ends,
// the restart limit is reached or `stop` is set.
Status watch_loop(const std::string& vault_root, std::string_view name, const WatchOptions& options,
                  const WatchReport& report);

}  // namespace skav::hooks::authoring
