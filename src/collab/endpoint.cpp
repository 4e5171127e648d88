/*
 * Serves the live editing socket of a vault page. The upgrade handler checks the request, settles
 * the user and the page, then starts a connection that loads the page's CRDT, joins it and
 * subscribes to the page's channel. From there data flows two ways: client frames are applied to
 * the store, which publishes through the channel, and the channel's deliveries are written to the
 * socket until its backlog grows too long, then again once writes drain it. Deliveries, writes and
 * close events may come from different threads, so the flags they share are atomic. A per-user
 * register of sockets lets a removed user's connections be closed.
 */
#include "collab/endpoint.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "collab/flush.hpp"
#include "http/extract.hpp"
#include "http/server.hpp"
#include "http/url.hpp"
#include "scanner/names.hpp"

namespace skav::collab {

namespace {

// Starts at 1 because origin 0 marks a batch that comes from no particular socket, so deliver()
// never takes one for its own.
std::atomic<std::uint64_t> next_socket_id{1};

// Cuts at a character boundary of UTF-8 text: bytes of the form 10xxxxxx continue a character and
// are not counted. With n = 2, "aéb" (4 bytes) stops at the "b", index 3, and gives the 3 bytes of
// "aé".
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
  }
  return std::string(s.substr(0, i));
}

std::string lag_text(std::uint64_t n) {
  return fmt::format("lagged by {} messages; some edits may be missing \u2014 consider re-syncing", n);
}

// Nothing else holds a connection once open() returns: the callbacks it hands to the socket and
// the receiver own it through `self`. It must therefore be created as a shared_ptr.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<const Endpoint> ep, std::shared_ptr<http::WebSocket> ws, std::string slug, PageKey page,
             std::string user, std::string client_id, std::optional<std::uint64_t> since)
      : client_id_(std::move(client_id)),
        since_(since),
        ep_(std::move(ep)),
        ws_(std::move(ws)),
        slug_(std::move(slug)),
        page_(std::move(page)),
        user_(std::move(user)),
        id_(next_socket_id.fetch_add(1)) {}

  void open() {
    auto self = shared_from_this();
    // Set before the load, so that leave() is already in place on the paths below that refuse the
    // client.
    ws_->on_close([self] { self->leave(); });
    ws_->on_sent([self] { self->sent(); });
    CrdtStore& store = *ep_->store;
    store.register_file_path(page_.key, page_.file);
    if (auto st = store.get_or_load(page_.key, page_.indexed); !st) {
      note(fmt::format("error loading CRDT for {}: {}", slug_, st.error().message()));
      refuse(fmt::format("{}{}", kLoadFailed, st.error().message()), kCloseServerError);
      return;
    }
    store.join_client(page_.key);
    // leave() reads this, so a connection refused before joining does not take a client off the
    // page's count.
    joined_ = true;
    channel_ = ep_->hub->subscribe(page_.key);
    // Subscribed and synced while the page cannot change: the first sync
    // and the broadcasts after it leave no gap and no overlap, and the sync
    // is queued on the socket before any batch the forwarder relays.
    auto state = store.encoded_doc(
        page_.key,
        [&](const DocState& now) {
          receiver_ = channel_->subscribe([self](const Delivery& d) { return self->deliver(d); });
          if (auto text = write_server_msg(ServerSync{now.doc, now.version, now.confirmed, now.since})) {
            ws_->send(std::move(*text));
          }
          for (const ServerOp& missed : now.missed) {
            if (auto text = write_server_msg(missed)) ws_->send(std::move(*text));
          }
        },
        client_id_, since_);
    if (!state) {
      refuse(fmt::format("{}the page was unloaded", kLoadFailed), kCloseServerError);
      return;
    }
    // Comes after the subscription because frame() publishes through channel_ without checking it.
    ws_->on_message([self](std::string m) { self->frame(m); });
    window_start_ = Clock::now();
  }

 private:
  void note(const std::string& line) const {
    if (ep_->log) ep_->log(line);
  }

  void send_error(std::string message) {
    if (auto text = write_server_msg(ServerError{std::move(message)})) ws_->send(std::move(*text));
  }

  // Tells the client, and closes with `code` and the message as the reason
  // once what is queued has been written.
  void refuse(std::string message, std::uint16_t code) {
    send_error(message);
    closing_ = true;
    ws_->close(code, message);
  }

  // On the hub's strand.
  bool deliver(const Delivery& d) {
    // Returning false halts the relay. After a full backlog sent() resumes it; once closing_ is
    // set sent() returns early, so it stays halted.
    if (closing_) return false;
    // A client that missed batches cannot be brought up to date by later ones, so it is told and
    // disconnected instead.
    if (d.lost > 0) {
      note(fmt::format("warning: client {} lagged by {} messages on broadcast", user_, d.lost));
      refuse(lag_text(d.lost), kCloseTryAgain);
      return false;
    }
    const Envelope& env = *d.msg;
    // The sender's own message is skipped unless it was published with echo, and true keeps the
    // relay going.
    if (env.origin == id_ && !env.echo) return true;
    ws_->send(env.text);
    if (env.closes) {
      closing_ = true;
      ws_->close(kCloseNormal, kPageDeletedReason);
      return false;
    }
    // Checked after the send, so the message that fills the queue is still written and only later
    // ones wait.
    if (ws_->backlog() < kOutgoingQueue) return true;
    paused_ = true;
    // A write may have finished between the check and the flag.
    if (ws_->backlog() < kOutgoingQueue && paused_.exchange(false)) return true;
    return false;
  }

  // On the socket's thread, after each write.
  void sent() {
    if (closing_) return;
    // The exchange lets either this call or the second check in deliver() claim the pause, not
    // both.
    if (ws_->backlog() < kOutgoingQueue && paused_.exchange(false) && receiver_) receiver_->resume();
  }

  bool rate_limited() {
    const auto now = Clock::now();
    // A fixed window: the frame that opens it counts as 1, frames up to kRateLimit pass and the
    // next is refused. A clock reading earlier than the start opens a new window too.
    if (now >= window_start_ && now - window_start_ < kRateWindow) {
      if (++window_count_ > kRateLimit) return true;
      return false;
    }
    window_start_ = now;
    window_count_ = 1;
    return false;
  }

  Publish publish_from(bool echo) {
    return [this, echo](ServerMsg m) { channel_->send(m, id_, echo); };
  }

  void frame(const std::string& text) {
    if (closing_) return;
    if (rate_limited()) {
      // The frame is dropped but the socket stays open, as with a frame that cannot be parsed.
      send_error(std::string(kRateLimited));
      return;
    }
    auto msg = read_client_msg(text);
    if (!msg) {
      std::string err = refusal_text(msg.error());
      note(fmt::format("ws error for {} on {}: {}", user_, slug_, err));
      send_error(std::move(err));
      return;
    }
    CrdtStore& store = *ep_->store;
    if (auto* op = std::get_if<ClientOp>(&*msg)) {
      // An op that carries a client_id is echoed to its sender as well; one without is relayed to
      // the others alone.
      auto r = store.apply_client_op(page_.key, user_, *op, publish_from(op->client_id.has_value()));
      if (!r) {
        note(fmt::format("ws error for {} on {}: {}", user_, slug_, r.error().message()));
        // The editor reconnects and sends its edits again.
        refuse(r.error().message(), kClosePolicy);
      }
    } else if (auto* sync = std::get_if<ClientSync>(&*msg)) {
      // Server batches reach every socket, the sender's too.
      Publish to_all = [this](ServerMsg m) { channel_->send(m, 0, true); };
      if (auto st = store.apply_sync(page_.key, user_, sync->doc, to_all); !st) {
        note(fmt::format("warning: CRDT sync apply failed for {}: {}", slug_, st.error().message()));
        send_error(st.error().message());
      }
    } else {
      auto& p = std::get<ClientPresence>(*msg);
      std::optional<std::string> name;
      // The size is in bytes and never below the character count, so a name within the limit in
      // bytes needs no cutting. A longer one may still come back whole if it has multibyte
      // characters.
      if (p.name) name = p.name->size() > kMaxPresenceName ? first_chars(*p.name, kMaxPresenceName) : *p.name;
      // The user name comes from the connection, not from the frame, so a client cannot show
      // presence as someone else.
      channel_->send(ServerPresence{user_, p.cursor, std::move(name)}, id_, false);
    }
  }

  void leave() {
    // The exchange makes a second call do nothing, so the client count and the hub's hold are
    // given back once.
    if (left_.exchange(true)) return;
    if (receiver_) receiver_->stop();
    if (joined_) ep_->store->leave_client(page_.key);
    // The receiver's callback holds this connection, so dropping the receiver breaks the cycle
    // between them.
    receiver_.reset();
    channel_.reset();
    ep_->hub->release(page_.key);
  }

  std::string client_id_;
  std::optional<std::uint64_t> since_;
  std::shared_ptr<const Endpoint> ep_;
  std::shared_ptr<http::WebSocket> ws_;
  std::string slug_;
  PageKey page_;
  std::string user_;
  std::uint64_t id_;
  std::shared_ptr<PageChannel> channel_;
  std::shared_ptr<Receiver> receiver_;
  bool joined_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> left_{false};
  Clock::time_point window_start_{};
  std::size_t window_count_ = 0;
};

}  // namespace

// A page that is found keeps its real path. Otherwise the slug itself becomes the file: "notes/a"
// leads to "notes/a.md" under the vault root, which is why the handler checks the slug first.
PageKey page_key(const Endpoint& ep, std::string_view slug) {
  if (ep.find_page) {
    if (auto path = ep.find_page(slug)) return {scanner::page_slug(*path), fs::join_path(ep.vault_root, *path), true};
  }
  return {scanner::page_slug(slug), fs::join_path(ep.vault_root, std::string(slug) + ".md")};
}

// Browsers let any site open a WebSocket but send its Origin, so a foreign one is refused here. A
// request without the header passes; an Origin of "null" or another scheme does not. The port
// counts: "localhost:8080" does not match a Host of "localhost".
bool origin_matches_host(const http::Request& request) {
  auto origin = request.headers.get("Origin");
  if (!origin) return true;
  std::string_view o = *origin;
  if (o.starts_with("http://")) {
    o.remove_prefix(7);
  } else if (o.starts_with("https://")) {
    o.remove_prefix(8);
  } else {
    return false;
  }
  auto host = http::visible_ascii(request.headers.get("Host"));
  return host && !host->empty() && http::iequals(o, *host);
}

http::Response upgrade_handler(const std::shared_ptr<const Endpoint>& ep, const http::Request& request) {
  if (!origin_matches_host(request)) return http::Response::empty(403);
  auto query = http::query<WsQuery>(request);
  if (!query) return query.error().response();
  std::string slug = request.page_param("slug");
  // The slug names a file when the page does not exist yet: it must stay
  // inside the vault.
  if (!fs::is_safe_relative_path(slug) || slug.find('\\') != std::string::npos) {
    return http::Response::text(400, "invalid page slug");
  }
  std::string client_id = query->client_id.value_or("");
  if (!client_id.empty() && !valid_client_id(client_id)) return http::Response::text(400, "invalid client_id");
  std::string user(kLocalUser);
  if (ep->collab_mode) {
    std::optional<std::string> redeemed;
    // Redeemed after the origin, query, slug and client id have passed, so a malformed request
    // never reaches the ticket store. A missing ticket or store ends in 401.
    if (query->ticket && ep->tickets) redeemed = ep->tickets->redeem(*query->ticket);
    if (!redeemed) return http::Response::empty(401);
    user = std::move(*redeemed);
  }
  PageKey page;
  // When set, admit decides both the page and the access, and may_edit is not asked.
  if (ep->admit) {
    auto admitted = ep->admit(slug, user);
    if (!admitted) return std::move(admitted.error());
    page = std::move(*admitted);
  } else {
    page = page_key(*ep, slug);
    // In collab mode a missing may_edit refuses everyone rather than letting them in.
    if (ep->collab_mode && (!ep->may_edit || !ep->may_edit(user, page.key))) return http::Response::empty(403);
  }
  return http::Response::websocket([ep, slug = std::move(slug), page = std::move(page), user = std::move(user),
                                    client_id = std::move(client_id),
                                    since = query->since](std::shared_ptr<http::WebSocket> ws) {
    // Must precede the next line, which moves `ws` away.
    if (ep->collab_mode && ep->user_sockets) ep->user_sockets->add(user, ws);
    std::make_shared<Connection>(ep, std::move(ws), slug, page, user, client_id, since)->open();
  });
}

void UserSockets::add(const std::string& user, const std::shared_ptr<http::WebSocket>& socket) {
  std::lock_guard lock(mu_);
  // Entries of closed sockets stay until a sweep. The next threshold is twice what survives, at
  // least 64, which keeps sweeps rare: 100 left gives 200, 10 left gives 64.
  if (open_.size() >= sweep_at_) {
    std::erase_if(open_, [](const auto& entry) { return entry.second.expired(); });
    sweep_at_ = std::max<std::size_t>(64, 2 * open_.size());
  }
  open_.emplace(user, socket);
}

std::size_t UserSockets::close_user(std::string_view user) {
  std::vector<std::shared_ptr<http::WebSocket>> sockets;
  {
    // The lock covers only the collecting and erasing. The strong pointers keep the sockets alive
    // for the closing below, which runs unlocked so that a close handler cannot block on this
    // mutex. The count returned leaves out sockets already gone.
    std::lock_guard lock(mu_);
    auto [from, to] = open_.equal_range(user);
    for (auto it = from; it != to; ++it)
      if (auto s = it->second.lock()) sockets.push_back(std::move(s));
    open_.erase(from, to);
  }
  for (const auto& s : sockets) s->close(kClosePolicy, kUserRemovedReason);
  return sockets.size();
}

}  // namespace skav::collab
