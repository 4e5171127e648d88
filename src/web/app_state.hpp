// The state of one running server, built once (web/app.hpp) and shared by
// every handler, layer and task through a shared pointer: the vault index,
// the stores and locks, and the settings. It holds no logic of its own.
//
// The live-editing stores are there only when live editing is on, the
// passkey manager only when passkey sign-in is; otherwise their handles
// stay empty. A state without a session
// store or rate limiters (a test's) has no sessions and no limits.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/vault_index.hpp"
#include "search_index/index.hpp"

namespace skav::collab {
class CrdtStore;
class SelfWriteSet;
class WatchSync;
class TicketStore;
class UserSockets;
class WalStore;
class WsHub;
}  // namespace skav::collab

namespace skav::user {
class RecoveryChallengeStore;
namespace passkey {
class PasskeyManager;
}
}  // namespace skav::user

namespace skav::vault {
class GitHandle;
class RootIdentity;
}  // namespace skav::vault

namespace skav::web {

class SessionStore;
class BootstrapLink;
struct RateLimiters;
class AccessGate;
class TemplateRenderer;
class HookJobQueue;
class ViewCache;
class StaticFileCache;

// The scan flags the server was started with; every rescan of the vault
// uses them (scanner::ScanOptions is made from them).
struct ScanFlags {
  std::vector<std::string> exclude;
  bool include_hidden = false;
  bool verbose = false;
};

// The current vault index, replaced whole after a rebuild: readers take
// the shared side for the length of a request, a rebuild the exclusive
// side only to put the new index in place.
class IndexLock {
 public:
  explicit IndexLock(std::shared_ptr<const engine::VaultIndex> index) : index_(std::move(index)) {}
  std::shared_ptr<const engine::VaultIndex> read() const {
    std::shared_lock lock(mu_);
    return index_;
  }
  void replace(std::shared_ptr<const engine::VaultIndex> index) {
    std::unique_lock lock(mu_);
    index_ = std::move(index);
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const engine::VaultIndex> index_;
};

struct AppState {
  std::shared_ptr<IndexLock> index;
  std::shared_ptr<const std::string> vault_root;
  // The root's folder as the server found it: writes refuse a root moved
  // or gone since. None (a test's state): not checked.
  std::shared_ptr<const vault::RootIdentity> root_id;
  std::shared_ptr<const search_index::SearchIndex> search;  // none when it could not be opened
  std::shared_ptr<TemplateRenderer> renderer;
  std::string theme;
  std::shared_ptr<SessionStore> sessions;
  std::shared_ptr<RateLimiters> rate_limiters;
  // The access service and its decision cache.
  std::shared_ptr<AccessGate> access;
  std::shared_ptr<vault::GitHandle> git;  // none: the vault is no git repository
  std::shared_ptr<collab::WsHub> ws_hub;
  std::shared_ptr<collab::TicketStore> ws_tickets;
  std::shared_ptr<collab::UserSockets> ws_user_sockets;  // each user's open editor sockets
  std::shared_ptr<collab::CrdtStore> crdt_store;
  std::shared_ptr<const std::string> crdt_dir;
  std::shared_ptr<collab::WalStore> wal;                    // the write-ahead logs under crdt_dir
  std::shared_ptr<user::passkey::PasskeyManager> passkeys;  // none: passkey sign-in is off
  std::shared_ptr<user::RecoveryChallengeStore> recovery_challenges;
  // The files the server wrote itself, for the file watcher to skip.
  std::shared_ptr<collab::SelfWriteSet> self_writes;
  // Where a request waits for the outside changes the file watcher holds;
  // none (a test's state): no waiting.
  std::shared_ptr<collab::WatchSync> watch_sync;
  // The on-save and on-access-request hook runs the routes start.
  std::shared_ptr<HookJobQueue> hook_jobs;
  // What the page views make once and keep while it stands.
  std::shared_ptr<ViewCache> views;
  // The static folders' answers, kept under the views' change watch; none
  // (a test's state): looked up every time.
  std::shared_ptr<StaticFileCache> static_files;
  std::optional<std::string> public_dir;
  ScanFlags scan;
  bool verbose = false;
  bool collab = false;
  // The real port the server listens on (also when asked for port 0).
  std::uint16_t port = 0;
  // An https origin (--hostname): the session and CSRF cookies are Secure.
  bool secure_cookies = false;
  // The `--hostname` the server answers to besides the loopback names.
  std::optional<std::string> hostname;
  // The owner's one-time sign-in link; none when no link was printed.
  std::shared_ptr<BootstrapLink> bootstrap;
};

using SharedState = std::shared_ptr<const AppState>;

}  // namespace skav::web
