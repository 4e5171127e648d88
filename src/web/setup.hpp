// `serve`'s start as one call: the vault loaded (its history read beside
// it), collaborative mode prepared, the port bound, the owner made with
// --init-owner, the theme resolved, the index and the search index built,
// the hooks audited and the pre-serve hooks run (site::start_serving), the
// public folder and an open collaborative server noted, and the state
// built: each check in that order, each message through `log`. The front
// maps its arguments onto the options and runs what this returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "vault/vault.hpp"
#include "web/app.hpp"

namespace skav::web {

struct ServeSetup {
  // The vault, as every front opens it; its scan flags and verbosity are
  // the server's too.
  vault::OpenOptions opening;
  std::uint16_t port = 3000;
  std::string theme = "default";
  std::optional<std::string> public_dir;
  bool collab = false;
  bool init_owner = false;
  std::string owner_name;
  std::optional<std::string> hostname;
  std::optional<std::string> server_key_seed;  // a recovery mnemonic: never logged
  bool seed_on_command_line = false;           // warned of: other users can read it
  bool safe_mode = false;
  std::chrono::milliseconds git_poll_interval{0};
  LogSink log;
};

// What `run` serves: the state, where it listens and how it runs.
struct Serving {
  std::shared_ptr<AppState> state;
  ServeTarget target;
  RunOptions run;
};

Result<Serving> set_up(const ServeSetup& setup);

}  // namespace skav::web
