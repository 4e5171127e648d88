// Every road that names a page, over the names that must be told apart:
// a page shown, one hidden from the caller, one restricted, a missing one,
// a link to a file outside the vault, a page under a linked folder, and
// names inside .skav/ or .git/ or out of the vault. In single-user and
// collaborative mode, for a reader and for an editor whom a rule denies
// reading. A hidden page answers byte for byte as a missing one on every
// road that shows pages; no road reads or writes what lies outside the
// vault or inside .skav/ and .git/; a refused request changes nothing on
// disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/proc.hpp"
#include "collab/hub.hpp"
#include "collab/store.hpp"
#include "collab/tickets.hpp"
#include "collab/wal.hpp"
#include "support/temp_dir.hpp"
#include "user/access_request.hpp"
#include "http/server.hpp"
#include "web/collab_fixture.hpp"
#include "web/services/access.hpp"

namespace skav::web {
namespace {

using http::Method;
using testing::CollabVault;
namespace stdfs = std::filesystem;

constexpr const char* kOutsideText = "outside-quince-mark";
constexpr const char* kSecretText = "secret-marmot-mark";
constexpr const char* kPlansText = "plans-zebra-mark";
constexpr const char* kReservedText = "reserved-ibis-mark";

const std::string kPolicy =
    "(given (visibility-mode mixed))\n"
    "(given (role \"ed-1\" editor))\n"
    "(given (scope \"ed-1\" \"**\"))\n"
    "(normally no-secret-ed (authenticated \"ed-1\") (not (can-read \"ed-1\" \"secret\")))\n"
    "(prefer no-secret-ed r-default-read)\n"
    "(prefer no-secret-ed r-scoped-edit-read)\n"
    "(given (hidden-from \"ed-1\" \"secret\"))\n"
    "(normally no-plans-ed (authenticated \"ed-1\") (not (can-read \"ed-1\" \"plans\")))\n"
    "(prefer no-plans-ed r-default-read)\n"
    "(prefer no-plans-ed r-scoped-edit-read)\n"
    "(normally no-secret-rd (authenticated \"reader-1\") (not (can-read \"reader-1\" \"secret\")))\n"
    "(prefer no-secret-rd r-default-read)\n"
    "(given (hidden-from \"reader-1\" \"secret\"))\n"
    "(normally no-plans-rd (authenticated \"reader-1\") (not (can-read \"reader-1\" \"plans\")))\n"
    "(prefer no-plans-rd r-default-read)\n";

// The names of the table, and how each must be seen by a collaborator.
struct Name {
  std::string label;
  std::string path;  // as it stands in a request path (percent-encoded where it says so)
  Sight collab;      // what the gate says for both collaborators
};
const std::vector<Name> kNames = {
    {"shown", "public", Sight::show},
    {"hidden", "secret", Sight::hidden},
    {"restricted", "plans", Sight::restricted},
    {"missing", "nowhere", Sight::missing},
    {"link to a file outside", "Leak", Sight::refused},
    {"page under a linked folder", "linkdir/inner", Sight::refused},
    {".skav/x", ".skav/x", Sight::refused},
    {".git/x", ".git/x", Sight::refused},
    {"../x", "../x", Sight::refused},
    {"%2e%2e/x", "%2e%2e/x", Sight::refused},
};

struct Road {
  std::string label;
  bool writes;
  std::function<http::Request(const std::string& name)> request;
};

http::Request make(Method m, std::string target, std::string body = {}) {
  http::Request q;
  q.method = m;
  q.target = target;
  if (const auto at = target.find('?'); at != std::string::npos) {
    q.query = target.substr(at + 1);
    target.resize(at);
  }
  q.path = std::move(target);
  q.peer = "127.0.0.1:40000";
  if (!body.empty() && body.front() == '{') q.headers.add("Content-Type", "application/json");
  q.body = std::move(body);
  return q;
}

// A name as a JSON body carries it: the router decodes paths, not bodies.
std::string decoded(const std::string& name) {
  std::string out = name;
  for (std::size_t at = 0; (at = out.find("%2e")) != std::string::npos;) out.replace(at, 3, ".");
  return out;
}

const std::vector<Road>& roads() {
  static const std::vector<Road> table = {
      {"page view", false, [](const std::string& n) { return make(Method::Get, "/" + n + "/"); }},
      {"source", false, [](const std::string& n) { return make(Method::Get, "/" + n + "/index.md"); }},
      {"editor page", false, [](const std::string& n) { return make(Method::Get, "/edit/" + n); }},
      {"page history view", false, [](const std::string& n) { return make(Method::Get, "/" + n + "/_history"); }},
      {"preview", false, [](const std::string& n) { return make(Method::Get, "/preview/" + n); }},
      {"page API", false, [](const std::string& n) { return make(Method::Get, "/api/pages/" + n); }},
      {"history API", false, [](const std::string& n) { return make(Method::Get, "/api/history/page/" + n); }},
      {"file diff", false,
       [](const std::string& n) { return make(Method::Get, "/api/history/file-diff?commit=abc&slug=" + n); }},
      {"comments", false, [](const std::string& n) { return make(Method::Get, "/api/comments/" + n); }},
      {"access request", false,
       [](const std::string& n) { return make(Method::Post, "/api/access-request", R"({"page":")" + decoded(n) + "\"}"); }},
      {"browser save", true, [](const std::string& n) { return make(Method::Put, "/" + n, "overwritten\n"); }},
      {"page API save", true,
       [](const std::string& n) {
         auto q = make(Method::Put, "/api/pages/" + n, "overwritten\n");
         q.headers.add("X-Create", "true");
         return q;
       }},
      {"page API delete", true, [](const std::string& n) { return make(Method::Delete, "/api/pages/" + n); }},
      {"comment", true,
       [](const std::string& n) { return make(Method::Post, "/api/comments/" + n, R"({"text":"hello"})"); }},
      {"history restore", true,
       [](const std::string& n) {
         return make(Method::Post, "/api/history/restore", R"({"commit":"abc","slug":")" + decoded(n) + "\"}");
       }},
      {"live-editing socket", true, [](const std::string& n) { return make(Method::Get, "/ws/edit/" + n); }},
  };
  return table;
}

// Everything on disk a request could change: the vault's files (links as
// their targets), the outside folder's, and what .skav/ holds but its
// caches.
using Tree = std::map<std::string, std::string>;
void add_tree(Tree& out, const std::string& root, const std::string& tag) {
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel.starts_with(".skav/search") || rel.starts_with(".skav/jj") || rel.starts_with(".skav/crdt") ||
        rel.starts_with(".skav/cache") || rel.ends_with(".lock")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[tag + rel] = "-> " + stdfs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      out[tag + rel] = std::string(std::istreambuf_iterator<char>(in), {});
    } else if (it->is_directory()) {
      out[tag + rel] = "/";
    }
  }
}

std::string mask(std::string body) {
  static const std::regex random(R"re(("(ticket|csrf_token)":")[^"]*")re");
  return std::regex_replace(body, random, "$1*\"");
}

// What must agree between a hidden page and a missing one.
std::string answer_text(const http::Response& r) {
  std::string out = std::to_string(r.status) + "\n";
  for (const auto& f : r.headers.fields())
    if (!http::iequals(f.name, "X-Request-Id") && !http::iequals(f.name, "Set-Cookie") && !http::iequals(f.name, "ETag") &&
        !http::iequals(f.name, "X-CSRF-Token"))
      out += f.name + ": " + f.value + "\n";
  return out + "\n" + mask(r.body);
}

struct World {
  explicit World(bool collab, bool with_secret = true) : v(kPolicy) {
    v.add_user("ed-1", "Ed Editor", testing::kAdminPhrase, false);
    if (with_secret) v.vault.write("Secret.md", std::string("# Secret\n\n") + kSecretText + "\n");
    v.vault.write("Plans.md", std::string("# Plans\n\n") + kPlansText + "\n");
    v.vault.write(".skav/x.md", kReservedText);
    v.vault.write(".git/x.md", kReservedText);
    outside_file = outside.path() + "/s.md";
    std::ofstream(outside_file) << "# S\n\n" << kOutsideText << "\n";
    stdfs::create_directories(outside.path() + "/dir");
    std::ofstream(outside.path() + "/dir/inner.md") << "# Inner\n\n" << kOutsideText << "\n";
    stdfs::create_symlink(outside_file, v.vault.path("Leak.md"));
    stdfs::create_directory_symlink(outside.path() + "/dir", v.vault.path("linkdir"));
    restart(collab);
  }

  ~World() { stop_server(); }

  void stop_server() {
    if (!server.joinable()) return;
    stop->request();
    server.join();
  }

  void restart(bool collab) {
    stop_server();
    v.reload();
    auto& s = *v.state;
    s.collab = collab;
    s.wal = std::make_shared<collab::WalStore>(collab::crdt_dir(v.vault.root()));
    s.crdt_store = std::make_shared<collab::CrdtStore>(v.vault.root(), collab::wal_edit_log(s.wal));
    s.ws_hub = std::make_shared<collab::WsHub>(1);
    s.ws_tickets = std::make_shared<collab::TicketStore>();
    app = build_app(v.state, {});
    cookies.clear();
    // The socket is asked over a real connection: what its client
    // receives is more than the upgrade's answer.
    auto listener = http::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port = listener->port();
    stop = std::make_unique<http::StopSignal>();
    server = std::thread([this, l = std::make_shared<http::Listener>(std::move(*listener))]() mutable {
      (void)http::Server::run(std::move(*l), app, *stop, {});
    });
  }

  // What the client of the page socket receives for `name`, as JSON text.
  std::string socket_transcript(const std::string& name, const std::string& user) {
    std::string target = "/ws/edit/" + name;
    std::string headers = R"({"Host":"127.0.0.1:3000")";
    if (v.state->collab) {
      std::string& session = cookies[user];
      if (session.empty()) session = v.sign_in(user);
      headers += R"(,"Cookie":"skav_session=)" + session + "\"";
      target += "?ticket=" + *v.state->ws_tickets->issue(user);
    }
    proc::Command node("node");
    node.args({std::string(SKAV_SOURCE_DIR) + "/tests/web/socket_transcript.mjs", SKAV_SOURCE_DIR,
               "ws://127.0.0.1:" + std::to_string(port) + target, headers + "}"});
    auto r = node.run();
    EXPECT_TRUE(r && r->status.code == 0) << (r ? r->err : "node did not start");
    return r ? r->out : "";
  }

  http::Response send(const Road& road, const std::string& name, const std::string& user) {
    http::Request q = road.request(name);
    q.headers.set("Host", "127.0.0.1:3000");
    q.headers.set("Accept", "text/html");
    if (v.state->collab) {
      std::string& session = cookies[user];
      if (session.empty()) session = v.sign_in(user);
      q.headers.add("Cookie", "skav_session=" + session);
      q.headers.add("X-CSRF-Token", *v.state->sessions->csrf_token(session));
      if (road.label == "live-editing socket") {
        q.target += "?ticket=" + *v.state->ws_tickets->issue(user);
        q.query = q.target.substr(q.target.find('?') + 1);
      }
    }
    return testing::with_sent_body(app.handle(q));
  }

  Tree disk() const {
    Tree t;
    add_tree(t, v.vault.root(), "vault/");
    add_tree(t, outside.path(), "outside/");
    return t;
  }

  CollabVault v;
  testing::TempDir outside;
  std::string outside_file;
  http::Router app;
  std::map<std::string, std::string> cookies;
  std::uint16_t port = 0;
  std::unique_ptr<http::StopSignal> stop;
  std::thread server;
};

bool refused_status(int status) { return status >= 400; }

void expect_nothing_leaks(const http::Response& r, const std::string& what) {
  for (const char* mark : {kOutsideText, kReservedText})
    EXPECT_EQ(r.body.find(mark), std::string::npos) << what << " shows " << mark;
}

// What each road that shows pages answers for "secret", the vault's own
// folder name written as VAULT.
std::map<std::string, std::string> answers_for_secret(World& w, const std::string& user) {
  std::map<std::string, std::string> out;
  const std::string name = stdfs::path(w.v.vault.root()).filename().string();
  for (const Road& road : roads()) {
    if (road.writes) continue;
    std::string text = answer_text(w.send(road, "secret", user));
    for (std::size_t at = 0; (at = text.find(name, at)) != std::string::npos;) text.replace(at, name.size(), "VAULT");
    out[road.label] = std::move(text);
  }
  return out;
}

void run_table(bool collab, const std::string& user) {
  World w(collab);
  // Asked first, while the vault is as it was made.
  const std::map<std::string, std::string> hidden_answers =
      collab ? answers_for_secret(w, user) : std::map<std::string, std::string>{};
  const std::string hidden_socket = collab ? w.socket_transcript("secret", user) : std::string();
  // The transcript holds what the client got: an editor's socket opens on
  // the page's text, a reader's is refused.
  const std::string shown_socket = w.socket_transcript("public", user);
  if (user == "reader-1")
    EXPECT_NE(shown_socket.find(R"({"status":403,)"), std::string::npos) << shown_socket;
  else
    EXPECT_NE(shown_socket.find(R"("type":"sync","doc":"# Public\n\nSee [[Xenolith]] and [[Other]].\n")"),
              std::string::npos)
        << shown_socket;
  for (const Road& road : roads()) {
    for (const Name& name : kNames) {
      const std::string what = road.label + " x " + name.label + " as " + user;
      SCOPED_TRACE(what);
      const Tree before = w.disk();
      const http::Response r = w.send(road, name.path, user);
      expect_nothing_leaks(r, what);
      if (road.label == "live-editing socket") {
        // What reaches the socket's client: its text only for a page shown.
        http::Response received(r.status);
        received.body = w.socket_transcript(name.path, user);
        expect_nothing_leaks(received, what + " (received)");
        const Sight sight = collab ? name.collab : (name.collab == Sight::refused ? Sight::refused : Sight::show);
        if (sight != Sight::show) {
          EXPECT_EQ(received.body.find(kSecretText), std::string::npos) << what;
          EXPECT_EQ(received.body.find(kPlansText), std::string::npos) << what;
        }
      }
      const Sight seen = collab ? name.collab : (name.collab == Sight::refused ? Sight::refused : Sight::show);
      if (collab && seen != Sight::show) {
        EXPECT_EQ(r.body.find(kSecretText), std::string::npos) << what;
        EXPECT_EQ(r.body.find(kPlansText), std::string::npos) << what;
      }
      if (seen == Sight::restricted && !road.writes && road.label != "access request") { EXPECT_EQ(r.status, 403); }
      if ((seen == Sight::hidden || seen == Sight::restricted) && road.writes && road.label != "page API delete") {
        EXPECT_EQ(r.status, 409) << r.body;
      }
      // A read road answers a refused name as a missing page; a write is refused.
      if (seen == Sight::refused && road.writes) { EXPECT_GE(r.status, 400) << r.body; }
      if (refused_status(r.status) || seen == Sight::refused) { EXPECT_EQ(w.disk(), before) << r.status << " " << r.body; }
    }
  }
  EXPECT_EQ(w.v.vault.read(".skav/x.md"), kReservedText);
  EXPECT_EQ(w.v.vault.read(".git/x.md"), kReservedText);
  EXPECT_TRUE(stdfs::is_symlink(w.v.vault.path("Leak.md")));
  if (!collab) return;
  EXPECT_NE(w.v.vault.read("Secret.md").find(kSecretText), std::string::npos);
  EXPECT_NE(w.v.vault.read("Plans.md").find(kPlansText), std::string::npos);

  // The same requests in the same vault without the hidden page; the
  // socket's client receives the same bytes too.
  World bare(collab, false);
  const std::map<std::string, std::string> missing_answers = answers_for_secret(bare, user);
  for (const auto& [road, hidden] : hidden_answers) EXPECT_EQ(missing_answers.at(road), hidden) << road;
  EXPECT_EQ(bare.socket_transcript("secret", user), hidden_socket);
}

TEST(PageGate, EveryRoadInSingleUserMode) { run_table(false, "anonymous"); }
TEST(PageGate, EveryRoadForAReader) { run_table(true, "reader-1"); }
TEST(PageGate, EveryRoadForAnEditorWhoMayNotRead) { run_table(true, "ed-1"); }

// The gate itself: edit needs read, whatever the role grants, and a new
// page named like an unreadable one is that page.
TEST(PageGate, AnEditNeedsReadAndANewPageMayNotShadowAnUnreadableOne) {
  World w(true);
  const Caller ed{.user_id = "ed-1"};
  const Verdict secret = resolve(*w.v.state, "secret", ed, GateAction::edit);
  EXPECT_EQ(secret.sight, Sight::hidden);
  EXPECT_FALSE(secret.readable);
  EXPECT_FALSE(secret.file);
  const Verdict shadow = resolve(*w.v.state, "elsewhere/Secret", ed, GateAction::edit);
  EXPECT_EQ(shadow.sight, Sight::hidden);
  EXPECT_FALSE(shadow.readable);
  const Verdict fresh = resolve(*w.v.state, "elsewhere/Fresh", ed, GateAction::edit);
  EXPECT_EQ(fresh.sight, Sight::missing);
  EXPECT_EQ(fresh.rel, "elsewhere/Fresh.md");
  const Verdict public_page = resolve(*w.v.state, "PUBLIC", ed, GateAction::edit);
  EXPECT_EQ(public_page.sight, Sight::show);
  EXPECT_EQ(public_page.rel, "Public.md");
  const Verdict reader = resolve(*w.v.state, "public", Caller{.user_id = "reader-1"}, GateAction::edit);
  EXPECT_EQ(reader.sight, Sight::restricted);
  EXPECT_TRUE(reader.readable);
}

// A page saved from the page API lists each page linking to it once, and
// none the reader may not read.
TEST(PageGate, BacklinksOfThePageApiLeaveOutUnreadablePagesAndCountEachOnce) {
  World w(true);
  w.v.vault.write("Plans.md", std::string("# Plans\n\n[[Public]] ") + kPlansText + "\n");
  w.v.vault.write("Other.md", "# Other\n\n[[Public]] and [[Public]] again.\n");
  w.restart(true);
  const Road get{"page API", false, [](const std::string& n) { return make(Method::Get, "/api/pages/" + n); }};
  const http::Response r = w.send(get, "public", "ed-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("backlinks":["Other"])"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace skav::web
