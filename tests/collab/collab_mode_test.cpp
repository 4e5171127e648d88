// The page websocket in collaborative mode, served in process (the ticket
// route is not built yet; a route of this test's own router issues
// tickets): a ticket at 30 s admits, a reused or older one and none are
// refused with 401, a refused edit permission with 403 uses the ticket up,
// a foreign Origin is refused, two tabs of one user converge, and removing
// a user closes their sockets only.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/json/json.hpp"
#include "base/proc/proc.hpp"
#include "collab/endpoint.hpp"
#include "http/test_server.hpp"
#include "support/temp_dir.hpp"

namespace skav::testing {
namespace {

using namespace std::chrono_literals;

const json::Value& at(const json::Value& v, const char* key) {
  static const json::Value none;
  const json::Value* f = v.find(key);
  return f ? *f : none;
}

struct CollabServer {
  TempDir vault;
  std::shared_ptr<collab::Endpoint> ep = std::make_shared<collab::Endpoint>();
  collab::TicketStore::Clock::time_point now = collab::TicketStore::Clock::now();
  std::mutex clock_mu;
  std::unique_ptr<TestServer> server;

  CollabServer() {
    ep->collab_mode = true;
    ep->vault_root = vault.path();
    ep->store = std::make_shared<collab::CrdtStore>(
        vault.path(), collab::wal_edit_log(std::make_shared<collab::WalStore>(collab::crdt_dir(vault.path()))));
    ep->hub = std::make_shared<collab::WsHub>();
    ep->tickets = std::make_shared<collab::TicketStore>();
    ep->tickets->set_clock([this] {
      std::lock_guard lock(clock_mu);
      return now;
    });
    ep->may_edit = [](std::string_view user, std::string_view key) { return user == "ada" && key != "secret"; };
    http::Router r;
    std::shared_ptr<const collab::Endpoint> shared = ep;
    r.route(http::Method::Get, "/ws/edit/{*slug}",
            [shared](http::Request& req) { return collab::upgrade_handler(shared, req); });
    r.route(http::Method::Get, "/test/ticket",
            [this](http::Request&) { return http::Response::text(200, ep->tickets->issue("ada").value()); });
    // As removing a user does: their editor sockets closed, how many.
    ep->user_sockets = std::make_shared<collab::UserSockets>();
    r.route(http::Method::Get, "/test/close/{user}", [this](http::Request& req) {
      return http::Response::text(200, std::to_string(ep->user_sockets->close_user(req.param("user").value_or(""))));
    });
    server = std::make_unique<TestServer>(std::move(r));
  }
  void advance(collab::TicketStore::Clock::duration d) {
    std::lock_guard lock(clock_mu);
    now += d;
  }
  json::Value run(const std::vector<std::string>& args, bool with_tickets = false) {
    proc::Command node("node");
    node.args({std::string(SKAV_SOURCE_DIR) + "/tests/collab/ws_scenarios.mjs", SKAV_SOURCE_DIR,
               std::to_string(server->port())});
    node.args(args);
    if (with_tickets) node.env("TICKET_URL", "http://localhost:" + std::to_string(server->port()) + "/test/ticket");
    auto r = node.run();
    EXPECT_TRUE(r);
    if (!r) return {};
    auto v = json::from_text<json::Value>(r->out);
    EXPECT_TRUE(v) << r->out << r->err;
    return v ? *v : json::Value();
  }
  // Whether one upgrade opens, else its status.
  std::string admit(const std::string& page, const std::string& query, const std::string& origin = "") {
    const json::Value v = run({"admit", page, query, origin});
    if (at(v, "open").as_bool()) return "open " + at(v, "first").as_string();
    return std::to_string(static_cast<int>(at(v, "status").to_double()));
  }
};

TEST(CollabModeWebSocket, TicketsAdmitOnceWithin30Seconds) {
  CollabServer s;
  EXPECT_EQ(s.admit("note", ""), "401") << "no ticket";
  EXPECT_EQ(s.admit("note", "?ticket=0123"), "401") << "unknown ticket";

  std::string t = s.ep->tickets->issue("ada").value();
  s.advance(30s);
  EXPECT_EQ(s.admit("note", "?ticket=" + t), "open sync") << "exactly 30 s";
  EXPECT_EQ(s.admit("note", "?ticket=" + t), "401") << "reused";

  t = s.ep->tickets->issue("ada").value();
  s.advance(30s + 1ms);
  EXPECT_EQ(s.admit("note", "?ticket=" + t), "401") << "older than 30 s";

  // No edit permission: 403, and the ticket is used up.
  t = s.ep->tickets->issue("ada").value();
  EXPECT_EQ(s.admit("secret", "?ticket=" + t), "403");
  EXPECT_EQ(s.admit("note", "?ticket=" + t), "401");
  t = s.ep->tickets->issue("bob").value();
  EXPECT_EQ(s.admit("note", "?ticket=" + t), "403");

  // A page of another site is refused before its ticket is looked at.
  t = s.ep->tickets->issue("ada").value();
  EXPECT_EQ(s.admit("note", "?ticket=" + t, "http://evil.example.org"), "403");
  EXPECT_EQ(s.admit("note", "?ticket=" + t, "http://localhost:" + std::to_string(s.server->port())), "open sync");
}

TEST(CollabModeWebSocket, TwoTabsOfOneUserConverge) {
  CollabServer s;
  const json::Value out = s.run({"converge", "shared", "2", "300"}, true);
  EXPECT_EQ(json::to_compact(at(out, "errors")).value_or(""), "[]");
  for (const auto& eq : at(out, "equal").as_array()) EXPECT_TRUE(eq.as_bool()) << json::to_compact(out).value_or("");
  for (const auto& kept : at(out, "offlineKept").as_array()) EXPECT_TRUE(kept.as_bool());
}

TEST(CollabModeWebSocket, RemovingAUserClosesTheirSocketsOnly) {
  CollabServer s;
  s.ep->may_edit = [](std::string_view, std::string_view) { return true; };
  std::vector<std::string> args = {"closeUser", "note",
                                   "http://localhost:" + std::to_string(s.server->port()) + "/test/close/bob"};
  for (const char* user : {"bob", "ada", "bob"}) args.push_back(s.ep->tickets->issue(user).value());
  const json::Value out = s.run(args);
  EXPECT_EQ(json::to_compact(at(out, "counts")).value_or(""), R"(["2","0"])") << "the second time none is left";
  EXPECT_EQ(json::to_compact(at(out, "closed")).value_or(""), "[true,false,true]");
}

}  // namespace
}  // namespace skav::testing
