// The store of live documents: loading, the versioned sequencing of
// batches (stale, ahead, invalid, a failing log), the order log → apply →
// relay, syncs that merge, capacity eviction, the flush hand-over and the
// status.
#include "collab/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/crypto.hpp"
#include "base/fs/fs.hpp"
#include "crdt/document.hpp"
#include "merkle/blake3.hpp"
#include "support/temp_dir.hpp"

namespace skav::collab {
namespace {

using testing::TempDir;

// A log in memory that can be told to fail and records the order of
// events against the relay.
class FakeLog final : public EditLog {
 public:
  // A base alone doesn't count: a page with a base and no batches is still empty.
  bool empty(std::string_view page) const override { return lines_of(page) == 0; }
  // The blob is a framed document, which tests read back with from_framed. A second base for the
  // same page replaces the first, and each call leaves its own event, so tests can count how often
  // a base was written.
  Status write_base(std::string_view page, std::string_view blob) override {
    events.push_back("base " + std::string(page));
    bases[std::string(page)] = std::string(blob);
    return {};
  }
  // The version and the client id are ignored here. The event carries the batch as JSON, so a test
  // can compare exactly what was logged and where it stands relative to the base and the relay.
  Status append(std::string_view page, const std::vector<OpEntry>& batch, std::uint64_t, std::string_view) override {
    // The switch turns itself off, so one append fails and the next succeeds. It returns before
    // the event and the line are recorded, so a failed append leaves no trace in either list.
    if (fail_next) {
      fail_next = false;
      return fail("disk full");
    }
    events.push_back("log " + std::string(page) + " " + write_batch(batch).value());
    lines.emplace_back(std::string(page), batch);
    return {};
  }
  // Drops the page's batches and its base together. The event is recorded even when the page had
  // neither, so it shows the call and not that something was removed.
  Status discard(std::string_view page) override {
    events.push_back("discard " + std::string(page));
    std::erase_if(lines, [&](const auto& l) { return l.first == page; });
    bases.erase(std::string(page));
    return {};
  }
  // The path is ignored: this log writes no copy anywhere and behaves as a plain discard, event
  // included.
  Status keep_aside(std::string_view page, const std::string&) override { return discard(page); }
  // Replaces the page's whole log in one step with a new base and at most one batch. Since it goes
  // through discard, a restart shows up in the events as "discard" with no "base" or "log" after
  // it.
  Status restart(std::string_view page, std::string_view blob, const std::vector<OpEntry>& batch,
                 std::uint64_t) override {
    // The check comes before the discard, so a failed restart leaves the old base and batches as
    // they were.
    if (fail_restart) return fail("disk full");
    (void)discard(page);
    bases[std::string(page)] = std::string(blob);
    // An empty batch adds no line, so a page whose file already holds everything ends with a base
    // and a line count of 0.
    if (!batch.empty()) lines.emplace_back(std::string(page), batch);
    return {};
  }
  // Counts batches, not the entries inside them: a batch of two splices is one line.
  std::size_t lines_of(std::string_view page) const {
    std::size_t n = 0;
    for (const auto& [p, b] : lines) n += p == page;
    return n;
  }
  // Good for one append, which clears it again.
  bool fail_next = false;
  // Stays on until the test clears it, unlike fail_next.
  bool fail_restart = false;
  // One sequence for the whole log, across pages. A test may push its own marks here from the
  // relay, which puts log and relay on one time line.
  std::vector<std::string> events;
  std::vector<std::pair<std::string, std::vector<OpEntry>>> lines;
  std::map<std::string, std::string> bases;
};

// A store over a temporary vault, with a log the test can look into, warnings gathered in a list
// and a clock that the test moves by hand. The store comes after the vault, the log and the
// warnings, so it is destroyed while they still exist.
struct Fixture {
  TempDir vault;
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::vector<std::string> warnings;
  std::unique_ptr<CrdtStore> store;
  // Time stands still unless a test adds to this, so debounce and idle limits are reached exactly
  // and without sleeping.
  Clock::time_point now = Clock::now();

  // Both callbacks hold a pointer to this fixture, so it must stay where it was built: moving it
  // would leave the store calling into the old object.
  explicit Fixture(CrdtStore::Options o = {}) {
    store = std::make_unique<CrdtStore>(vault.path(), log, o, [this](std::string_view l) { warnings.emplace_back(l); });
    store->set_clock([this] { return now; });
  }
  // Stands for a change made outside the store, which isn't told of it. The old content is
  // replaced, and binary mode keeps bytes such as \r\n and broken UTF-8 as given.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(vault / rel).parent_path());
    std::ofstream(vault / rel, std::ios::binary) << text;
  }
  // A missing file reads as an empty string, so this can't tell the two apart; tests that care ask
  // the file system whether the file exists.
  std::string read(const std::string& rel) {
    std::ifstream in(vault / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The page's Markdown, read back from the document the store hands out.
  std::string text(std::string_view page) {
    // Reading goes through the state a client would get, base64 around a framed document, so the
    // encoding is tested along with the text. A page that isn't loaded gives a marker that no test
    // text equals.
    auto st = store->encoded_doc(page);
    if (!st) return "(not loaded)";
    auto blob = crypto::base64_decode(st->doc).value();
    return crdt::TextCrdtBackend::from_framed(std::string(blob.begin(), blob.end())).value()->to_markdown();
  }
};

// With no version the batch applies to the latest text; with no client id the relayed message
// carries an empty one.
ClientOp op(std::vector<OpEntry> ops, std::optional<std::uint64_t> version = std::nullopt,
            std::optional<std::string> client = std::nullopt) {
  return ClientOp{std::move(ops), version, std::move(client)};
}

// Shared by the tests of this file. It holds what the last capture() gathered, since each
// capture() empties it first.
std::vector<ServerMsg> sent;
Publish capture() {
  // This runs while the arguments of the store call are evaluated, so after the call the list
  // holds that call's messages alone. A test that passes {} for the relay leaves the list as it
  // was.
  sent.clear();
  return [](ServerMsg m) { sent.push_back(std::move(m)); };
}

// Covers the ways a page gets its first content: its own file, a registered path, no file at all,
// and a file that the caller expects but that is gone.
TEST(CrdtStore, LoadsFromTheFileOrEmptyAndRegisteredPaths) {
  Fixture f;
  f.write("notes/plan.md", "one\r\ntwo\n");
  EXPECT_EQ(f.store->file_path_of("notes/plan"), f.vault / "notes/plan.md");
  ASSERT_TRUE(f.store->get_or_load("notes/plan"));
  auto st = f.store->encoded_doc("notes/plan");
  ASSERT_TRUE(st);
  // Loading isn't an edit: the count starts at 0, and the first accepted batch makes it 1.
  EXPECT_EQ(st->version, 0u);
  auto blob = crypto::base64_decode(st->doc).value();
  auto doc = crdt::TextCrdtBackend::from_framed(std::string(blob.begin(), blob.end())).value();
  // The \r\n of the file becomes \n in the document, so positions count one character for each
  // line end.
  EXPECT_EQ(doc->text(), "one\ntwo\n");

  // A registered path takes the place of the default, which is the page name with .md under the
  // vault.
  f.store->register_file_path("other", f.vault / "Elsewhere.md");
  EXPECT_EQ(f.store->file_path_of("other"), f.vault / "Elsewhere.md");
  // Without the second argument a missing file isn't an error: the page loads as an empty, clean
  // document, whose hash is that of the empty string.
  ASSERT_TRUE(f.store->get_or_load("missing"));
  auto status = f.store->crdt_status("missing");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text_hash, merkle::blake3("").to_hex());
  EXPECT_FALSE(status->dirty);
  // Asking for the status doesn't load a page; one that was not loaded has none.
  EXPECT_FALSE(f.store->crdt_status("never"));

  // A page the index names whose file went away is no new page: it is
  // not loaded, and nothing is made in its place.
  auto gone = f.store->get_or_load("renamed", true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(gone.error().message(), kPageFileGone);
  EXPECT_FALSE(f.store->is_loaded("renamed"));
  EXPECT_FALSE(std::filesystem::exists(f.vault / "renamed.md"));
}

TEST(CrdtStore, VersionsSequenceBatchesInLogApplyRelayOrder) {
  Fixture f;
  f.write("p.md", "abc");
  ASSERT_TRUE(f.store->get_or_load("p"));
  // The relay happens after the log holds the batch.
  Publish pub = [&](ServerMsg m) {
    // The relay writes into the log's own event list, so the order of the two can be checked in
    // one place. The version in the message is the one after the batch, here 1 for a batch based
    // on 0.
    f.log->events.push_back("relay v" + std::to_string(std::get<ServerOp>(m).version));
    sent.push_back(std::move(m));
  };
  // Done by hand because this test uses its own relay and not capture().
  sent.clear();
  auto r = f.store->apply_client_op("p", "ada", op({Splice{1, 0, "X"}}, 0, "c1"), pub);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, OpOutcome::Applied);
  // The base must be there before the first line, or the log would hold edits with no text to
  // replay them on.
  ASSERT_EQ(f.log->events.size(), 3u);
  EXPECT_EQ(f.log->events[0], "base p");
  EXPECT_EQ(f.log->events[1], R"(log p [{"action":"splice","pos":1,"del":0,"text":"X"}])");
  EXPECT_EQ(f.log->events[2], "relay v1");
  const auto& relayed = std::get<ServerOp>(sent.at(0));
  EXPECT_EQ(relayed.user_id, "ada");
  EXPECT_EQ(relayed.client_id, "c1");

  // A batch based on version 0 now is stale: dropped, not logged.
  r = f.store->apply_client_op("p", "bob", op({Splice{2, 0, "Y"}}, 0, "c2"), pub);
  ASSERT_TRUE(r);
  // Stale is a successful result, not an error: the call worked, and the batch was dropped because
  // the page had moved on to version 1.
  EXPECT_EQ(*r, OpOutcome::Stale);
  EXPECT_EQ(f.log->lines.size(), 1u);
  // One ahead is refused; nothing logged.
  r = f.store->apply_client_op("p", "bob", op({Splice{2, 0, "Y"}}, 5, "c2"), pub);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid op: version 5 is ahead of the server's 1");
  // No version: the latest. The base is written only before the first line.
  ASSERT_TRUE(f.store->apply_client_op("p", "bob", op({Splice{4, 0, "Z"}}), pub));
  // Two of the four batches were accepted, so the version is 2. The text went from "abc" to "aXbc"
  // with X at 1, then to "aXbcZ" with Z at 4, the end.
  EXPECT_EQ(f.store->version("p"), 2u);
  // The second accepted batch found a line in the log, so no new base was written.
  EXPECT_EQ(std::count(f.log->events.begin(), f.log->events.end(), "base p"), 1);
  EXPECT_EQ(std::get<ServerOp>(sent.back()).client_id, "");
  EXPECT_EQ(f.text("p"), "aXbcZ");
  // The names come in the order of their first accepted edit, and taking them empties the list, so
  // the next caller is not given the same editors again.
  EXPECT_EQ(f.store->take_editors("p"), (std::vector<std::string>{"ada", "bob"}));
  EXPECT_TRUE(f.store->take_editors("p").empty());
}

// A socket that names the version its editor last saw gets the batches
// since then with its sync, while the entry holds all of them; a version it
// no longer holds (or one ahead) gets the sync alone.
TEST(CrdtStore, ASyncCarriesTheBatchesSinceTheVersionTheEditorLastSaw) {
  Fixture f;
  f.write("p.md", "abc");
  ASSERT_TRUE(f.store->get_or_load("p"));
  // Three batches more than the entry remembers, so versions 1 to 3 are forgotten. The counter is
  // also the version each batch is based on, which keeps every one of them current.
  for (std::uint64_t v = 0; v < kRememberedBatches + 3; ++v) {
    ASSERT_TRUE(f.store->apply_client_op("p", "ada", op({Splice{0, 0, "x"}}, v, "c1"), {}));
  }
  const std::uint64_t now = kRememberedBatches + 3;
  // since is the version the editor names, answered the one the reply repeats (none when the gap
  // can't be filled), and missed the number of batches that come along.
  struct Case {
    std::optional<std::uint64_t> since;
    std::optional<std::uint64_t> answered;
    std::size_t missed;
  };
  // The edge lies at now - kRememberedBatches, which is 3: it needs versions 4 and up, and those
  // are all still held. One lower, 2, would need the forgotten version 3, so the reply names no
  // version and carries no batch. An editor already at now gets its version confirmed with nothing
  // missed.
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, 0},
                                         {now, now, 0},
                                         {now - 2, now - 2, 2},
                                         {now - kRememberedBatches, now - kRememberedBatches, kRememberedBatches},
                                         {now - kRememberedBatches - 1, std::nullopt, 0},
                                         {now + 1, std::nullopt, 0}}) {
    auto state = f.store->encoded_doc("p", {}, "c1", c.since);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->since, c.answered);
    ASSERT_EQ(state->missed.size(), c.missed);
    for (std::size_t i = 0; i < c.missed; ++i) {
      // The missed batches are consecutive, oldest first, and end at the current version: for now
      // - 2 they are now - 1 and now.
      EXPECT_EQ(state->missed[i].version, now - c.missed + 1 + i);
      EXPECT_EQ(state->missed[i].client_id, "c1");
    }
  }
}

// A batch is accepted whole or not at all. Whether the text or the log refuses it, the version,
// the dirty flag, the list of editors and the relay must be as if it had not been sent.
TEST(CrdtStore, InvalidBatchesAndLogFailuresChangeNothing) {
  Fixture f;
  f.write("p.md", "h\xC3\xA9llo");  // 5 characters, 6 bytes
  ASSERT_TRUE(f.store->get_or_load("p"));
  struct Case {
    std::vector<OpEntry> ops;
    std::string error;
  };
  // Each entry is checked against the text the entries before it leave. In the second case "ab"
  // makes 5 characters 7, and 4+4 reaches 8, past the end. In the third the splice empties the
  // text, so even 0..1 is outside. Position 5 would be a valid insert, position 6 is not.
  const std::vector<Case> cases = {
      {{Splice{6, 0, "x"}}, "invalid op: entry 1: splice 6+0 outside a text of 5 characters"},
      {{Splice{0, 0, "ab"}, Splice{4, 4, ""}}, "invalid op: entry 2: splice 4+4 outside a text of 7 characters"},
      {{Splice{0, 5, ""}, Mark{"bold", json::Value(true), 0, 1}},
       "invalid op: entry 2: range 0..1 outside a text of 0 characters"},
  };
  for (const auto& c : cases) {
    auto r = f.store->apply_client_op("p", "ada", op(c.ops, 0), capture());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(sent.empty());
  }
  // The batch that follows is valid, with its insert right at the end of the text; only the log
  // refuses it.
  f.log->fail_next = true;
  auto r = f.store->apply_client_op("p", "ada", op({Splice{5, 0, "!"}}, 0), capture());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "edit not saved: disk full");
  EXPECT_TRUE(sent.empty());
  // Had the batch been applied before the log was asked, the version would be 1 here and the page
  // would hold text that a restart loses.
  EXPECT_EQ(f.store->version("p"), 0u);
  EXPECT_FALSE(f.store->crdt_status("p")->dirty);
  EXPECT_TRUE(f.store->take_editors("p").empty());
  // A page that is not loaded is refused and not logged.
  r = f.store->apply_client_op("q", "ada", op({Splice{0, 0, "x"}}), capture());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "edit not saved: page q is not loaded");
  // Neither the invalid batches, the failed append nor the edit of the unloaded page left a line.
  EXPECT_TRUE(f.log->lines.empty());
  // Ranges count characters.
  ASSERT_TRUE(f.store->apply_client_op(
      "p", "ada", op({Unmark{"bold", 0, 2}, Unmark{"link", 0, 1}, Splice{2, 1, "\xF0\x9F\x98\x80"}}), capture()));
  // Position 2 is the first l, the third character but the fourth byte. The four-byte emoji
  // replaces that one letter; the unmarks find no marks and change nothing.
  EXPECT_EQ(f.text("p"), "h\xC3\xA9\xF0\x9F\x98\x80lo");
}

TEST(CrdtStore, SyncMergesOnlyARelatedHistory) {
  Fixture f;
  f.write("p.md", "abc");
  ASSERT_TRUE(f.store->get_or_load("p"));
  auto blob = crypto::base64_decode(f.store->encoded_doc("p")->doc).value();
  // The fork shares the server's history and goes on under its own name, as a browser's copy of
  // the document would.
  auto client = crdt::TextCrdtBackend::from_framed(std::string(blob.begin(), blob.end())).value()->fork_as("browser");
  ASSERT_TRUE(client->splice_text(3, 0, "d"));
  const std::string theirs = crypto::base64_encode(crypto::View(client->encode().value()));
  ASSERT_TRUE(f.store->apply_sync("p", "ada", theirs, capture()));
  ASSERT_EQ(sent.size(), 1u);
  const auto& m = std::get<ServerOp>(sent[0]);
  // The merge is relayed under the server's client id and not the sender's, since the batch is
  // worked out by the server from the difference: "abc" to "abcd" is one insert at 3.
  EXPECT_EQ(m.client_id, "skav:server");
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(write_batch(m.ops).value(), R"([{"action":"splice","pos":3,"del":0,"text":"d"}])");
  // What a sync adds is logged like any other edit, so it survives a restart before the next
  // flush.
  EXPECT_EQ(f.log->lines.size(), 1u);
  EXPECT_EQ(f.text("p"), "abcd");

  // A document that never held the server's history is refused.
  crdt::TextCrdtBackend stranger("stranger");
  // This document has text of its own but no common start with the page; merging it would mix two
  // unrelated texts.
  ASSERT_TRUE(stranger.splice_text(0, 0, "zzz"));
  auto r = f.store->apply_sync("p", "ada", crypto::base64_encode(crypto::View(stranger.encode().value())), capture());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sync refused: unrelated document");
  EXPECT_TRUE(sent.empty());
  // Three characters are no complete base64 group, so this fails in decoding, before any document
  // is read.
  r = f.store->apply_sync("p", "ada", "AAA", capture());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("invalid base64: ")) << r.error().message();
}

TEST(CrdtStore, CapacityEvictsTheLeastRecentIdleEntryWritingItFirst) {
  // Room for three pages: the fourth load has to push one out.
  Fixture f(CrdtStore::Options{.capacity = 3});
  for (const char* p : {"a", "b", "c"}) {
    f.write(std::string(p) + ".md", p);
    ASSERT_TRUE(f.store->get_or_load(p));
    // Each page is loaded a second after the one before, which gives them distinct ages.
    f.now += std::chrono::seconds(1);
  }
  // Page a is the oldest, but it has a client now and so can't be the one evicted.
  f.store->join_client("a");
  ASSERT_TRUE(f.store->apply_client_op("b", "ada", op({Splice{1, 0, "!"}}), capture()));
  f.store->get_or_load("c");  // used, so b is now the least recent idle one
  ASSERT_TRUE(f.store->get_or_load("d"));
  EXPECT_FALSE(f.store->is_loaded("b"));
  // The unsaved "!" reached the file before the entry was dropped, so eviction loses no edit.
  EXPECT_EQ(f.read("b.md"), "b!");
  EXPECT_EQ(f.store->loaded_pages().size(), 3u);

  // Here both pages have a client, so there is nothing to evict. The limit gives way: a third page
  // is loaded over a capacity of 2, with one warning.
  Fixture g(CrdtStore::Options{.capacity = 2});
  for (const char* p : {"a", "b"}) {
    ASSERT_TRUE(g.store->get_or_load(p));
    g.store->join_client(p);
  }
  ASSERT_TRUE(g.store->get_or_load("c"));
  EXPECT_EQ(g.store->loaded_pages().size(), 3u);
  ASSERT_EQ(g.warnings.size(), 1u);
  EXPECT_EQ(g.warnings[0], "warning: CRDT store at capacity (2) with all docs active");
}

// Due after the debounce; idle only after a client left long enough; the
// idle eviction writes the edits first.
TEST(CrdtStore, DueAfterTheDebounceIdleAfterTheLastClientLeft) {
  Fixture f;
  f.write("p.md", "abc");
  ASSERT_TRUE(f.store->get_or_load("p"));
  auto write = [](const std::string& p, const std::string& md) { return fs::write_file_atomic(p, md); };
  ASSERT_TRUE(f.store->apply_client_op("p", "ada", op({Splice{3, 0, "d"}}), capture()));
  // This flush sets the starting point for the times below, as the clock doesn't move until later.
  ASSERT_TRUE(f.store->flush_to_file("p", f.vault / "p.md", write).value());
  EXPECT_FALSE(f.store->crdt_status("p")->dirty);

  ASSERT_TRUE(f.store->apply_client_op("p", "ada", op({Splice{0, 0, "!"}}), capture()));
  // 4900 ms after the edit the page isn't due yet; the 100 ms added next bring it to exactly 5000
  // ms, which already counts as due.
  f.now += std::chrono::milliseconds(4900);
  EXPECT_TRUE(f.store->due_pages().empty());
  f.now += std::chrono::milliseconds(100);
  EXPECT_EQ(f.store->due_pages(), std::vector<std::string>{"p"});
  EXPECT_TRUE(f.store->idle_pages().empty()) << "never joined";
  f.store->join_client("p");
  f.store->leave_client("p");
  // One leave more than there were joins: the count stays at 0 and doesn't wrap round to a huge
  // number, which would keep the page from ever being idle.
  f.store->leave_client("p");
  EXPECT_EQ(f.store->crdt_status("p")->clients, 0u);
  // Counted from the last client's leaving, and exactly 600 s is enough.
  f.now += std::chrono::seconds(600);
  EXPECT_EQ(f.store->idle_pages(), std::vector<std::string>{"p"});
  f.now += std::chrono::milliseconds(2900);
  // The time since the first flush is 4.9 + 0.1 + 600 + 2.9 = 607.9 s, cut down to whole seconds.
  EXPECT_EQ(f.store->crdt_status("p")->secs_since_flush, 607u) << "607.9 s";
  auto path_of = [&] { return f.vault / "p.md"; };
  ASSERT_TRUE(f.store->evict_written("p", path_of, write));
  EXPECT_FALSE(f.store->is_loaded("p"));
  // The flushed "abcd" plus the later "!" at the front, written out by the eviction itself.
  EXPECT_EQ(f.read("p.md"), "!abcd");
}

TEST(CrdtStore, ReloadFollowsTheFileAsAServerBatch) {
  Fixture f;
  f.write("p.md", "one two");
  ASSERT_TRUE(f.store->get_or_load("p"));
  ASSERT_TRUE(f.store->apply_client_op("p", "ada", op({Splice{0, 0, ">"}}), capture()));
  f.write("p.md", "one 2 two");
  // A reload takes the file's side entirely: the ">" that was typed but not flushed is gone
  // afterwards. Editors get the difference as one batch, which moves the version from 1 to 2.
  f.store->reload_doc_from_disk("p", capture());
  ASSERT_EQ(sent.size(), 1u);
  const auto& m = std::get<ServerOp>(sent[0]);
  EXPECT_EQ(m.client_id, "skav:server");
  EXPECT_EQ(m.version, 2u);
  // The document now equals the file, so there is nothing to flush.
  EXPECT_FALSE(f.store->crdt_status("p")->dirty);
  EXPECT_EQ(f.text("p"), "one 2 two");
}

TEST(CrdtStore, TextChangeCountsCharacters) {
  struct Case {
    std::string from, to, batch;
  };
  // The change is one splice between the common start and the common end. \xC3\xA9 and \xC3\xA8
  // share their first byte, yet the whole character is replaced, as a cut inside it would give
  // broken UTF-8. For "aa" to "aaa" the start is matched first, so the new letter goes in at 2 and
  // not at 0.
  const std::vector<Case> cases = {
      {"abc", "abc", "[]"},
      {"abc", "aXc", R"([{"action":"splice","pos":1,"del":1,"text":"X"}])"},
      {"\xC3\xA9x", "\xC3\xA8x", R"([{"action":"splice","pos":0,"del":1,"text":"è"}])"},
      {"a\xF0\x9F\x98\x80", "a", R"([{"action":"splice","pos":1,"del":1,"text":""}])"},
      {"aa", "aaa", R"([{"action":"splice","pos":2,"del":0,"text":"a"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_batch(text_change(c.from, c.to)).value(), c.batch) << c.from;
}

}  // namespace
}  // namespace skav::collab

namespace skav::collab {
namespace {

// Every road by which the file comes to hold the document drops the log
// with it, so that no replay puts the same edits in twice.
TEST(CrdtStore, WritesThatCatchTheFileUpDropTheLog) {
  // With room for one page, loading b is enough to push out a, which is dirty and has no client.
  Fixture f(CrdtStore::Options{.capacity = 1});
  f.write("a.md", "a");
  ASSERT_TRUE(f.store->get_or_load("a"));
  ASSERT_TRUE(f.store->apply_client_op("a", "ada", op({Splice{1, 0, "!"}}), capture()));
  ASSERT_EQ(f.log->lines_of("a"), 1u);
  ASSERT_TRUE(f.store->get_or_load("b")) << "capacity eviction of the dirty a";
  EXPECT_EQ(f.read("a.md"), "a!");
  EXPECT_EQ(f.log->lines_of("a"), 0u);
  // The base must go along with the lines: an old base would no longer match the file the next log
  // starts from.
  EXPECT_FALSE(f.log->bases.contains("a"));

  // Reload after a save: the log goes before the change is applied, and
  // the change itself is not logged.
  ASSERT_TRUE(f.store->apply_client_op("b", "ada", op({Splice{0, 0, "x"}}), capture()));
  f.write("b.md", "saved");
  f.log->events.clear();
  f.store->reload_doc_from_disk("b", capture());
  // The discard is the only event. Logging the change as well would apply it a second time on a
  // replay, since the file already holds it.
  EXPECT_EQ(f.log->events, std::vector<std::string>{"discard b"});
  EXPECT_EQ(f.text("b"), "saved");

  // Idle eviction writes under the store lock; a failed write keeps the
  // entry and its log for the next pass.
  ASSERT_TRUE(f.store->apply_client_op("b", "ada", op({Splice{0, 0, "y"}}), capture()));
  // Stands for a disk that takes no more data; the store sees only the failed status.
  auto refuse = [](const std::string&, const std::string&) -> Status { return fail("disk full"); };
  auto path_of = [&] { return f.vault / "b.md"; };
  EXPECT_FALSE(f.store->evict_written("b", path_of, refuse));
  EXPECT_TRUE(f.store->is_loaded("b"));
  // The line for "y" is still there, so the edit could be replayed if the server stopped now.
  EXPECT_EQ(f.log->lines_of("b"), 1u);
  auto write = [](const std::string& p, const std::string& md) { return fs::write_file_atomic(p, md); };
  ASSERT_TRUE(f.store->evict_written("b", path_of, write));
  EXPECT_FALSE(f.store->is_loaded("b"));
  // The second pass wrote the same edit the first could not: "saved" with "y" in front.
  EXPECT_EQ(f.read("b.md"), "ysaved");
  EXPECT_EQ(f.log->lines_of("b"), 0u);
}

// The flush holds the page from its render until the log is gone: an edit
// sent meanwhile waits, then lands in a fresh log of its own.
TEST(CrdtStore, FlushToFileKeepsAnEditSentDuringTheWriteOutOfTheDroppedLog) {
  Fixture f;
  f.write("p.md", "abc");
  ASSERT_TRUE(f.store->get_or_load("p"));
  // A clean page is no failure: the call succeeds but returns an empty result, so callers must
  // check both levels.
  EXPECT_FALSE(f.store->flush_to_file("p", f.vault / "p.md", {}).value()) << "clean: nothing to write";
  ASSERT_TRUE(f.store->apply_client_op("p", "ada", op({Splice{3, 0, "d"}}), capture()));
  // Declared outside the callback because it can't be joined there: the edit waits for the page,
  // which the flush holds until the callback has returned.
  std::thread edit;
  std::atomic<bool> landed{false};
  auto flushed = f.store->flush_to_file("p", f.vault / "p.md", [&](const std::string& p, const std::string& md) {
    // Started inside the write, so the edit arrives after the page was rendered and before the log
    // is dropped, the moment at which it could be lost.
    edit = std::thread([&] {
      landed = static_cast<bool>(f.store->apply_client_op("p", "bob", op({Splice{0, 0, ">"}}), {}));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // give the edit its chance to cut in
    // While the flush holds the page this can't fail, however slow the machine; a slow one could
    // only hide an edit that cuts in late.
    EXPECT_FALSE(landed) << "the edit waits for the page";
    return fs::write_file_atomic(p, md);
  });
  // Joined before the next assertion, which returns from the test when it fails: destroying a
  // thread that was not joined ends the whole program.
  edit.join();
  ASSERT_TRUE(flushed && *flushed);
  // Bob's ">" is in neither the returned text nor the file, as both come from the render made
  // before it.
  EXPECT_EQ((*flushed)->markdown, "abcd");
  EXPECT_EQ(f.read("p.md"), "abcd");
  EXPECT_TRUE(landed);
  ASSERT_EQ(f.log->lines_of("p"), 1u) << "only the later edit";
  auto base = crdt::TextCrdtBackend::from_framed(f.log->bases.at("p")).value();
  EXPECT_EQ(base->text(), "abcd") << "the new log starts from what the file holds";
  EXPECT_TRUE(f.store->crdt_status("p")->dirty);
  // Ada is still listed, since a flush doesn't take the editors; that is left to the caller.
  EXPECT_EQ(f.store->take_editors("p"), (std::vector<std::string>{"ada", "bob"}));
  // Gives back a list of names, as for a caller that took them and could not use them. Restored
  // names keep their order and come before those of later edits, here dee.
  f.store->restore_editors("p", {"cy", "ada"});
  ASSERT_TRUE(f.store->apply_client_op("p", "dee", op({Splice{0, 0, "-"}}), {}));
  EXPECT_EQ(f.store->take_editors("p"), (std::vector<std::string>{"cy", "ada", "dee"}));

  auto failed = f.store->flush_to_file(
      "p", f.vault / "p.md", [](const std::string&, const std::string&) -> Status { return fail("no room"); });
  ASSERT_FALSE(failed);
  // A failed write changes nothing: the page stays dirty and its log keeps both lines, bob's and
  // dee's.
  EXPECT_TRUE(f.store->crdt_status("p")->dirty);
  EXPECT_EQ(f.log->lines_of("p"), 2u);
}

}  // namespace
}  // namespace skav::collab

namespace skav::collab {
namespace {

// The store doesn't work out the recovery path; the caller passes it in. A page in a folder is
// given here under a flat name, such as notes--p for notes/p.
std::string recovery(Fixture& f, const std::string& page) { return f.vault / (".skav/recovery/" + page + ".md"); }

TEST(CrdtStoreReconcile, ACleanPageFollowsTheFileAsOneServerBatch) {
  Fixture f;
  f.write("p.md", "hello\n");
  ASSERT_TRUE(f.store->get_or_load("p"));
  // The file is compared by content: with the same text there is no message and no batch. The
  // second argument says whether the file still exists.
  EXPECT_FALSE(f.store->reconcile_external("p", true, capture(), recovery(f, "p"))) << "unchanged";
  f.write("p.md", "hello!\n");
  auto msg = f.store->reconcile_external("p", true, capture(), recovery(f, "p"));
  ASSERT_TRUE(msg);
  // A clean page answers with a sync, while the change itself goes out through the relay as one
  // batch. A dirty page answers with an ExternalMerge instead.
  const auto* sync = std::get_if<ServerSync>(&*msg);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->version, 1u);
  ASSERT_EQ(sent.size(), 1u);
  const auto& op = std::get<ServerOp>(sent[0]);
  EXPECT_EQ(op.user_id, "external:fs");
  EXPECT_EQ(op.client_id, "skav:server");
  EXPECT_EQ(f.text("p"), "hello!\n") << "not hello\\nhello!\\n";
  // The new text came from the file, so there is nothing to write back.
  EXPECT_FALSE(f.store->crdt_status("p")->dirty);
  EXPECT_TRUE(f.store->take_editors("p").empty()) << "the server's batches name no editor";
  EXPECT_FALSE(f.store->reconcile_external("p", true, capture(), recovery(f, "p"))) << "seen already";
}

TEST(CrdtStoreReconcile, ADirtyPageKeepsBothSidesExactlyOnce) {
  Fixture f;
  f.write("p.md", "one\n\ntwo\n");
  ASSERT_TRUE(f.store->get_or_load("p"));
  ASSERT_TRUE(f.store->apply_client_op("p", "ada", op({Splice{3, 0, " typed"}}), capture()));
  f.write("p.md", "one\n\ntwo!\n\nthree\n");
  auto msg = f.store->reconcile_external("p", true, capture(), recovery(f, "p"));
  ASSERT_TRUE(msg);
  const auto* merge = std::get_if<ExternalMerge>(&*msg);
  ASSERT_TRUE(merge);
  // "two" became "two!", which is the modified paragraph, and "three" is the added one. The typed
  // " typed" isn't counted, as it is not part of the outside change.
  EXPECT_EQ(merge->summary, "1 paragraph added, 1 paragraph modified");
  EXPECT_FALSE(merge->changed_ranges.empty());
  EXPECT_EQ(merge->source, (Peer{"External", "external:fs", false}));
  EXPECT_EQ(f.text("p"), "one typed\n\ntwo!\n\nthree\n");
  // Still dirty, because the file has the outside change but lacks " typed".
  EXPECT_TRUE(f.store->crdt_status("p")->dirty);
  // The log starts again from the file: its base is the file's text and
  // it holds only what the file lacks.
  auto base = crdt::TextCrdtBackend::from_framed(f.log->bases.at("p")).value();
  EXPECT_EQ(base->text(), "one\n\ntwo!\n\nthree\n");
  ASSERT_EQ(f.log->lines_of("p"), 1u);

  // Typing in the very line the next outside edit changes.
  ASSERT_TRUE(f.store->apply_client_op("p", "ada", op({Splice{14, 0, "?"}}), capture()));
  f.write("p.md", "one\n\ntwo!!\n\nthree\n");
  ASSERT_TRUE(f.store->reconcile_external("p", true, capture(), recovery(f, "p")));
  // Two inserts at one place: either order, each once.
  const std::string t = f.text("p");
  EXPECT_TRUE(t == "one typed\n\ntwo!!?\n\nthree\n" || t == "one typed\n\ntwo?!!\n\nthree\n") << t;
  // Ada's two edits list her once, and the merges in between add no name.
  EXPECT_EQ(f.store->take_editors("p"), std::vector<std::string>{"ada"});
}

TEST(CrdtStoreReconcile, ADeletedDirtyPageIsKeptAsideAndDropped) {
  Fixture f;
  f.write("notes/p.md", "text\n");
  f.write("clean.md", "c\n");
  ASSERT_TRUE(f.store->get_or_load("notes/p"));
  ASSERT_TRUE(f.store->get_or_load("clean"));
  ASSERT_TRUE(f.store->apply_client_op("notes/p", "ada", op({Splice{0, 0, "unsaved "}}), capture()));
  std::filesystem::remove(f.vault / "notes/p.md");
  // false says the file is gone, so the file isn't read and the document goes.
  auto msg = f.store->reconcile_external("notes/p", false, capture(), recovery(f, "notes--p"));
  ASSERT_TRUE(msg);
  EXPECT_EQ(std::get<Deleted>(*msg).page, "notes/p");
  // The recovery file holds the whole live text and not just the unsaved edit.
  EXPECT_EQ(f.read(".skav/recovery/notes--p.md"), "unsaved text\n");
  EXPECT_EQ(f.warnings, std::vector<std::string>{"warning: file deleted externally with unflushed CRDT edits \u2014 "
                                                 "recovery written to " +
                                                 recovery(f, "notes--p")});
  EXPECT_FALSE(f.store->is_loaded("notes/p"));
  EXPECT_EQ(f.log->lines_of("notes/p"), 0u);
  std::filesystem::remove(f.vault / "clean.md");
  // A clean page also yields the message, so its editors learn of the deletion; only the copy is
  // left out.
  ASSERT_TRUE(f.store->reconcile_external("clean", false, capture(), recovery(f, "clean")));
  EXPECT_FALSE(std::filesystem::exists(recovery(f, "clean"))) << "nothing unsaved, nothing kept";
}

// Each failing step of an outside change is told with the page, and
// leaves the live document as it was.
TEST(CrdtStoreReconcile, AFailingReadParseOrMergeIsToldWithItsStepAndPage) {
  // spoil damages the file or the log after the page is loaded, and warning is the start that the
  // message must have, since the rest depends on the system's error text.
  struct Case {
    std::string name;
    bool dirty;
    std::function<void(Fixture&)> spoil;
    std::string warning;  // up to the error text
  };
  // A folder under the file's name exists but can't be read as a file. Taking away read permission
  // would not stop a test run as root.
  const auto unreadable = [](Fixture& f) {
    std::filesystem::remove(f.vault / "p.md");
    std::filesystem::create_directory(f.vault / "p.md");
  };
  // \xe9 opens a three-byte sequence in UTF-8, and the line feed after it breaks that sequence:
  // the read works, the parse does not.
  const auto not_utf8 = [](Fixture& f) { f.write("p.md", "caf\xe9\n"); };
  // The file is good here; the failure comes last, when the log should start again from the file.
  const auto log_fails = [](Fixture& f) {
    f.write("p.md", "changed outside\n");
    f.log->fail_restart = true;
  };
  // For reading and parsing, the wording tells a clean page (reload) from a dirty one (merge). A
  // log failure reads the same for both.
  const std::vector<Case> cases = {
      {"clean, unreadable", false, unreadable, "crdt-reconcile: reload read error for p: "},
      {"clean, not UTF-8", false, not_utf8, "crdt-reconcile: reload parse error for p: "},
      {"dirty, unreadable", true, unreadable, "crdt-reconcile: merge read error for p: "},
      {"dirty, not UTF-8", true, not_utf8, "crdt-reconcile: merge parse error for p: "},
      {"dirty, merge not logged", true, log_fails, "crdt-reconcile: merge error for p: edit not saved: disk full"},
      {"clean, merge not logged", false, log_fails, "crdt-reconcile: merge error for p: edit not saved: disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.write("p.md", "text\n");
    ASSERT_TRUE(f.store->get_or_load("p"));
    if (c.dirty) {
      ASSERT_TRUE(f.store->apply_client_op("p", "ada", op({Splice{0, 0, "live "}}), capture()));
    }
    const std::string before = f.text("p");
    c.spoil(f);
    EXPECT_FALSE(f.store->reconcile_external("p", true, capture(), recovery(f, "p")));
    // One failure gives one warning; the later steps don't run and add none.
    ASSERT_EQ(f.warnings.size(), 1u);
    EXPECT_TRUE(f.warnings[0].starts_with(c.warning)) << f.warnings[0];
    EXPECT_EQ(f.text("p"), before);
    // The flag stays as it was: a clean page isn't marked for flushing, and a dirty one still has
    // its edit to write.
    EXPECT_EQ(f.store->crdt_status("p")->dirty, c.dirty);
  }
}

TEST(CrdtStoreReconcile, ADeletedDirtyPageWhoseCopyCannotBeWrittenKeepsItsLog) {
  // The copy can fail at two steps, making the folder and writing the file, and each has its own
  // warning.
  for (const bool dir_fails : {true, false}) {
    SCOPED_TRACE(dir_fails ? "no recovery folder" : "no recovery file");
    Fixture f;
    f.write("p.md", "text\n");
    if (dir_fails) f.write(".skav/recovery", "a file in the folder's place");
    else std::filesystem::create_directories(recovery(f, "p"));  // a folder in the file's place
    ASSERT_TRUE(f.store->get_or_load("p"));
    ASSERT_TRUE(f.store->apply_client_op("p", "ada", op({Splice{0, 0, "unsaved "}}), capture()));
    std::filesystem::remove(f.vault / "p.md");
    auto msg = f.store->reconcile_external("p", false, capture(), recovery(f, "p"));
    // A failed copy doesn't hold back the message: the file is gone in any case, and the editors
    // have to be told.
    ASSERT_TRUE(msg);
    EXPECT_EQ(std::get<Deleted>(*msg).page, "p");
    ASSERT_EQ(f.warnings.size(), 1u);
    const std::string want = dir_fails ? "crdt-reconcile: failed to create recovery dir: "
                                       : "crdt-reconcile: failed to write recovery file " + recovery(f, "p") + ": ";
    EXPECT_TRUE(f.warnings[0].starts_with(want)) << f.warnings[0];
    EXPECT_FALSE(f.store->is_loaded("p"));
  }
}

TEST(CrdtStoreReconcile, ASaveMergesOverWhatOthersTypedSince) {
  Fixture f;
  f.write("p.md", "alpha\nbeta\n");
  ASSERT_TRUE(f.store->get_or_load("p"));
  // Version 0, the page as loaded. It stands for what ada's editor showed before bob typed.
  const std::uint64_t seen = *f.store->version("p");
  // 11 is the end of the text: "alpha\n" has 6 characters and "beta\n" 5.
  ASSERT_TRUE(f.store->apply_client_op("p", "bob", op({Splice{11, 0, "gamma\n"}}), capture()));
  // Ada saves what she saw at `seen`, with her own change.
  f.write("p.md", "ALPHA\nbeta\n");
  // The saved text is compared with the page at `seen`, so the only change found is alpha to
  // ALPHA. Compared with the current text, the missing gamma line would look like something ada
  // had deleted.
  ASSERT_TRUE(f.store->merge_save("p", "ada", "ALPHA\nbeta\n", seen, capture()));
  EXPECT_EQ(f.text("p"), "ALPHA\nbeta\ngamma\n");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<ServerOp>(sent[0]).user_id, "ada");
  EXPECT_TRUE(f.store->crdt_status("p")->dirty) << "the file lacks bob's line";
  EXPECT_EQ(f.store->take_editors("p"), (std::vector<std::string>{"bob", "ada"}));
  // Without a version: against the current text.
  ASSERT_TRUE(f.store->merge_save("p", "cy", "ALPHA\nbeta\ngamma\ndelta\n", std::nullopt, capture()));
  EXPECT_EQ(f.text("p"), "ALPHA\nbeta\ngamma\ndelta\n");
  // Her text included every line, so document and saved text are equal and nothing is left to
  // flush.
  EXPECT_FALSE(f.store->crdt_status("p")->dirty);
}

// The saver's editor had an op in flight when it saved: accepted at the
// next version, unseen by the editor, whose saved text holds it. Named by
// its client id, the save merges from after that op; an op of another
// client, or one the editor had seen, changes nothing of the rule.
TEST(CrdtStoreReconcile, ASaveHoldingItsOwnInFlightOpAppliesItOnce) {
  struct Case {
    const char* name;
    const char* client;  // the client id the save names
    const char* want;
  };
  // With her client id the base is version 1, "Xalpha\nbeta\n", which equals the saved text:
  // nothing to add, one X. With another id the base stays version 0, "alpha\nbeta\n", so the X in
  // the saved text counts as a new insert and comes on top of the one already applied.
  for (const Case& c : {Case{"its own op, named", "ed-ada", "Xalpha\nbeta\ngamma\n"},
                        Case{"another client named", "ed-cy", "XXalpha\nbeta\ngamma\n"}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.write("p.md", "alpha\nbeta\n");
    ASSERT_TRUE(f.store->get_or_load("p"));
    const std::uint64_t seen = *f.store->version("p");
    ASSERT_EQ(*f.store->apply_client_op("p", "ada", op({Splice{0, 0, "X"}}, seen, "ed-ada"), capture()),
              OpOutcome::Applied);
    // Based on seen + 1 because ada's op came first; her X moves the end of the text from 11 to
    // 12.
    ASSERT_EQ(*f.store->apply_client_op("p", "bob", op({Splice{12, 0, "gamma\n"}}, seen + 1, "ed-bob"), capture()),
              OpOutcome::Applied);
    // Ada's view when she saved: her op on what she had seen, bob's line not yet.
    ASSERT_TRUE(f.store->merge_save("p", "ada", "Xalpha\nbeta\n", seen, capture(), c.client));
    EXPECT_EQ(f.text("p"), c.want);
  }
}

}  // namespace
}  // namespace skav::collab

namespace skav::collab {
namespace {

// A page's version and each client's newest batch outlive the server: in
// its log while there is one, kept beside it once a flush has dropped it,
// so a client that reconnects learns that the op it had in flight landed.
TEST(CrdtStoreSequence, AClientsLastBatchIsKnownToTheNextServerAfterItsLogIsGone) {
  // Outside the inner block, so the folder and its files outlive the first server.
  TempDir vault;
  std::ofstream(vault / "p.md") << "text\n";
  const auto writer = [](const std::string& path, const std::string& md) { return fs::write_file_atomic(path, md); };
  {
    // The real log on disk in place of the one in memory, since this test is about what is left
    // for another process. The test keeps a pointer to ask it directly.
    auto wal = std::make_shared<WalStore>(crdt_dir(vault.path()));
    CrdtStore store(vault.path(), wal_edit_log(wal));
    ASSERT_TRUE(store.get_or_load("p"));
    ASSERT_TRUE(store.apply_client_op("p", "ada", op({Splice{0, 0, "a"}}, 0, "cZ"), capture()));
    ASSERT_TRUE(store.apply_client_op("p", "bob", op({Splice{0, 0, "b"}}, 1, "cY"), capture()));
    ASSERT_TRUE(store.apply_client_op("p", "ada", op({Splice{0, 0, "c"}}, 2, "cZ"), capture()));
    // The log holds them until the flush.
    Sequence logged = wal->sequence("p");
    EXPECT_EQ(logged.version, 3u);
    // The batches made versions 1, 2 and 3. cZ sent the first and the third, and only its newest
    // is kept, so 3; cY sent the second.
    EXPECT_EQ(logged.clients, (std::map<std::string, std::uint64_t, std::less<>>{{"cY", 2}, {"cZ", 3}}));
    ASSERT_TRUE(store.flush_to_file("p", vault / "p.md", writer).value());
    EXPECT_EQ(wal->size("p"), 0u) << "the flush drops the log";
    // Same version and same clients as before, though the lines they were read from are gone.
    EXPECT_EQ(wal->sequence("p"), logged);
  }
  // The next server.
  auto wal = std::make_shared<WalStore>(crdt_dir(vault.path()));
  // Built from the folder alone; nothing is handed over in memory from the store in the block
  // above.
  CrdtStore store(vault.path(), wal_edit_log(wal));
  ASSERT_TRUE(store.get_or_load("p"));
  EXPECT_EQ(store.encoded_doc("p", {}, "cZ")->confirmed, 3u);
  EXPECT_EQ(store.encoded_doc("p", {}, "cY")->confirmed, 2u);
  // 0 means that no batch of this client is known; real versions start at 1.
  EXPECT_EQ(store.encoded_doc("p", {}, "cX")->confirmed, 0u);
  // The count goes on at 3. If it began again at 0, the resent op on version 2 below would be
  // refused as ahead instead of dropped as stale.
  EXPECT_EQ(store.encoded_doc("p")->version, 3u);
  // cZ's op on version 2 again, as an editor sends it after a sync that did
  // not confirm it: stale, dropped.
  EXPECT_EQ(store.apply_client_op("p", "ada", op({Splice{0, 0, "c"}}, 2, "cZ"), capture()).value(), OpOutcome::Stale);
  ASSERT_TRUE(store.apply_client_op("p", "ada", op({Splice{0, 0, "d"}}, 3, "cZ"), capture()));
  EXPECT_EQ(store.encoded_doc("p", {}, "cZ")->confirmed, 4u);
}

// What a client sends holds only what an editor could type; anything else
// is refused whole before it reaches the log or the page.
TEST(CrdtStore, RefusesControlCharactersAndMarkValuesTheirKindDoesNotTake) {
  // The expected texts name entry 1, as if the entry were sent alone; the loop sends it second and
  // adapts the number.
  struct Case {
    std::string name;
    OpEntry entry;
    std::string error;  // empty: accepted
  };
  // Some cases turn on the order of checks: "JavaScript:alert(1)" is refused for its paren before
  // its scheme is looked at, and the backtick form reaches the scheme check. For a wikilink the
  // scheme counts in the target only, so "Page|javascript:" passes. The NUL case gives its length,
  // 3, because a plain C string would end at the zero byte.
  const std::vector<Case> cases = {
      {"NUL", Splice{0, 0, std::string("a\0b", 3)}, "invalid op: entry 1: text holds the control character U+0000"},
      {"escape", Splice{0, 0, "\x1b[2J"}, "invalid op: entry 1: text holds the control character U+001B"},
      {"form feed", Splice{0, 0, "\f"}, "invalid op: entry 1: text holds the control character U+000C"},
      {"CR alone", Splice{0, 0, "a\rb"},
       "invalid op: entry 1: text holds the control character U+000D without a line feed after it"},
      {"CR at the end", Splice{0, 0, "a\r"},
       "invalid op: entry 1: text holds the control character U+000D without a line feed after it"},
      {"CRLF, tab, LF", Splice{0, 0, "a\r\nb\tc\n"}, ""},
      {"bold object", Mark{"bold", *json::from_text<json::Value>(R"({"x":1})"), 0, 2},
       "invalid op: entry 1: mark bold takes true, false or null, not an object"},
      {"italic string", Mark{"italic", json::Value(std::string("yes")), 0, 2},
       "invalid op: entry 1: mark italic takes true, false or null, not a string"},
      {"code number", Mark{"code", json::Value(std::int64_t{7}), 0, 2},
       "invalid op: entry 1: mark code takes true, false or null, not a number"},
      {"strikethrough array", Mark{"strikethrough", *json::from_text<json::Value>("[]"), 0, 2},
       "invalid op: entry 1: mark strikethrough takes true, false or null, not an array"},
      {"highlight true", Mark{"highlight", json::Value(true), 0, 2}, ""},
      {"comment null", Mark{"comment", json::Value(), 0, 2}, ""},
      {"link true", Mark{"link", json::Value(true), 0, 2},
       "invalid op: entry 1: mark link takes a string, not a boolean"},
      {"link with a paren", Mark{"link", json::Value(std::string("http://x/)**")), 0, 2},
       "invalid op: entry 1: mark link value holds ')'"},
      {"link with a line feed", Mark{"link", json::Value(std::string("http://x/\n---")), 0, 2},
       "invalid op: entry 1: mark link value holds the control character U+000A"},
      {"link", Mark{"link", json::Value(std::string("https://example.org/a?b=c")), 0, 2}, ""},
      {"wikilink object", Mark{"wikilink", *json::from_text<json::Value>("{}"), 0, 2},
       "invalid op: entry 1: mark wikilink takes a string, not an object"},
      {"wikilink with brackets", Mark{"wikilink", json::Value(std::string("a]]b")), 0, 2},
       "invalid op: entry 1: mark wikilink value holds ']'"},
      {"wikilink with an alias", Mark{"wikilink", json::Value(std::string("Page|shown")), 0, 2}, ""},
      // A kind no editor here knows is skipped where it is applied.
      {"no such kind", Mark{"sparkle", *json::from_text<json::Value>("{}"), 0, 2}, ""},
      {"a script mark", Mark{"script", json::Value(true), 0, 2}, ""},
      {"an unmark of no kind", Unmark{"script", 0, 2}, ""},
      {"start after end", Mark{"bold", json::Value(true), 3, 1},
       "invalid op: entry 1: mark bold range 3..1 ends before it starts"},
      {"unmark start after end", Unmark{"italic", 2, 0},
       "invalid op: entry 1: mark italic range 2..0 ends before it starts"},
      {"empty range", Mark{"bold", json::Value(true), 1, 1}, ""},
      {"javascript link", Mark{"link", json::Value(std::string("JavaScript:alert(1)")), 0, 2},
       "invalid op: entry 1: mark link value holds '('"},
      {"javascript link without parens", Mark{"link", json::Value(std::string("javascript:alert`1`")), 0, 2},
       "invalid op: entry 1: mark link leads to a refused scheme"},
      {"data link", Mark{"link", json::Value(std::string("data:text/html,x")), 0, 2},
       "invalid op: entry 1: mark link leads to a refused scheme"},
      {"image data link", Mark{"link", json::Value(std::string("data:image/png;base64,AAAA")), 0, 2}, ""},
      {"javascript wikilink", Mark{"wikilink", json::Value(std::string("javascript:alert(1)")), 0, 2},
       "invalid op: entry 1: mark wikilink leads to a refused scheme"},
      {"javascript wikilink with an alias", Mark{"wikilink", json::Value(std::string("vbscript:x|shown")), 0, 2},
       "invalid op: entry 1: mark wikilink leads to a refused scheme"},
      {"wikilink aliased as a scheme", Mark{"wikilink", json::Value(std::string("Page|javascript:")), 0, 2}, ""},
      {"DEL", Splice{0, 0, "a\x7f"}, "invalid op: entry 1: text holds the control character U+007F"},
      {"C1 control", Splice{0, 0, "\xc2\x9b"}, "invalid op: entry 1: text holds the control character U+009B"},
      {"U+FFFE", Splice{0, 0, "\xef\xbf\xbe"}, "invalid op: entry 1: text holds the noncharacter U+FFFE"},
      {"U+FDD0", Splice{0, 0, "\xef\xb7\x90"}, "invalid op: entry 1: text holds the noncharacter U+FDD0"},
      {"U+10FFFF", Splice{0, 0, "\xf4\x8f\xbf\xbf"}, "invalid op: entry 1: text holds the noncharacter U+10FFFF"},
      {"right-to-left override",
       Splice{0, 0,
              "a\xe2\x80\xae"
              "b"},
       "invalid op: entry 1: text holds the bidirectional control U+202E"},
      {"first strong isolate", Splice{0, 0, "\xe2\x81\xa8"},
       "invalid op: entry 1: text holds the bidirectional control U+2068"},
      {"right-to-left mark and Arabic", Splice{0, 0, "\xe2\x80\x8f\xd8\xb9"}, ""},
      {"override in a link", Mark{"link", json::Value(std::string("https://x/\xe2\x80\xae")), 0, 2},
       "invalid op: entry 1: mark link value holds the bidirectional control U+202E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.write("p.md", "---\ntitle: t\n---\nbody\n");
    ASSERT_TRUE(f.store->get_or_load("p"));
    // Taken before the batch, so that the comparison after a refusal would also show a stray "ok".
    const std::string before = f.text("p");
    // The good entry first: a refused batch leaves none of itself.
    auto r = f.store->apply_client_op("p", "ada", op({Splice{0, 0, "ok"}, c.entry}, 0, "c1"), capture());
    if (c.error.empty()) {
      // The "ok" put in first gives the 0..2 ranges two characters to cover, whatever the page
      // starts with.
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    // The reported number is the entry's place in the batch, counted from 1, so the bad one after
    // "ok" is entry 2.
    EXPECT_EQ(r.error().message(), std::regex_replace(c.error, std::regex("entry 1"), "entry 2"));
    EXPECT_EQ(f.text("p"), before);
    // The check of the whole batch comes before the log, so not even the good first entry was
    // written there.
    EXPECT_EQ(f.log->lines_of("p"), 0u);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(*f.store->version("p"), 0u);
  }
}

}  // namespace
}  // namespace skav::collab
