/*
 * Keeps collaborative pages in memory as CRDT documents and gives accepted batches of edits
 * consecutive version numbers. Client batches, syncs, saves and outside file changes are checked,
 * written to the edit log, applied, numbered and published while the page's lock is held, so
 * batches leave in version order. A later flush or eviction writes the Markdown file first and
 * drops the log after it. Where both locks are needed, the store lock is taken before the page
 * lock. A page has to be loaded with get_or_load, or installed after recovery, before the other
 * calls have an effect on it.
 */
#include "collab/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>

#include <fmt/format.h>

#include "base/crypto/crypto.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/html/html.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "crdt/document.hpp"
#include "merkle/blake3.hpp"
#include "types/state_dir.hpp"
#include "vault/root_identity.hpp"

namespace skav::collab {

namespace {

// Positions and lengths here count code points, not bytes. UTF-8 continuation bytes have the form
// 10xxxxxx and are left out, so "aé" is three bytes but counts as 2.
std::uint64_t store_char_count(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// Adapts the shared WalStore to the EditLog interface that CrdtStore works with. The calls pass
// straight through, except that a base blob is written as a file of its own in the log's
// directory.
class WalEditLog final : public EditLog {
 public:
  explicit WalEditLog(std::shared_ptr<WalStore> wal) : wal_(std::move(wal)) {}
  bool empty(std::string_view page) const override { return wal_->size(page) == 0; }
  Status write_base(std::string_view page, std::string_view blob) override {
    if (auto st = fs::create_dirs(wal_->dir()); !st) return st;
    return fs::write_file_atomic(base_path(wal_->dir(), page), blob);
  }
  Status append(std::string_view page, const std::vector<OpEntry>& batch, std::uint64_t version,
                std::string_view client_id) override {
    return wal_->append_batch(page, batch, version, client_id);
  }
  Status discard(std::string_view page) override { return wal_->discard(page); }
  Status keep_aside(std::string_view page, const std::string& dir) override { return wal_->keep_aside(page, dir); }
  Status restart(std::string_view page, std::string_view base_blob, const std::vector<OpEntry>& batch,
                 std::uint64_t version) override {
    // A restart is logged under the server's id, because the batch that remains after a merge is a
    // computed difference and not something a client sent.
    return wal_->restart(page, base_blob, batch, version, kServerClientId);
  }
  Sequence sequence(std::string_view page) const override { return wal_->sequence(page); }
  Status keep_sequence(std::string_view page, const Sequence& seq) override { return wal_->keep_sequence(page, seq); }

 private:
  std::shared_ptr<WalStore> wal_;
};

// Every position of the batch in range of the text as the batch leaves it
// entry by entry, so that an accepted batch applies whole.
Status validate(const std::vector<OpEntry>& ops, std::uint64_t len) {
  std::size_t i = 0;
  for (const OpEntry& op : ops) {
    ++i;
    if (const auto* s = std::get_if<Splice>(&op)) {
      // The deletion is compared with what is left after pos, since pos + del could wrap around
      // for huge values. In a text of 5, a splice 3+2 passes and 3+3 is refused; the first test
      // keeps the subtraction from going below zero.
      if (s->pos > len || s->del > len - s->pos) {
        return fail(fmt::format("entry {}: splice {}+{} outside a text of {} characters", i, s->pos, s->del, len));
      }
      // The next entry is measured against the text this one leaves. A splice 3+2 that puts "abc"
      // into a text of 5 makes it 6, so a following insert at 6 is in range.
      len = len - s->del + store_char_count(s->text);
    } else {
      std::uint64_t start = 0, end = 0;
      if (const auto* m = std::get_if<Mark>(&op)) {
        start = m->start;
        end = m->end;
      } else {
        const auto& u = std::get<Unmark>(op);
        start = u.start;
        end = u.end;
      }
      // An empty or reversed range passes whatever its bounds, because it covers no character. For
      // client batches check_mark_range refuses the reversed ones of known kinds beforehand.
      if (start < end && end > len) {
        return fail(fmt::format("entry {}: range {}..{} outside a text of {} characters", i, start, end, len));
      }
    }
  }
  return {};
}

// A character no text from an editor may hold, whatever else it allows:
// DEL and the C1 controls, noncharacters, and the bidirectional controls
// that would show a reader other text than the file holds.
std::optional<std::string> refused_char(char32_t c) {
  if (c == 0x7F || (c >= 0x80 && c <= 0x9F)) return fmt::format("the control character U+{:04X}", std::uint32_t(c));
  if (text::is_noncharacter(c)) return fmt::format("the noncharacter U+{:04X}", std::uint32_t(c));
  if (text::is_bidi_control(c)) return fmt::format("the bidirectional control U+{:04X}", std::uint32_t(c));
  return std::nullopt;
}

// What an editor can type: no C0 control but tab and line feed, and a
// carriage return only before a line feed; none of refused_char.
Status check_typed_text(std::string_view text) {
  // This pass looks at bytes and deals with the controls below 0x20; bytes of multibyte characters
  // are all above that and pass. DEL and the characters beyond ASCII are left to the second pass,
  // which needs whole code points.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 || c == '\t' || c == '\n') continue;
    // The text "a\r\n" passes, while "a\rb" and a carriage return at the very end are refused. The
    // bound on i is tested before the next byte is read.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    return fail(fmt::format("text holds the control character U+{:04X}{}", c,
                            c == '\r' ? " without a line feed after it" : ""));
  }
  for (char32_t c : text::code_points(text))
    if (auto why = refused_char(c)) return fail("text holds " + *why);
  return {};
}

std::string_view json_kind(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null: return "null";
    case json::Value::Kind::Bool: return "a boolean";
    case json::Value::Kind::String: return "a string";
    case json::Value::Kind::Array: return "an array";
    case json::Value::Kind::Object: return "an object";
    default: return "a number";
  }
}

// A mark's value as its kind takes it: the six plain kinds a flag (or
// null), a link its url and a wikilink its target, each on one line and
// free of what would end the mark in the Markdown.
Status check_mark_value(const Mark& m) {
  // What gets past this branch is a link or a wikilink, since check_client_ops skips unknown names
  // before it calls here.
  if (crdt::MarkKind::from_name(m.name)) {
    if (m.value.is_null() || m.value.kind() == json::Value::Kind::Bool) return {};
    return fail(fmt::format("mark {} takes true, false or null, not {}", m.name, json_kind(m.value)));
  }
  if (m.value.kind() != json::Value::Kind::String) {
    return fail(fmt::format("mark {} takes a string, not {}", m.name, json_kind(m.value)));
  }
  const std::string& v = m.value.as_string();
  // The stop characters depend on the syntax around the value: a link's url sits in parentheses or
  // angle brackets, a wikilink's target in square brackets.
  const std::string_view stops = m.name == "link" ? std::string_view(" ()<>") : std::string_view("[]");
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f || stops.find(static_cast<char>(c)) != std::string_view::npos) {
      return fail(fmt::format("mark {} value holds {}", m.name,
                              c < 0x20 || c == 0x7f ? fmt::format("the control character U+{:04X}", c)
                                                    : fmt::format("'{}'", static_cast<char>(c))));
    }
  }
  for (char32_t c : text::code_points(v))
    if (auto why = refused_char(c)) return fail(fmt::format("mark {} value holds {}", m.name, *why));
  // A link goes only where the page renderer would let it lead.
  const std::string_view target = m.name == "link" ? std::string_view(v) : std::string_view(v).substr(0, v.find('|'));
  // For a wikilink the part before the bar is tested, so "Page|label" is judged by "Page". Without
  // a bar, find gives npos and substr takes the whole value.
  if (html::dangerous_url(target)) return fail(fmt::format("mark {} leads to a refused scheme", m.name));
  return {};
}

// The mark names an editor makes: the kinds of the mark table.
bool known_mark_name(std::string_view name) {
  return crdt::MarkKind::from_name(name) || name == "link" || name == "wikilink";
}

// A mark or unmark of a known kind covers an ordered range.
Status check_mark_range(std::string_view name, std::uint64_t start, std::uint64_t end) {
  // Equal ends are allowed: 4..4 is an empty range and passes, 5..4 is refused.
  if (start > end) return fail(fmt::format("mark {} range {}..{} ends before it starts", name, start, end));
  return {};
}

// A client's batch holds only what an editor could have made.
Status check_client_ops(const std::vector<OpEntry>& ops) {
  std::size_t i = 0;
  for (const OpEntry& op : ops) {
    ++i;
    Status st;
    if (const auto* s = std::get_if<Splice>(&op)) {
      st = check_typed_text(s->text);
    } else if (const auto* m = std::get_if<Mark>(&op)) {
      // A mark of a kind this editor does not know (another editor's
      // underline) is skipped where it is applied, not refused.
      if (!known_mark_name(m->name)) continue;
      st = check_mark_range(m->name, m->start, m->end);
      if (st) st = check_mark_value(*m);
    } else {
      const auto& u = std::get<Unmark>(op);
      if (!known_mark_name(u.name)) continue;
      st = check_mark_range(u.name, u.start, u.end);
    }
    // The entry number counts from 1 and includes skipped marks, so it matches the place in the
    // batch the client sent. The kInvalidOp prefix marks the batch itself as refused, where
    // kNotSaved marks a failure to store it.
    if (!st) return fail(fmt::format("{}entry {}: {}", kInvalidOp, i, st.error().message()));
  }
  return {};
}

// Applies one entry that validate has already found in range. A mark or unmark that yields no
// known kind returns success and leaves the document as it is, so a batch with a foreign mark
// still applies, takes its version and is passed on to the others.
Status apply_entry(crdt::TextCrdtBackend& doc, const OpEntry& op) {
  if (const auto* s = std::get_if<Splice>(&op)) {
    return doc.splice_text(s->pos, static_cast<std::int64_t>(s->del), s->text);
  }
  if (const auto* m = std::get_if<Mark>(&op)) {
    auto kind = crdt::MarkKind::from_name_value(m->name, crdt::Scalar::from_json_value(m->value));
    if (!kind) return {};
    return doc.add_mark(*kind, m->start, m->end);
  }
  const auto& u = std::get<Unmark>(op);
  auto kind = crdt::MarkKind::from_name(u.name);
  if (!kind) return {};
  return doc.remove_mark(*kind, u.start, u.end);
}

// Whether `outer` holds every operation of `inner`.
bool holds(const crdt::Version& outer, const crdt::Version& inner) {
  // Compares operation counts agent by agent. With inner {a:3, b:1}, an outer {a:4, b:1} holds it,
  // while {a:4} does not because b is absent. Agents known to outer alone do not matter, and an
  // empty inner is held by any outer.
  for (const auto& [agent, count] : inner.agents) {
    auto it = std::find_if(outer.agents.begin(), outer.agents.end(), [&](const auto& a) { return a.first == agent; });
    if (it == outer.agents.end() || it->second < count) return false;
  }
  return true;
}

std::uint64_t whole_seconds(Clock::duration d) {
  // A negative duration, as when the clock reads earlier than the stored time, becomes 0; cast to
  // unsigned it would turn into an enormous number.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::shared_ptr<EditLog> wal_edit_log(std::shared_ptr<WalStore> wal) {
  return std::make_shared<WalEditLog>(std::move(wal));
}

// The whole batch is validated before the first entry touches the document, so a position out of
// range refuses the batch with the text unchanged. An error from the document itself stops at that
// entry, with the earlier ones already applied.
Status apply_batch(crdt::TextCrdtBackend& doc, const std::vector<OpEntry>& ops) {
  if (auto st = validate(ops, doc.length()); !st) return st;
  for (const OpEntry& op : ops) {
    if (auto st = apply_entry(doc, op); !st) return st;
  }
  return {};
}

// Describes the difference as one splice by cutting off the common start and end. From "hello
// world" to "hello brave world" it gives position 6, no deletion and the text "brave ". The cuts
// are found in bytes and moved to character boundaries: "é" and "è" share their first byte, so the
// prefix goes back to 0 and the whole character is replaced.
std::vector<OpEntry> text_change(std::string_view from, std::string_view to) {
  std::size_t pre = 0;
  while (pre < from.size() && pre < to.size() && from[pre] == to[pre]) ++pre;
  // Back to a character boundary.
  while (pre > 0 && pre < from.size() && (static_cast<unsigned char>(from[pre]) & 0xc0) == 0x80) --pre;
  // The suffix may use only what the prefix left over in both texts, so the two cannot overlap.
  // From "aa" to "a" the prefix takes 1 and the suffix 0, which gives a deletion of one character
  // at position 1.
  std::size_t suf = 0;
  while (suf < from.size() - pre && suf < to.size() - pre && from[from.size() - 1 - suf] == to[to.size() - 1 - suf]) {
    ++suf;
  }
  while (suf > 0 && (static_cast<unsigned char>(from[from.size() - suf]) & 0xc0) == 0x80) --suf;
  // Equal texts give an empty list, and callers take that to mean no text changed and no batch
  // needs to go out.
  if (pre == from.size() && pre == to.size()) return {};
  Splice s;
  s.pos = store_char_count(from.substr(0, pre));
  s.del = store_char_count(from.substr(pre, from.size() - pre - suf));
  s.text = std::string(to.substr(pre, to.size() - pre - suf));
  return {OpEntry(std::move(s))};
}

// One loaded page. Its fields are read and changed under mu, and it is shared by pointer so that a
// thread which found it can still lock it after it has left docs_.
struct CrdtStore::Entry {
  std::mutex mu;  // the page lock
  std::unique_ptr<crdt::TextCrdtBackend> doc;
  // The number of the newest batch. It goes up by one for a published batch, and clients state it
  // to say which text their positions refer to.
  std::uint64_t version = 0;
  // Counts changes to the document more widely than version does: a sync that brings only marks or
  // history, or a recovered document, raises this and not the version by itself.
  std::uint64_t generation = 0;
  std::uint64_t clients = 0;
  Clock::time_point last_op, last_flush, last_access;
  // Set when the last client leaves and cleared when one joins. It is unset on a freshly loaded
  // page, so idle_pages passes over that page until a client has left it.
  std::optional<Clock::time_point> idle_since;
  // The document holds something the file may lack. Flushing and eviction write the file only
  // while this is set.
  bool dirty = false;
  bool gone = false;  // evicted while someone still held it
  std::vector<std::string> editors;
  // For a client id, the version its latest accepted batch received. encoded_doc reports it, and
  // merge_save uses it to recognise a batch whose confirmation the client has not seen.
  std::map<std::string, std::uint64_t, std::less<>> last_by_client;
  // The file's text as the document last matched it, and the document's
  // version then: an outside change forks there.
  std::string disk_text;
  crdt::DocVersion disk_version;
  std::map<std::uint64_t, crdt::DocVersion> versions;  // store version -> document version, the newest few
  std::deque<ServerOp> batches;                        // the newest batches, in version order
  std::size_t batch_bytes = 0;

  static std::size_t text_bytes(const ServerOp& b) {
    std::size_t n = 0;
    for (const OpEntry& op : b.ops)
      if (const auto* s = std::get_if<Splice>(&op)) n += s->text.size();
    // One is added per entry, so that batches of pure deletions or marks, which carry no text,
    // also count towards the byte limit.
    return n + b.ops.size();
  }
  void keep_batch(const ServerOp& b) {
    batches.push_back(b);
    batch_bytes += text_bytes(b);
    // Both limits drop the oldest batches first. The newest one stays even if it alone exceeds the
    // byte limit, because batches_since needs the last batch to carry the current version.
    while (batches.size() > kRememberedBatches || (batches.size() > 1 && batch_bytes > kRememberedBatchBytes)) {
      batch_bytes -= text_bytes(batches.front());
      batches.pop_front();
    }
  }
  // The batches after `since` up to the current version, when all are held.
  std::optional<std::vector<ServerOp>> batches_since(std::uint64_t since) const {
    // A version ahead of ours cannot be answered and gives nullopt, whereas the current version
    // gives an empty list: nothing was missed.
    if (since > version) return std::nullopt;
    std::vector<ServerOp> out;
    if (since == version) return out;
    // With version 10 and batches 7 to 10 held, since 8 starts two from the end and returns 9 and
    // 10; since 5 would need five batches and gives nullopt. The count is tested first, so back
    // and front are not called on an empty deque.
    if (version - since > batches.size() || batches.back().version != version || batches.front().version > since + 1) {
      return std::nullopt;
    }
    auto it = batches.end() - static_cast<std::ptrdiff_t>(version - since);
    for (std::uint64_t v = since + 1; it != batches.end(); ++it, ++v) {
      // The numbers are checked one by one, because a gap would hand the client a list whose
      // positions do not follow from each other.
      if (it->version != v) return std::nullopt;
      out.push_back(*it);
    }
    return out;
  }

  // To be called when the document and the file agree, as it records the text and the document
  // version together. reconcile_external compares later file contents with this text and forks at
  // this version.
  void matched_disk(std::string text) {
    disk_text = std::move(text);
    disk_version = doc->version();
  }
  void remember_version() {
    // Stored under the current number, so version must have its new value already. The map is
    // ordered by version, which makes its first element the oldest one to drop.
    versions.insert_or_assign(version, doc->version());
    while (versions.size() > kRememberedVersions) versions.erase(versions.begin());
  }

  Sequence sequence() const { return Sequence{version, last_by_client}; }
  // Where the last run left the page's versions.
  void resume(Sequence seq) {
    // Taking the larger value keeps numbers from going backwards. A fresh entry at 0 with a kept
    // sequence of 42 continues at 42, and its next batch becomes 43 rather than reusing a number
    // clients have already seen.
    version = std::max(version, seq.version);
    for (auto& [id, v] : seq.clients) last_by_client.insert_or_assign(id, std::max(v, last_by_client[id]));
    while (last_by_client.size() > kRememberedClients) {
      last_by_client.erase(std::min_element(last_by_client.begin(), last_by_client.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }

  // Records the current version for the client, so it has to run after the version was raised.
  // Batches without an id or with a server id are not recorded. One call adds at most one client,
  // so dropping the one with the lowest version is enough to stay within the limit.
  void confirm(std::string_view client_id) {
    if (client_id.empty() || client_id.starts_with(kServerIdPrefix)) return;
    last_by_client.insert_or_assign(std::string(client_id), version);
    if (last_by_client.size() > kRememberedClients) {
      auto oldest = std::min_element(last_by_client.begin(), last_by_client.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      last_by_client.erase(oldest);
    }
  }

  void add_editor(std::string_view author) {
    // Batches the server makes for outside changes name no editor.
    if (author.empty() || author.starts_with("external:") ||
        std::find(editors.begin(), editors.end(), author) != editors.end())
      return;
    editors.emplace_back(author);
  }
};

CrdtStore::CrdtStore(std::string vault_root, std::shared_ptr<EditLog> log, Options options, Warn warn)
    : root_(std::move(vault_root)), log_(std::move(log)), options_(options), warn_(std::move(warn)), now_([] {
        return Clock::now();
      }) {}
CrdtStore::CrdtStore(std::string vault_root, std::shared_ptr<EditLog> log)
    : CrdtStore(std::move(vault_root), std::move(log), Options{}) {}
CrdtStore::~CrdtStore() = default;

void CrdtStore::register_file_path(std::string_view page, std::string path) {
  std::lock_guard lock(paths_mu_);
  file_paths_.insert_or_assign(std::string(page), std::move(path));
}

// The path table has a lock of its own because this is called while the store lock is held, as in
// evict_one_locked. A page with no registered path is taken to lie under the root as its name plus
// ".md".
std::string CrdtStore::file_path_of(std::string_view page) const {
  std::lock_guard lock(paths_mu_);
  if (auto it = file_paths_.find(page); it != file_paths_.end()) return it->second;
  return fs::join_path(root_, std::string(page) + ".md");
}

Result<std::unique_ptr<crdt::TextCrdtBackend>> CrdtStore::load_doc_from_disk(std::string_view page,
                                                                             bool must_exist) const {
  const std::string path = file_path_of(page);
  struct ::stat st {};
  std::unique_ptr<crdt::TextCrdtBackend> loaded;
  if (::stat(path.c_str(), &st) != 0) {
    // Without must_exist a page that has no file starts as an empty document, which is how a new
    // page comes into being.
    if (must_exist) return fail(ErrorKind::NotFound, std::string(kPageFileGone));
    loaded = std::make_unique<crdt::TextCrdtBackend>();
  } else {
    auto text = fs::read_existing_state_file(path, fs::kNoSizeLimit);
    if (!text) return fail(fmt::format("read {}: {}", path, text.error().message()));
    auto doc = crdt::TextCrdtBackend::from_markdown(*text);
    if (!doc) return fail(doc.error());
    loaded = std::move(*doc);
  }
  // A loaded document edits as the default agent; the server's edits take
  // an agent of their own, so that they never collide with a client's.
  return loaded->fork_as(crdt::next_fork_agent());
}

Status CrdtStore::drop_log(const Entry& e, std::string_view page) {
  // A log that goes takes its batches' versions with it: they are kept
  // first, or the log stays.
  if (auto st = log_->keep_sequence(page, e.sequence()); !st) return st;
  return log_->discard(page);
}

// The store lock is released on return, so the page may be evicted before the caller locks it.
// Callers that change the document therefore test gone once they hold the page lock; otherwise an
// edit could land in an entry nobody will write.
std::shared_ptr<CrdtStore::Entry> CrdtStore::find(std::string_view page) const {
  std::lock_guard lock(mu_);
  auto it = docs_.find(page);
  return it == docs_.end() ? nullptr : it->second;
}

// Makes room for one page; the caller holds the store lock. The page without clients that was used
// longest ago goes. If all pages have clients, it warns and returns success, so the store grows
// past its capacity rather than refuse the new page.
Status CrdtStore::evict_one_locked() {
  std::string victim;
  std::shared_ptr<Entry> ve;
  Clock::time_point oldest{};
  for (const auto& [name, e] : docs_) {
    std::lock_guard pl(e->mu);
    if (e->clients != 0) continue;
    if (!ve || e->last_access < oldest) {
      victim = name;
      ve = e;
      oldest = e->last_access;
    }
  }
  if (!ve) {
    if (warn_) warn_(fmt::format("warning: CRDT store at capacity ({}) with all docs active", options_.capacity));
    return {};
  }
  std::lock_guard pl(ve->mu);
  // The file is written before the log is dropped and the entry removed. If the write fails, the
  // page stays loaded and dirty with its log intact, and the caller's load fails with that error.
  if (ve->dirty) {
    const std::string path = file_path_of(victim);
    const std::string markdown = ve->doc->to_markdown();
    if (before_write_)
      if (Status st = before_write_(path, markdown); !st)
        return fail(fmt::format("flush on evict {}: {}", path, st.error().message()));
    if (auto st = fs::write_file_atomic(path, markdown, fs::page_write_options()); !st) {
      return fail(fmt::format("flush on evict {}: {}", path, st.error().message()));
    }
    // The file holds the log's edits now; replayed later they would
    // land twice.
    if (auto st = drop_log(*ve, victim); !st && warn_) {
      warn_(fmt::format("eviction: WAL truncate error for {}: {}", victim, st.error().message()));
    }
  }
  // Set under the page lock, so a thread that found the entry earlier and waits on that lock sees
  // it. ve keeps the entry, and with it the locked mutex, alive past the erase.
  ve->gone = true;
  docs_.erase(victim);
  return {};
}

// Holds the store lock through the read from disk, so two callers cannot load the same page side
// by side. For a page already loaded it merely renews last_access. If a victim's flush fails, the
// new page is not loaded.
Status CrdtStore::get_or_load(std::string_view page, bool must_exist) {
  std::lock_guard lock(mu_);
  if (auto it = docs_.find(page); it != docs_.end()) {
    std::lock_guard pl(it->second->mu);
    it->second->last_access = now_();
    return {};
  }
  if (docs_.size() >= options_.capacity) {
    if (auto st = evict_one_locked(); !st) return st;
  }
  auto doc = load_doc_from_disk(page, must_exist);
  if (!doc) return fail(doc.error());
  auto e = std::make_shared<Entry>();
  e->doc = std::move(*doc);
  // The kept sequence is taken up before remember_version, so that the document's first version is
  // filed under the right number.
  e->resume(log_->sequence(page));
  // The text kept is the document's own Markdown and not the raw bytes of the file.
  // reconcile_external renders a changed file the same way, so a mere difference in notation does
  // not count as a change.
  e->matched_disk(e->doc->to_markdown());
  e->remember_version();
  const auto now = now_();
  e->last_op = e->last_flush = e->last_access = now;
  docs_.emplace(std::string(page), std::move(e));
  return {};
}

bool CrdtStore::is_loaded(std::string_view page) const { return find(page) != nullptr; }

// Does not load the page: a join on one that is not loaded has no effect. The client count
// protects the page from evict_one_locked, and clearing idle_since takes it off the list of idle
// pages.
void CrdtStore::join_client(std::string_view page) {
  auto e = find(page);
  if (!e) return;
  std::lock_guard pl(e->mu);
  ++e->clients;
  e->idle_since.reset();
  e->last_access = now_();
}

void CrdtStore::leave_client(std::string_view page) {
  auto e = find(page);
  if (!e) return;
  std::lock_guard pl(e->mu);
  // The count is unsigned, so a leave without a matching join must not take it below zero.
  if (e->clients > 0) --e->clients;
  if (e->clients == 0) e->idle_since = now_();
}

// Takes a snapshot for a client. The callback under_lock runs while the page lock is held, so no
// batch can come between the snapshot and what the callback does with it. For the same reason it
// must not call store methods that lock this page.
std::optional<DocState> CrdtStore::encoded_doc(std::string_view page,
                                               const std::function<void(const DocState&)>& under_lock,
                                               std::string_view client_id, std::optional<std::uint64_t> since) {
  auto e = find(page);
  if (!e) return std::nullopt;
  std::lock_guard pl(e->mu);
  if (e->gone) return std::nullopt;
  auto blob = e->doc->encode();
  if (!blob) return std::nullopt;
  e->last_access = now_();
  std::uint64_t confirmed = 0;
  if (auto it = e->last_by_client.find(client_id); !client_id.empty() && it != e->last_by_client.end()) {
    confirmed = it->second;
  }
  DocState state{crypto::base64_encode(crypto::View(*blob)), e->version, confirmed, std::nullopt, {}};
  // A client that held version 8 of a page now at 10 also gets batches 9 and 10. When they are no
  // longer all remembered, since stays unset in the answer and the encoded document has to serve
  // alone.
  if (since) {
    if (auto missed = e->batches_since(*since)) {
      state.since = since;
      state.missed = std::move(*missed);
    }
  }
  if (under_lock) under_lock(state);
  return state;
}

std::optional<std::uint64_t> CrdtStore::version(std::string_view page) const {
  auto e = find(page);
  if (!e) return std::nullopt;
  std::lock_guard pl(e->mu);
  return e->version;
}

// The one path by which a numbered batch enters through a client, sync or merge; the caller holds
// the page lock. Up to the logging step a failure leaves document and version untouched. A given
// log replaces the usual append, and a given apply replaces the entry-by-entry edit when the
// caller has a merged document ready.
Status CrdtStore::log_and_apply(Entry& e, std::string_view page, std::vector<OpEntry> ops, std::string_view author,
                                std::string_view client_id, const Publish& publish, const std::function<void()>& apply,
                                const std::function<Status()>& log) {
  if (auto st = validate(ops, e.doc->length()); !st) {
    return fail(fmt::format("{}{}", kInvalidOp, st.error().message()));
  }
  if (options_.root_id)
    if (Status in_place = options_.root_id->check(); !in_place)
      return fail(in_place.error().kind(), fmt::format("{}{}", kNotSaved, in_place.error().message()));
  if (log) {
    // An empty batch with no log function writes nothing to the log, yet still takes a version, is
    // confirmed and is published, so its sender gets an answer.
    if (auto st = log(); !st) return fail(fmt::format("{}{}", kNotSaved, st.error().message()));
  } else if (!ops.empty()) {
    // The first batch in an empty log needs the document it applies to, because entries are bare
    // positions. The base is therefore encoded before the batch changes the document.
    if (log_->empty(page)) {
      auto blob = e.doc->encode();
      if (!blob) return fail(fmt::format("{}{}", kNotSaved, blob.error().message()));
      if (auto st = log_->write_base(page, *blob); !st) {
        return fail(fmt::format("{}{}", kNotSaved, st.error().message()));
      }
    }
    // Logged under the number the batch is about to get: at version 41 this writes 42, and the
    // increment further down arrives at the same 42. The two have to stay in step.
    if (auto st = log_->append(page, ops, e.version + 1, client_id); !st) {
      return fail(fmt::format("{}{}", kNotSaved, st.error().message()));
    }
  }
  if (apply) {
    apply();
  } else {
    for (const OpEntry& op : ops) {
      if (auto st = apply_entry(*e.doc, op); !st) {
        // Validation admits only what applies; this is a fault of ours.
        if (warn_) warn_(fmt::format("warning: CRDT op apply failed for {}: {}", page, st.error().message()));
        break;
      }
    }
  }
  const auto now = now_();
  e.last_op = e.last_access = now;
  e.dirty = true;
  ++e.generation;
  // Raised before the calls below, since remember_version, confirm and the batch itself all read
  // the new number.
  ++e.version;
  e.remember_version();
  e.confirm(client_id);
  e.add_editor(author);
  ServerOp batch{std::move(ops), std::string(author), e.version, std::string(client_id)};
  // Keeps a copy, because the batch is moved away to publish on the next line.
  e.keep_batch(batch);
  if (publish) publish(std::move(batch));
  return {};
}

// Accepts a batch made against the current version. At version 10, a batch based on 9 is Stale,
// which is an outcome and not an error; one based on 11 is refused as invalid; one based on 10
// becomes 11. A batch that names no version skips this test and is judged by its contents and
// positions.
Result<OpOutcome> CrdtStore::apply_client_op(std::string_view page, std::string_view author, const ClientOp& op,
                                             const Publish& publish) {
  auto e = find(page);
  if (!e) return fail(fmt::format("{}page {} is not loaded", kNotSaved, page));
  std::lock_guard pl(e->mu);
  if (e->gone) return fail(fmt::format("{}page {} is not loaded", kNotSaved, page));
  if (op.version) {
    if (*op.version < e->version) return OpOutcome::Stale;
    if (*op.version > e->version) {
      return fail(fmt::format("{}version {} is ahead of the server's {}", kInvalidOp, *op.version, e->version));
    }
  }
  if (auto st = check_client_ops(op.ops); !st) return fail(std::move(st.error()));
  if (auto st = log_and_apply(*e, page, op.ops, author, op.client_id.value_or(""), publish); !st) {
    return fail(st.error());
  }
  return OpOutcome::Applied;
}

// Takes a client's whole document instead of a batch. Decoding and parsing happen before the page
// lock is taken, so a large document does not hold up other editors. If the page is not loaded, a
// well-formed document is accepted without effect.
Status CrdtStore::apply_sync(std::string_view page, std::string_view author, std::string_view doc_base64,
                             const Publish& publish) {
  auto bytes = crypto::base64_decode(doc_base64);
  if (!bytes) return fail(fmt::format("invalid base64: {}", bytes.error().message()));
  auto theirs =
      crdt::TextCrdtBackend::from_framed(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!theirs) return fail(theirs.error());
  auto e = find(page);
  if (!e) return {};
  std::lock_guard pl(e->mu);
  if (e->gone) return {};
  const crdt::DocVersion ours = e->doc->version();
  const crdt::DocVersion other = (*theirs)->version();
  // The client's document must already contain all of our operations in both text and marks, so
  // the merge can only add what the client has on top.
  if (!holds(other.text, ours.text) || !holds(other.marks, ours.marks)) return fail(std::string(kSyncRefused));
  if (other == ours) return {};
  // Merged on a fork first: the log must hold the change before the
  // document shows it.
  auto merged = e->doc->fork_as(e->doc->agent_name());
  if (auto st = merged->merge(**theirs); !st) return fail(std::string(kSyncRefused));
  // The merge is turned into a single text splice, which the other editors can rebase on. Being
  // plain text, it goes through the same checks as a typed batch.
  std::vector<OpEntry> change = text_change(e->doc->text_ref(), merged->text_ref());
  if (auto st = check_client_ops(change); !st) return fail(std::move(st.error()));
  // Runs only once the log has taken the change, so a failure there leaves the old document in
  // place.
  auto adopt = [&] { e->doc = std::move(merged); };
  if (change.empty()) {
    // Only marks or history: nothing for the editors to rebase on.
    adopt();
    e->dirty = true;
    ++e->generation;
    e->add_editor(author);
    return {};
  }
  return log_and_apply(*e, page, std::move(change), author, kServerClientId, publish, adopt);
}

std::vector<std::string> CrdtStore::take_editors(std::string_view page) {
  auto e = find(page);
  if (!e) return {};
  std::lock_guard pl(e->mu);
  // The list is emptied as it is taken, so an editor is credited once. A caller that could not use
  // the names gives them back through restore_editors.
  return std::exchange(e->editors, {});
}

void CrdtStore::restore_editors(std::string_view page, const std::vector<std::string>& editors) {
  auto e = find(page);
  if (!e || editors.empty()) return;
  std::lock_guard pl(e->mu);
  // Names that came in meanwhile go behind the restored ones, and add_editor drops repeats: taken
  // [a, b] and since then [b, c] become [a, b, c].
  std::vector<std::string> since = std::exchange(e->editors, {});
  for (const std::string& id : editors) e->add_editor(id);
  for (const std::string& id : since) e->add_editor(id);
}

// Writes a dirty page through the given writer. An empty result means there was nothing to write:
// the page is not loaded, evicted or unchanged. The writer runs under the page lock, so no edit
// can slip in between the text written and the clean mark set after it.
Result<std::optional<FlushedFile>> CrdtStore::flush_to_file(std::string_view page, const std::string& path,
                                                            const FileWriter& write) {
  using Out = std::optional<FlushedFile>;
  auto e = find(page);
  if (!e) return Out();
  std::lock_guard pl(e->mu);
  if (e->gone || !e->dirty) return Out();
  FlushedFile out{path, e->doc->to_markdown(), std::nullopt};
  if (auto st = write(path, out.markdown); !st) return fail(std::move(st.error()));
  // If the write above failed, the page is still dirty and its log complete. Once the file is
  // written, a log that cannot be dropped does not undo the flush; the error travels in the result
  // beside it.
  if (auto st = drop_log(*e, page); !st) out.log_error = std::move(st.error());
  e->matched_disk(out.markdown);
  e->dirty = false;
  e->last_flush = now_();
  return Out(std::move(out));
}

// Unlike evict_one_locked, this removes the named page whether or not it has clients. The store
// lock is held during the write, so nobody can load the page again from a file not yet written.
// path_of is asked only when there is something to write.
Status CrdtStore::evict_written(std::string_view page, const std::function<std::string()>& path_of,
                                const FileWriter& write) {
  std::lock_guard lock(mu_);
  auto it = docs_.find(page);
  if (it == docs_.end()) return {};
  // A copy of the pointer, declared before the lock, so that the entry and its mutex outlive both
  // the erase and the unlocking.
  auto e = it->second;
  std::lock_guard pl(e->mu);
  if (e->dirty) {
    if (auto st = write(path_of(), e->doc->to_markdown()); !st) return st;
    if (auto st = drop_log(*e, page); !st && warn_) {
      warn_(fmt::format("eviction: WAL truncate error for {}: {}", page, st.error().message()));
    }
  }
  e->gone = true;
  docs_.erase(it);
  return {};
}

// Puts a document rebuilt elsewhere in place, replacing one already loaded or making room for a
// new one. It is marked dirty so that the next flush brings the recovered text into the file.
Status CrdtStore::install_recovered(std::string_view page, std::unique_ptr<crdt::TextCrdtBackend> doc) {
  std::lock_guard lock(mu_);
  auto it = docs_.find(page);
  if (it == docs_.end()) {
    if (docs_.size() >= options_.capacity) {
      if (auto st = evict_one_locked(); !st) return st;
    }
    it = docs_.emplace(std::string(page), std::make_shared<Entry>()).first;
  }
  auto& e = *it->second;
  std::lock_guard pl(e.mu);
  e.doc = std::move(doc);
  e.resume(log_->sequence(page));
  e.remember_version();
  const auto now = now_();
  e.last_op = e.last_flush = e.last_access = now;
  e.dirty = true;
  ++e.generation;
  return {};
}

std::vector<std::string> CrdtStore::loaded_pages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, e] : docs_) out.push_back(name);
  return out;
}

std::vector<std::string> CrdtStore::due_pages() const {
  std::lock_guard lock(mu_);
  const auto now = now_();
  std::vector<std::string> out;
  for (const auto& [name, e] : docs_) {
    std::lock_guard pl(e->mu);
    // The wait runs from the last edit, so steady typing keeps postponing the flush. With a
    // debounce of 2 seconds, a page edited 3 seconds ago is due and one edited 1 second ago is
    // not.
    if (e->dirty && now - e->last_op >= options_.flush_debounce) out.push_back(name);
  }
  return out;
}

std::vector<std::string> CrdtStore::idle_pages() const {
  std::lock_guard lock(mu_);
  const auto now = now_();
  std::vector<std::string> out;
  for (const auto& [name, e] : docs_) {
    std::lock_guard pl(e->mu);
    // The client count is tested along with idle_since, and a page that somebody joined in the
    // meantime has neither condition met.
    if (e->clients == 0 && e->idle_since && now - *e->idle_since >= options_.idle_evict_after) out.push_back(name);
  }
  return out;
}

std::optional<CrdtStatus> CrdtStore::crdt_status(std::string_view page) const {
  auto e = find(page);
  if (!e) return std::nullopt;
  std::lock_guard pl(e->mu);
  const auto now = now_();
  CrdtStatus s;
  s.secs_since_flush = whole_seconds(now - e->last_flush);
  s.clients = e->clients;
  s.dirty = e->dirty;
  // The hash is of the document as it stands, so on a dirty page it can differ from the file's.
  // Asking for the status leaves last_access alone and does not shield a page from eviction.
  s.text_hash = merkle::blake3(e->doc->to_markdown()).to_hex();
  return s;
}

// Makes the document's text equal to the file's, where reconcile_external would merge the two;
// unsaved text the file lacks does not survive. The difference goes out as one server batch
// without an author. If the file cannot be read, the document stays as it was.
void CrdtStore::reload_doc_from_disk(std::string_view page, const Publish& publish) {
  auto found = find(page);
  if (!found) return;
  // Read without the store lock: the log's fsync below holds only the page.
  auto fresh = load_doc_from_disk(page);
  if (!fresh) return;
  auto& e = *found;
  std::lock_guard pl(e.mu);
  if (e.gone) return;
  std::vector<OpEntry> change = text_change(e.doc->text_ref(), (*fresh)->text_ref());
  // The file holds the document now: the log goes before the change is
  // applied, and the change is not logged, so nothing replays onto the
  // file what it already holds. The version it takes is kept with the log.
  Sequence seq = e.sequence();
  // Adds 1 when there is a change and 0 otherwise, matching the increment of the version below. At
  // 41 with a change, 42 is kept before the log goes.
  seq.version += !change.empty();
  Status dropped = log_->keep_sequence(page, seq);
  if (dropped) dropped = log_->discard(page);
  if (!dropped && warn_) {
    warn_(fmt::format("warning: CRDT reload of {}: WAL truncate error: {}", page, dropped.error().message()));
  }
  for (const OpEntry& op : change) (void)apply_entry(*e.doc, op);
  const auto now = now_();
  if (!change.empty()) {
    e.last_op = now;
    ++e.generation;
    ++e.version;
    e.remember_version();
    ServerOp batch{std::move(change), "", e.version, std::string(kServerClientId)};
    e.keep_batch(batch);
    if (publish) publish(std::move(batch));
  }
  e.matched_disk(e.doc->to_markdown());
  e.dirty = false;
  e.last_access = e.last_flush = now;
}

// A three-way merge; the caller holds the page lock. It forks the document at from, edits the fork
// into the file's text and merges the fork back. With "abc" at from, "abcX" now and "Zabc" in the
// file, the result is "ZabcX": editors receive Z at 0, and the log keeps X at 4 on top of the
// file's text. Returns the document's Markdown from before the merge.
Result<std::string> CrdtStore::merge_file_change(Entry& e, std::string_view page, const crdt::DocVersion& from,
                                                 std::string_view file, std::string_view author,
                                                 const Publish& publish) {
  // A fresh agent for every merge: a fork at an older version must never
  // reuse sequence numbers its agent already spent.
  static std::atomic<std::uint64_t> merges{0};
  auto forked = e.doc->fork_at_as(from, crdt::process_agent(fmt::format("{}-{}", author, merges++)));
  if (!forked) return fail(std::move(forked.error()));
  auto& outside = static_cast<crdt::TextCrdtBackend&>(**forked);
  const std::string before = outside.to_markdown();
  for (const OpEntry& op : text_change(before, file)) {
    if (auto st = apply_entry(outside, op); !st) return fail(std::move(st.error()));
  }
  auto merged = e.doc->fork_as(e.doc->agent_name());
  if (auto st = merged->merge(outside); !st) return fail(std::move(st.error()));
  const std::string old_text = e.doc->to_markdown();
  std::vector<OpEntry> change = text_change(e.doc->text_ref(), merged->text_ref());
  auto base = outside.encode();
  if (!base) return fail(std::move(base.error()));
  // The log restarts from the file's text: replayed after a crash onto a
  // file that holds the change, nothing of it comes twice.
  const std::vector<OpEntry> rest = text_change(outside.text_ref(), merged->text_ref());
  // The restart drops the batches whose versions the sequence keeps.
  const std::uint64_t version = e.version + (change.empty() ? 0 : 1);
  auto log = [&]() -> Status {
    Sequence seq = e.sequence();
    // The entry still has its old version while the log is written, so the number the batch will
    // get is put in by hand.
    seq.version = version;
    if (auto st = log_->keep_sequence(page, seq); !st) return st;
    return log_->restart(page, *base, rest, version);
  };
  auto adopt = [&] { e.doc = std::move(merged); };
  // The merge left the text as it was, for instance because the document already held the same
  // edit. The log still restarts and the merged history is adopted, but no version is used and
  // nothing is published.
  if (change.empty()) {
    if (auto st = log(); !st) return fail(std::move(st.error()));
    adopt();
  } else if (auto st = log_and_apply(e, page, std::move(change), author, kServerClientId, publish, adopt, log); !st) {
    return fail(std::move(st.error()));
  }
  e.disk_text = std::string(file);
  // The point of agreement is the fork, which equals the file, and not the merged document. Its
  // operations are now part of the document, so the next outside change can fork there. In the
  // example above X is still missing from the file, and the page stays dirty.
  e.disk_version = outside.version();
  e.dirty = rest.size() > 0;
  return old_text;
}

// Brings a page in line with a file changed or deleted outside, and returns the message for its
// clients, or nothing when there is nothing to tell. A deleted file removes the page; a changed
// one is merged. A page that was clean answers with a full sync, one with unsaved edits with a
// merge and its summary.
std::optional<ServerMsg> CrdtStore::reconcile_external(std::string_view page, bool file_exists, const Publish& publish,
                                                       const std::string& recovery_copy) {
  if (!file_exists) {
    std::lock_guard lock(mu_);
    auto it = docs_.find(page);
    if (it == docs_.end()) return std::nullopt;
    auto e = it->second;
    std::lock_guard pl(e->mu);
    if (e->dirty) {
      // The edits nobody saved are kept aside before the log goes; when
      // no copy can be written, the log itself is.
      const auto say = [&](std::string line) {
        if (warn_) warn_(line);
      };
      Status kept = types::create_state_dirs(root_, fs::parent_dir(recovery_copy));
      if (!kept) {
        say(fmt::format("crdt-reconcile: failed to create recovery dir: {}", kept.error().message()));
      } else if (kept = fs::write_file_atomic(recovery_copy, e->doc->to_markdown()); !kept) {
        say(fmt::format("crdt-reconcile: failed to write recovery file {}: {}", recovery_copy, kept.error().message()));
      } else {
        say(fmt::format("warning: file deleted externally with unflushed CRDT edits \u2014 recovery written to {}",
                        recovery_copy));
      }
      if (!kept) log_->keep_aside(page, fs::parent_dir(recovery_copy));
    }
    if (auto st = drop_log(*e, page); !st && warn_) {
      warn_(fmt::format("crdt-reconcile: WAL truncate error for {}: {}", page, st.error().message()));
    }
    e->gone = true;
    docs_.erase(it);
    return ServerMsg(Deleted{std::string(page)});
  }
  auto found = find(page);
  if (!found) return std::nullopt;
  // Read and parsed before the page lock, told after it, when the page's
  // state names the step that failed.
  auto bytes = fs::read_state_file(file_path_of(page), fs::kNoSizeLimit);
  // Starts as an error and is replaced when the file has contents to parse. The cases of a failed
  // read and a missing file are sorted out first, so this empty message is not shown for them.
  Result<std::unique_ptr<crdt::TextCrdtBackend>> read = fail("");
  if (bytes && *bytes) read = crdt::TextCrdtBackend::from_markdown(**bytes);
  auto& e = *found;
  std::lock_guard pl(e.mu);
  if (e.gone) return std::nullopt;
  // Read before the merge, because merge_file_change sets dirty anew and the kind of message
  // depends on the state before it.
  const bool was_dirty = e.dirty;
  const std::string_view step = was_dirty ? "merge" : "reload";
  if (!bytes) {
    if (warn_) warn_(fmt::format("crdt-reconcile: {} read error for {}: {}", step, page, bytes.error().message()));
    return std::nullopt;
  }
  if (!*bytes) return std::nullopt;  // gone since the watcher looked: its next event says so
  if (!read) {
    if (warn_) warn_(fmt::format("crdt-reconcile: {} parse error for {}: {}", step, page, read.error().message()));
    return std::nullopt;
  }
  const std::string file = (*read)->to_markdown();
  // An event for a file whose text is the one last matched ends here, so a write by the store
  // itself does not come back as an outside change when it reads the same.
  if (file == e.disk_text) return std::nullopt;
  auto old_text = merge_file_change(e, page, e.disk_version, file, kExternalFsId, publish);
  if (!old_text) {
    if (warn_) warn_(fmt::format("crdt-reconcile: merge error for {}: {}", page, old_text.error().message()));
    return std::nullopt;
  }
  e.last_access = now_();
  if (!was_dirty) e.last_flush = now_();
  auto blob = e.doc->encode();
  if (!blob) return std::nullopt;
  std::string doc = crypto::base64_encode(crypto::View(*blob));
  if (!was_dirty) return ServerMsg(ServerSync{std::move(doc), e.version, 0});
  MergeSummary sum = summarize_merge(*old_text, e.doc->to_markdown());
  return ServerMsg(ExternalMerge{std::string(page), std::move(doc), external_peer(), std::move(sum.summary),
                                 std::move(sum.changed_ranges)});
}

// Merges a full text from an editor, taking version as the state the editor started from, so edits
// made by others since then are kept. A page that is not loaded or already evicted is left alone
// and reported as success.
Status CrdtStore::merge_save(std::string_view page, std::string_view author, std::string_view text,
                             std::optional<std::uint64_t> version, const Publish& publish, std::string_view client_id) {
  auto found = find(page);
  if (!found) return {};
  auto& e = *found;
  std::lock_guard pl(e.mu);
  if (e.gone) return {};
  // The fallback when no version is given or it is no longer remembered: the text is compared with
  // the current document, and where they differ the saved text wins.
  crdt::DocVersion from = e.doc->version();
  if (version) {
    std::uint64_t at = *version;
    // A client has one op in flight, based on the version it knows, and
    // only an op based on the current version is accepted: so an op of
    // its that it has not seen confirmed can only be the very next one.
    if (!client_id.empty()) {
      // A client that knows version 10 and whose own batch became 11 unseen has that batch in its
      // text already. Forking at 10 would insert it a second time, so 11 is used. Had its latest
      // batch become 12, the base would stay at 10.
      if (auto mine = e.last_by_client.find(client_id); mine != e.last_by_client.end() && mine->second == at + 1)
        at = mine->second;
    }
    if (auto it = e.versions.find(at); it != e.versions.end()) from = it->second;
  }
  auto read = crdt::TextCrdtBackend::from_markdown(text);
  if (!read) return fail(std::move(read.error()));
  auto merged = merge_file_change(e, page, from, (*read)->to_markdown(), author, publish);
  if (!merged) return fail(std::move(merged.error()));
  e.last_access = now_();
  // The page counts as flushed only if the merged document equals the saved text; with others'
  // edits on top it is still dirty and due for a write.
  if (!e.dirty) e.last_flush = now_();
  return {};
}

}  // namespace skav::collab
