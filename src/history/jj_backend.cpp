#include "history/jj_backend.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <openssl/evp.h>

#include "base/compress/compress.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/parallel.hpp"
#include "history/git_support.hpp"
#include "history/pack_writer.hpp"
#include "types/state_dir.hpp"

namespace skav::history {

namespace {

using detail::libgit2_error;

constexpr const char* kSnapshotRef = "refs/heads/snapshots";
constexpr const char* kChangeIdHeader = "change-id";
constexpr const char* kMillisHeader = "committer-millis";
constexpr char kReverseHex[] = "zyxwvutsrqponmlk";
constexpr char kHex[] = "0123456789abcdef";
// The name of a snapshot's pack until it is complete and named after its
// checksum.
constexpr const char* kPackTemp = "tmp_pack_snapshot";

using detail::Owned;
using Index = Owned<git_index, git_index_free>;
using Commit = Owned<::git_commit, git_commit_free>;
using Signature = Owned<git_signature, git_signature_free>;
using Tree = Owned<git_tree, git_tree_free>;
using Odb = Owned<git_odb, git_odb_free>;
using Reference = Owned<git_reference, git_reference_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using Blob = Owned<git_blob, git_blob_free>;

struct Buf {
  git_buf b = GIT_BUF_INIT;
  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { git_buf_dispose(&b); }
};

std::string short_hex(const git_oid& id) {
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) {
    out += kHex[id.id[i] >> 4];
    out += kHex[id.id[i] & 0xF];
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A path component that no snapshot records.
bool is_excluded_component(std::string_view c) { return c == ".skav" || c == ".git"; }

bool keep_path(std::string_view path) {
  if (!fs::is_safe_relative_path(path)) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(start, end - start);
    if (is_excluded_component(c) || c == ".") return false;
    start = end + 1;
  }
  return true;
}

Result<std::array<std::uint8_t, 16>> random_change_id() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno).context("failed to draw a change id"));
    }
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::optional<std::vector<std::uint8_t>> parse_reverse_hex(std::string_view s) {
  if (s.empty() || s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const char* hi = std::strchr(kReverseHex, s[i]);
    const char* lo = std::strchr(kReverseHex, s[i + 1]);
    if (hi == nullptr || lo == nullptr || s[i] == '\0' || s[i + 1] == '\0') return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(((hi - kReverseHex) << 4) | (lo - kReverseHex)));
  }
  return out;
}

std::string header_field(const ::git_commit* c, const char* name) {
  Buf buf;
  if (git_commit_header_field(&buf.b, c, name) != 0) return {};
  std::string v(buf.b.ptr, buf.b.size);
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

Result<git_signature*> make_signature(const std::string& name, const std::string& email) {
  time::DateTime now = time::now_local();
  git_signature* sig = nullptr;
  int rc = git_signature_new(&sig, name.c_str(), email.c_str(), static_cast<git_time_t>(now.seconds),
                             now.offset / 60);
  if (rc != 0) return fail(libgit2_error(rc));
  return sig;
}

}  // namespace

struct JjRepo::Impl {
  std::string vault_root;
  std::string store_dir;
  git_repository* repo = nullptr;
  ~Impl() {
    if (repo != nullptr) git_repository_free(repo);
  }
};

JjRepo::JjRepo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JjRepo::JjRepo(JjRepo&&) noexcept = default;
JjRepo& JjRepo::operator=(JjRepo&&) noexcept = default;
JjRepo::~JjRepo() = default;
const std::string& JjRepo::vault_root() const { return impl_->vault_root; }
const std::string& JjRepo::store_dir() const { return impl_->store_dir; }

std::string reverse_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kReverseHex[b >> 4];
    out += kReverseHex[b & 0xF];
  }
  return out;
}

std::string short_change_id(std::span<const std::uint8_t> bytes) {
  std::string out = reverse_hex(bytes);
  if (out.size() > 12) out.resize(12);
  return out;
}

FileLister vault_walk_lister(scanner::ScanOptions options) {
  // The scan itself reports what it skips; the snapshot's walk stays quiet.
  options.verbose = false;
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
  if (::stat(vault_root.c_str(), &st) != 0) return fail(fmt::format("vault root does not exist: {}", vault_root));
  std::string store = vault_root + "/.skav/jj";
  // Never written through a link that leads out of the vault.
  if (Status inside = fs::check_stays_inside(vault_root, store); !inside) return fail(std::move(inside.error()));
  auto is_repo = [&] { return exists(store + "/HEAD") || exists(store + "/objects") || exists(store + "/refs"); };
  if (!is_repo()) {
    if (auto made = types::create_state_dirs(vault_root, store); !made) {
      return fail(Error(made.error().chain().back()).context(fmt::format("failed to create jj workspace dir: {}", store)));
    }
    // Two first snapshots may race to create the repository.
    auto lock = fs::FileLock::acquire(store + "/snapshot.lock");
    if (!lock) return fail(lock.error().context(fmt::format("failed to init jj workspace at {}", store)));
    if (!is_repo()) {
      git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
      opts.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_NO_REINIT;
      opts.initial_head = "snapshots";
      git_repository* created = nullptr;
      int rc = git_repository_init_ext(&created, store.c_str(), &opts);
      if (rc != 0) return fail(libgit2_error(rc, fmt::format("failed to init jj workspace at {}", store)));
      git_repository_free(created);
    }
  }
  auto impl = std::make_unique<JjRepo::Impl>();
  impl->vault_root = vault_root;
  impl->store_dir = store;
  auto opened = detail::open_checked(store, detail::OpenMode::Bare, "the snapshot store " + store);
  if (!opened) return fail(std::move(opened.error()).context(fmt::format("failed to load jj repo from {}", store)));
  impl->repo = *opened;
  return JjRepo(std::move(impl));
}

namespace {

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
constexpr std::string_view kStatCacheMagic = "SKAVSTC1";

struct StatCache {
  std::vector<std::pair<std::string_view, FileStamp>> files;  // by path, into `bytes` or `owned`
  // Every folder's tree (the top one as ""), by path; empty when unknown.
  std::vector<std::pair<std::string, git_oid>> trees;
  struct timespec written {};
  bool usable = false;

  void load(const std::string& path) {
    struct stat cst {};
    if (::stat(path.c_str(), &cst) != 0) return;
    auto read = fs::read_file(path);
    if (!read) return;
    bytes = std::move(*read);
    if (!parse(bytes) && !(bytes.starts_with("DIRC") && take_git_index(path))) {
      // A damaged cache only costs speed: it is started afresh.
      files.clear();
      trees.clear();
      return;
    }
    written = cst.st_mtim;
    usable = true;
  }

  // The entry of each of `paths` (by path too), or null: one walk down
  // both lists.
  std::vector<const FileStamp*> entries_of(const std::vector<std::string>& paths) const {
    std::vector<const FileStamp*> out(paths.size(), nullptr);
    if (!usable) return out;
    for (std::size_t i = 0, k = 0; i < paths.size() && k < files.size();) {
      if (const int c = std::string_view(paths[i]).compare(files[k].first); c == 0) {
        out[i++] = &files[k++].second;
      } else if (c < 0) {
        ++i;
      } else {
        ++k;
      }
    }
    return out;
  }

  // The cached entry `e` when it still stands for a file whose status is
  // `now`, else null.
  const FileStamp* fresh(const FileStamp* cached, const FileStamp& now) const {
    if (cached == nullptr) return nullptr;
    const FileStamp& e = *cached;
    auto before_cache = [&](std::int64_t s, std::uint32_t ns) {
      return s < written.tv_sec || (s == written.tv_sec && ns < static_cast<std::uint64_t>(written.tv_nsec));
    };
    if (!e.same_status(now) || e.mode != now.mode || !before_cache(now.mtime_s, now.mtime_ns) ||
        !before_cache(now.ctime_s, now.ctime_ns))
      return nullptr;
    return &e;
  }

  const git_oid* tree_of(std::string_view folder) const {
    const auto at = std::lower_bound(trees.begin(), trees.end(), folder,
                                     [](const auto& t, std::string_view p) { return t.first < p; });
    return at != trees.end() && at->first == folder ? &at->second : nullptr;
  }

 private:
  std::string bytes;
  std::deque<std::string> owned;

  // The form save_stat_cache writes: the magic, the counts, the entries, the
  // trees, and the SHA-1 of all that.
  bool parse(std::string_view b) {
    if (b.size() < kStatCacheMagic.size() + 16 + 20 || !b.starts_with(kStatCacheMagic)) return false;
    const std::string_view body = b.substr(0, b.size() - 20);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20 ||
        std::memcmp(digest, b.data() + body.size(), 20) != 0)
      return false;
    std::size_t at = kStatCacheMagic.size();
    const auto take = [&](void* out, std::size_t n) {
      if (body.size() - at < n) return false;
      std::memcpy(out, body.data() + at, n);
      at += n;
      return true;
    };
    const auto take_view = [&](std::string_view& out) {
      std::uint32_t n = 0;
      if (!take(&n, sizeof n) || body.size() - at < n) return false;
      out = body.substr(at, n);
      at += n;
      return true;
    };
    const auto take_text = [&](std::string& out) {
      std::string_view v;
      if (!take_view(v)) return false;
      out.assign(v);
      return true;
    };
    std::uint64_t nfiles = 0, ntrees = 0;
    // (Each entry takes at least this many bytes, so a count is never
    // believed past what the file can hold.)
    constexpr std::size_t kLeastFile = 76, kLeastTree = 24;
    if (!take(&nfiles, 8) || !take(&ntrees, 8) || nfiles > body.size() / kLeastFile ||
        ntrees > body.size() / kLeastTree)
      return false;
    files.resize(nfiles);
    for (auto& [p, e] : files) {
      if (!take_view(p) || !take(&e.mtime_s, 8) || !take(&e.ctime_s, 8) || !take(&e.mtime_ns, 4) ||
          !take(&e.ctime_ns, 4) || !take(&e.dev, 8) || !take(&e.ino, 8) || !take(&e.size, 8) || !take(&e.mode, 4) ||
          !take(e.id.id, 20))
        return false;
    }
    trees.resize(ntrees);
    for (auto& [p, id] : trees)
      if (!take_text(p) || !take(id.id, 20)) return false;
    const auto by_name = [](const auto& x, const auto& y) { return x.first < y.first; };
    return at == body.size() && std::is_sorted(files.begin(), files.end(), by_name) &&
           std::is_sorted(trees.begin(), trees.end(), by_name);
  }

  bool take_git_index(const std::string& path) {
    Index index;
    if (git_index_open(index.out(), path.c_str()) != 0) return false;
    for (std::size_t i = 0, n = git_index_entrycount(index.get()); i < n; ++i) {
      const git_index_entry* e = git_index_get_byindex(index.get(), i);
      if (e == nullptr || git_index_entry_stage(e) != 0) continue;
      FileStamp f;
      f.mtime_s = e->mtime.seconds;
      f.mtime_ns = e->mtime.nanoseconds;
      f.ctime_s = e->ctime.seconds;
      f.ctime_ns = e->ctime.nanoseconds;
      f.dev = e->dev;
      f.ino = e->ino;
      f.size = e->file_size;
      f.mode = e->mode;
      f.id = e->id;
      files.emplace_back(owned.emplace_back(e->path), f);
    }
    // (That index held 32 bits of each number: an entry of a larger one
    // never matches and is read again.)
    std::sort(files.begin(), files.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return true;
  }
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
                     const std::vector<std::pair<std::string, git_oid>>& trees) {
  std::string out;
  std::size_t bytes = kStatCacheMagic.size() + 36;
  for (const TreeFile& f : files) bytes += f.path.size() + 76;
  for (const auto& t : trees) bytes += t.first.size() + 24;
  out.reserve(bytes);
  out += kStatCacheMagic;
  const auto put = [&](const void* v, std::size_t n) { out.append(static_cast<const char*>(v), n); };
  const auto put_text = [&](std::string_view t) {
    const auto n = static_cast<std::uint32_t>(t.size());
    put(&n, 4);
    out += t;
  };
  const std::uint64_t nfiles = files.size(), ntrees = trees.size();
  put(&nfiles, 8);
  put(&ntrees, 8);
  for (const TreeFile& f : files) {
    const FileStamp& e = *f.stamp;
    put_text(f.path);
    put(&e.mtime_s, 8);
    put(&e.ctime_s, 8);
    put(&e.mtime_ns, 4);
    put(&e.ctime_ns, 4);
    put(&e.dev, 8);
    put(&e.ino, 8);
    put(&e.size, 8);
    put(&e.mode, 4);
    put(e.id.id, 20);
  }
  for (const auto& [p, id] : trees) {
    put_text(p);
    put(id.id, 20);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const std::string path = store + "/snapshot.index";
  if (EVP_Digest(out.data(), out.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20) {
    ::unlink(path.c_str());
    return;
  }
  put(digest, 20);
  if (!fs::write_file_atomic(path, out, {.durable = false}))
    ::unlink(path.c_str());
}

// The blob id git gives `content`: the SHA-1 of its object header and
// bytes (OpenSSL's, several times faster than libgit2's own).
Result<git_oid> blob_id(std::string_view content) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const std::string head = fmt::format("blob {}", content.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(sha.get(), head.data(), head.size() + 1) != 1 ||
      EVP_DigestUpdate(sha.get(), content.data(), content.size()) != 1 ||
      EVP_DigestFinal_ex(sha.get(), digest, &length) != 1 || length != GIT_OID_RAWSZ) {
    return fail("SHA-1 failed");
  }
  git_oid id;
  git_oid_fromraw(&id, digest);
  return id;
}

// One vault file as a snapshot finds it: its status, mode and id (when
// the stat cache knows it or once it is read) and the bytes to store.
struct Found {
  bool present = false;     // false: it vanished, or is neither a file nor a link
  bool to_read = false;     // the stat cache does not know it
  bool link = false;
  std::size_t link_size = 0;
  FileStamp entry{};
  std::string content;      // what was read; its zlib stream when `deflated`
  std::size_t size = 0;     // of what was read
  bool deflated = false;
  std::optional<Error> error;
};

// The stat data of one vault file, and whether the stat cache knows its
// id; safe on several threads at once.
void stat_file(const StatCache& cache, const FileStamp* cached, const std::string& root, const std::string& rel, Found& out,
               const KnownStat& known) {
  struct stat st {};
  if (const struct stat* taken = known ? known(rel) : nullptr; taken && S_ISREG(taken->st_mode)) {
    st = *taken;
  } else if (const std::string full = root + "/" + rel; ::lstat(full.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) out.error = Error::from_errno(errno).context(fmt::format("failed to read {}", rel));
    return;
  }
  out.entry.take(st);
  if (S_ISLNK(st.st_mode)) {
    out.entry.mode = GIT_FILEMODE_LINK;
  } else if (S_ISREG(st.st_mode)) {
    out.entry.mode = (st.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  } else {
    return;
  }
  if (const FileStamp* known_stamp = cache.fresh(cached, out.entry); known_stamp != nullptr) {
    out.entry.id = known_stamp->id;
    out.present = true;
    return;
  }
  out.to_read = true;
  out.link = S_ISLNK(st.st_mode);
  out.link_size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256);
}

// Reads and hashes a file stat_file could not place; safe on several
// threads at once.
void read_found(const std::string& root, const std::string& rel, Found& out) {
  const std::string full = root + "/" + rel;
  if (out.link) {
    std::string target(out.link_size + 1, '\0');
    ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
    if (n < 0) {
      if (errno != ENOENT) out.error = Error::from_errno(errno).context(fmt::format("failed to read {}", rel));
      return;
    }
    target.resize(static_cast<std::size_t>(n));
    out.content = std::move(target);
  } else {
    // Never waits on a FIFO put in the file's place since the stat.
    auto bytes = fs::read_state_file(full, fs::kNoSizeLimit);
    if (!bytes) {
      out.error = std::move(bytes.error());
      return;
    }
    if (!*bytes) return;
    out.content = std::move(**bytes);
    // What was read is what is recorded, even if the file grew meanwhile.
    out.entry.size = out.content.size();
  }
  out.size = out.content.size();
  auto id = blob_id(out.content);
  if (!id) {
    out.error = std::move(id.error());
    return;
  }
  out.entry.id = *id;
  out.present = true;
}

// What a snapshot killed half way leaves in the store: libgit2's
// temporary object and pack files and the lock files of the ref and the
// stat cache. Every writer of the store holds the snapshot lock, so whatever of these
// exists while it is held belongs to no live writer; a ref lock left
// behind would otherwise fail every later snapshot.
void remove_leftovers(const std::string& store) {
  for (const char* lock : {"/refs/heads/snapshots.lock", "/snapshot.index.lock"}) ::unlink((store + lock).c_str());
  const std::string objects = store + "/objects";
  auto listed = fs::list_dir(objects);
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
    if (e.name.starts_with("pack-") && e.name.ends_with(".pack") && !exists(base + ".idx"))
      ::unlink((base + ".pack").c_str());
  }
}

// Level of the zlib streams in a snapshot's pack: zlib's default. Level 1,
// with the compression spread over the cores, makes a first snapshot
// under a tenth faster and its pack about 5% larger.
constexpr int kPackLevel = -1;
// Content held whole before it is compressed, on every core at once.
constexpr std::size_t kCompressBatch = 8 << 20;

// The in-memory store of one snapshot's new objects, behind a gate: the
// odb keeps every backend it was given for the life of the repository
// handle, so once the snapshot is written the gate closes and later writes
// pass on to the stores below, as before it opened. Objects are held
// compressed; only the last batch of them is held whole. Compressed ones
// wait in an unnamed spill file, read back as the pack is written: a first
// snapshot of a large vault would otherwise hold all its pages at once.
// Without a spill file they are held in memory.
struct GatedPack {
  git_odb_backend parent;
  git_odb_backend* loose = nullptr;  // where writes go once it is closed
  bool open = true;
  struct Held {
    git_oid id;
    git_object_t type;
    std::size_t size;
    std::string bytes;  // the content, or from `compressed` on, its zlib stream
    bool deflated = false;
    bool spilled = false;  // the zlib stream lies in the spill file instead
    std::uint64_t spill_at = 0;
    std::uint64_t spill_size = 0;
  };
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
  std::vector<Held> held;  // in the order written
  std::unordered_map<git_oid, std::size_t, OidHash, OidEqual> where;
  std::size_t compressed = 0;  // held[0, compressed) are deflated
  std::size_t whole_bytes = 0;  // content of the rest
  int spill_fd = -1;
  std::uint64_t spill_end = 0;

  // An unnamed file beside the objects; none (objects stay in memory)
  // where the file system offers no such file.
  void open_spill(const std::string& dir) {
#ifdef O_TMPFILE
    spill_fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  }
  // Moves a deflated object's stream to the spill file; on a failed
  // write it stays in memory.
  void spill(Held& h) {
    if (spill_fd < 0 || !h.deflated || h.spilled) return;
    if (fs::write_all_at(spill_fd, spill_end, h.bytes) != 0) return;
    h.spill_at = spill_end;
    h.spill_size = h.bytes.size();
    spill_end += h.bytes.size();
    h.spilled = true;
    std::string().swap(h.bytes);
  }
  // A held object's zlib stream, into `out` when it was spilled.
  Result<std::string_view> stream_of(const Held& h, std::string& out) const {
    if (!h.spilled) return std::string_view(h.bytes);
    out.resize(h.spill_size);
    std::size_t got = 0;
    if (int err = fs::read_full_at(spill_fd, h.spill_at, out.data(), out.size(), got))
      return fail(Error::from_errno(err).context("failed to read back a held object"));
    if (got != out.size()) return fail("failed to read back a held object: the spill file is short");
    return std::string_view(out);
  }

  static GatedPack* of(git_odb_backend* b) { return reinterpret_cast<GatedPack*>(b); }
  const Held* find(const git_oid* id) const {
    auto it = where.find(*id);
    return it == where.end() ? nullptr : &held[it->second];
  }

  // Compresses what is held whole; the first failure is returned.
  Status compress_rest() {
    const std::size_t from = compressed;
    const std::size_t n = held.size() - from;
    std::vector<std::optional<Error>> failed(n);
    parallel_for(n, usable_cores(), [&](std::size_t i) {
      Held& h = held[from + i];
      if (h.deflated) return;  // done before a failure elsewhere stopped the batch
      auto deflated = compress::zlib_deflate(h.bytes, kPackLevel);
      if (!deflated) {
        failed[i] = std::move(deflated.error());
        return;
      }
      h.bytes = std::move(*deflated);
      h.deflated = true;
    });
    for (std::optional<Error>& e : failed) {
      if (e) return fail(std::move(*e));
    }
    for (std::size_t i = from; i < held.size(); ++i) spill(held[i]);
    compressed = held.size();
    whole_bytes = 0;
    return {};
  }

  static int read(void** data, std::size_t* len, git_object_t* type, git_odb_backend* b, const git_oid* id) {
    const Held* h = of(b)->find(id);
    if (h == nullptr) return GIT_ENOTFOUND;
    std::string inflated;
    if (h->deflated) {
      std::string spilled;
      auto stream = of(b)->stream_of(*h, spilled);
      if (!stream) {
        git_error_set_str(GIT_ERROR_OS, stream.error().message().c_str());
        return GIT_ERROR;
      }
      auto content = compress::zlib_inflate(*stream, h->size + 1);
      if (!content || content->size() != h->size) {
        git_error_set_str(GIT_ERROR_ZLIB, "held object does not inflate to its size");
        return GIT_ERROR;
      }
      inflated = std::move(*content);
    }
    const std::string& content = h->deflated ? inflated : h->bytes;
    // libgit2 frees what a backend reads, so it must allocate it.
    void* out = git_odb_backend_data_alloc(b, h->size + 1);
    if (out == nullptr) return GIT_ERROR;
    std::memcpy(out, content.data(), h->size);
    static_cast<char*>(out)[h->size] = '\0';
    *data = out;
    *len = h->size;
    *type = h->type;
    return 0;
  }
  static int read_header(std::size_t* len, git_object_t* type, git_odb_backend* b, const git_oid* id) {
    const Held* h = of(b)->find(id);
    if (h == nullptr) return GIT_ENOTFOUND;
    *len = h->size;
    *type = h->type;
    return 0;
  }
  static int exists(git_odb_backend* b, const git_oid* id) { return of(b)->find(id) != nullptr ? 1 : 0; }
  static int write(git_odb_backend* b, const git_oid* id, const void* data, std::size_t len, git_object_t type) {
    GatedPack& g = *of(b);
    if (!g.open) return g.loose->write(g.loose, id, data, len, type);
    if (type < GIT_OBJECT_COMMIT || type > GIT_OBJECT_TAG) {
      git_error_set_str(GIT_ERROR_ODB, "object of a type a pack cannot hold");
      return GIT_ERROR;
    }
    if (g.where.contains(*id)) return 0;
    try {
      if (Status s = g.hold(*id, type, std::string(static_cast<const char*>(data), len)); !s) {
        git_error_set_str(GIT_ERROR_ZLIB, s.error().message().c_str());
        return GIT_ERROR;
      }
    } catch (const std::bad_alloc&) {
      git_error_set_oom();
      return GIT_ERROR;
    }
    return 0;
  }
  // Takes an object whose id the caller computed, and from time to time
  // compresses what it holds whole.
  Status hold(const git_oid& id, git_object_t type, std::string content) {
    if (where.contains(id)) return {};
    const std::size_t len = content.size();
    held.push_back(Held{id, type, len, std::move(content)});
    where.emplace(id, held.size() - 1);
    whole_bytes += len;
    if (whole_bytes >= kCompressBatch) return compress_rest();
    return {};
  }
  // The same for an object its caller compressed already (`size` bytes
  // whole); it goes before the objects still held whole.
  void hold_deflated(const git_oid& id, git_object_t type, std::size_t size, std::string deflated) {
    if (where.contains(id)) return;
    if (compressed == held.size()) {
      held.push_back(Held{id, type, size, std::move(deflated), true});
      where.emplace(id, held.size() - 1);
      compressed = held.size();
      spill(held.back());
      return;
    }
    // Whole objects are held from `compressed` on: the new one takes the
    // first of their places, which moves to the end.
    const std::size_t slot = compressed;
    held.push_back(std::move(held[slot]));
    where[held.back().id] = held.size() - 1;
    held[slot] = Held{id, type, size, std::move(deflated), true};
    where.emplace(id, slot);
    ++compressed;
    spill(held[slot]);
  }
  // Drops what it holds; later writes go loose.
  void close() {
    open = false;
    std::vector<Held>().swap(held);
    decltype(where)().swap(where);
    compressed = whole_bytes = 0;
    if (spill_fd >= 0) ::close(spill_fd);
    spill_fd = -1;
    spill_end = 0;
  }
  static void free(git_odb_backend* b) {
    if (of(b)->spill_fd >= 0) ::close(of(b)->spill_fd);
    if (of(b)->loose) of(b)->loose->free(of(b)->loose);
    delete of(b);
  }
};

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
  void stored_one() {
    if (++stored_ < kPackFrom || gate_ || failed_) return;
    failed_ = true;
    Odb odb;
    if (git_repository_odb(odb.out(), repo_) != 0) return;
    auto* gate = new (std::nothrow) GatedPack();
    if (gate == nullptr) return;
    const std::string objects = std::string(git_repository_commondir(repo_)) + "objects";
    if (git_odb_backend_loose(&gate->loose, objects.c_str(), -1, 0, 0, 0) != 0) {
      gate->loose = nullptr;
      GatedPack::free(&gate->parent);
      return;
    }
    gate->open_spill(objects);
    git_odb_init_backend(&gate->parent, GIT_ODB_BACKEND_VERSION);
    gate->parent.read = GatedPack::read;
    gate->parent.read_header = GatedPack::read_header;
    gate->parent.exists = GatedPack::exists;
    gate->parent.write = GatedPack::write;
    gate->parent.free = GatedPack::free;
    // Above every store the repository has, so that writes land here; the
    // odb owns it from now on.
    if (git_odb_add_backend(odb.get(), &gate->parent, 1000) != 0) {
      GatedPack::free(&gate->parent);
      return;
    }
    gate_ = gate;
    failed_ = false;
  }

  // True once new objects gather for the pack.
  bool packing() const { return gate_ != nullptr; }

  // Where new blobs go: gathered for the pack once it has opened, else
  // loose through the odb. `deflated`: the content is the blob's zlib
  // stream, of `size` bytes whole (only while packing).
  Status store_blob(git_odb* odb, const git_oid& id, std::string content, bool deflated = false,
                    std::size_t size = 0) {
    if (gate_) {
      try {
        if (deflated) {
          gate_->hold_deflated(id, GIT_OBJECT_BLOB, size, std::move(content));
          return {};
        }
        return gate_->hold(id, GIT_OBJECT_BLOB, std::move(content));
      } catch (const std::bad_alloc&) {
        return fail("out of memory");
      }
    }
    if (deflated) return fail("a compressed blob with no pack to take it");
    git_oid written;
    if (int rc = git_odb_write(&written, odb, content.data(), content.size(), GIT_OBJECT_BLOB); rc != 0)
      return fail(libgit2_error(rc));
    if (!git_oid_equal(&written, &id)) return fail("the store gave a blob another id");
    return {};
  }

  // Writes what was gathered as a pack with its index, made from the ids
  // and offsets known here rather than by reading the pack back; the pack
  // goes in first and the index last, under names from the pack's
  // checksum, as git names them.
  Status flush() {
    if (!gate_) return {};
    if (gate_->held.empty()) {
      close();
      return {};
    }
    if (Status s = gate_->compress_rest(); !s) return s;
    std::vector<std::array<std::uint8_t, 20>> ids;
    ids.reserve(gate_->held.size());
    for (const GatedPack::Held& h : gate_->held) {
      auto& id = ids.emplace_back();
      std::memcpy(id.data(), h.id.id, id.size());
    }
    std::string scratch;  // a spilled object's stream, read back
    const auto fetch = [&](std::size_t i) -> Result<PackObject> {
      const GatedPack::Held& h = gate_->held[i];
      auto stream = gate_->stream_of(h, scratch);
      if (!stream) return fail(std::move(stream.error()));
      return PackObject{.type = static_cast<int>(h.type), .size = h.size, .deflated = *stream};
    };
    const std::string dir = std::string(git_repository_commondir(repo_)) + "objects/pack";
    if (auto made = fs::create_dirs(dir); !made) return made;
    const std::string temp = dir + "/" + kPackTemp;
    PackLayout layout;
    fs::WriteOptions read_only;
    read_only.mode = 0444;
    Status written = fs::write_file_atomic_pieces(
        temp, [&](const fs::PieceSink& sink) { return write_pack(gate_->held.size(), fetch, sink, &layout); },
        read_only);
    if (!written) return written;
    auto index = pack_index(ids, layout);
    if (!index) return fail(std::move(index.error()));
    std::string name = dir + "/pack-";
    for (std::uint8_t b : layout.checksum) {
      name += kHex[b >> 4];
      name += kHex[b & 0xF];
    }
    if (::rename(temp.c_str(), (name + ".pack").c_str()) != 0) {
      Error e = Error::from_errno(errno).context(fmt::format("failed to place {}.pack", name));
      ::unlink(temp.c_str());
      return fail(std::move(e));
    }
    if (Status s = fs::write_file_atomic(name + ".idx", *index, read_only); !s) return s;
    close();
    Odb odb;
    if (int rc = git_repository_odb(odb.out(), repo_); rc != 0) return fail(libgit2_error(rc));
    if (int rc = git_odb_refresh(odb.get()); rc != 0) return fail(libgit2_error(rc));
    return {};
  }

 private:
  void close() {
    if (!gate_) return;
    gate_->close();
    gate_ = nullptr;
  }
  git_repository* repo_;
  GatedPack* gate_ = nullptr;
  std::size_t stored_ = 0;
  bool failed_ = false;
};

// --- folding small snapshots' objects into a pack ---------------------------

// A small snapshot writes its few objects loose, a file (and a disk block)
// each, and its trees whole: the vault's top tree is written again for
// every edit of a page in it. Such objects are folded into the store's
// small pack, which is written anew with them added: its own objects are
// copied as they stand, and each new tree or page that had a version in
// the snapshot before, kept in that pack or folded with it, is stored as
// the change from it (from the whole object that version is the change
// from, so no chain is longer than one). Past this size, which bounds what
// a fold copies, the pack is left as it is and a new one is started.
constexpr std::uint64_t kSmallPackCap = std::uint64_t{512} << 10;
// At most this many loose objects are folded at once (a store written by an
// older build may hold a great many); the rest wait for later snapshots.
constexpr std::size_t kFoldAtMost = 4096;
// Loose objects wait until there are this many, a few snapshots' worth, so
// that the pack's writes and flushes to disk come once for several of them.
constexpr std::size_t kFoldFrom = 16;

bool parse_hex_id(std::string_view hex, git_oid& id) {
  return hex.size() == GIT_OID_HEXSZ && git_oid_fromstrn(&id, hex.data(), hex.size()) == 0;
}

struct LooseFile {
  git_oid id;
  std::string path;
};

std::vector<LooseFile> loose_objects(const std::string& objects) {
  std::vector<LooseFile> out;
  auto dirs = fs::list_dir(objects);
  if (!dirs) return out;
  for (const fs::DirEntry& d : *dirs) {
    if (d.name.size() != 2 || !std::isxdigit(static_cast<unsigned char>(d.name[0])) ||
        !std::isxdigit(static_cast<unsigned char>(d.name[1])))
      continue;
    auto files = fs::list_dir(objects + "/" + d.name);
    if (!files) continue;
    for (const fs::DirEntry& f : *files) {
      git_oid id;
      if (f.name.size() != GIT_OID_HEXSZ - 2 || !parse_hex_id(d.name + f.name, id)) continue;
      out.push_back({id, objects + "/" + d.name + "/" + f.name});
      if (out.size() >= kFoldAtMost) return out;
    }
  }
  return out;
}

// For each tree and page of tree `now` that differs from the one at the
// same path of tree `before`: the id of that one.
void previous_versions(git_repository* repo, const git_oid& now, const git_oid& before, int depth,
                       std::unordered_map<git_oid, git_oid, GatedPack::OidHash, GatedPack::OidEqual>& out) {
  if (git_oid_equal(&now, &before) || depth > 64) return;
  out.emplace(now, before);
  Tree a, b;
  if (git_tree_lookup(a.out(), repo, &now) != 0 || git_tree_lookup(b.out(), repo, &before) != 0) return;
  for (std::size_t i = 0, n = git_tree_entrycount(a.get()); i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(a.get(), i);
    const git_tree_entry* old = git_tree_entry_byname(b.get(), git_tree_entry_name(e));
    if (old == nullptr || git_tree_entry_type(old) != git_tree_entry_type(e) ||
        git_oid_equal(git_tree_entry_id(old), git_tree_entry_id(e)))
      continue;
    if (git_tree_entry_type(e) == GIT_OBJECT_TREE) {
      previous_versions(repo, *git_tree_entry_id(e), *git_tree_entry_id(old), depth + 1, out);
    } else if (git_tree_entry_type(e) == GIT_OBJECT_BLOB) {
      out.emplace(*git_tree_entry_id(e), *git_tree_entry_id(old));
    }
  }
}

// The store's small pack: its bytes and index, when one sound pack under
// the size cap is there (the smallest, if several).
struct SmallPack {
  std::string name;  // the path without ".pack"
  std::string bytes;
  PackIndex index;
};

std::optional<SmallPack> small_pack(const std::string& pack_dir) {
  auto listed = fs::list_dir(pack_dir);
  if (!listed) return std::nullopt;
  std::optional<std::pair<std::uint64_t, std::string>> best;
  for (const fs::DirEntry& e : *listed) {
    if (!e.name.starts_with("pack-") || !e.name.ends_with(".pack")) continue;
    const std::string name = pack_dir + "/" + e.name.substr(0, e.name.size() - 5);
    struct stat st {};
    if (::lstat((name + ".pack").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= kSmallPackCap || !exists(name + ".idx")) continue;
    // A pack git keeps, or holds more about (a reverse index, a bitmap), is
    // left to git.
    if (exists(name + ".keep") || exists(name + ".rev") || exists(name + ".bitmap") || exists(name + ".promisor") ||
        exists(name + ".mtimes"))
      continue;
    if (!best || size < best->first) best.emplace(size, name);
  }
  if (!best) return std::nullopt;
  SmallPack p;
  p.name = best->second;
  auto bytes = fs::read_file(p.name + ".pack");
  auto idx = fs::read_file(p.name + ".idx");
  if (!bytes || !idx) return std::nullopt;
  auto index = read_pack_index(*idx);
  if (!index) return std::nullopt;
  p.bytes = std::move(*bytes);
  p.index = std::move(*index);
  const std::string_view b = p.bytes;
  const auto* u = reinterpret_cast<const unsigned char*>(b.data());
  if (b.size() < 32 || b.substr(0, 4) != "PACK" || u[4] != 0 || u[5] != 0 || u[6] != 0 || u[7] != 2) return std::nullopt;
  const std::uint32_t count = (std::uint32_t{u[8]} << 24) | (std::uint32_t{u[9]} << 16) | (std::uint32_t{u[10]} << 8) | u[11];
  if (count != p.index.entries.size() ||
      std::memcmp(b.data() + b.size() - 20, p.index.pack_checksum.data(), 20) != 0)
    return std::nullopt;
  for (const PackEntry& e : p.index.entries)
    if (e.offset < 12 || e.offset >= b.size() - 20) return std::nullopt;
  return p;
}

// Folds the store's loose objects into its small pack (see kSmallPackCap)
// once there are kFoldFrom of them, the trees and pages of each snapshot
// whose commit is among them kept as the change from their previous
// version where that pays. Runs under the snapshot lock, once the snapshot
// `head` is recorded: a failure leaves the objects loose, as they were,
// and the store sound.
void fold_loose_objects(git_repository* repo, const git_oid& head) {
  const std::string objects = std::string(git_repository_commondir(repo)) + "objects";
  std::vector<LooseFile> loose = loose_objects(objects);
  if (loose.size() < kFoldFrom) return;
  const std::string pack_dir = objects + "/pack";
  if (!fs::create_dirs(pack_dir)) return;
  std::optional<SmallPack> old = small_pack(pack_dir);

  using OidIndex = std::unordered_map<git_oid, std::uint64_t, GatedPack::OidHash, GatedPack::OidEqual>;
  OidIndex in_old;  // id -> offset in the old small pack
  std::unordered_map<std::uint64_t, git_oid> at_offset;
  if (old) {
    for (const PackEntry& e : old->index.entries) {
      git_oid id;
      std::memcpy(id.id, e.id.data(), 20);
      in_old.emplace(id, e.offset);
      at_offset.emplace(e.offset, id);
    }
  }
  OidIndex is_loose;
  for (std::size_t i = 0; i < loose.size(); ++i) is_loose.emplace(loose[i].id, i);

  // The previous versions, along the chain of snapshots written loose.
  std::unordered_map<git_oid, git_oid, GatedPack::OidHash, GatedPack::OidEqual> previous;
  git_oid at = head;
  for (std::size_t n = 0; n < kFoldAtMost && is_loose.count(at); ++n) {
    Commit commit, parent;
    if (git_commit_lookup(commit.out(), repo, &at) != 0 || git_commit_parentcount(commit.get()) == 0) break;
    at = *git_commit_parent_id(commit.get(), 0);
    if (git_commit_lookup(parent.out(), repo, &at) != 0) break;
    previous_versions(repo, *git_commit_tree_id(commit.get()), *git_commit_tree_id(parent.get()), 0, previous);
  }

  // Each object after its previous version, when that is folded too.
  std::vector<std::size_t> order;
  std::vector<std::uint8_t> placed(loose.size(), 0);
  for (std::size_t i = 0; i < loose.size(); ++i) {
    std::vector<std::size_t> chain;
    for (std::size_t k = i; !placed[k];) {
      placed[k] = 1;
      chain.push_back(k);
      auto p = previous.find(loose[k].id);
      if (p == previous.end()) break;
      auto l = is_loose.find(p->second);
      if (l == is_loose.end()) break;
      k = static_cast<std::size_t>(l->second);
    }
    order.insert(order.end(), chain.rbegin(), chain.rend());
  }

  Odb odb;
  if (git_repository_odb(odb.out(), repo) != 0) return;
  struct Added {
    git_oid id{};
    int type = 0;
    std::uint64_t size = 0;
    std::string deflated{};
    std::uint64_t base_offset = 0;       // a base in the old pack
    std::size_t base_object = PackObject::npos;  // or one added before it
    std::string whole{};                 // the content, while it may serve as a base
  };
  std::vector<Added> added;
  OidIndex in_new;  // id -> place in `added`
  const auto read = [&](const git_oid& id, std::string& out, git_object_t& type) {
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb.get(), &id) != 0) return false;
    type = git_odb_object_type(raw);
    out.assign(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));
    git_odb_object_free(raw);
    return true;
  };
  for (std::size_t i : order) {
    const git_oid& id = loose[i].id;
    if (in_old.count(id) || in_new.count(id)) continue;
    Added a;
    a.id = id;
    git_object_t type = GIT_OBJECT_INVALID;
    if (!read(id, a.whole, type)) return;
    a.type = static_cast<int>(type);
    a.size = a.whole.size();
    // The whole object the previous version is, or is the change from.
    std::string base;
    bool have_base = false;
    if (auto p = previous.find(id); p != previous.end()) {
      if (auto o = in_old.find(p->second); o != in_old.end()) {
        std::uint64_t off = o->second;
        auto h = read_pack_header(old->bytes, off);
        if (h && h->type == kOfsDelta) {
          off = h->base_offset;
          h = read_pack_header(old->bytes, off);
        }
        git_object_t base_type = GIT_OBJECT_INVALID;
        if (auto b = at_offset.find(off);
            h && h->type == a.type && b != at_offset.end() && read(b->second, base, base_type) && base_type == type) {
          have_base = true;
          a.base_offset = off;
        }
      } else if (auto n = in_new.find(p->second); n != in_new.end()) {
        const Added& prev = added[static_cast<std::size_t>(n->second)];
        const std::size_t whole = prev.base_object != PackObject::npos ? prev.base_object
                                  : prev.type == a.type                 ? static_cast<std::size_t>(n->second)
                                                                         : PackObject::npos;
        if (prev.type == kOfsDelta && prev.base_object == PackObject::npos) {
          git_object_t base_type = GIT_OBJECT_INVALID;
          if (auto b = at_offset.find(prev.base_offset); b != at_offset.end() && read(b->second, base, base_type) &&
                                                         base_type == type) {
            have_base = true;
            a.base_offset = prev.base_offset;
          }
        } else if (whole != PackObject::npos && added[whole].type == a.type) {
          base = added[whole].whole;
          have_base = true;
          a.base_object = whole;
        }
      }
    }
    std::optional<std::string> delta;
    if (have_base) {
      delta = make_delta(base, a.whole, a.whole.size() / 2);
      // A change is kept only once it is seen to give the object back.
      if (delta && apply_delta(base, *delta) != a.whole) delta.reset();
    }
    if (!delta) a.base_offset = 0, a.base_object = PackObject::npos;
    auto deflated = compress::zlib_deflate(delta ? std::string_view(*delta) : std::string_view(a.whole), kPackLevel);
    if (!deflated) return;
    a.deflated = std::move(*deflated);
    if (delta) {
      a.type = kOfsDelta;
      a.size = delta->size();
      a.whole.clear();
    }
    in_new.emplace(id, added.size());
    added.push_back(std::move(a));
  }

  if (!added.empty()) {
    PackPrefix prefix;
    if (old) {
      prefix.body = std::string_view(old->bytes).substr(12, old->bytes.size() - 32);
      prefix.count = static_cast<std::uint32_t>(old->index.entries.size());
    }
    const auto fetch = [&](std::size_t i) -> Result<PackObject> {
      const Added& a = added[i];
      return PackObject{.type = a.type,
                        .size = a.size,
                        .deflated = a.deflated,
                        .base_offset = a.base_offset,
                        .base_object = a.base_object};
    };
    PackLayout layout;
    fs::WriteOptions read_only;
    read_only.mode = 0444;
    const std::string temp = pack_dir + "/" + kPackTemp;
    Status written = fs::write_file_atomic_pieces(
        temp,
        [&](const fs::PieceSink& sink) { return write_pack(added.size(), fetch, sink, &layout, old ? &prefix : nullptr); },
        read_only);
    if (!written) return;
    std::vector<std::array<std::uint8_t, 20>> ids;
    PackLayout all;
    all.checksum = layout.checksum;
    if (old) {
      for (const PackEntry& e : old->index.entries) {
        ids.push_back(e.id);
        all.offsets.push_back(e.offset);
        all.crcs.push_back(e.crc);
      }
    }
    for (std::size_t i = 0; i < added.size(); ++i) {
      auto& id = ids.emplace_back();
      std::memcpy(id.data(), added[i].id.id, 20);
      all.offsets.push_back(layout.offsets[i]);
      all.crcs.push_back(layout.crcs[i]);
    }
    auto index = pack_index(ids, all);
    std::string name = pack_dir + "/pack-";
    for (std::uint8_t b : layout.checksum) {
      name += kHex[b >> 4];
      name += kHex[b & 0xF];
    }
    if (!index || ::rename(temp.c_str(), (name + ".pack").c_str()) != 0) {
      ::unlink(temp.c_str());
      return;
    }
    if (!fs::write_file_atomic(name + ".idx", *index, read_only)) {
      ::unlink((name + ".pack").c_str());
      return;
    }
    if (git_odb_refresh(odb.get()) != 0) return;
    // The old pack's objects are all in the new one.
    if (old && old->name != name) {
      ::unlink((old->name + ".idx").c_str());
      ::unlink((old->name + ".pack").c_str());
    }
  }
  for (const LooseFile& f : loose) {
    if (!in_old.count(f.id) && !in_new.count(f.id)) continue;
    ::unlink(f.path.c_str());
    const std::string dir = f.path.substr(0, f.path.rfind('/'));
    ::rmdir(dir.c_str());  // once empty
  }
}

// --- the snapshot's trees ---------------------------------------------------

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
  Result<git_oid> make() {
    std::size_t at = 0;
    auto top = folder("", at);
    if (!top) return top;
    std::sort(trees.begin(), trees.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return top;
  }

  std::vector<std::pair<std::string, git_oid>> trees;

 private:
  struct Item {
    std::string_view name;
    std::uint32_t mode;
    const git_oid* id;
  };

  // As git orders a tree: a folder's name as though "/" followed it.
  static bool git_order(const Item& a, const Item& b) {
    const std::size_t n = std::min(a.name.size(), b.name.size());
    if (int c = std::memcmp(a.name.data(), b.name.data(), n); c != 0) return c < 0;
    const auto next = [n](const Item& x) -> unsigned char {
      return x.name.size() > n ? static_cast<unsigned char>(x.name[n]) : x.mode == GIT_FILEMODE_TREE ? '/' : 0;
    };
    return next(a) < next(b);
  }

  // The check libgit2 makes of an entry it puts in a tree; a folder's name
  // is checked with the id of a file inside it.
  Status check(std::string_view name, const git_oid& id, std::uint32_t mode, bool name_only) {
    if (name_only && !checked_names_.emplace(name).second) return {};
    if (!builder_.p) {
      if (int rc = git_treebuilder_new(builder_.out(), repo_, nullptr); rc != 0) return fail(libgit2_error(rc));
    }
    const std::string n(name);
    if (int rc = git_treebuilder_insert(nullptr, builder_.get(), n.c_str(), &id, static_cast<git_filemode_t>(mode));
        rc != 0) {
      Error failed = libgit2_error(rc);
      // libgit2 says only "invalid object" where the store is damaged; the
      // object's own read says which and where.
      std::size_t size = 0;
      git_object_t type = GIT_OBJECT_INVALID;
      if (int hrc = git_odb_read_header(&size, &type, odb_, &id); hrc != 0) failed = libgit2_error(hrc);
      return fail(std::move(failed));
    }
    if (git_treebuilder_entrycount(builder_.get()) >= 4096) git_treebuilder_clear(builder_.get());
    return {};
  }

  // The tree of folder `key` ("" for the top, else "a/b"), whose files
  // start at `at`; `at` ends past them.
  Result<git_oid> folder(const std::string& key, std::size_t& at) {
    const std::size_t skip = key.empty() ? 0 : key.size() + 1;
    const auto inside = [&](std::size_t k) {
      if (k >= files_.size()) return false;
      const std::string_view p = files_[k].path;
      return key.empty() || (p.size() > skip && p.starts_with(key) && p[key.size()] == '/');
    };
    if (old_ && !dirty_->contains(key)) {
      if (const git_oid* id = old_->tree_of(key)) {
        while (inside(at)) ++at;
        return *id;
      }
    }
    std::vector<Item> items;
    std::vector<std::unique_ptr<git_oid>> made;
    while (inside(at)) {
      const TreeFile& f = files_[at];
      const std::string_view rest = f.path.substr(skip);
      const std::size_t slash = rest.find('/');
      const bool check = old_ == nullptr || f.read;
      if (slash == std::string_view::npos) {
        if (check) {
          if (Status s = this->check(rest, f.stamp->id, f.stamp->mode, false); !s) return fail(std::move(s.error()));
        }
        items.push_back({rest, f.stamp->mode, &f.stamp->id});
        ++at;
        continue;
      }
      const std::string_view name = rest.substr(0, slash);
      if (check) {
        if (Status s = this->check(name, f.stamp->id, f.stamp->mode, true); !s) return fail(std::move(s.error()));
      }
      auto sub = folder(std::string(f.path.substr(0, skip + slash)), at);
      if (!sub) return sub;
      made.push_back(std::make_unique<git_oid>(*sub));
      items.push_back({name, GIT_FILEMODE_TREE, made.back().get()});
    }
    std::sort(items.begin(), items.end(), git_order);
    std::string body;
    for (const Item& i : items) {
      body += fmt::format("{:o} ", i.mode);
      body += i.name;
      body += '\0';
      body.append(reinterpret_cast<const char*>(i.id->id), GIT_OID_RAWSZ);
    }
    git_oid id;
    if (int rc = git_odb_write(&id, odb_, body.data(), body.size(), GIT_OBJECT_TREE); rc != 0)
      return fail(libgit2_error(rc));
    trees.emplace_back(key, id);
    return id;
  }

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
std::unordered_set<std::string> changed_folders(const StatCache& old, const std::vector<TreeFile>& now) {
  std::unordered_set<std::string> out;
  const auto mark = [&](std::string_view p) {
    out.emplace();
    for (std::size_t j = p.find('/'); j != std::string_view::npos; j = p.find('/', j + 1)) out.emplace(p.substr(0, j));
  };
  std::size_t i = 0, k = 0;
  while (i < now.size() || k < old.files.size()) {
    if (k == old.files.size() || (i < now.size() && now[i].path < old.files[k].first)) {
      mark(now[i++].path);
    } else if (i == now.size() || old.files[k].first < now[i].path) {
      mark(old.files[k++].first);
    } else {
      const FileStamp& a = *now[i].stamp;
      const FileStamp& b = old.files[k].second;
      if (a.mode != b.mode || !git_oid_equal(&a.id, &b.id)) mark(now[i].path);
      ++i, ++k;
    }
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> snapshot_commit(JjRepo& handle, const std::string& description,
                                                   const std::optional<Author>& author, const FileLister& lister,
                                                   const KnownStat& known) {
  JjRepo::Impl& h = *handle.impl_;
  git_repository* repo = h.repo;

  auto lock = fs::FileLock::acquire(h.store_dir + "/snapshot.lock");
  if (!lock) return fail(lock.error().context("failed to start working copy mutation"));
  remove_leftovers(h.store_dir);

  // The tree of the vault as it is now.
  auto listed = lister ? lister(h.vault_root) : vault_walk_lister()(h.vault_root);
  if (!listed) return fail(listed.error().context("working copy snapshot failed"));
  std::vector<std::string> files;
  files.reserve(listed->size());
  for (std::string& p : *listed) {
    if (keep_path(p)) files.push_back(std::move(p));
  }
  if (!std::is_sorted(files.begin(), files.end())) std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());

  StatCache cache;
  cache.load(h.store_dir + "/snapshot.index");
  Odb objects;
  if (int rc = git_repository_odb(objects.out(), repo); rc != 0)
    return fail(libgit2_error(rc, "working copy snapshot failed"));
  PackedWrites packed(repo);
  // Every file's stat data first, on every core; then the files the stat
  // cache does not know are read, hashed (and while a pack gathers,
  // compressed) on every core a batch at a time, a batch's bytes being all
  // that is held, and the store takes the new ones in path order.
  std::vector<Found> found(files.size());
  const std::vector<const FileStamp*> cached = cache.entries_of(files);
  parallel_for(files.size(), usable_cores(),
               [&](std::size_t i) { stat_file(cache, cached[i], h.vault_root, files[i], found[i], known); });
  std::vector<std::size_t> reads;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i].error) return fail(std::move(*found[i].error).context("working copy snapshot failed"));
    if (found[i].to_read) reads.push_back(i);
  }
  constexpr std::size_t kReadBatch = 512;
  for (std::size_t from = 0; from < reads.size(); from += kReadBatch) {
    const std::size_t n = std::min(kReadBatch, reads.size() - from);
    // A file the store turns out to have wastes its compression.
    const bool compress = packed.packing();
    parallel_for(n, usable_cores(), [&](std::size_t k) {
      const std::size_t i = reads[from + k];
      Found& f = found[i];
      read_found(h.vault_root, files[i], f);
      if (!compress || f.error || !f.present) return;
      auto deflated = compress::zlib_deflate(f.content, kPackLevel);
      if (!deflated) {
        f.error = std::move(deflated.error());
        return;
      }
      f.content = std::move(*deflated);
      f.deflated = true;
    });
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = reads[from + k];
      Found& f = found[i];
      const std::string& rel = files[i];
      if (f.error) return fail(std::move(*f.error).context("working copy snapshot failed"));
      if (!f.present) continue;
      // Only objects the store lacks are written; the store's packs are
      // the ones it had when opened, as no other writer runs meanwhile.
      if (git_odb_exists_ext(objects.get(), &f.entry.id, GIT_ODB_LOOKUP_NO_REFRESH) != 1) {
        if (Status st = packed.store_blob(objects.get(), f.entry.id, std::move(f.content), f.deflated, f.size); !st)
          return fail(st.error().context(fmt::format("failed to store {}", rel)).context("working copy snapshot failed"));
        packed.stored_one();
      }
      f.content = std::string();
    }
  }
  std::vector<TreeFile> tree_files;
  tree_files.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!found[i].present) continue;
    tree_files.push_back({files[i], &found[i].entry, found[i].to_read});
  }
  // The newest snapshot, if any, is the parent.
  git_oid head_id;
  bool has_head = false;
  Commit head;
  int rc = git_reference_name_to_id(&head_id, repo, kSnapshotRef);
  if (rc == 0) {
    has_head = true;
    if (int lrc = git_commit_lookup(head.out(), repo, &head_id); lrc != 0) {
      return fail(libgit2_error(lrc, "no working-copy commit found"));
    }
  } else if (rc != GIT_ENOTFOUND) {
    return fail(libgit2_error(rc, "no working-copy commit found"));
  }
  // The cache's trees, and the entries it carries, are those of the newest
  // snapshot when its top tree is that snapshot's (the cache is saved once
  // the snapshot is recorded). Otherwise every tree is made anew and every
  // entry checked against the store.
  const git_oid* cached_top = cache.usable ? cache.tree_of("") : nullptr;
  const bool trees_known =
      cached_top != nullptr && has_head && git_oid_equal(cached_top, git_commit_tree_id(head.get()));
  std::unordered_set<std::string> dirty;
  if (trees_known) dirty = changed_folders(cache, tree_files);
  TreeMaker maker(repo, objects.get(), tree_files, trees_known ? &cache : nullptr, &dirty);
  auto made_tree = maker.make();
  if (!made_tree) return fail(std::move(made_tree.error()).context("working copy snapshot failed"));
  const git_oid tree_id = *made_tree;
  if (trees_known) {
    // The folders with no change keep their trees.
    for (const auto& t : cache.trees)
      if (!dirty.contains(t.first)) maker.trees.push_back(t);
    std::sort(maker.trees.begin(), maker.trees.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  }
  const auto save_cache = [&] { save_stat_cache(h.store_dir, tree_files, maker.trees); };

  // The same tree: every object of it is in the store already.
  if (has_head && git_oid_equal(git_commit_tree_id(head.get()), &tree_id)) {
    save_cache();
    return std::optional<std::string>();
  }

  Tree tree;
  if (int trc = git_tree_lookup(tree.out(), repo, &tree_id); trc != 0) {
    return fail(libgit2_error(trc, "failed to write new commit"));
  }
  auto author_sig = author ? make_signature(author->name, author->email)
                           : make_signature(kSnapshotUserName, kSnapshotUserEmail);
  if (!author_sig) return fail(author_sig.error().context("failed to write new commit"));
  Signature a;
  *a.out() = *author_sig;
  time::DateTime committed = time::now_local();
  Signature c;
  if (int src = git_signature_new(c.out(), kSnapshotUserName, kSnapshotUserEmail,
                                  static_cast<git_time_t>(committed.seconds), committed.offset / 60);
      src != 0) {
    return fail(libgit2_error(src, "failed to write new commit"));
  }

  auto change = random_change_id();
  if (!change) return fail(change.error().context("failed to write new commit"));

  Buf raw;
  const ::git_commit* parents[1] = {head.get()};
  rc = git_commit_create_buffer(&raw.b, repo, a.get(), c.get(), nullptr, description.c_str(), tree.get(),
                                has_head ? 1 : 0, parents);
  if (rc != 0) return fail(libgit2_error(rc, "failed to write new commit"));
  std::string content(raw.b.ptr, raw.b.size);
  std::size_t header_end = content.find("\n\n");
  if (header_end == std::string::npos) header_end = content.size() - 1;
  content.insert(header_end + 1, fmt::format("{} {}\n{} {}\n", kChangeIdHeader, reverse_hex(*change), kMillisHeader,
                                             committed.nanos / 1'000'000));
  Odb odb;
  if (int orc = git_repository_odb(odb.out(), repo); orc != 0) return fail(libgit2_error(orc, "failed to write new commit"));
  git_oid commit_id;
  if (int wrc = git_odb_write(&commit_id, odb.get(), content.data(), content.size(), GIT_OBJECT_COMMIT); wrc != 0) {
    return fail(libgit2_error(wrc, "failed to write new commit"));
  }

  const bool wrote_pack = packed.packing();
  if (Status written = packed.flush(); !written)
    return fail(std::move(written.error()).context("failed to write new commit"));
  // Everything is written; only now does the chain move.
  Reference ref;
  rc = git_reference_create_matching(ref.out(), repo, kSnapshotRef, &commit_id, 1, has_head ? &head_id : nullptr,
                                     "skav snapshot");
  if (rc != 0) return fail(libgit2_error(rc, "failed to update working-copy pointer"));
  save_cache();
  if (!wrote_pack) fold_loose_objects(repo, commit_id);
  return std::optional<std::string>(short_change_id(*change));
}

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
    if (int lrc = git_commit_lookup(c.out(), repo, &id); lrc != 0) return fail(libgit2_error(lrc, "failed to load commit"));
    SnapshotInfo s;
    auto change = parse_reverse_hex(header_field(c.get(), kChangeIdHeader));
    if (change) {
      s.change_id = short_change_id(*change);
    } else {
      // A commit written without a change id: its commit id stands in.
      s.change_id = short_change_id(std::span<const std::uint8_t>(git_commit_id(c.get())->id, 16));
    }
    s.commit_id = short_hex(*git_commit_id(c.get()));
    const char* msg = git_commit_message_raw(c.get());
    s.description = msg != nullptr ? msg : "";
    const git_signature* author = git_commit_author(c.get());
    s.author_name = author->name != nullptr ? author->name : "";
    s.author_email = author->email != nullptr ? author->email : "";
    const git_signature* committer = git_commit_committer(c.get());
    std::int64_t offset = static_cast<std::int64_t>(committer->when.offset) * 60;
    if (offset > 86399 || offset < -86399) offset = 0;
    std::int64_t secs = committer->when.time;
    if (!time::is_representable(secs, static_cast<std::int32_t>(offset))) return fail("commit timestamp out of range");
    std::uint32_t millis = 0;
    std::string ms = header_field(c.get(), kMillisHeader);
    if (!ms.empty() && ms.size() <= 3 && std::all_of(ms.begin(), ms.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      millis = static_cast<std::uint32_t>(std::stoul(ms));
    }
    s.timestamp = time::DateTime{secs, millis * 1'000'000, static_cast<std::int32_t>(offset)};
    out.push_back(std::move(s));
    if (git_commit_parentcount(c.get()) == 0) break;
    id = *git_commit_parent_id(c.get(), 0);
  }
  return out;
}

namespace {

constexpr std::string_view kNewestNoteMagic = "SKAVNEW1";

std::string full_hex(const git_oid& id) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &id);
  return hex;
}

std::string newest_note_path(const std::string& store_dir) { return store_dir + "/newest.note"; }

// The commit the snapshot branch's loose ref file names, as 40 hex digits;
// nothing when the ref is packed, missing or not a plain id.
std::optional<std::string> loose_snapshot_ref(const std::string& store_dir) {
  auto text = fs::read_file_head(store_dir + "/" + kSnapshotRef, 128);
  if (!text || text->size() < GIT_OID_HEXSZ + 1 || (*text)[GIT_OID_HEXSZ] != '\n') return std::nullopt;
  std::string id = text->substr(0, GIT_OID_HEXSZ);
  if (!std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return id;
}

}  // namespace

void note_newest_snapshot(const JjRepo& handle, std::string_view vault_root_hash) {
  const std::string& store = handle.store_dir();
  const std::string note = newest_note_path(store);
  git_oid id;
  const auto ref = loose_snapshot_ref(store);
  // The commit the ref names now is the one whose description is checked:
  // another writer may have moved the branch meanwhile.
  Commit c;
  const char* message = nullptr;
  if (ref && git_reference_name_to_id(&id, handle.impl_->repo, kSnapshotRef) == 0 && full_hex(id) == *ref &&
      git_commit_lookup(c.out(), handle.impl_->repo, &id) == 0)
    message = git_commit_message_raw(c.get());
  if (message == nullptr || std::string_view(message).find(vault_root_hash) == std::string_view::npos) {
    (void)::unlink(note.c_str());
    return;
  }
  (void)fs::write_file_atomic(note, fmt::format("{}\n{}\n{}\n", kNewestNoteMagic, *ref, vault_root_hash),
                              {.durable = false, .remove_stale_temps = false});
}

std::optional<std::string> snapshot_head_id(const std::string& vault_root) {
  const std::string store = vault_root + "/.skav/jj";
  if (!fs::check_stays_inside(vault_root, store)) return std::nullopt;
  return loose_snapshot_ref(store);
}

bool noted_newest_holds(const std::string& vault_root, std::string_view vault_root_hash) {
  const std::string store = vault_root + "/.skav/jj";
  if (vault_root_hash.empty() || !fs::check_stays_inside(vault_root, store)) return false;
  auto note = fs::read_file_head(newest_note_path(store), 256);
  const auto ref = loose_snapshot_ref(store);
  return note && ref && *note == fmt::format("{}\n{}\n{}\n", kNewestNoteMagic, *ref, vault_root_hash);
}

struct SnapshotFiles::Impl {
  git_repository* repo = nullptr;
  Tree tree;
  ~Impl() {
    // The tree belongs to the repository and goes first.
    if (tree.p != nullptr) git_tree_free(tree.p);
    tree.p = nullptr;
    if (repo != nullptr) git_repository_free(repo);
  }
};

SnapshotFiles::SnapshotFiles(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SnapshotFiles::SnapshotFiles(SnapshotFiles&&) noexcept = default;
SnapshotFiles& SnapshotFiles::operator=(SnapshotFiles&&) noexcept = default;
SnapshotFiles::~SnapshotFiles() = default;

Result<SnapshotFiles> SnapshotFiles::open(const std::string& vault_root, const std::string& commit_id) {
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
  if (int rc = git_commit_lookup_prefix(c.out(), impl->repo, &id, commit_id.size()); rc != 0)
    return fail(libgit2_error(rc, fmt::format("failed to load snapshot {}", commit_id)));
  if (int rc = git_commit_tree(impl->tree.out(), c.get()); rc != 0)
    return fail(libgit2_error(rc, fmt::format("failed to load snapshot {}", commit_id)));
  return SnapshotFiles(std::move(impl));
}

Result<std::optional<std::string>> SnapshotFiles::read(const std::string& path) const {
  if (!keep_path(path)) return std::optional<std::string>();
  TreeEntry entry;
  int rc = git_tree_entry_bypath(entry.out(), impl_->tree.get(), path.c_str());
  if (rc == GIT_ENOTFOUND) return std::optional<std::string>();
  if (rc != 0) return fail(libgit2_error(rc, fmt::format("failed to read {}", path)));
  const git_filemode_t mode = git_tree_entry_filemode(entry.get());
  if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) return std::optional<std::string>();
  Blob blob;
  if (rc = git_blob_lookup(blob.out(), impl_->repo, git_tree_entry_id(entry.get())); rc != 0)
    return fail(libgit2_error(rc, fmt::format("failed to read {}", path)));
  return std::optional<std::string>(std::in_place, static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                    static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

Result<std::optional<std::string>> read_snapshot_file(const std::string& vault_root, const std::string& commit_id,
                                                      const std::string& path) {
  auto files = SnapshotFiles::open(vault_root, commit_id);
  if (!files) return fail(std::move(files.error()));
  return files->read(path);
}

}  // namespace skav::history
