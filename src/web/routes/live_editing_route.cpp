#include "web/routes/live_editing_route.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/fs.hpp"
#include "collab/endpoint.hpp"
#include "web/layers/layers.hpp"
#include "web/services/access.hpp"
#include "web/services/page_writes.hpp"
#include "web/services/vault_index.hpp"

namespace skav::web {

namespace {

// The page websocket over the state's live-editing stores.
http::Handler live_editing(const SharedState& state, const http::LogSink& log) {
  auto ep = std::make_shared<collab::Endpoint>();
  ep->collab_mode = state->collab;
  ep->vault_root = state->vault_root ? *state->vault_root : std::string();
  ep->store = state->crdt_store;
  ep->hub = state->ws_hub;
  ep->tickets = state->ws_tickets;
  ep->user_sockets = state->ws_user_sockets;
  ep->find_page = page_paths(state->index);
  // The socket shows the page's text and writes it: it needs read and
  // edit, and a page the user may not read is refused as a collision.
  ep->admit = [state](std::string_view slug, std::string_view user) -> tl::expected<collab::PageKey, http::Response> {
    const std::optional<Caller> caller =
        state->collab ? std::optional<Caller>(Caller{.user_id = std::string(user)}) : std::nullopt;
    const Verdict v = resolve(*state, slug, caller, GateAction::edit);
    if (v.sight == Sight::refused) return tl::unexpected(http::Response::text(400, "invalid page slug"));
    if (!v.readable) return tl::unexpected(http::Response::text(409, std::string(kCollisionText)));
    if (v.sight == Sight::restricted) return tl::unexpected(http::Response::empty(403));
    // Its flush could never write it; reading a FIFO would never end.
    if (v.not_regular) return tl::unexpected(http::Response::text(409, not_regular_text(v.rel)));
    // Its first flush makes a page not there yet: a new name is held to
    // the rules of one, as the other roads that make pages hold it.
    if (v.sight == Sight::missing)
      if (auto refused = refuse_new_page_name("/ws/edit/", slug)) return tl::unexpected(std::move(*refused));
    return collab::PageKey{v.key, fs::join_path(*state->vault_root, v.rel), v.file.has_value()};
  };
  ep->log = log;
  return [ep = std::shared_ptr<const collab::Endpoint>(std::move(ep))](http::Request& request) {
    return collab::upgrade_handler(ep, request);
  };
}

}  // namespace

void add_live_editing_routes(RouteSet& routes) {
  const SharedState& state = routes.state();
  if (state->crdt_store && state->ws_hub)
    routes.add(Area::ws, http::Method::Get, "/ws/edit/{*slug}", live_editing(state, routes.log()), {.blocking = false});
  else
    routes.add(Area::ws, http::Method::Get, "/ws/edit/{*slug}", [](http::Request&) { return not_available_yet(); },
               {.blocking = false});
}

}  // namespace skav::web
