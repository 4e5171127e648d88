// The page websocket, GET /ws/edit/{*slug}: admission (Origin, and in
// collaborative mode a ticket and the edit permission), then one
// connection per socket that loads the page's document, sends its state,
// applies and relays the client's messages, and forwards the page's
// broadcasts to the socket.
//
// Relay is per socket: an op goes to every other socket of the page, and
// back to its sender only as the confirmation of an op that carried a
// client_id; presence goes to every other socket.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/json/json.hpp"
#include "collab/hub.hpp"
#include "collab/store.hpp"
#include "collab/tickets.hpp"
#include "http/message.hpp"
#include "http/server.hpp"

namespace skav::collab {

// The query of the upgrade request.
struct WsQuery {
  std::optional<std::string> ticket;
  // The editor's client id, so that the first sync can say whether the op
  // it had in flight before a reconnect was applied.
  std::optional<std::string> client_id;
  // After a reconnect: the version the editor last saw, so that it gets the
  // batches since then and rebases what it typed meanwhile over them.
  std::optional<std::uint64_t> since;
};
constexpr auto json_shape(json::Of<WsQuery>) {
  return json::record<WsQuery>("WsQuery", json::field("ticket", &WsQuery::ticket),
                               json::field("client_id", &WsQuery::client_id), json::field("since", &WsQuery::since));
}

inline constexpr std::size_t kRateLimit = 100;  // text frames per window
inline constexpr auto kRateWindow = std::chrono::seconds(1);
inline constexpr std::size_t kOutgoingQueue = 64;     // messages queued on a socket before its forwarder waits
inline constexpr std::size_t kMaxPresenceName = 100;  // characters

// The open editor sockets of each signed-in user, so that removing a user
// closes theirs. Entries of closed sockets are swept as new ones come.
class UserSockets {
 public:
  void add(const std::string& user, const std::shared_ptr<http::WebSocket>& socket);
  // Closes every open socket of the user; how many there were.
  std::size_t close_user(std::string_view user);

 private:
  std::mutex mu_;
  std::multimap<std::string, std::weak_ptr<http::WebSocket>, std::less<>> open_;
  std::size_t sweep_at_ = 64;
};

// The one key of a page for the store, hub, log and access check, and the
// file that holds it.
struct PageKey {
  std::string key;       // scanner::page_slug of the record's path, else of the slug
  std::string file;      // the record's file, else the slug as written plus ".md"
  bool indexed = false;  // the index names the file: it gone is an error, not a new page
};

struct Endpoint {
  bool collab_mode = false;
  std::string vault_root;
  std::shared_ptr<CrdtStore> store;
  std::shared_ptr<WsHub> hub;
  std::shared_ptr<TicketStore> tickets;
  std::shared_ptr<UserSockets> user_sockets;  // collaborative mode
  // The vault-relative path of the first page record whose slug equals
  // `slug` (ASCII case ignored), none when there is none.
  std::function<std::optional<std::string>(std::string_view slug)> find_page;
  // Collaborative mode: whether the user may edit the page of `key`.
  std::function<bool(std::string_view user, std::string_view key)> may_edit;
  // One line on standard error.
  std::function<void(std::string_view line)> log;
  // The server's page gate, which replaces find_page and may_edit when
  // set: the page of a slug for the socket's user, or the refusal to send
  // (a name out of the vault, a page the user may not read or edit).
  std::function<tl::expected<PageKey, http::Response>(std::string_view slug, std::string_view user)> admit;
};

PageKey page_key(const Endpoint& ep, std::string_view slug);

// Whether an Origin header (when there is one) names the Host.
bool origin_matches_host(const http::Request& request);

// The handler of GET /ws/edit/{*slug}.
http::Response upgrade_handler(const std::shared_ptr<const Endpoint>& ep, const http::Request& request);

}  // namespace skav::collab
