// The page websocket of `skav serve --port 0` driven by Node `ws` clients
// (tests/collab/ws_scenarios.mjs): the reader's refusals, relay per
// socket, stale and ahead versions, the rate limit, Origin, convergence of
// editors typing at once (with drops and reconnects), a new socket's sync
// ahead of every batch, a failing log, and under strace that no op is
// relayed before its log line is synced.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "base/fs/unique_fd.hpp"
#include "base/json/json.hpp"
#include "base/proc/proc.hpp"
#include "support/temp_dir.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

const json::Value& member_at(const json::Value& v, const char* key) {
  static const json::Value none;
  const json::Value* f = v.find(key);
  return f ? *f : none;
}

std::string compact(const json::Value& v) { return json::to_compact(v).value_or("(unwritable)"); }

json::Value scenario(std::uint16_t port, const std::vector<std::string>& args) {
  proc::Command node("node");
  node.args({std::string(SKAV_SOURCE_DIR) + "/tests/collab/ws_scenarios.mjs", SKAV_SOURCE_DIR, std::to_string(port)});
  node.args(args);
  auto r = node.run();
  EXPECT_TRUE(r);
  if (!r) return {};
  EXPECT_EQ(r->status.code, 0) << r->err;
  auto v = json::from_text<json::Value>(r->out);
  EXPECT_TRUE(v) << r->out << r->err;
  return v ? *v : json::Value();
}

struct Served {
  TempDir vault;
  std::optional<ServeProcess> serve;
  std::uint16_t port = 0;
  explicit Served(const std::function<void(const std::string&)>& prepare = {}) {
    std::ofstream(vault / "note.md") << "hello world\n";
    if (prepare) prepare(vault.path());
    serve.emplace(vault.path());
    port = serve->port().value_or(0);
    EXPECT_NE(port, 0) << serve->err();
  }
  ~Served() {
    if (!serve) return;
    serve->interrupt();
    serve->wait_exit();
  }
};

TEST(LiveWebSocket, RefusesFramesThatDoNotReadAndSequencesVersions) {
  Served s;
  struct Case {
    std::string frame, reply;
  };
  const std::vector<Case> cases = {
      {"garbage", "invalid message: expected value at line 1 column 1"},
      {R"({"type":"Op","ops":[]})",
       "invalid message: unknown variant `Op`, expected one of `sync`, `op`, `presence` at line 1 column 12"},
      {R"({"ops":[]})", "invalid message: missing field `type` at line 1 column 10"},
      {R"({"type":"op","ops":[],"type":"op"})", "invalid message: duplicate field `type` at line 1 column 28"},
      {R"({"type":"presence","name":"a"})", "invalid message: missing field `cursor` at line 1 column 30"},
      {R"({"type":"op","ops":[{"action":"splice","pos":-1,"del":0,"text":""}]})",
       "invalid message: invalid value: integer `-1`, expected usize at line 1 column 68"},
      {R"({"type":"op","ops":[{"action":"splice","pos":1.0,"del":0,"text":""}]})",
       "invalid message: invalid type: floating point `1.0`, expected usize at line 1 column 69"},
      {R"({"type":"op","ops":[{"action":"mark","name":"bold","start":0,"end":1}]})",
       "invalid message: missing field `value` at line 1 column 71"},
      {R"({"type":"sync","doc":"AAAA"} x)", "invalid message: trailing characters at line 1 column 30"},
      {R"(["op"])",
       "invalid message: invalid length 0, expected struct variant ClientMsg::Op with 1 element at line 1 column 6"},
      {R"({"type":0})", "invalid message: invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"({"type":"op","ops":[],"client_id":"skav:me"})",
       "invalid message: client_id must be 1 to 64 visible ASCII characters not starting with \"skav:\""},
      {R"({"type":"op","ops":[{"action":"splice","pos":5,"del":0,"text":"x"}],"version":0})",
       "invalid op: entry 1: splice 5+0 outside a text of 0 characters"},
  };
  json::Value::Array frames;
  for (const auto& c : cases) frames.push_back(json::Value(c.frame));
  const json::Value out = scenario(s.port, {"protocol", compact(json::Value(std::move(frames)))});
  const auto& replies = member_at(out, "replies").as_array();
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(replies[i].as_string(), cases[i].reply) << cases[i].frame;

  // An op without client_id reaches the others and never its sender; with
  // one, its confirmation comes back; stale is dropped; ahead closes.
  // (Keys in byte order, as the generic value writes them.)
  EXPECT_EQ(
      compact(member_at(out, "relayed")),
      R"({"client_id":"","ops":[{"action":"splice","del":0,"pos":0,"text":"A"}],"type":"op","user_id":"skav","version":1})");
  EXPECT_EQ(member_at(out, "ownBack").to_double(), 1);
  EXPECT_EQ(member_at(member_at(out, "confirmed"), "client_id").as_string(), "cli-a");
  EXPECT_EQ(member_at(member_at(out, "confirmed"), "version").to_double(), 2);
  EXPECT_EQ(compact(member_at(out, "stale")), "[0,0]");
  EXPECT_EQ(member_at(out, "ahead").as_string(), "invalid op: version 9 is ahead of the server's 2");
  EXPECT_TRUE(member_at(out, "aheadClosed").as_bool());
  EXPECT_EQ(member_at(out, "syncVersion").to_double(), 2);
  EXPECT_EQ(member_at(out, "syncText").as_string(), "BA");
}

// Nothing a client sends can put into a page what the editor could not
// have typed: each hostile frame is refused with an error or a close
// code, and the page's file stays byte for byte as it was.
TEST(LiveWebSocket, HostileFramesAreRefusedAndThePageFileStaysAsItWas) {
  const std::string file = "---\ntitle: Kept\n---\n# Kept\n\nbody text\n";
  Served s([&](const std::string& vault) { std::ofstream(vault + "/kept.md", std::ios::binary) << file; });
  struct Case {
    std::string name;
    json::Value send;   // a frame's text, or {"binary": …} / {"query": …}
    std::string error;  // the error message; empty: none
    int code;           // the close code, or the upgrade's status; 0: open
  };
  const auto op = [](const std::string& entry, const std::string& extra = R"(,"version":0,"client_id":"h-1")") {
    return json::Value(R"({"type":"op","ops":[)" + entry + "]" + extra + "}");
  };
  const auto mark = [&](const std::string& name, const std::string& value) {
    return op(R"({"action":"mark","name":")" + name + R"(","value":)" + value + R"(,"start":0,"end":3})");
  };
  const auto obj = [](const char* key, const std::string& v) {
    return json::Value(json::Value::Object{{key, json::Value(v)}});
  };
  // A refused op ends its socket with a close frame (1008) whose reason is
  // the error; a binary frame gets one saying "unsupported data" (1003).
  const std::vector<Case> cases = {
      {"binary frame", obj("binary", R"({"type":"op","ops":[{"action":"splice","pos":0,"del":0,"text":"bin"}]})"), "",
       1003},
      {"NUL", op(R"({"action":"splice","pos":0,"del":0,"text":"a\u0000b"})"),
       "invalid op: entry 1: text holds the control character U+0000", 1008},
      {"bell", op(R"({"action":"splice","pos":0,"del":0,"text":"\u0007"})"),
       "invalid op: entry 1: text holds the control character U+0007", 1008},
      {"escape", op(R"({"action":"splice","pos":0,"del":0,"text":"\u001b[31m"})"),
       "invalid op: entry 1: text holds the control character U+001B", 1008},
      {"CR alone", op(R"({"action":"splice","pos":0,"del":0,"text":"a\rb"})"),
       "invalid op: entry 1: text holds the control character U+000D without a line feed after it", 1008},
      {"bold object", mark("bold", R"({"x":1})"),
       "invalid op: entry 1: mark bold takes true, false or null, not an object", 1008},
      {"italic array", mark("italic", "[1]"),
       "invalid op: entry 1: mark italic takes true, false or null, not an array", 1008},
      {"code string", mark("code", R"("x")"), "invalid op: entry 1: mark code takes true, false or null, not a string",
       1008},
      {"strikethrough number", mark("strikethrough", "2"),
       "invalid op: entry 1: mark strikethrough takes true, false or null, not a number", 1008},
      {"highlight object", mark("highlight", "{}"),
       "invalid op: entry 1: mark highlight takes true, false or null, not an object", 1008},
      {"comment string", mark("comment", R"("c")"),
       "invalid op: entry 1: mark comment takes true, false or null, not a string", 1008},
      {"link object", mark("link", "{}"), "invalid op: entry 1: mark link takes a string, not an object", 1008},
      {"link breaking out", mark("link", R"("x)\n---")"), "invalid op: entry 1: mark link value holds ')'", 1008},
      {"wikilink number", mark("wikilink", "1"), "invalid op: entry 1: mark wikilink takes a string, not a number",
       1008},
      {"start after end", op(R"({"action":"mark","name":"bold","value":true,"start":3,"end":1})"),
       "invalid op: entry 1: mark bold range 3..1 ends before it starts", 1008},
      {"javascript wikilink", mark("wikilink", R"x("javascript:alert(1)")x"),
       "invalid op: entry 1: mark wikilink leads to a refused scheme", 1008},
      {"DEL", op(R"({"action":"splice","pos":0,"del":0,"text":"a\u007f"})"),
       "invalid op: entry 1: text holds the control character U+007F", 1008},
      {"noncharacter", op(R"({"action":"splice","pos":0,"del":0,"text":"\ufffe"})"),
       "invalid op: entry 1: text holds the noncharacter U+FFFE", 1008},
      {"bidi override", op(R"({"action":"splice","pos":0,"del":0,"text":"\u202egnp.exe"})"),
       "invalid op: entry 1: text holds the bidirectional control U+202E", 1008},
      {"version ahead", op(R"({"action":"splice","pos":0,"del":0,"text":"x"})", R"(,"version":5,"client_id":"h-1")"),
       "invalid op: version 5 is ahead of the server's 0", 1008},
      {"the server's client id",
       op(R"({"action":"splice","pos":0,"del":0,"text":"x"})", R"(,"client_id":"skav:server")"),
       "invalid message: client_id must be 1 to 64 visible ASCII characters not starting with \"skav:\"", 0},
      {"the server's client id at the upgrade", obj("query", "?client_id=skav:server"), "", 400},
  };
  json::Value::Array sends;
  for (const Case& c : cases)
    sends.push_back(c.send.is_string() ? json::Value(json::Value::Object{{"frame", c.send}}) : c.send);
  const json::Value out = scenario(s.port, {"hostile", "kept", compact(json::Value(std::move(sends)))});
  const auto& results = member_at(out, "results").as_array();
  ASSERT_EQ(results.size(), cases.size()) << compact(out);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json::Value& r = results[i];
    if (r.find("status")) {
      EXPECT_EQ(member_at(r, "status").to_double(), cases[i].code);
      continue;
    }
    EXPECT_EQ(member_at(r, "error").is_null() ? "" : member_at(r, "error").as_string(), cases[i].error);
    EXPECT_EQ(member_at(r, "code").is_null() ? 0 : member_at(r, "code").to_double(), cases[i].code);
    if (cases[i].code == 1008) {
      EXPECT_EQ(member_at(r, "reason").as_string(), cases[i].error.substr(0, 123));
    }
  }
  s.serve->interrupt();
  EXPECT_EQ(s.serve->wait_exit(), 0);
  s.serve.reset();
  std::ifstream in(s.vault / "kept.md", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), file);
}

// A confirmed op is known to the next server, whether the last one was
// killed or stopped: the editor that reconnects learns that its op landed
// (and does not send it again).
TEST(LiveWebSocket, AConfirmedOpIsKnownToTheServerAfterARestart) {
  for (const bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "kill -9" : "SIGINT");
    Served s([](const std::string& vault) { std::ofstream(vault + "/u.md") << "text\n"; });
    const json::Value sent = scenario(s.port, {"confirmOne"});
    ASSERT_EQ(compact(sent), R"({"client_id":"cZ","version":1})");
    if (hard) s.serve->kill_hard();
    else s.serve->interrupt();
    s.serve->wait_exit();
    s.serve.emplace(s.vault.path());
    s.port = s.serve->port().value_or(0);
    ASSERT_NE(s.port, 0) << s.serve->err();
    EXPECT_EQ(compact(scenario(s.port, {"syncOf"})), R"({"confirmed":1,"text":"once text\n","version":1})");
  }
}

TEST(LiveWebSocket, RateLimitAndOrigin) {
  Served s;
  const json::Value rate = scenario(s.port, {"rate"});
  EXPECT_EQ(member_at(rate, "refused").to_double(), 50);
  EXPECT_EQ(member_at(rate, "text").as_string(), "rate limit exceeded (max 100 msg/s)");
  EXPECT_EQ(member_at(rate, "relayed").to_double(), 100);
  EXPECT_EQ(member_at(rate, "afterWindow").as_string(), "again");
  const json::Value origin = scenario(s.port, {"origin"});
  EXPECT_EQ(compact(member_at(origin, "foreign")), "[false,403]");
  EXPECT_TRUE(member_at(origin, "own").as_bool());
}

// The rate limit's refusal does not say which frame it refused: one of a
// presence frame while an op is in flight must neither lose the op's text
// nor send it twice.
TEST(LiveWebSocket, ARefusedFrameBesideAnOpInFlightLosesAndRepeatsNothing) {
  Served s;
  const json::Value out = scenario(s.port, {"refusedBeside", "note"});
  EXPECT_GT(member_at(out, "refused").to_double(), 0) << compact(out);
  EXPECT_EQ(compact(member_at(out, "others")), "[]");
  EXPECT_EQ(compact(member_at(out, "lost")), "[]");
  EXPECT_EQ(compact(member_at(out, "repeated")), "[]");
  EXPECT_TRUE(member_at(out, "equal").as_bool()) << compact(out);
  EXPECT_FALSE(member_at(out, "closed").as_bool());
}

TEST(LiveWebSocket, EditorsTypingAtOnceConvergeThroughDropsAndReconnects) {
  Served s;
  struct Case {
    std::string page, editors, edits;
  };
  for (const Case& c : std::vector<Case>{{"note", "2", "500"}, {"Notes/New", "5", "150"}}) {
    const json::Value out = scenario(s.port, {"converge", c.page, c.editors, c.edits});
    EXPECT_EQ(compact(member_at(out, "errors")), "[]") << c.page;
    for (const auto& eq : member_at(out, "equal").as_array())
      EXPECT_TRUE(eq.as_bool()) << c.page << " " << compact(out);
    EXPECT_GT(member_at(out, "drops").to_double(), 0);
    for (const auto& kept : member_at(out, "offlineKept").as_array()) EXPECT_TRUE(kept.as_bool()) << compact(out);
  }
  // A new page keeps the file name of the slug as written; the stop
  // writes it, and leaves no log behind.
  s.serve->interrupt();
  s.serve->wait_exit();
  s.serve.reset();
  EXPECT_TRUE(std::filesystem::exists(s.vault / "Notes/New.md"));
  EXPECT_FALSE(std::filesystem::exists(s.vault / ".skav/crdt/notes%2Fnew.wal"));
}

// Sockets opened while others type: each gets its sync first, then every
// batch after the sync's version, none missing and none ahead of it. A long
// page makes the sync slow to write, which is when a batch could overtake it.
TEST(LiveWebSocket, ASocketOpenedWhileOthersTypeGetsItsSyncBeforeAnyBatch) {
  Served s([](const std::string& v) { std::ofstream(v + "/long.md") << std::string(1000000, 'a') << "\n"; });
  const json::Value out = scenario(s.port, {"joinWhileTyping", "long", "4", "40"});
  EXPECT_EQ(compact(member_at(out, "gaps")), "[]");
  EXPECT_GT(member_at(out, "typed").to_double(), 0);
}

// People typing at one place at once, each behind a relay of its own delay
// (0, 30 and 200 ms), one of them with the socket held closed for 2 s: the
// editors agree with the server, and what each typed is in the text once and
// whole, never interleaved with the others' letters.
TEST(LiveWebSocket, WhatEachPersonTypesAtOnePlaceStaysWhole) {
  const std::string start = "line one\nline two\nline three\n";
  std::string paste;
  for (int i = 0; paste.size() < 5000; ++i) paste += "pasted block " + std::to_string(i) + "\n";
  const std::string pasted = json::to_compact(json::Value(paste)).value_or("");
  struct Person {
    std::string part;    // JSON: where, and what is typed, pasted or erased
    std::string run;     // what must end whole in the text, once
    std::string left{};  // what stands right before it once the others' runs are taken out
    std::string also{};  // a second run, elsewhere
  };
  struct Case {
    std::string name;
    std::vector<Person> people;
    std::size_t erased = 0;  // characters of the start deleted
  };
  const std::vector<Case> cases = {
      {"word",
       {{R"({"after":"line two","keys":" alpha one","gap":70})", " alpha one", "line two"},
        {R"({"after":"line two","keys":" bravo two"})", " bravo two", "line two"},
        {R"({"after":"line two","keys":" charlie three"})", " charlie three", "line two"}}},
      {"enter",
       {{R"({"after":"line two","keys":"\nA3 enter line","gap":70})", "\nA3 enter line", "line two"},
        {R"({"after":"line two","keys":"\nB3 enter line"})", "\nB3 enter line", "line two"},
        {R"({"after":"line two","keys":"\nC3 enter line"})", "\nC3 enter line", "line two"}}},
      {"delete",
       {{R"({"after":"line t","keys":"INSERTED","gap":70,"wait":20})", "INSERTED"},
        {R"({"after":"line two","erase":8})", ""},
        {R"({"after":"line one","keys":" third"})", " third", "line one"}},
       8},
      {"paste",
       {{R"({"after":"line two","keys":" typed while pasting","gap":70})", " typed while pasting", "line two"},
        {R"({"after":"line two","wait":30,"paste":)" + pasted + "}", paste, "line two"},
        {R"({"after":"line two","keys":" third typist"})", " third typist", "line two"}}},
      {"offline",
       {{R"({"after":"line two","keys":" typed offline","cut":2000,"gap":40})", " typed offline", "line two"},
        // Typed before and after the place: a difference of the texts would
        // span it.
        {R"({"after":"line one","keys":" typed online","gap":40,"also":{"after":"line three","keys":" and after"}})",
         " typed online", "line one", " and after"},
        {R"({"after":"line two","keys":" third online","gap":40})", " third online", "line two"}}},
      // Without the missed batches the editor rebases over the difference of
      // the texts: the text converges and keeps every character once.
      {"offline, no batches",
       {{R"({"after":"line two","keys":" typed offline","cut":2000,"gap":40,"catchUp":false})", " typed offline"},
        {R"({"after":"line two","keys":" typed online","gap":40})", " typed online"},
        {R"({"after":"line two","keys":" third online","gap":40})", " third online"}}},
  };
  // Every case's page is there before the server starts: a page added while
  // it runs would race the watcher's reindex with the first editor's join.
  Served s([&](const std::string& v) {
    for (std::size_t i = 0; i < 2 * cases.size(); ++i) std::ofstream(v + "/runs" + std::to_string(i) + ".md") << start;
  });
  int page = 0;
  for (const Case& c : cases) {
    for (std::size_t count : {2u, 3u}) {
      const std::string name = c.name + " with " + std::to_string(count);
      const std::string file = "runs" + std::to_string(page++);
      ASSERT_TRUE(std::filesystem::exists(s.vault / (file + ".md"))) << name;
      std::string parts = "[";
      std::size_t typed = 0;
      for (std::size_t i = 0; i < count; ++i) {
        parts += (i ? "," : "") + c.people[i].part;
        typed += c.people[i].run.size() + c.people[i].also.size();
      }
      parts += "]";
      const json::Value out = scenario(s.port, {"typeAtOnce", file, parts, count == 2 ? "[0,30]" : "[0,30,200]"});
      if (!member_at(out, "texts").is_array()) {
        ADD_FAILURE() << name << ": " << compact(out);
        continue;
      }
      const std::string server = member_at(out, "server").as_string();
      const std::string shown = json::to_compact(json::Value(server)).value_or("");
      EXPECT_EQ(compact(member_at(out, "errors")), "[]") << name;
      for (const auto& t : member_at(out, "texts").as_array()) EXPECT_EQ(t.as_string(), server) << name;
      for (std::size_t i = 0; i < count; ++i) {
        const std::string& run = c.people[i].run;
        if (!c.people[i].also.empty()) {
          EXPECT_NE(server.find(c.people[i].also), std::string::npos) << name << ": " << shown;
        }
        if (run.empty()) continue;
        const std::size_t at = server.find(run);
        EXPECT_NE(at, std::string::npos) << name << ": run " << i << " not whole in " << shown;
        if (at != std::string::npos) {
          EXPECT_EQ(server.find(run, at + 1), std::string::npos) << name << " twice";
        }
        // It landed where it was typed.
        if (c.people[i].left.empty() || at == std::string::npos) continue;
        std::string alone = server;
        for (std::size_t j = 0; j < count; ++j) {
          const std::string& other = c.people[j].run;
          if (j == i || other.empty()) continue;
          if (auto o = alone.find(other); o != std::string::npos) alone.erase(o, other.size());
        }
        EXPECT_NE(alone.find(c.people[i].left + run), std::string::npos)
            << name << ": run " << i << " moved in " << shown;
      }
      // Every character once: nothing lost, nothing doubled.
      EXPECT_EQ(server.size(), start.size() + typed - c.erased) << name << ": " << shown;
    }
  }
}

// The Save button's PUT names the version of the text it sends; the
// server merges from there, so the other editor's typing since stays, and
// the saver's own unconfirmed edits arrive once, by the socket.
TEST(LiveWebSocket, ASaveWhileOthersTypeKeepsEveryEditOnce) {
  Served s;
  const json::Value out = scenario(s.port, {"saveWhileTyping", "note"});
  EXPECT_EQ(member_at(out, "saved").to_double(), 200);
  EXPECT_EQ(member_at(out, "refused").to_double(), 400) << "a version that is no number";
  EXPECT_GT(member_at(out, "typed").to_double(), 10);
  EXPECT_EQ(compact(member_at(out, "missing")), "[]");
  EXPECT_EQ(compact(member_at(out, "doubled")), "[]");
  EXPECT_EQ(compact(member_at(out, "equal")), "[true,true]");
  EXPECT_EQ(compact(member_at(out, "errors")), "[]") << s.serve->err();
}

TEST(LiveWebSocket, AnEditTheLogCannotHoldIsRefusedAndNeverRelayed) {
  // A file where the log's folder should be: every append fails.
  Served s([](const std::string& v) {
    std::filesystem::create_directories(v + "/.skav");
    std::ofstream(v + "/.skav/crdt") << "not a folder";
  });
  const json::Value out = scenario(s.port, {"unsaved"});
  EXPECT_TRUE(member_at(out, "reply").as_string().starts_with("edit not saved: ")) << compact(out);
  EXPECT_TRUE(member_at(out, "closed").as_bool());
  EXPECT_EQ(member_at(out, "relayed").to_double(), 0);
  EXPECT_EQ(member_at(out, "version").to_double(), 0);
  EXPECT_EQ(member_at(out, "text").as_string(), "");
}

// A vault folder renamed under the server takes no edit over the socket,
// as no other road takes one: the op is refused before its log, and
// nothing (no log folder, no page) appears at the old path, nor in a
// folder made there in its place.
TEST(LiveWebSocket, AnEditOfAVaultFolderMovedOrReplacedIsRefusedBeforeItsLog) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "moved");
    const std::string file = "# Trace\n\nkept\n";
    Served s([&](const std::string& v) { std::ofstream(v + "/trace.md") << file; });
    const std::string root = s.vault.path();
    const std::string moved = root + "-moved";
    std::vector<std::string> args = {"movedVault", root, moved};
    if (replaced) args.push_back("replace");
    const json::Value out = scenario(s.port, args);
    EXPECT_EQ(member_at(out, "reply").as_string(), replaced ? "edit not saved: the vault folder was moved or replaced"
                                                            : "edit not saved: the vault folder is gone")
        << compact(out);
    EXPECT_EQ(member_at(out, "later").to_double(), 404);
    EXPECT_TRUE(member_at(out, "closed").as_bool());
    EXPECT_EQ(member_at(out, "relayed").to_double(), 0);
    if (replaced) {
      EXPECT_TRUE(std::filesystem::is_empty(root));
    } else {
      EXPECT_FALSE(std::filesystem::exists(root));
    }
    EXPECT_FALSE(std::filesystem::exists(moved + "/.skav/crdt/trace.wal"));
    std::ifstream in(moved + "/trace.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), file);
    // Back in place for the server's stop and the folder's removal.
    std::filesystem::remove_all(root);
    std::filesystem::rename(moved, root);
  }
}

// Marks of kinds this editor does not know are skipped, not refused: the
// batch lands, is confirmed, and the socket stays open.
TEST(LiveWebSocket, MarksOfUnknownKindsAreSkipped) {
  Served s;
  const json::Value out = scenario(s.port, {"unknownMark", "note"});
  EXPECT_EQ(compact(out), R"({"errors":[],"open":true,"type":"op","version":1})");
  s.serve->interrupt();
  EXPECT_EQ(s.serve->wait_exit(), 0);
  s.serve.reset();
  std::ifstream in(s.vault / "note.md", std::ios::binary);
  const std::string file(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(file.find("under"), std::string::npos) << file;
  EXPECT_EQ(file.find("underline"), std::string::npos) << file;
}

// A page whose file cannot be read is never offered as an empty one: the
// socket says why, closes with 1011 and that reason, the editor page
// refuses to open, and the file stays as it was with nothing beside it.
TEST(LiveWebSocket, APageThatCannotBeReadIsRefusedWithACloseFrame) {
  const std::string bad = "# Bad \xff\xfe\n";
  Served s;
  // Made while serving: a start refuses such a vault.
  ASSERT_TRUE(s.serve->wait_err("fs-watch: watching ")) << s.serve->err();
  std::ofstream(s.vault / "bad.md", std::ios::binary) << bad;
  ASSERT_TRUE(s.serve->wait_err("Warning: skipped bad.md")) << s.serve->err();
  const json::Value out = scenario(s.port, {"closing", "bad"});
  ASSERT_EQ(member_at(out, "errors").as_array().size(), 1u) << compact(out);
  const std::string error = member_at(out, "errors").as_array()[0].as_string();
  EXPECT_TRUE(error.starts_with("failed to load document: ")) << error;
  EXPECT_FALSE(member_at(out, "synced").as_bool());
  EXPECT_EQ(member_at(out, "code").to_double(), 1011);
  EXPECT_EQ(member_at(out, "reason").as_string(), error.substr(0, 123));
  proc::Command editor("curl");
  editor.args({"-s", "-w", "\n%{http_code}", "http://127.0.0.1:" + std::to_string(s.port) + "/edit/bad"});
  auto page = editor.run();
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->out.ends_with("\n200")) << page->out;
  EXPECT_NE(page->out.find("cannot open bad.md for editing: "), std::string::npos) << page->out;
  s.serve->interrupt();
  EXPECT_EQ(s.serve->wait_exit(), 0);
  s.serve.reset();
  std::ifstream in(s.vault / "bad.md", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bad);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(s.vault.path()))
    if (e.path().filename() != ".skav") files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"bad.md", "note.md"}));
}

// A stop tells every open editor why, with a close frame (1001).
TEST(LiveWebSocket, AStopClosesEverySocketWithAReason) {
  Served s;
  TempDir tmp;
  const std::string ready = tmp / "ready", result = tmp / "result";
  proc::Command node("node");
  node.args({std::string(SKAV_SOURCE_DIR) + "/tests/collab/ws_scenarios.mjs", SKAV_SOURCE_DIR, std::to_string(s.port),
             "closeOnStop", "note", ready, result});
  node.stdin_mode(proc::Stdio::Null).stdout_mode(proc::Stdio::Null);
  auto child = node.spawn();
  ASSERT_TRUE(child);
  for (int i = 0; i < 600 && !std::filesystem::exists(ready); ++i) ::usleep(50'000);
  ASSERT_TRUE(std::filesystem::exists(ready));
  s.serve->interrupt();
  EXPECT_EQ(s.serve->wait_exit(), 0);
  s.serve.reset();
  child->wait();
  std::ifstream in(result);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"code":1001,"reason":"the server is stopping"})");
}

TEST(LiveWebSocket, NoOpIsRelayedBeforeItsLogLineIsSynced) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace not installed";
  TempDir vault;
  std::ofstream(vault / "u.md") << "";
  const std::string trace = vault / "trace.txt";
  // strace runs skav and follows its threads; the syscalls land in one
  // file in the order they happened.
  proc::Command c("/usr/bin/strace");
  c.args({"-f", "-s", "256", "-e", "trace=fdatasync,fsync,write,writev,sendmsg,sendto", "-o", trace, SKAV_BINARY, "-d",
          vault.path(), "serve", "--port", "0"});
  c.stdin_mode(proc::Stdio::Null).stdout_mode(proc::Stdio::Null).stderr_mode(proc::Stdio::Pipe);
  auto child = c.spawn();
  ASSERT_TRUE(child);
  std::string err;
  std::uint16_t port = 0;
  {
    fs::UniqueFd fd(child->stderr_pipe().release());
    char buf[512];
    for (int i = 0; i < 400 && port == 0; ++i) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      err.append(buf, static_cast<std::size_t>(n));
      auto member_at = err.find("http://localhost:");
      if (member_at != std::string::npos && err.find('\n', member_at) != std::string::npos)
        port = std::stoi(err.substr(member_at + 17));
    }
  }
  ASSERT_NE(port, 0) << err;
  const json::Value out = scenario(port, {"durable"});
  // strace leaves signals to its child: stop skav itself.
  std::ifstream children("/proc/" + std::to_string(child->pid()) + "/task/" + std::to_string(child->pid()) +
                         "/children");
  pid_t skav = 0;
  children >> skav;
  if (skav > 0) ::kill(skav, SIGINT);
  child->wait();
  EXPECT_EQ(member_at(out, "relayed").as_string(), "durable-marker") << compact(out);
  std::ifstream in(trace);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The line's fsync finishes before the relayed frame is written.
  std::optional<std::size_t> synced, relayed;
  std::optional<std::string> wal_fd;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (!wal_fd && l.find("durable-marker") != std::string::npos && l.find("\\\"action\\\"") != std::string::npos &&
        l.find("\\\"type\\\"") == std::string::npos) {
      // write(<fd>, "...[{\"action\":\"splice\",...durable-marker..."
      auto open = l.find('(');
      wal_fd = l.substr(open + 1, l.find(',', open) - open - 1);
    }
    if (wal_fd && !synced && l.find("fdatasync(" + *wal_fd) != std::string::npos && l.find("= 0") != std::string::npos)
      synced = i;
    if (wal_fd && !synced && l.find("fdatasync(") != std::string::npos && l.find("resumed> ) = 0") != std::string::npos)
      synced = i;
    if (l.find("durable-marker") != std::string::npos && l.find("\\\"type\\\":\\\"op\\\"") != std::string::npos &&
        !relayed)
      relayed = i;
  }
  ASSERT_TRUE(wal_fd) << "no log write seen";
  ASSERT_TRUE(synced) << "no fdatasync of the log seen";
  ASSERT_TRUE(relayed) << "no relay seen";
  EXPECT_LT(*synced, *relayed);
}

}  // namespace
}  // namespace skav::testing
