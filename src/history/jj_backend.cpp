// The snapshot store: opening it, a snapshot's steps in order, the list of
// snapshots and the reading of a snapshot's files. The steps with files of
// their own are named in history/jj_parts.hpp.
#include "history/jj_backend.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>
#include <git2.h>

#include "base/compress/compress.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/parallel.hpp"
#include "history/git_support.hpp"
#include "history/jj_parts.hpp"
#include "types/state_dir.hpp"

namespace skav::history {

namespace {

using detail::libgit2_error;
using namespace jj;

// Names the ref for libgit2 and, appended to the store path, the loose ref file that
// loose_snapshot_ref reads. Its last part also appears as the initial head in open_workspace and
// in the lock path in remove_leftovers, so the three change together.
constexpr const char* kSnapshotRef = "refs/heads/snapshots";
constexpr const char* kChangeIdHeader = "change-id";
constexpr const char* kMillisHeader = "committer-millis";
// A character's position is the nibble it stands for, from z for 0 to k for 15. Encoding indexes
// into it and decoding searches it, so reordering it would change the ids read back from existing
// commits.
constexpr char kReverseHex[] = "zyxwvutsrqponmlk";

// Owns a libgit2 buffer for one scope. Copying is deleted because two copies would dispose of the
// same memory.
struct Buf {
  git_buf b = GIT_BUF_INIT;
  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { git_buf_dispose(&b); }
};

// Six bytes make 12 hex digits, which is long enough for SnapshotFiles::open to accept as a
// prefix.
std::string short_hex(const git_oid& id) { return crypto::hex_encode(crypto::View(id.id, 6)); }

// A path component that no snapshot records.
bool is_excluded_component(std::string_view c) { return c == ".skav" || c == ".git"; }

// Applied both when a snapshot is recorded and when one is read. Whole components are compared, so
// "a/.git/x" is refused at its second component while "a/.github/x" passes.
bool keep_path(std::string_view path) {
  if (!fs::is_safe_relative_path(path)) return false;
  std::size_t start = 0;
  // With "a/b" the start goes 0, 2, 4, and 4 is past the size of 3, which ends the loop. The last
  // component has no slash after it, so the end of the path stands in for one.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(start, end - start);
    if (is_excluded_component(c) || c == ".") return false;
    start = end + 1;
  }
  return true;
}

// getrandom may hand over fewer bytes than asked for, so the loop asks for the rest until all 16
// are filled.
Result<std::array<std::uint8_t, 16>> random_change_id() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      // A signal interrupted the call before it gave any bytes; the count is unchanged, so the
      // same request is simply made again.
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno).context("failed to draw a change id"));
    }
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The inverse of reverse_hex: "zy" gives nibbles 0 and 1, hence the byte 0x01. Empty text, an odd
// length or a foreign character gives nothing, so a commit without the header and one with a
// malformed header look the same to list_snapshots.
std::optional<std::vector<std::uint8_t>> parse_reverse_hex(std::string_view s) {
  if (s.empty() || s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const char* hi = std::strchr(kReverseHex, s[i]);
    const char* lo = std::strchr(kReverseHex, s[i + 1]);
    // strchr also finds the terminating NUL, at index 16, so a NUL in the input has to be refused
    // separately from characters that are not found.
    if (hi == nullptr || lo == nullptr || s[i] == '\0' || s[i + 1] == '\0') return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(((hi - kReverseHex) << 4) | (lo - kReverseHex)));
  }
  return out;
}

// A missing header and a failed lookup both come back as empty text, which the callers treat as no
// value. Trailing newlines and spaces are cut so that the value can be parsed as it stands.
std::string header_field(const ::git_commit* c, const char* name) {
  Buf buf;
  if (git_commit_header_field(&buf.b, c, name) != 0) return {};
  std::string v(buf.b.ptr, buf.b.size);
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

// The caller owns the returned signature and must free it; write_commit hands it to a Signature at
// once. The local offset is in seconds and libgit2 wants minutes, so 7200 becomes 120.
Result<git_signature*> make_signature(const std::string& name, const std::string& email) {
  time::DateTime now = time::now_local();
  git_signature* sig = nullptr;
  int rc = git_signature_new(&sig, name.c_str(), email.c_str(), static_cast<git_time_t>(now.seconds), now.offset / 60);
  if (rc != 0) return fail(libgit2_error(rc));
  return sig;
}

}  // namespace

// Owns the repository handle. JjRepo holds this through a unique_ptr, so moving a JjRepo moves the
// handle without reopening anything.
struct JjRepo::Impl {
  std::string vault_root;
  std::string store_dir;
  git_repository* repo = nullptr;
  ~Impl() {
    if (repo != nullptr) git_repository_free(repo);
  }
};

JjRepo::JjRepo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Impl to
// delete it, and the header only declares that type.
JjRepo::JjRepo(JjRepo&&) noexcept = default;
JjRepo& JjRepo::operator=(JjRepo&&) noexcept = default;
JjRepo::~JjRepo() = default;
// A moved-from JjRepo has no Impl, so neither accessor may be called on one.
const std::string& JjRepo::vault_root() const { return impl_->vault_root; }
const std::string& JjRepo::store_dir() const { return impl_->store_dir; }

// The byte 0x1f becomes "yk": its high nibble 1 is y and its low nibble 15 is k. The output is
// always twice as long as the input.
std::string reverse_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kReverseHex[b >> 4];
    out += kReverseHex[b & 0xF];
  }
  return out;
}

// A 16-byte id gives 32 characters, of which the 12 kept cover the first six bytes. Shorter input
// is returned whole, without padding.
std::string short_change_id(std::span<const std::uint8_t> bytes) {
  std::string out = reverse_hex(bytes);
  if (out.size() > 12) out.resize(12);
  return out;
}

FileLister vault_walk_lister(scanner::ScanOptions options) {
  // The scan itself reports what it skips; the snapshot's walk stays quiet.
  options.verbose = false;
  // The options are moved into the closure, so the lister can be kept and called after this
  // function has returned.
  return [options = std::move(options)](const std::string& vault_root) -> Result<std::vector<std::string>> {
    auto files = scanner::list_vault_files(vault_root, options);
    if (!files) return fail(std::move(files.error()));
    std::vector<std::string> out;
    out.reserve(files->size());
    for (scanner::VaultFile& f : *files) out.push_back(std::move(f.rel_path));
    return out;
  };
}

Result<JjRepo> open_workspace(const std::string& vault_root) {
  detail::ensure_libgit2();
  struct stat st {};
  // Checked before anything is created, so a wrong vault path ends in an error and not in a new
  // folder tree.
  if (::stat(vault_root.c_str(), &st) != 0) return fail(fmt::format("vault root does not exist: {}", vault_root));
  std::string store = vault_root + "/.skav/jj";
  // Never written through a link that leads out of the vault.
  if (Status inside = fs::check_stays_inside(vault_root, store); !inside) return fail(std::move(inside.error()));
  // Any one of the three counts as a repository, so a store that is only partly there goes on to
  // open_checked and is not initialised over.
  auto is_repo = [&] { return exists(store + "/HEAD") || exists(store + "/objects") || exists(store + "/refs"); };
  if (!is_repo()) {
    if (auto made = types::create_state_dirs(vault_root, store); !made) {
      return fail(
          Error(made.error().chain().back()).context(fmt::format("failed to create jj workspace dir: {}", store)));
    }
    // Two first snapshots may race to create the repository.
    auto lock = fs::FileLock::acquire(store + "/snapshot.lock");
    if (!lock) return fail(lock.error().context(fmt::format("failed to init jj workspace at {}", store)));
    // Asked again under the lock, because another process may have created the repository between
    // the first check and the moment the lock was obtained.
    if (!is_repo()) {
      git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
      // Bare puts HEAD, objects and refs directly in the store folder, where the existence check,
      // remove_leftovers and loose_snapshot_ref look for them. NO_REINIT makes libgit2 fail on an
      // existing repository instead of initialising it again.
      opts.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_NO_REINIT;
      opts.initial_head = "snapshots";
      git_repository* created = nullptr;
      int rc = git_repository_init_ext(&created, store.c_str(), &opts);
      if (rc != 0) return fail(libgit2_error(rc, fmt::format("failed to init jj workspace at {}", store)));
      // The handle from creation is dropped, so that new and existing stores alike are opened
      // through open_checked below.
      git_repository_free(created);
    }
  }
  auto impl = std::make_unique<JjRepo::Impl>();
  impl->vault_root = vault_root;
  impl->store_dir = store;
  auto opened = detail::open_checked(store, detail::OpenMode::Bare, "the snapshot store " + store);
  if (!opened) return fail(std::move(opened.error()).context(fmt::format("failed to load jj repo from {}", store)));
  // From here the Impl owns the handle and frees it in its destructor.
  impl->repo = *opened;
  return JjRepo(std::move(impl));
}

namespace {

// What a snapshot killed half way leaves in the store: libgit2's
// temporary object and pack files and the lock files of the ref and the
// stat cache. Every writer of the store holds the snapshot lock, so whatever of these
// exists while it is held belongs to no live writer; a ref lock left
// behind would otherwise fail every later snapshot.
void remove_leftovers(const std::string& store) {
  // The results are ignored, since in the usual case neither file exists.
  for (const char* lock : {"/refs/heads/snapshots.lock", "/snapshot.index.lock"}) ::unlink((store + lock).c_str());
  const std::string objects = store + "/objects";
  auto listed = fs::list_dir(objects);
  // Cleaning up is best effort: a folder that cannot be listed ends it early without failing the
  // snapshot.
  if (!listed) return;
  for (const fs::DirEntry& e : *listed) {
    if (e.name.starts_with("tmp_object_git2_")) ::unlink((objects + "/" + e.name).c_str());
  }
  // A pack being written is a temporary file until its index is done.
  auto packs = fs::list_dir(objects + "/pack");
  if (!packs) return;
  for (const fs::DirEntry& e : *packs) {
    if (e.name.starts_with("pack_git2_") || e.name == kPackTemp || fs::is_temp_file_name(e.name))
      ::unlink((objects + "/pack/" + e.name).c_str());
    // A pack goes in before its index: one without its index was never
    // complete, and no reader looks at it.
    const std::string base = objects + "/pack/" + e.name.substr(0, e.name.size() - 5);
    // Dropping five characters removes ".pack", so "pack-ab.pack" is checked against
    // "pack-ab.idx". For a name shorter than five the subtraction wraps and substr takes the whole
    // name, but such a name fails the ends_with test before base is used.
    if (e.name.starts_with("pack-") && e.name.ends_with(".pack") && !exists(base + ".idx"))
      ::unlink((base + ".pack").c_str());
  }
}

// What a snapshot records: the files the lister gives that a snapshot
// keeps, by path, each once.
Result<std::vector<std::string>> listed_files(const std::string& vault_root, const FileLister& lister) {
  // An empty lister means the default vault walk. Whichever one runs, its output goes through the
  // same filter below.
  auto listed = lister ? lister(vault_root) : vault_walk_lister()(vault_root);
  if (!listed) return fail(listed.error().context("working copy snapshot failed"));
  std::vector<std::string> files;
  files.reserve(listed->size());
  for (std::string& p : *listed) {
    if (keep_path(p)) files.push_back(std::move(p));
  }
  // std::unique drops equal neighbours only, so the list must be in order first. A lister that
  // already returns sorted paths is spared the sort.
  if (!std::is_sorted(files.begin(), files.end())) std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// Every file's stat data first, on every core; then the files the stat
// cache does not know are read, hashed (and while a pack gathers,
// compressed) on every core a batch at a time, a batch's bytes being all
// that is held, and the store takes the new ones in path order.
Result<std::vector<Found>> store_files(const std::string& vault_root, const std::vector<std::string>& files,
                                       const StatCache& cache, git_odb* objects, PackedWrites& packed,
                                       const KnownStat& known) {
  // Index i means the same file in files, found and cached. Each worker writes only its own
  // found[i], so the vector needs no lock, and it must not be resized while they run.
  std::vector<Found> found(files.size());
  const std::vector<const FileStamp*> cached = cache.entries_of(files);
  parallel_for(files.size(), usable_cores(),
               [&](std::size_t i) { stat_file(cache, cached[i], vault_root, files[i], found[i], known); });
  // Errors are looked at after all workers are done and in list order, so with several failing
  // files the first by path is reported, whichever worker failed first.
  std::vector<std::size_t> reads;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i].error) return fail(std::move(*found[i].error).context("working copy snapshot failed"));
    if (found[i].to_read) reads.push_back(i);
  }
  // Bounds the file contents held in memory by count, not by bytes: 1200 files to read go in
  // batches of 512, 512 and 176.
  constexpr std::size_t kReadBatch = 512;
  for (std::size_t from = 0; from < reads.size(); from += kReadBatch) {
    const std::size_t n = std::min(kReadBatch, reads.size() - from);
    // A file the store turns out to have wastes its compression.
    const bool compress = packed.packing();
    parallel_for(n, usable_cores(), [&](std::size_t k) {
      const std::size_t i = reads[from + k];
      Found& f = found[i];
      read_found(vault_root, files[i], f);
      // A file that failed or is no longer there has no content to compress; the loop below deals
      // with both cases.
      if (!compress || f.error || !f.present) return;
      auto deflated = compress::zlib_deflate(f.content, kPackLevel);
      if (!deflated) {
        f.error = std::move(deflated.error());
        return;
      }
      // The content's length is now the compressed one, which is why f.size is handed to
      // store_blob separately.
      f.content = std::move(*deflated);
      f.deflated = true;
    });
    // Back on one thread: the object store and the packed writes are used from this loop and not
    // from the workers, and going by index keeps the path order.
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = reads[from + k];
      Found& f = found[i];
      const std::string& rel = files[i];
      if (f.error) return fail(std::move(*f.error).context("working copy snapshot failed"));
      if (!f.present) continue;
      // Only objects the store lacks are written; the store's packs are
      // the ones it had when opened, as no other writer runs meanwhile.
      if (git_odb_exists_ext(objects, &f.entry.id, GIT_ODB_LOOKUP_NO_REFRESH) != 1) {
        if (Status st = packed.store_blob(objects, f.entry.id, std::move(f.content), f.deflated, f.size); !st)
          return fail(
              st.error().context(fmt::format("failed to store {}", rel)).context("working copy snapshot failed"));
        packed.stored_one();
      }
      // Frees the bytes of files the store already had too; without this every file read would
      // stay in memory until the snapshot ends, as found lives that long.
      f.content = std::string();
    }
  }
  return found;
}

// The newest snapshot, if any: the parent of the next one.
struct Parent {
  // Meaningful only while has() is true; for a first snapshot it stays zeroed.
  git_oid id{};
  Commit commit;
  bool has() const { return commit.p != nullptr; }
};

// A missing ref is a success with an empty parent, which makes the next commit the root of the
// chain. Any other lookup failure is an error.
Status find_parent(git_repository* repo, Parent& parent) {
  int rc = git_reference_name_to_id(&parent.id, repo, kSnapshotRef);
  if (rc == 0) {
    // A ref whose commit cannot be loaded must not pass for a missing parent: the next snapshot
    // would then start a new root and cut off the existing chain.
    if (int lrc = git_commit_lookup(parent.commit.out(), repo, &parent.id); lrc != 0) {
      return fail(libgit2_error(lrc, "no working-copy commit found"));
    }
  } else if (rc != GIT_ENOTFOUND) {
    return fail(libgit2_error(rc, "no working-copy commit found"));
  }
  return {};
}

// The snapshot's top tree, with every folder's tree in `trees` (by path).
// The cache's trees, and the entries it carries, are those of the newest
// snapshot when its top tree is that snapshot's (the cache is saved once
// the snapshot is recorded). Otherwise every tree is made anew and every
// entry checked against the store.
Result<git_oid> make_trees(git_repository* repo, git_odb* objects, const StatCache& cache,
                           const std::vector<TreeFile>& tree_files, const Parent& parent,
                           std::vector<std::pair<std::string, git_oid>>& trees) {
  // The empty path is the key of the top tree.
  const git_oid* cached_top = cache.usable ? cache.tree_of("") : nullptr;
  // If a run ends after the ref moved but before the cache was saved, the cached top tree is still
  // the older one. It then differs from the parent's tree, and the trees are rebuilt in full
  // instead of being mixed from two snapshots.
  const bool trees_known =
      cached_top != nullptr && parent.has() && git_oid_equal(cached_top, git_commit_tree_id(parent.commit.get()));
  std::unordered_set<std::string> dirty;
  if (trees_known) dirty = changed_folders(cache, tree_files);
  TreeMaker maker(repo, objects, tree_files, trees_known ? &cache : nullptr, &dirty);
  auto made_tree = maker.make();
  if (!made_tree) return fail(std::move(made_tree.error()).context("working copy snapshot failed"));
  if (trees_known) {
    // The folders with no change keep their trees.
    for (const auto& t : cache.trees)
      if (!dirty.contains(t.first)) maker.trees.push_back(t);
    // The kept trees were appended after the newly made ones, so the two runs are merged into a
    // single order by path.
    std::sort(maker.trees.begin(), maker.trees.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  }
  trees = std::move(maker.trees);
  return *made_tree;
}

// Writes the commit of tree `tree_id` on top of `parent`, with a new
// change id in `change`; the ref is not moved.
Result<git_oid> write_commit(git_repository* repo, const std::string& description, const std::optional<Author>& author,
                             const git_oid& tree_id, const Parent& parent, std::array<std::uint8_t, 16>& change) {
  Tree tree;
  if (int trc = git_tree_lookup(tree.out(), repo, &tree_id); trc != 0) {
    return fail(libgit2_error(trc, "failed to write new commit"));
  }
  // make_signature reads the clock itself, so the author time is taken slightly before the
  // committer time below.
  auto author_sig =
      author ? make_signature(author->name, author->email) : make_signature(kSnapshotUserName, kSnapshotUserEmail);
  if (!author_sig) return fail(author_sig.error().context("failed to write new commit"));
  // Takes ownership at once, so the error returns that follow free the signature.
  Signature a;
  *a.out() = *author_sig;
  // One clock reading serves both the committer's seconds and the millisecond header. With two
  // readings, 10.999 and 11.001 could be recorded as 10.001.
  time::DateTime committed = time::now_local();
  Signature c;
  if (int src = git_signature_new(c.out(), kSnapshotUserName, kSnapshotUserEmail,
                                  static_cast<git_time_t>(committed.seconds), committed.offset / 60);
      src != 0) {
    return fail(libgit2_error(src, "failed to write new commit"));
  }

  auto drawn = random_change_id();
  if (!drawn) return fail(drawn.error().context("failed to write new commit"));
  change = *drawn;

  // The commit is built as text first because the extra headers must be in it before it is stored:
  // the commit id is the hash of the final bytes.
  Buf raw;
  const ::git_commit* parents[1] = {parent.commit.get()};
  int rc = git_commit_create_buffer(&raw.b, repo, a.get(), c.get(), nullptr, description.c_str(), tree.get(),
                                    parent.has() ? 1 : 0, parents);
  if (rc != 0) return fail(libgit2_error(rc, "failed to write new commit"));
  std::string content(raw.b.ptr, raw.b.size);
  // The first blank line ends the headers, whatever blank lines the description holds. Inserting
  // one past its first newline puts the new lines after the last header and before the blank line:
  // 42,000,000 nanoseconds give "committer-millis 42". If there is no blank line, they go at the
  // very end.
  std::size_t header_end = content.find("\n\n");
  if (header_end == std::string::npos) header_end = content.size() - 1;
  content.insert(header_end + 1, fmt::format("{} {}\n{} {}\n", kChangeIdHeader, reverse_hex(change), kMillisHeader,
                                             committed.nanos / 1'000'000));
  Odb odb;
  if (int orc = git_repository_odb(odb.out(), repo); orc != 0)
    return fail(libgit2_error(orc, "failed to write new commit"));
  git_oid commit_id;
  if (int wrc = git_odb_write(&commit_id, odb.get(), content.data(), content.size(), GIT_OBJECT_COMMIT); wrc != 0) {
    return fail(libgit2_error(wrc, "failed to write new commit"));
  }
  return commit_id;
}

}  // namespace

// The lock is a local and so is held until return, covering cleanup, reading the parent, writing
// and moving the ref. An empty optional means nothing changed; an error before the ref update
// leaves the branch where it was.
Result<std::optional<std::string>> snapshot_commit(JjRepo& handle, const std::string& description,
                                                   const std::optional<Author>& author, const FileLister& lister,
                                                   const KnownStat& known) {
  JjRepo::Impl& h = *handle.impl_;
  git_repository* repo = h.repo;

  auto lock = fs::FileLock::acquire(h.store_dir + "/snapshot.lock");
  if (!lock) return fail(lock.error().context("failed to start working copy mutation"));
  // Must come after the lock is obtained: run earlier, it could delete the temporary files of a
  // snapshot still being written.
  remove_leftovers(h.store_dir);

  auto files = listed_files(h.vault_root, lister);
  if (!files) return fail(std::move(files.error()));
  StatCache cache;
  // No result is checked here; make_trees consults cache.usable and rebuilds the trees when the
  // cache cannot serve.
  cache.load(h.store_dir + "/snapshot.index");
  Odb objects;
  if (int rc = git_repository_odb(objects.out(), repo); rc != 0)
    return fail(libgit2_error(rc, "working copy snapshot failed"));
  PackedWrites packed(repo);
  auto found = store_files(h.vault_root, *files, cache, objects.get(), packed, known);
  if (!found) return fail(std::move(found.error()));
  // Each element points at an entry inside found, so found must stay alive and unresized until the
  // cache has been saved.
  std::vector<TreeFile> tree_files;
  tree_files.reserve(files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    // A listed file that turned out not to be there is left out of the snapshot and does not fail
    // it.
    if (!(*found)[i].present) continue;
    tree_files.push_back({(*files)[i], &(*found)[i].entry, (*found)[i].to_read});
  }
  Parent parent;
  if (Status s = find_parent(repo, parent); !s) return fail(std::move(s.error()));
  std::vector<std::pair<std::string, git_oid>> trees;
  auto made_tree = make_trees(repo, objects.get(), cache, tree_files, parent, trees);
  if (!made_tree) return fail(std::move(made_tree.error()));
  const git_oid tree_id = *made_tree;
  // Called on the two paths where the trees are those of the newest snapshot: when nothing
  // changed, and after the ref has moved. Saving earlier would describe a snapshot that might
  // never be recorded.
  const auto save_cache = [&] { save_stat_cache(h.store_dir, tree_files, trees); };

  // The same tree: every object of it is in the store already.
  if (parent.has() && git_oid_equal(git_commit_tree_id(parent.commit.get()), &tree_id)) {
    // Worth saving even without a new commit: a file may have new stat data but the same bytes,
    // and the next run can then skip reading it.
    save_cache();
    return std::optional<std::string>();
  }
  std::array<std::uint8_t, 16> change{};
  auto commit_id = write_commit(repo, description, author, tree_id, parent, change);
  if (!commit_id) return fail(std::move(commit_id.error()));

  // Asked before the flush, so that the decision on folding below does not depend on what flushing
  // does to this state.
  const bool wrote_pack = packed.packing();
  // The ref must not name a commit whose objects are still waiting to be written, so a failed
  // flush returns before the branch is touched.
  if (Status written = packed.flush(); !written)
    return fail(std::move(written.error()).context("failed to write new commit"));
  // Everything is written; only now does the chain move.
  Reference ref;
  // Given a parent, libgit2 moves the ref only if it still names that commit. A first snapshot has
  // no old id to compare with and passes null.
  int rc = git_reference_create_matching(ref.out(), repo, kSnapshotRef, &*commit_id, 1,
                                         parent.has() ? &parent.id : nullptr, "skav snapshot");
  if (rc != 0) return fail(libgit2_error(rc, "failed to update working-copy pointer"));
  save_cache();
  // Runs only when this snapshot gathered no pack. The snapshot is already recorded by now, so its
  // id is returned whatever comes of the folding.
  if (!wrote_pack) fold_loose_objects(repo, *commit_id);
  return std::optional<std::string>(short_change_id(change));
}

// Follows first parents from the branch head. A store without snapshots gives an empty list, not
// an error. No lock is taken: the head is read once, and the commits behind it do not change.
Result<std::vector<SnapshotInfo>> list_snapshots(const JjRepo& handle, std::size_t limit) {
  git_repository* repo = handle.impl_->repo;
  std::vector<SnapshotInfo> out;
  if (limit == 0) return out;
  git_oid id;
  int rc = git_reference_name_to_id(&id, repo, kSnapshotRef);
  if (rc == GIT_ENOTFOUND) return out;
  if (rc != 0) return fail(libgit2_error(rc, "failed to evaluate revset"));
  while (out.size() < limit) {
    Commit c;
    if (int lrc = git_commit_lookup(c.out(), repo, &id); lrc != 0)
      return fail(libgit2_error(lrc, "failed to load commit"));
    SnapshotInfo s;
    auto change = parse_reverse_hex(header_field(c.get(), kChangeIdHeader));
    if (change) {
      s.change_id = short_change_id(*change);
    } else {
      // A commit written without a change id: its commit id stands in.
      s.change_id = short_change_id(std::span<const std::uint8_t>(git_commit_id(c.get())->id, 16));
    }
    s.commit_id = short_hex(*git_commit_id(c.get()));
    // The raw message keeps leading newlines, which git_commit_message would strip.
    const char* msg = git_commit_message_raw(c.get());
    s.description = msg != nullptr ? msg : "";
    const git_signature* author = git_commit_author(c.get());
    s.author_name = author->name != nullptr ? author->name : "";
    s.author_email = author->email != nullptr ? author->email : "";
    const git_signature* committer = git_commit_committer(c.get());
    // Git stores the offset in minutes, so 120 becomes 7200 seconds. An offset of a full day or
    // more is replaced by zero, which changes how the time is displayed but not the instant.
    std::int64_t offset = static_cast<std::int64_t>(committer->when.offset) * 60;
    if (offset > 86399 || offset < -86399) offset = 0;
    std::int64_t secs = committer->when.time;
    // One commit with a time that cannot be represented fails the whole listing.
    if (!time::is_representable(secs, static_cast<std::int32_t>(offset))) return fail("commit timestamp out of range");
    std::uint32_t millis = 0;
    std::string ms = header_field(c.get(), kMillisHeader);
    // At most three digits keeps the value within 999, so stoul cannot throw and 999 * 1,000,000
    // still fits in 32 bits. A missing or malformed header counts as zero milliseconds.
    if (!ms.empty() && ms.size() <= 3 &&
        std::all_of(ms.begin(), ms.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      millis = static_cast<std::uint32_t>(std::stoul(ms));
    }
    s.timestamp = time::DateTime{secs, millis * 1'000'000, static_cast<std::int32_t>(offset)};
    out.push_back(std::move(s));
    if (git_commit_parentcount(c.get()) == 0) break;
    // The id is copied out here because the pointer leads into the commit, which is freed at the
    // end of this pass.
    id = *git_commit_parent_id(c.get(), 0);
  }
  return out;
}

namespace {

// First line of the note. Reader and writer build the whole text from the same format, so changing
// this value makes existing notes stop matching.
constexpr std::string_view kNewestNoteMagic = "SKAVNEW1";

std::string full_hex(const git_oid& id) {
  // One byte more than the 40 digits, for the terminating NUL that git_oid_tostr writes.
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &id);
  return hex;
}

std::string newest_note_path(const std::string& store_dir) { return store_dir + "/newest.note"; }

// The commit the snapshot branch's loose ref file names, as 40 hex digits;
// nothing when the ref is packed, missing or not a plain id.
std::optional<std::string> loose_snapshot_ref(const std::string& store_dir) {
  auto text = fs::read_file_head(store_dir + "/" + kSnapshotRef, 128);
  // Digit 40 must be followed by a newline, which needs at least 41 bytes. A symbolic ref,
  // starting with "ref: ", fails here or at the digit check below.
  if (!text || text->size() < GIT_OID_HEXSZ + 1 || (*text)[GIT_OID_HEXSZ] != '\n') return std::nullopt;
  std::string id = text->substr(0, GIT_OID_HEXSZ);
  if (!std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return id;
}

}  // namespace

// Either writes a fresh note or removes the old one, so no note is left that failed the check.
// Failures are ignored and the write is not made durable, because a lost note merely costs the
// shortcut.
void note_newest_snapshot(const JjRepo& handle, std::string_view vault_root_hash) {
  const std::string& store = handle.store_dir();
  const std::string note = newest_note_path(store);
  git_oid id;
  // Read before the repository's own lookup, and the two must agree. If the branch moves in
  // between, no message is loaded and the note is removed.
  const auto ref = loose_snapshot_ref(store);
  // The commit the ref names now is the one whose description is checked:
  // another writer may have moved the branch meanwhile.
  Commit c;
  const char* message = nullptr;
  if (ref && git_reference_name_to_id(&id, handle.impl_->repo, kSnapshotRef) == 0 && full_hex(id) == *ref &&
      git_commit_lookup(c.out(), handle.impl_->repo, &id) == 0)
    message = git_commit_message_raw(c.get());
  // A message is loaded only if the ref was read, so the ref can be dereferenced below once this
  // test has passed.
  if (message == nullptr || std::string_view(message).find(vault_root_hash) == std::string_view::npos) {
    (void)::unlink(note.c_str());
    return;
  }
  (void)fs::write_file_atomic(note, fmt::format("{}\n{}\n{}\n", kNewestNoteMagic, *ref, vault_root_hash),
                              {.durable = false, .remove_stale_temps = false});
}

std::optional<std::string> snapshot_head_id(const std::string& vault_root) {
  const std::string store = vault_root + "/.skav/jj";
  // Applies the same containment check as open_workspace, since the path is read here without
  // going through it.
  if (!fs::check_stays_inside(vault_root, store)) return std::nullopt;
  return loose_snapshot_ref(store);
}

// Every doubt answers false: an empty hash, a missing note, or a ref that is packed or missing.
// With a 64-character hash the note is 9 + 41 + 65 = 115 bytes, well within the 256 read.
bool noted_newest_holds(const std::string& vault_root, std::string_view vault_root_hash) {
  const std::string store = vault_root + "/.skav/jj";
  if (vault_root_hash.empty() || !fs::check_stays_inside(vault_root, store)) return false;
  auto note = fs::read_file_head(newest_note_path(store), 256);
  const auto ref = loose_snapshot_ref(store);
  // The expected text is rebuilt from the ref as it is now, so a branch that has moved since the
  // note was written makes the comparison fail.
  return note && ref && *note == fmt::format("{}\n{}\n{}\n", kNewestNoteMagic, *ref, vault_root_hash);
}

struct SnapshotFiles::Impl {
  git_repository* repo = nullptr;
  Tree tree;
  ~Impl() {
    // The tree belongs to the repository and goes first.
    if (tree.p != nullptr) git_tree_free(tree.p);
    // Members are destroyed after this body runs, so without the reset the Tree's own destructor
    // would see the freed pointer.
    tree.p = nullptr;
    if (repo != nullptr) git_repository_free(repo);
  }
};

SnapshotFiles::SnapshotFiles(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SnapshotFiles::SnapshotFiles(SnapshotFiles&&) noexcept = default;
SnapshotFiles& SnapshotFiles::operator=(SnapshotFiles&&) noexcept = default;
SnapshotFiles::~SnapshotFiles() = default;

// Resolves the commit once and keeps its tree, so later reads go on seeing that snapshot even if
// the branch moves. On failure the Impl frees whatever was opened so far.
Result<SnapshotFiles> SnapshotFiles::open(const std::string& vault_root, const std::string& commit_id) {
  // Upper-case digits are refused. The 12 digits from list_snapshots lie within the allowed 4 to
  // 40.
  const bool hex = commit_id.size() >= GIT_OID_MINPREFIXLEN && commit_id.size() <= GIT_OID_HEXSZ &&
                   std::all_of(commit_id.begin(), commit_id.end(),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return fail(fmt::format("not a snapshot commit id: {}", commit_id));
  detail::ensure_libgit2();
  const std::string store = vault_root + "/.skav/jj";
  if (Status inside = fs::check_stays_inside(vault_root, store); !inside) return fail(std::move(inside.error()));
  if (!exists(store)) return fail(fmt::format("no snapshot store at {}", store));
  auto impl = std::make_unique<Impl>();
  auto opened = detail::open_checked(store, detail::OpenMode::Bare, "the snapshot store " + store);
  if (!opened) return fail(std::move(opened.error()).context(fmt::format("failed to load jj repo from {}", store)));
  impl->repo = *opened;
  git_oid id;
  if (int rc = git_oid_fromstrn(&id, commit_id.data(), commit_id.size()); rc != 0) return fail(libgit2_error(rc));
  Commit c;
  // A short id is padded with zeros by git_oid_fromstrn, so the lookup needs the number of digits
  // that count. A prefix shared by several commits is an error.
  if (int rc = git_commit_lookup_prefix(c.out(), impl->repo, &id, commit_id.size()); rc != 0)
    return fail(libgit2_error(rc, fmt::format("failed to load snapshot {}", commit_id)));
  // The tree holds its own reference, so the commit can be freed when this function returns.
  if (int rc = git_commit_tree(impl->tree.out(), c.get()); rc != 0)
    return fail(libgit2_error(rc, fmt::format("failed to load snapshot {}", commit_id)));
  return SnapshotFiles(std::move(impl));
}

Result<std::optional<std::string>> SnapshotFiles::read(const std::string& path) const {
  // The filter used when recording: a path it refuses cannot be in a snapshot, so the answer is
  // nothing and not an error.
  if (!keep_path(path)) return std::optional<std::string>();
  TreeEntry entry;
  int rc = git_tree_entry_bypath(entry.out(), impl_->tree.get(), path.c_str());
  if (rc == GIT_ENOTFOUND) return std::optional<std::string>();
  if (rc != 0) return fail(libgit2_error(rc, fmt::format("failed to read {}", path)));
  const git_filemode_t mode = git_tree_entry_filemode(entry.get());
  // Folders, symbolic links and submodule entries have other modes and count as no file.
  if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) return std::optional<std::string>();
  Blob blob;
  if (rc = git_blob_lookup(blob.out(), impl_->repo, git_tree_entry_id(entry.get())); rc != 0)
    return fail(libgit2_error(rc, fmt::format("failed to read {}", path)));
  // Copies the bytes before the blob is freed. The explicit length preserves NUL bytes, and an
  // empty file gives an empty string, which differs from the empty optional for no file.
  return std::optional<std::string>(std::in_place, static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                    static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

}  // namespace skav::history
