// The write-ahead log of live pages: one log per page under .skav/crdt,
// one framed record per accepted edit batch (base/wal), whose payload is
// the batch and a line feed: {"version":…,"client_id":…,"ops":[…]} (a bare
// JSON array of OpEntry from older logs reads too). Every append is on
// disk before it returns; a flush that has written the page's file deletes
// its log, and start-up replays whatever logs are left.
//
// The page's sequence (its version, and the version of each client's
// newest batch) outlives its log: before a log goes, the sequence is kept
// beside it as "<name>.seq", so that after a restart an editor learns
// whether the op it had in flight was applied, and does not send it again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "collab/messages.hpp"

namespace skav::collab {

// <vault>/.skav/crdt
std::string crdt_dir(const std::string& vault_root);
// The page name with "%" written "%25", then "/" written "%2F", and ".wal".
std::string wal_file_name(std::string_view page);
std::string wal_path(const std::string& dir, std::string_view page);
// The page a log file belongs to; none for a file that is no log.
std::optional<std::string> page_of_wal_file(std::string_view file_name);
// The document a log starts from, beside it as "<encoded name>.base".
std::string base_path(const std::string& dir, std::string_view page);

// A page's version and, per client id, the version its newest batch made.
struct Sequence {
  std::uint64_t version = 0;
  std::map<std::string, std::uint64_t, std::less<>> clients;
  // The newer of each; the server's own ids name no client.
  void absorb(std::uint64_t batch_version, std::string_view client_id);
  void absorb(const Sequence& other);
  friend bool operator==(const Sequence&, const Sequence&) = default;
};
constexpr auto json_shape(json::Of<Sequence>) {
  return json::record<Sequence>("Sequence", json::field("version", &Sequence::version),
                                json::field("clients", &Sequence::clients));
}
std::string sequence_path(const std::string& dir, std::string_view page);

struct WalReplay {
  std::vector<std::vector<OpEntry>> batches;
  Sequence sequence;  // of the batches read
  // "warning: …" lines for the caller to report; nothing is printed here.
  std::vector<std::string> warnings;
};

// The logs of one vault. Appends to one page are serialised; appends to
// different pages run side by side. The server keeps one for its vault.
class WalStore {
 public:
  explicit WalStore(std::string dir);
  ~WalStore();
  WalStore(const WalStore&) = delete;
  WalStore& operator=(const WalStore&) = delete;

  const std::string& dir() const { return dir_; }

  // Logs one batch; once this returns the batch survives a crash. An empty
  // batch logs nothing and creates nothing.
  // `version` is the page's version after the batch, `client_id` its
  // sender's (empty: none).
  Status append_batch(std::string_view page, const std::vector<OpEntry>& batch, std::uint64_t version = 0,
                      std::string_view client_id = {});
  // The pages with a non-empty log, in the directory's order.
  std::vector<std::string> list_pending() const;
  // The page's batches in the order they were logged. Never fails: what
  // cannot be read is left out with a warning.
  WalReplay replay(std::string_view page) const;
  // The sequence kept beside the log, brought up to its batches.
  Sequence sequence(std::string_view page) const;
  // Keeps `seq` on disk (atomically) for when the log is gone.
  Status keep_sequence(std::string_view page, const Sequence& seq);
  // The log's length in bytes; 0 without a log.
  std::uint64_t size(std::string_view page) const;
  // Removes the page's log (none is fine).
  Status remove(std::string_view page);
  // Removes the log, then its base: a base without a log is never read,
  // while a log without its base would be replayed onto the file.
  Status discard(std::string_view page);
  // Moves the log and its base into `dir` (made when missing).
  Status keep_aside(std::string_view page, const std::string& dir);
  // Starts the page's log afresh from another base: `base_blob` and the
  // one batch `batch` replace the base and the log together. Both go to
  // ".next" files first and are renamed into place log first, so a crash
  // at any point leaves the old pair or the new one (settle_restarts
  // finishes or undoes a half-done restart).
  Status restart(std::string_view page, std::string_view base_blob, const std::vector<OpEntry>& batch,
                 std::uint64_t version = 0, std::string_view client_id = {});
  // At start-up, before any log is read: a restart whose log was renamed
  // gets its base too; one that stopped earlier is undone.
  void settle_restarts();

 private:
  struct Page;
  std::shared_ptr<Page> page_entry(std::string_view page);

  std::string dir_;
  mutable std::mutex mu_;  // the map only; taken before a page's own lock
  std::map<std::string, std::shared_ptr<Page>, std::less<>> pages_;
};

}  // namespace skav::collab
