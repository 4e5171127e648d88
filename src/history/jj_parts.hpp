// The steps of a snapshot that the store (jj_backend.cpp) hands to files
// of their own: the stat cache and the reading of the vault's files
// (jj_files.cpp), the pack a large snapshot's new objects gather in
// (jj_pack.cpp), the folding of small snapshots' objects into a pack
// (jj_fold.cpp) and the snapshot's trees (jj_trees.cpp). Only the store's
// own files include it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <git2.h>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"
#include "history/git_support.hpp"
#include "history/jj_backend.hpp"

namespace skav::history::jj {

using detail::Owned;
using Index = Owned<git_index, git_index_free>;
using Commit = Owned<::git_commit, git_commit_free>;
using Signature = Owned<git_signature, git_signature_free>;
using Tree = Owned<git_tree, git_tree_free>;
using Odb = Owned<git_odb, git_odb_free>;
using Reference = Owned<git_reference, git_reference_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using Blob = Owned<git_blob, git_blob_free>;

// The name of a snapshot's pack until it is complete and named after its
// checksum.
inline constexpr const char* kPackTemp = "tmp_pack_snapshot";
// Level of the zlib streams in a snapshot's pack: zlib's default. Level 1,
// with the compression spread over the cores, makes a first snapshot
// under a tenth faster and its pack about 5% larger.
inline constexpr int kPackLevel = -1;

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct OidHash {
  std::size_t operator()(const git_oid& id) const {
    std::size_t h;
    std::memcpy(&h, id.id, sizeof h);
    return h;
  }
};
struct OidEqual {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b) != 0; }
};

// --- the stat cache and the vault's files (jj_files.cpp) ---------------------

// The status of a file as the stat cache keeps it, with its mode and blob
// id.
struct FileStamp {
  std::int64_t mtime_s = 0, ctime_s = 0;
  std::uint32_t mtime_ns = 0, ctime_ns = 0;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::uint32_t mode = 0;  // a git file mode
  git_oid id{};

  void take(const struct stat& st) {
    mtime_s = st.st_mtim.tv_sec;
    mtime_ns = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    ctime_s = st.st_ctim.tv_sec;
    ctime_ns = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
    dev = static_cast<std::uint64_t>(st.st_dev);
    ino = static_cast<std::uint64_t>(st.st_ino);
    size = static_cast<std::uint64_t>(st.st_size);
  }
  bool same_status(const FileStamp& o) const {
    return mtime_s == o.mtime_s && mtime_ns == o.mtime_ns && ctime_s == o.ctime_s && ctime_ns == o.ctime_ns &&
           dev == o.dev && ino == o.ino && size == o.size;
  }
};

// The stat data of the previous snapshot's files with their blob ids, kept
// in `.skav/jj/snapshot.index`, so that files whose size, inode and times
// are unchanged are not read and hashed again. An entry whose mtime is not
// older than the cache file itself may have changed within the same clock
// tick and is always re-read. The file also keeps the id of each folder's
// tree as made from those entries, so that a snapshot writes only the trees
// of folders with a change, and takes the others' ids without looking at
// their entries. (A store written by an older build has a git index there:
// its entries are taken, its trees made anew once.)
struct StatCache {
  std::vector<std::pair<std::string_view, FileStamp>> files;  // by path, into `bytes` or `owned`
  // Every folder's tree (the top one as ""), by path; empty when unknown.
  std::vector<std::pair<std::string, git_oid>> trees;
  struct timespec written {};
  bool usable = false;

  void load(const std::string& path);
  // The entry of each of `paths` (by path too), or null: one walk down
  // both lists.
  std::vector<const FileStamp*> entries_of(const std::vector<std::string>& paths) const;
  // The cached entry `e` when it still stands for a file whose status is
  // `now`, else null.
  const FileStamp* fresh(const FileStamp* cached, const FileStamp& now) const;
  const git_oid* tree_of(std::string_view folder) const;

 private:
  std::string bytes;
  std::deque<std::string> owned;

  bool parse(std::string_view b);
  bool take_git_index(const std::string& path);
};

// One file of the snapshot's tree.
struct TreeFile {
  std::string_view path;
  const FileStamp* stamp = nullptr;
  bool read = false;  // read by this snapshot, so its blob is in the store
};

// Writes the stat cache for the files of a snapshot and its trees; a
// failure only costs speed next time.
void save_stat_cache(const std::string& store, const std::vector<TreeFile>& files,
                     const std::vector<std::pair<std::string, git_oid>>& trees);

// One vault file as a snapshot finds it: its status, mode and id (when
// the stat cache knows it or once it is read) and the bytes to store.
struct Found {
  bool present = false;  // false: it vanished, or is neither a file nor a link
  bool to_read = false;  // the stat cache does not know it
  bool link = false;
  std::size_t link_size = 0;
  FileStamp entry{};
  std::string content;   // what was read; its zlib stream when `deflated`
  std::size_t size = 0;  // of what was read
  bool deflated = false;
  std::optional<Error> error;
};

// The stat data of one vault file, and whether the stat cache knows its
// id; safe on several threads at once.
void stat_file(const StatCache& cache, const FileStamp* cached, const std::string& root, const std::string& rel,
               Found& out, const KnownStat& known);
// Reads and hashes a file stat_file could not place; safe on several
// threads at once.
void read_found(const std::string& root, const std::string& rel, Found& out);

// --- a snapshot's new objects in one pack (jj_pack.cpp) ----------------------

struct GatedPack;

// New objects of one snapshot gathered in memory and written as one pack,
// rather than a loose file per object: a first snapshot of a large vault
// is thousands of them. A snapshot with only a few new objects writes them
// loose as before (a pack per small snapshot would pile up packs); the
// store reads both.
class PackedWrites {
 public:
  static constexpr std::size_t kPackFrom = 32;  // new blobs before objects go to a pack

  explicit PackedWrites(git_repository* repo) : repo_(repo) {}
  PackedWrites(const PackedWrites&) = delete;
  PackedWrites& operator=(const PackedWrites&) = delete;
  ~PackedWrites() { close(); }  // anything not written is dropped

  // Counts one new blob; from kPackFrom on, later objects gather in memory.
  void stored_one();
  // True once new objects gather for the pack.
  bool packing() const { return gate_ != nullptr; }
  // Where new blobs go: gathered for the pack once it has opened, else
  // loose through the odb. `deflated`: the content is the blob's zlib
  // stream, of `size` bytes whole (only while packing).
  Status store_blob(git_odb* odb, const git_oid& id, std::string content, bool deflated = false, std::size_t size = 0);
  // Writes what was gathered as a pack with its index, made from the ids
  // and offsets known here rather than by reading the pack back; the pack
  // goes in first and the index last, under names from the pack's
  // checksum, as git names them.
  Status flush();

 private:
  void close();
  git_repository* repo_;
  GatedPack* gate_ = nullptr;
  std::size_t stored_ = 0;
  bool failed_ = false;
};

// --- folding small snapshots' objects into a pack (jj_fold.cpp) --------------

// Folds the store's loose objects into its small pack once there are
// enough of them, the trees and pages of each snapshot whose commit is
// among them kept as the change from their previous version where that
// pays. Runs under the snapshot lock, once the snapshot `head` is
// recorded: a failure leaves the objects loose, as they were, and the
// store sound.
void fold_loose_objects(git_repository* repo, const git_oid& head);

// --- the snapshot's trees (jj_trees.cpp) -------------------------------------

// Makes the trees of a snapshot's files (by path, as git index order has
// them) and writes each one the store lacks. A folder with no change keeps
// its tree id from the stat cache; the others are made from their entries.
// Entries are checked as libgit2's tree writer checks them (a name a tree
// may hold, a blob the store has) where that is not known already: those
// carried from trees in the store were checked when first written, and a
// blob read by this snapshot was stored by it.
class TreeMaker {
 public:
  TreeMaker(git_repository* repo, git_odb* odb, const std::vector<TreeFile>& files, const StatCache* old,
            const std::unordered_set<std::string>* dirty)
      : repo_(repo), odb_(odb), files_(files), old_(old), dirty_(dirty) {}

  // The top tree's id; `trees` then holds every folder's.
  Result<git_oid> make();

  std::vector<std::pair<std::string, git_oid>> trees;

 private:
  struct Item {
    std::string_view name;
    std::uint32_t mode;
    const git_oid* id;
  };

  static bool git_order(const Item& a, const Item& b);
  Status check(std::string_view name, const git_oid& id, std::uint32_t mode, bool name_only);
  Result<git_oid> folder(const std::string& key, std::size_t& at);

  git_repository* repo_;
  git_odb* odb_;
  const std::vector<TreeFile>& files_;
  const StatCache* old_;
  const std::unordered_set<std::string>* dirty_;
  Owned<git_treebuilder, git_treebuilder_free> builder_;
  std::unordered_set<std::string_view> checked_names_;
};

// The folders ("" the top) holding a file whose entry differs between the
// stat cache and `now` (both by path), or that is in one of them only.
std::unordered_set<std::string> changed_folders(const StatCache& old, const std::vector<TreeFile>& now);

}  // namespace skav::history::jj
