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

#include <algorithm>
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
#include "http/server.hpp"
#include "support/git.hpp"
#include "support/run_skav.hpp"
#include "support/search_shards.hpp"
#include "support/temp_dir.hpp"
#include "user/access_request.hpp"
#include "web/api_fixture.hpp"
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
       [](const std::string& n) {
         return make(Method::Post, "/api/access-request", R"({"page":")" + decoded(n) + "\"}");
       }},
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
    if (!http::iequals(f.name, "X-Request-Id") && !http::iequals(f.name, "Set-Cookie") &&
        !http::iequals(f.name, "ETag") && !http::iequals(f.name, "X-CSRF-Token"))
      out += f.name + ": " + f.value + "\n";
  return out + "\n" + mask(r.body);
}

// Commits dated alike in both vaults, so that their ids are the same.
const skav::testing::GitAuthor kDated{
    .name = "Fixture", .email = "fixture@example.org", .date = "2026-01-02T03:04:05Z"};

struct World {
  explicit World(bool collab, bool with_secret = true, const std::string& policy = kPolicy, bool twin_setup = false,
                 std::size_t search_shards = 1)
      : v(policy), shards(search_shards) {
    v.add_user("ed-1", "Ed Editor", testing::kAdminPhrase, false);
    if (with_secret && !twin_setup) v.vault.write("Secret.md", std::string("# Secret\n\n") + kSecretText + "\n");
    v.vault.write("Plans.md", std::string("# Plans\n\n") + kPlansText + "\n");
    v.vault.write(".skav/x.md", kReservedText);
    v.vault.write(".git/x.md", kReservedText);
    outside_file = outside.path() + "/s.md";
    std::ofstream(outside_file) << "# S\n\n" << kOutsideText << "\n";
    stdfs::create_directories(outside.path() + "/dir");
    std::ofstream(outside.path() + "/dir/inner.md") << "# Inner\n\n" << kOutsideText << "\n";
    stdfs::create_symlink(outside_file, v.vault.path("Leak.md"));
    stdfs::create_directory_symlink(outside.path() + "/dir", v.vault.path("linkdir"));
    if (twin_setup) make_twin_setup(with_secret);
    twin = twin_setup;
    restart(collab);
  }

  // Pages that name the secret in every way a view can (a link, an embed,
  // its name in prose, a folder beside it), a git history whose last
  // commit adds it, and snapshots: before it, when it came (none in the
  // twin), when another page changed, and when only it changed (none in
  // the twin).
  void make_twin_setup(bool with_secret) {
    v.vault.write("Public.md",
                  "# Public\n\nSee [[secret]], [[plans]] and [[Other]]. The secret word is quince.\n\n"
                  "![[secret]]\n");
    v.vault.write("sub/Notes.md", "# Notes\n\nsecret quince [[secret]] [[public]]\n");
    v.vault.write("Other.md", "---\ntags: [open]\n---\n# Other\n\nBack to [[Public]] quince.\n");
    v.vault.write("pic.png", "not really a picture");
    skav::testing::git(v.vault.root(), {"init", "-q", "-b", "main"}, kDated);
    skav::testing::git(v.vault.root(), {"add", "-A"}, kDated);
    skav::testing::git(v.vault.root(), {"commit", "-q", "-m", "start"}, kDated);
    const auto snapshot = [this] { ASSERT_EQ(skav::testing::run_skav({"-d", v.vault.root(), "index"}).status, 0); };
    snapshot();
    if (with_secret) {
      v.vault.write("Secret.md", std::string("# Secret\n\nsecret secret quince ") + kSecretText + " [[Public]]\n");
      skav::testing::git(v.vault.root(), {"add", "Secret.md"}, kDated);
      skav::testing::git(v.vault.root(), {"commit", "-q", "-m", "edit: Secret.md"}, kDated);
    }
    snapshot();
    // A link to an attachment, which the link graph does not count.
    v.vault.write("Other.md",
                  "---\ntags: [open]\n---\n# Other\n\nBack to [[Public]] quince, and [[Notes]].\n\n![[pic.png]]\n");
    snapshot();
    if (with_secret)
      v.vault.write("Secret.md",
                    std::string("# Secret\n\nsecret secret quince ") + kSecretText +
                        " [[Public]] [[Other]] [[Notes]]\n\n```tvl\n"
                        "(normally no-read-s2 (authenticated \"reader-1\") (not (can-read \"reader-1\" \"secret\")))\n"
                        "(prefer no-read-s2 r-default-read)\n"
                        "(normally no-read-s3 (authenticated \"ed-1\") (not (can-read \"ed-1\" \"secret\")))\n"
                        "(prefer no-read-s3 r-scoped-edit-read)\n```\n");
    snapshot();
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
    if (twin) {
      auto index = s.index->read();
      if (shards > 1) {
        ASSERT_TRUE(testing::build_search_shards(v.vault.root(), index->files(), shards));
      } else {
        ASSERT_TRUE(vault::rebuild_search_index(v.vault.root(), index->files()));
      }
      auto opened = search_index::open_existing(v.vault.root());
      ASSERT_TRUE(opened && *opened);
      s.search = std::make_shared<const search_index::SearchIndex>(std::move(**opened));
      auto repo = history::GitRepository::open(v.vault.root());
      ASSERT_TRUE(repo);
      s.git = std::make_shared<vault::GitHandle>(std::move(*repo));
    }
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
  bool twin = false;
  std::size_t shards = 1;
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

// What each road that shows pages, and the comment road, which makes
// none, answers for "secret", the vault's own folder name written as VAULT.
std::map<std::string, std::string> answers_for_secret(World& w, const std::string& user) {
  std::map<std::string, std::string> out;
  const std::string name = stdfs::path(w.v.vault.root()).filename().string();
  for (const Road& road : roads()) {
    if (road.writes && road.label != "comment") continue;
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
  if (user == "reader-1") EXPECT_NE(shown_socket.find(R"({"status":403,)"), std::string::npos) << shown_socket;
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
      if (seen == Sight::restricted && !road.writes && road.label != "access request") {
        EXPECT_EQ(r.status, 403);
      }
      // A name collision only for a caller who could otherwise write there;
      // anyone else is refused as for a missing page they may not create.
      // A comment makes no page: a hidden page is missing to it, and
      // one the caller knows of but may not read is refused.
      if (road.label == "comment" && seen == Sight::hidden) {
        EXPECT_EQ(r.status, user == "ed-1" ? 404 : 403) << r.body;
      } else if (road.label == "comment" && seen == Sight::restricted) {
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_NE(r.body.find("ACL_DENIED"), std::string::npos) << r.body;
      } else if ((seen == Sight::hidden || seen == Sight::restricted) && road.writes &&
                 road.label != "page API delete") {
        EXPECT_EQ(r.status, user == "ed-1" ? 409 : 403) << r.body;
      }
      // A read road answers a refused name as a missing page; a write is refused.
      if (seen == Sight::refused && road.writes) {
        EXPECT_GE(r.status, 400) << r.body;
      }
      if (refused_status(r.status) || seen == Sight::refused) {
        EXPECT_EQ(w.disk(), before) << r.status << " " << r.body;
      }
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

// ---- the twin vault --------------------------------------------------------
//
// For a caller who may not see "secret", the whole server answers exactly
// as a twin vault without Secret.md answers: every GET of the route table
// and every page, index, count, score and listing that could mention it,
// the write roads (for a caller who could not write there anyway) and the
// page socket. Only what is random or dated per vault is masked: tokens,
// hashes, change ids, times and the vault's own folder.

std::string without_policy_line(std::string policy, std::string_view containing) {
  std::string out;
  for (std::size_t at = 0; at < policy.size();) {
    std::size_t end = policy.find('\n', at);
    end = end == std::string::npos ? policy.size() : end + 1;
    const std::string_view line = std::string_view(policy).substr(at, end - at);
    if (line.find(containing) == std::string_view::npos) out += line;
    at = end;
  }
  return out;
}

// The mixed mode hides the page by its title rules; the hidden mode hides
// every page it denies (there only "secret" is denied).
std::string twin_policy(bool hidden_mode) {
  if (!hidden_mode) return kPolicy;
  std::string p = "(given (visibility-mode hidden))\n" + kPolicy.substr(kPolicy.find('\n') + 1);
  p = without_policy_line(p, "hidden-from");
  return without_policy_line(p, "plans");
}

std::string replace_every(std::string s, const std::string& from, std::string_view to) {
  if (from.empty()) return s;
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

std::string twin_masked(const World& w, std::string text) {
  text = replace_every(std::move(text), w.v.vault.root(), "ROOT");
  text = replace_every(std::move(text), w.outside.path(), "OUTSIDE");
  text = replace_every(std::move(text), stdfs::path(w.v.vault.root()).filename().string(), "VAULT");
  static const std::regex random(R"re([0-9a-f]{16,}|\b[k-z]{12}\b|\d{4}-\d\d-\d\dT[0-9:.]+(Z|[+-]\d\d:\d\d)?)re");
  static const std::regex change(R"re(("change_id":")[k-z]+")re");
  // The git commits' short ids: the trees differ by where the link out
  // of the vault points.
  static const std::regex commit(R"re((commit_id\\*":\\*")[0-9a-f]{7})re");
  text = std::regex_replace(std::regex_replace(text, random, "*"), change, "$1*\"");
  return std::regex_replace(text, commit, "$1*");
}

std::string twin_answer(const World& w, const http::Response& r) {
  std::string out = std::to_string(r.status) + "\n";
  for (const auto& f : r.headers.fields())
    if (http::iequals(f.name, "Content-Type") || http::iequals(f.name, "Location"))
      out += f.name + ": " + f.value + "\n";
  return twin_masked(w, out + "\n" + mask(r.body));
}

// Every GET path of the route table, its captures naming each name, and
// the paths that name the secret otherwise.
std::vector<std::string> twin_paths() {
  std::vector<std::string> out;
  const RouteSet routes = app_routes(std::make_shared<AppState>(), nullptr);
  for (const char* name : {"public", "secret", "Secret", "plans", "nowhere"}) {
    for (const Route& route : routes.all()) {
      if (route.method != Method::Get) continue;
      std::string path(route.path);
      bool captured = false;
      for (const char* capture : {"{*slug}", "{*path}", "{name}"})
        if (auto at = path.find(capture); at != std::string::npos) {
          path.replace(at, std::string(capture).size(), name);
          captured = true;
        }
      if (captured || std::string_view(name) == "public") out.push_back(path);
    }
    for (const char* tail : {"/", "/index.md", "/_history"}) out.push_back("/" + std::string(name) + tail);
  }
  for (const char* extra :
       {"/x/secret/", "/sub/secret/", "/sub/../secret/", "/sub/", "/api/links/secret", "/api/search?q=secret",
        "/api/search?q=quince", "/api/search?q=quince+secret", "/api/search?q=marmot",
        // The search box's own asking.
        "/api/search?q=quince&limit=20", "/api/search?q=secret&limit=20", "/api/history", "/api/history?limit=5",
        "/api/history?since=HEAD~1", "/api/history/at?t=HEAD", "/api/history/at?t=HEAD~1",
        "/api/history/diff?from=HEAD~1&to=HEAD", "/other/_history", "/sub/notes/_history", "/api/pages", "/api/graph",
        "/graph-index.json", "/pages.json", "/sitemap.xml", "/llms.txt", "/_me", "/tag-cloud", "/_history",
        "/_static/sidebar-tree.js", "/api/acl/explain?page=secret&action=read",
        "/api/acl/explain?page=Secret&action=edit", "/api/acl/explain?page=secret",
        "/api/acl/explain?page=nowhere&action=read", "/api/history/file-diff?commit=HEAD&slug=secret"})
    out.push_back(extra);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Where two answers part, with some of what surrounds it.
std::string parting(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  if (at == a.size() && at == b.size()) return {};
  const std::size_t from = at < 200 ? 0 : at - 200;
  return "\n--- with the page:\n" + a.substr(from, 500) + "\n--- twin:\n" + b.substr(from, 500);
}

void run_twin(bool hidden_mode, const std::string& user, std::size_t shards = 1) {
  const std::string policy = twin_policy(hidden_mode);
  World with(true, true, policy, true, shards);
  World without(true, false, policy, true, shards);
  const Road get{"get", false, [](const std::string& n) { return make(Method::Get, n); }};
  std::size_t compared = 0;
  for (const std::string& path : twin_paths()) {
    SCOPED_TRACE(path + " as " + user);
    const http::Response a = with.send(get, path, user);
    const http::Response b = without.send(get, path, user);
    EXPECT_EQ(parting(twin_answer(with, a), twin_answer(without, b)), "");
    EXPECT_EQ(a.body.find(kSecretText), std::string::npos);
    for (const char* label : {"no-read-s2", "no-read-s3"})
      EXPECT_EQ(a.body.find(label), std::string::npos) << "a rule of the hidden page";
    ++compared;
  }
  // The histories compared are not alike to begin with: the secret came
  // and changed on its own in two of the four snapshots.
  const auto rows = [&](World& w, const std::string& as) {
    const std::string body = w.send(get, "/api/history", as).body;
    std::size_t n = 0;
    for (std::size_t at = 0; (at = body.find("\"change_id\"", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(rows(with, "owner-1"), 4u);
  EXPECT_EQ(rows(without, "owner-1"), 2u);
  // The write roads: whoever could not write there anyway is answered as
  // for a missing page; an editor who could is told of the collision and
  // writes nothing, but by the comment road, which makes no page.
  for (const Road& road : roads()) {
    if (!road.writes) continue;
    for (const char* name : {"secret", "Secret", "nowhere"}) {
      SCOPED_TRACE(road.label + " x " + name + " as " + user);
      const Tree before = with.disk();
      const http::Response a = with.send(road, name, user);
      if (user == "ed-1" && std::string_view(name) != "nowhere" && road.label != "comment") {
        if (road.label != "page API delete" && road.label != "history restore") {
          EXPECT_EQ(a.status, 409) << a.body;
        }
        EXPECT_EQ(with.disk(), before);
        continue;
      }
      if (user == "ed-1" && road.label != "comment") continue;  // creates a page in both alike
      const http::Response b = without.send(road, name, user);
      EXPECT_EQ(parting(twin_answer(with, a), twin_answer(without, b)), "");
      EXPECT_EQ(with.disk(), before);
      ++compared;
    }
  }
  for (const char* name : {"secret", "nowhere", "public"}) {
    if (user == "ed-1" && std::string_view(name) == "secret") continue;
    SCOPED_TRACE(std::string("socket ") + name + " as " + user);
    EXPECT_EQ(parting(twin_masked(with, with.socket_transcript(name, user)),
                      twin_masked(without, without.socket_transcript(name, user))),
              "");
  }
  EXPECT_GT(compared, 90u);
  // Only whoever could save a page is offered to edit it or create it.
  const http::Response missing = with.send(get, "/x/secret/", user);
  EXPECT_NE(missing.body.find("class=\"new-page-notice\""), std::string::npos);
  EXPECT_EQ(missing.body.find("Save to create it") != std::string::npos, user == "ed-1");
  EXPECT_EQ(missing.body.find("onclick=\"saveEdit()\"") != std::string::npos, user == "ed-1");
  EXPECT_EQ(with.send(get, "/public/", user).body.find(">Edit</a>") != std::string::npos, user == "ed-1");
}

TEST(TwinVault, AReaderInTheMixedMode) { run_twin(false, "reader-1"); }
TEST(TwinVault, AnEditorInTheMixedMode) { run_twin(false, "ed-1"); }
TEST(TwinVault, AReaderInTheHiddenMode) { run_twin(true, "reader-1"); }
TEST(TwinVault, AnEditorInTheHiddenMode) { run_twin(true, "ed-1"); }
// A search index of several shards numbers its documents apart from each
// shard's own numbering.
TEST(TwinVault, AReaderInTheHiddenModeOverThreeShards) { run_twin(true, "reader-1", 3); }
TEST(TwinVault, AnEditorInTheMixedModeOverTwoShards) { run_twin(false, "ed-1", 2); }

// The access explanation quotes a page's own rules to whoever may know of
// the page (its title shown, the owner), and to nobody else: there it is
// the explanation of a missing page.
TEST(TwinVault, TheAccessExplanationQuotesAPagesRulesOnlyToWhoMayKnowOfIt) {
  const std::string titled = without_policy_line(kPolicy, "hidden-from \"reader-1\"");
  World with(true, true, titled, true);
  World without(true, false, titled, true);
  const Road get{"get", false, [](const std::string& n) { return make(Method::Get, n); }};
  const std::string q = "/api/acl/explain?page=secret&action=read";
  const std::string reader = with.send(get, q, "reader-1").body;
  EXPECT_NE(reader.find("no-read-s2"), std::string::npos) << reader;
  EXPECT_NE(reader, without.send(get, q, "reader-1").body);
  const std::string editor = with.send(get, q, "ed-1").body;
  EXPECT_EQ(editor, without.send(get, q, "ed-1").body);
  EXPECT_EQ(editor.find("no-read-s3"), std::string::npos) << editor;
  const std::string owner = with.send(get, "/api/acl/explain?page=secret&action=edit", "owner-1").body;
  EXPECT_NE(owner.find("\"decision\":\"allowed\""), std::string::npos) << owner;

  // A page hidden by its own rules alone reads as any name no page has.
  World self(true, true, "(given (visibility-mode hidden))\n(given (role \"ed-1\" editor))\n", true);
  const std::string hidden = self.send(get, q, "reader-1").body;
  const std::string none = self.send(get, "/api/acl/explain?page=nosuchpage&action=read", "reader-1").body;
  EXPECT_NE(hidden.find("\"decision\":\"allowed\""), std::string::npos) << hidden;
  EXPECT_EQ(replace_every(hidden, "secret", "nosuchpage"), none);
  EXPECT_EQ(self.send(get, "/secret/", "reader-1").status, 404);
}

// The same explanation asked with an agent's bearer token, in both modes:
// the hidden page is explained as in the twin vault.
TEST(TwinVault, AnAgentsAccessExplanationOfAHiddenPageIsTheTwins) {
  struct Agent {
    const char* user;
    const char* phrase;
  };
  for (const bool hidden_mode : {true, false}) {
    World with(true, true, twin_policy(hidden_mode), true);
    World without(true, false, twin_policy(hidden_mode), true);
    const auto ask = [](World& w, const std::string& path, const Agent& agent) {
      http::Request q = make(Method::Get, path);
      q.headers.set("Host", "127.0.0.1:3000");
      q.headers.set("Authorization", "Bearer " + CollabVault::agent_token(agent.phrase, agent.user));
      return testing::with_sent_body(w.app.handle(q)).body;
    };
    for (const Agent& agent : {Agent{"reader-1", testing::kReaderPhrase}, Agent{"ed-1", testing::kAdminPhrase}})
      for (const char* path : {"/api/acl/explain?page=secret&action=read", "/api/acl/explain?page=Secret&action=edit",
                               "/api/acl/explain?page=nowhere"}) {
        SCOPED_TRACE(std::string(path) + " by " + agent.user + (hidden_mode ? " hidden" : " mixed"));
        const std::string a = ask(with, path, agent);
        EXPECT_NE(a.find("\"ok\":true"), std::string::npos) << a;
        EXPECT_EQ(a, ask(without, path, agent));
        for (const char* label : {"no-read-s2", "no-read-s3"}) EXPECT_EQ(a.find(label), std::string::npos) << a;
      }
  }
}

// The ranking of a search does not hear of a page hidden from the reader:
// the same page scores as in the twin, and the owner's scores are those of
// the whole vault.
TEST(TwinVault, SearchScoresAreThoseOfTheTwin) {
  for (const std::size_t shards : {1u, 2u, 3u}) {
    SCOPED_TRACE(std::to_string(shards) + " shards");
    World with(true, true, twin_policy(true), true, shards);
    World without(true, false, twin_policy(true), true, shards);
    const Road get{"get", false, [](const std::string& n) { return make(Method::Get, n); }};
    const std::string q = "/api/search?q=quince+secret";
    const http::Response reader = with.send(get, q, "reader-1");
    const http::Response owner = with.send(get, q, "owner-1");
    ASSERT_EQ(reader.status, 200) << reader.body;
    EXPECT_EQ(reader.body, without.send(get, q, "reader-1").body);
    EXPECT_NE(reader.body, owner.body);
    EXPECT_NE(owner.body.find("Secret.md"), std::string::npos) << owner.body;
    EXPECT_EQ(reader.body.find("Secret.md"), std::string::npos) << reader.body;
  }
}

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

// The page API lists one backlink per link to the page, and none from a
// page the reader may not read.
TEST(PageGate, BacklinksOfThePageApiLeaveOutUnreadablePagesAndListEveryLink) {
  World w(true);
  w.v.vault.write("Plans.md", std::string("# Plans\n\n[[Public]] ") + kPlansText + "\n");
  w.v.vault.write("Other.md", "# Other\n\n[[Public]] and [[Public]] again.\n");
  w.restart(true);
  const Road get{"page API", false, [](const std::string& n) { return make(Method::Get, "/api/pages/" + n); }};
  const http::Response r = w.send(get, "public", "ed-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("backlinks":["Other","Other"])"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace skav::web
