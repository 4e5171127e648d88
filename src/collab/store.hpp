// The live documents of the server: one entry per page open in an editor,
// loaded from its Markdown file on first use, bounded in number, counted
// by the sockets attached to it, and handed to the flush that writes it
// back.
//
// The server sequences each page's edits: every entry has a version, 0 at
// load and one more per accepted batch. A batch is accepted under the
// page's own lock in this order: version check, validation of the whole
// batch, its line in the write-ahead log (synced), apply, relay. So no
// one sees an edit that a crash could lose, and every socket sees a page's
// batches in version order.
//
// Locks: the store lock guards the map only and is taken before a page
// lock, never while one is held; the file-path lock comes last. Disk reads
// of a load happen under the store lock, the log's fsync only under the
// page lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "collab/messages.hpp"
#include "collab/wal.hpp"

namespace skav::crdt {
class TextCrdtBackend;
struct DocVersion;
}  // namespace skav::crdt

namespace skav::vault {
class RootIdentity;
}

namespace skav::collab {

using Clock = std::chrono::steady_clock;

// Where accepted batches go before anyone sees them.
class EditLog {
 public:
  virtual ~EditLog() = default;
  // Whether the page's log holds no batch (none since its last flush).
  virtual bool empty(std::string_view page) const = 0;
  // The document the page's first logged batch applies to, written
  // atomically before that batch.
  virtual Status write_base(std::string_view page, std::string_view framed_blob) = 0;
  // `version` is the page's version after the batch, `client_id` the
  // sender's (empty for none).
  virtual Status append(std::string_view page, const std::vector<OpEntry>& batch, std::uint64_t version,
                        std::string_view client_id) = 0;
  // Drops the log and its base once the file holds everything they held.
  virtual Status discard(std::string_view page) = 0;
  // Moves the log (and its base) into `dir`, out of the replay's way.
  virtual Status keep_aside(std::string_view page, const std::string& dir) = 0;
  // Replaces base and log together: the log then holds `batch` alone.
  virtual Status restart(std::string_view page, std::string_view base_blob, const std::vector<OpEntry>& batch,
                         std::uint64_t version) = 0;
  // The page's sequence as the log and what was kept of it hold it.
  virtual Sequence sequence(std::string_view /*page*/) const { return {}; }
  // Kept before the log loses batches (a discard or a restart), so that the
  // sequence survives them.
  virtual Status keep_sequence(std::string_view /*page*/, const Sequence& /*seq*/) { return {}; }
};
// The write-ahead log of the vault; the base sits beside the log as
// "<name>.base".
std::shared_ptr<EditLog> wal_edit_log(std::shared_ptr<WalStore> wal);

struct CrdtStatus {
  std::optional<std::string> text_hash;  // BLAKE3 of the Markdown, 64 hex digits
  std::uint64_t secs_since_flush = 0;
  std::uint64_t clients = 0;
  bool dirty = false;
};

struct DocState {
  std::string doc;  // standard padded base64 of the framed blob
  std::uint64_t version = 0;
  std::uint64_t confirmed = 0;  // the newest version by the asked client id, 0 for none
  // When asked for the batches since a version and all of them are still
  // held: that version, and the batches after it in order.
  std::optional<std::uint64_t> since;
  std::vector<ServerOp> missed;
};

// How many recent versions an entry can fork at (for a save's merge).
inline constexpr std::size_t kRememberedVersions = 256;

// The newest batches an entry keeps for editors that reconnect, at most so
// many and so many bytes of text.
inline constexpr std::size_t kRememberedBatches = 256;
inline constexpr std::size_t kRememberedBatchBytes = 4u << 20;

// How many client ids an entry remembers the newest batch of.
inline constexpr std::size_t kRememberedClients = 1024;

// Puts the page's Markdown into its file (atomically); called under the
// page lock.
using FileWriter = std::function<Status(const std::string& path, const std::string& markdown)>;

struct FlushedFile {
  std::string path;
  std::string markdown;
  std::optional<Error> log_error;  // the file is written; its log could not be dropped
};

// What became of a client's op.
enum class OpOutcome : std::uint8_t {
  Applied,  // logged, applied and relayed
  Stale,    // based on an older version: dropped, the client rebases
};

// Sends one message to the page's sockets; called under the page lock, so
// messages leave in version order. It sends into a channel obtained
// beforehand and never takes the hub lock (the hub comes before pages).
using Publish = std::function<void(ServerMsg)>;

class CrdtStore {
 public:
  struct Options {
    std::size_t capacity = 50;
    Clock::duration idle_evict_after = std::chrono::seconds(600);
    Clock::duration flush_debounce = std::chrono::seconds(5);
    // The vault's folder as the server found it: while it is gone or
    // moved, no edit is taken (its log would make a stray folder at the
    // old path).
    std::shared_ptr<const vault::RootIdentity> root_id = {};
  };
  using Warn = std::function<void(std::string_view line)>;

  CrdtStore(std::string vault_root, std::shared_ptr<EditLog> log, Options options, Warn warn = {});
  CrdtStore(std::string vault_root, std::shared_ptr<EditLog> log);
  ~CrdtStore();
  CrdtStore(const CrdtStore&) = delete;
  CrdtStore& operator=(const CrdtStore&) = delete;

  const Options& options() const { return options_; }

  void register_file_path(std::string_view page, std::string path);
  // The registered path, else the vault root joined with the page and ".md".
  std::string file_path_of(std::string_view page) const;
  // A fresh document from the page's file; a missing file gives an empty
  // one (a new page), unless `must_exist`: then it fails (NotFound).
  Result<std::unique_ptr<crdt::TextCrdtBackend>> load_doc_from_disk(std::string_view page,
                                                                    bool must_exist = false) const;

  // The page's document, loaded from its file when it is not loaded yet;
  // `must_exist` for a page the index names, whose file gone away is an
  // error rather than a new page.
  Status get_or_load(std::string_view page, bool must_exist = false);
  bool is_loaded(std::string_view page) const;
  void join_client(std::string_view page);
  void leave_client(std::string_view page);
  // The document and its version; `under_lock` gets them while the page
  // cannot change, so a subscriber made there misses no batch and sees none
  // twice, and what it sends there goes out before any later batch.
  // With `since`, the batches after that version come too when the entry
  // still holds all of them.
  std::optional<DocState> encoded_doc(std::string_view page,
                                      const std::function<void(const DocState&)>& under_lock = {},
                                      std::string_view client_id = {}, std::optional<std::uint64_t> since = {});
  std::optional<std::uint64_t> version(std::string_view page) const;

  // A client's batch. Errors: not loaded ("edit not saved: …"), ahead of the
  // server or invalid ("invalid op: …"), log failure ("edit not saved: …");
  // in every error case nothing is applied or relayed. `socket` names the
  // sender for the relay.
  Result<OpOutcome> apply_client_op(std::string_view page, std::string_view author, const ClientOp& op,
                                    const Publish& publish);
  // A client's whole document, merged when its history holds the server's
  // version; the text change is logged and relayed as a server batch.
  Status apply_sync(std::string_view page, std::string_view author, std::string_view doc_base64,
                    const Publish& publish);

  std::vector<std::string> take_editors(std::string_view page);
  // Editors a failed step hands back, ahead of those who edited since.
  void restore_editors(std::string_view page, const std::vector<std::string>& editors);
  // The flush's write: under the page lock from the render until the log
  // is gone, so no batch can land between what the file holds and what
  // the log drops. Nothing when the page is not loaded or clean; the
  // writer's error when the write failed (the page stays dirty, its log
  // kept).
  Result<std::optional<FlushedFile>> flush_to_file(std::string_view page, const std::string& path,
                                                   const FileWriter& write);
  // Idle eviction: a dirty document is written first, under the store
  // lock, so that no one loads the old file meanwhile. A failed write
  // keeps the entry (its log would not fit the file) for the next pass.
  Status evict_written(std::string_view page, const std::function<std::string()>& path_of, const FileWriter& write);
  // A document rebuilt by the start-up recovery, dirty until flushed.
  Status install_recovered(std::string_view page, std::unique_ptr<crdt::TextCrdtBackend> doc);
  std::vector<std::string> loaded_pages() const;
  std::vector<std::string> due_pages() const;
  std::vector<std::string> idle_pages() const;
  std::optional<CrdtStatus> crdt_status(std::string_view page) const;
  // After a page route wrote the file itself: the document follows the
  // file, as a server batch that editors receive like any other.
  void reload_doc_from_disk(std::string_view page, const Publish& publish = {});

  // A file change merged into the live document (three-way, from the
  // version at which the document last matched the file), as one server
  // batch by "external:fs"; the message for the page's sockets (`sync`
  // when the document was clean, `external_merge` when dirty, `deleted`
  // when the file is gone), nothing when the file is unchanged. A deleted
  // dirty page leaves its text in `recovery_copy` first (else its log is
  // moved there).
  std::optional<ServerMsg> reconcile_external(std::string_view page, bool file_exists, const Publish& publish,
                                              const std::string& recovery_copy);
  // A save (PUT) of `text` by `author`, who edited the page at store
  // version `version`: what the saver changed since then is merged over
  // what others did meanwhile, as a batch by the saver. Without a version
  // (or one too old to remember) it is merged against the current text.
  // The caller has written `text` to the file. `client_id` names the
  // saver's editor: when its op based on `version` was accepted unseen by
  // it (the op was in flight as it saved), the text holds that op, so the
  // merge starts after it rather than applying it twice.
  Status merge_save(std::string_view page, std::string_view author, std::string_view text,
                    std::optional<std::uint64_t> version, const Publish& publish, std::string_view client_id = {});

  // Told of every file the store writes itself (a capacity eviction),
  // before the write, so the file watcher knows it for the server's own;
  // a failure refuses the write (the document stays, with its log).
  void set_before_write(std::function<Status(const std::string& path, std::string_view bytes)> fn) {
    before_write_ = std::move(fn);
  }

  // For tests: the clock the store reads.
  void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Entry;
  std::shared_ptr<Entry> find(std::string_view page) const;
  Status evict_one_locked();
  Status drop_log(const Entry& e, std::string_view page);
  Status log_and_apply(Entry& e, std::string_view page, std::vector<OpEntry> ops, std::string_view author,
                       std::string_view client_id, const Publish& publish, const std::function<void()>& apply = {},
                       const std::function<Status()>& log = {});
  // Merges `file` (the file's new text, derived from the document at
  // `from`) into the entry; the log restarts from the file.
  Result<std::string> merge_file_change(Entry& e, std::string_view page, const crdt::DocVersion& from,
                                        std::string_view file, std::string_view author, const Publish& publish);

  std::string root_;
  std::shared_ptr<EditLog> log_;
  Options options_;
  Warn warn_;
  std::function<Clock::time_point()> now_;
  std::function<Status(const std::string& path, std::string_view bytes)> before_write_;

  mutable std::mutex mu_;  // the store lock: the map only
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> docs_;
  mutable std::mutex paths_mu_;  // the file-path lock
  std::map<std::string, std::string, std::less<>> file_paths_;
};

// A logged batch onto a document: checked whole first, then applied.
Status apply_batch(crdt::TextCrdtBackend& doc, const std::vector<OpEntry>& ops);

// The splice that turns one text into the other: the common prefix and
// suffix kept, in characters.
std::vector<OpEntry> text_change(std::string_view from, std::string_view to);

}  // namespace skav::collab
