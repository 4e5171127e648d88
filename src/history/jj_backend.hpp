// The snapshot repository of a vault: a bare git repository in `.skav/jj`
// holding one linear chain of snapshot commits on refs/heads/snapshots.
// Each commit records the vault's files, a description, author and
// committer, a change id (16 random bytes in a "change-id" header) and the
// committer time to the millisecond ("committer-millis" header; git's own
// timestamp holds whole seconds).
//
// A snapshot writes every object first and moves the ref last, under a
// flock on `.skav/jj/snapshot.lock`, so concurrent writers are serialised
// and a failed snapshot leaves the previous head in place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time/time.hpp"
#include "scanner/walk.hpp"

namespace skav::history {

// The identity of every snapshot's committer, and its author when none is
// given.
inline constexpr const char* kSnapshotUserName = "skav";
inline constexpr const char* kSnapshotUserEmail = "skav@example.org";

struct SnapshotInfo {
  std::string change_id;  // reverse-hex, first 12 characters
  std::string commit_id;  // lower-case hex, first 12 characters
  std::string description;
  std::string author_name;
  std::string author_email;
  time::DateTime timestamp;  // committer time in the committer's offset
};

struct Author {
  std::string name;
  std::string email;
};

// Lists the vault files a snapshot records, as vault-relative paths with
// "/" separators. Whatever it lists under `.skav/` or `.git/`, or outside
// the vault, is left out anyway.
using FileLister = std::function<Result<std::vector<std::string>>(const std::string& vault_root)>;

// The files the vault walk keeps under `options` (its ignore files,
// `--exclude`, hidden folders, node_modules, nested vaults, links out of the
// vault): a snapshot records exactly what a scan reads, so nothing the
// user excluded goes into history.
FileLister vault_walk_lister(scanner::ScanOptions options = {});

// The lstat() data a caller took of a listed file already (a regular
// file's), or null: a snapshot takes it instead of statting the file again.
// Data taken earlier is never newer than the file's bytes read after it,
// so a file changed since is read again by the next snapshot.
using KnownStat = std::function<const struct stat*(const std::string& rel_path)>;

class JjRepo {
 public:
  JjRepo(JjRepo&&) noexcept;
  JjRepo& operator=(JjRepo&&) noexcept;
  ~JjRepo();

  const std::string& vault_root() const;
  // `<vault>/.skav/jj`
  const std::string& store_dir() const;

  struct Impl;

 private:
  explicit JjRepo(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;

  friend Result<JjRepo> open_workspace(const std::string& vault_root);
  friend Result<std::optional<std::string>> snapshot_commit(JjRepo& repo, const std::string& description,
                                                            const std::optional<Author>& author,
                                                            const FileLister& lister, const KnownStat& known);
  friend Result<std::vector<SnapshotInfo>> list_snapshots(const JjRepo& repo, std::size_t limit);
  friend void note_newest_snapshot(const JjRepo& repo, std::string_view vault_root_hash);
};

// Opens the vault's snapshot repository, creating `.skav/jj` and an empty
// repository when there is none yet.
Result<JjRepo> open_workspace(const std::string& vault_root);

// Records the vault's files as a new snapshot on top of the newest one and
// returns its change id text; nothing when the files are unchanged since
// the newest snapshot. Without a lister the vault walk decides
// (vault_walk_lister with the default options).
Result<std::optional<std::string>> snapshot_commit(JjRepo& repo, const std::string& description,
                                                   const std::optional<Author>& author, const FileLister& lister = {},
                                                   const KnownStat& known = {});

// The newest snapshots, newest first, at most `limit` of them.
Result<std::vector<SnapshotInfo>> list_snapshots(const JjRepo& repo, std::size_t limit);

// A note beside the store (`.skav/jj/newest.note`) naming the newest
// snapshot's commit and a vault root hash its description holds, so that
// a snapshot of an unchanged vault is skipped without opening the store.
// The note is trusted only while the snapshot branch's ref file still names
// that commit; a commit's description never changes.
void note_newest_snapshot(const JjRepo& repo, std::string_view vault_root_hash);
// Whether the note says the newest snapshot holds `vault_root_hash`.
bool noted_newest_holds(const std::string& vault_root, std::string_view vault_root_hash);
// The commit the snapshot branch names (40 hex digits), read from its loose
// ref file without opening the store: a key for what is worked out from
// the whole history, which never changes while the branch names the same
// commit. Nothing when the ref is missing or packed.
std::optional<std::string> snapshot_head_id(const std::string& vault_root);

// The files one snapshot recorded, read from the store without touching
// the vault. Opening creates nothing: a vault without a store fails. Not
// thread-safe: one per thread.
class SnapshotFiles {
 public:
  // The snapshot whose commit id is, or starts with, `commit_id` (at least
  // 4 hex digits, as list_snapshots gives them).
  static Result<SnapshotFiles> open(const std::string& vault_root, const std::string& commit_id);
  SnapshotFiles(SnapshotFiles&&) noexcept;
  SnapshotFiles& operator=(SnapshotFiles&&) noexcept;
  ~SnapshotFiles();

  // The bytes of the regular file at vault-relative `path` as the
  // snapshot recorded it; nothing when it recorded no such file (a path
  // it lacks, a folder, a symbolic link, or a path that is not a plain
  // relative one).
  Result<std::optional<std::string>> read(const std::string& path) const;

  struct Impl;

 private:
  explicit SnapshotFiles(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Each byte as two characters of "zyxwvutsrqponmlk" (nibble 0 is "z"),
// high nibble first, cut to 12 characters.
std::string short_change_id(std::span<const std::uint8_t> bytes);
// The full reverse-hex text, uncut.
std::string reverse_hex(std::span<const std::uint8_t> bytes);

}  // namespace skav::history
