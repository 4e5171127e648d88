// What the flush of live documents and the start-up recovery of their
// logs need from the server: its index, access cache and git lock.
#pragma once

#include "base/log.hpp"
#include "collab/flush.hpp"
#include "web/app_state.hpp"

namespace skav::web {

collab::FlushEnv flush_env(const std::shared_ptr<AppState>& state, LogSink log);

}  // namespace skav::web
