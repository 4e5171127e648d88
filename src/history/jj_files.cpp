// The stat cache of the snapshot store and the reading of the vault's
// files a snapshot records.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "history/jj_parts.hpp"

namespace skav::history::jj {

namespace {

// Decides which of the vault's files must be read again for a snapshot, and gives those that are
// read their git blob ids. StatCache::load fills two sorted lists, the files' stamps and the
// folders' tree ids, from a cache in its own format or from a git index. entries_of pairs a sorted
// list of paths with those stamps; stat_file then takes a file's status and either reuses the
// cached id or marks the file to be read. read_found relies on the fields stat_file set, so it
// must run after it. save_stat_cache writes what the next load takes in.
constexpr std::string_view kStatCacheMagic = "SKAVSTC1";

// The blob id git gives `content`: the SHA-1 of its object header and
// bytes (OpenSSL's, several times faster than libgit2's own).
Result<git_oid> blob_id(std::string_view content) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Git's header ends in a NUL, as in "blob 5\0hello" for five bytes of content. The string's own
  // terminator serves as that byte, hence the size + 1 where the header is hashed.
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

}  // namespace

void StatCache::load(const std::string& path) {
  struct stat cst {};
  // The status is taken before the bytes are read. If the cache is replaced in between, `written`
  // is too early rather than too late, which only makes fresh() turn down more entries.
  if (::stat(path.c_str(), &cst) != 0) return;
  auto read = fs::read_file(path);
  if (!read) return;
  bytes = std::move(*read);
  // The keys of `files` are views into `bytes`, so `bytes` must stay unchanged while they are in
  // use. A git index fails parse at the magic, before either list is touched.
  if (!parse(bytes) && !(bytes.starts_with("DIRC") && take_git_index(path))) {
    // A damaged cache only costs speed: it is started afresh.
    files.clear();
    trees.clear();
    return;
  }
  written = cst.st_mtim;
  usable = true;
}

// Walks both lists once, so `paths` must be in the byte order `files` has. With paths a, c and
// files a, b, c: a matches, b is passed over, c matches. The result has one slot for each path,
// null where nothing matched, and its pointers hold only while `files` is left alone.
std::vector<const FileStamp*> StatCache::entries_of(const std::vector<std::string>& paths) const {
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

// Equal status alone does not prove equal content: a file written again within the clock tick the
// cache was saved in can keep its times. Both times must therefore lie strictly before the cache's
// own. With the cache at 100 s 500 ns, a file at 100 s 499 ns may pass, and one at 100 s 500 ns is
// read again. ctime counts too, since a program can set mtime back.
const FileStamp* StatCache::fresh(const FileStamp* cached, const FileStamp& now) const {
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

// The binary search needs `trees` sorted by name, which parse checks. After a git index was taken
// in, the list is empty and the answer is null.
const git_oid* StatCache::tree_of(std::string_view folder) const {
  const auto at = std::lower_bound(trees.begin(), trees.end(), folder,
                                   [](const auto& t, std::string_view p) { return t.first < p; });
  return at != trees.end() && at->first == folder ? &at->second : nullptr;
}

// The form save_stat_cache writes: the magic, the counts, the entries, the
// trees, and the SHA-1 of all that.
bool StatCache::parse(std::string_view b) {
  // The least size is 44 bytes: 8 of magic, 16 for the two counts and 20 of digest. This also
  // keeps the subtraction below from wrapping.
  if (b.size() < kStatCacheMagic.size() + 16 + 20 || !b.starts_with(kStatCacheMagic)) return false;
  const std::string_view body = b.substr(0, b.size() - 20);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20 ||
      std::memcmp(digest, b.data() + body.size(), 20) != 0)
    return false;
  std::size_t at = kStatCacheMagic.size();
  const auto take = [&](void* out, std::size_t n) {
    // `at` never passes the end of `body`, so comparing with what is left cannot overflow, as at +
    // n could for a huge n.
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
  // 76 is 4 bytes of path length, 52 of status fields and 20 of id; 24 is a length and an id. A
  // body of 760 bytes can thus claim 10 files at most, which bounds the resize below.
  if (!take(&nfiles, 8) || !take(&ntrees, 8) || nfiles > body.size() / kLeastFile || ntrees > body.size() / kLeastTree)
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
  // Bytes left over mean the counts do not fit the body. The order is checked because entries_of
  // and tree_of would silently miss entries in an unsorted list.
  return at == body.size() && std::is_sorted(files.begin(), files.end(), by_name) &&
         std::is_sorted(trees.begin(), trees.end(), by_name);
}

bool StatCache::take_git_index(const std::string& path) {
  Index index;
  if (git_index_open(index.out(), path.c_str()) != 0) return false;
  for (std::size_t i = 0, n = git_index_entrycount(index.get()); i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index.get(), i);
    // A stage other than 0 marks one side of a merge conflict, and a path may have several of
    // those.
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
    // The index owns e->path, so the path is copied into `owned` and the key views that copy.
    files.emplace_back(owned.emplace_back(e->path), f);
  }
  // (That index held 32 bits of each number: an entry of a larger one
  // never matches and is read again.)
  std::sort(files.begin(), files.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return true;
}

// Both lists must come sorted by name, or parse refuses the file, and `stamp` must be set in every
// file. Numbers go out in the machine's own byte order, field by field in the order parse takes
// them.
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
  // With no digest there is no valid cache to write; the old one is removed as well, so that the
  // next load starts without any.
  if (EVP_Digest(out.data(), out.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20) {
    ::unlink(path.c_str());
    return;
  }
  put(digest, 20);
  // The write need not survive a crash: a damaged file fails the digest check in parse and is
  // dropped.
  if (!fs::write_file_atomic(path, out, {.durable = false})) ::unlink(path.c_str());
}

void stat_file(const StatCache& cache, const FileStamp* cached, const std::string& root, const std::string& rel,
               Found& out, const KnownStat& known) {
  struct stat st {};
  // A status the caller already has saves the lstat, but only for a regular file; anything else is
  // looked up anew.
  if (const struct stat* taken = known ? known(rel) : nullptr; taken && S_ISREG(taken->st_mode)) {
    st = *taken;
  } else if (const std::string full = root + "/" + rel; ::lstat(full.c_str(), &st) != 0) {
    // A missing file, or a parent that is no longer a folder, is no error: `present` is simply not
    // set.
    if (errno != ENOENT && errno != ENOTDIR)
      out.error = Error::from_errno(errno).context(fmt::format("failed to read {}", rel));
    return;
  }
  out.entry.take(st);
  if (S_ISLNK(st.st_mode)) {
    // The mode becomes git's before fresh() is asked, since the cached stamps hold git's modes and
    // a raw st_mode would not match.
    out.entry.mode = GIT_FILEMODE_LINK;
  } else if (S_ISREG(st.st_mode)) {
    out.entry.mode = (st.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  } else {
    // Folders, FIFOs, sockets and devices are neither marked present nor to be read.
    return;
  }
  if (const FileStamp* known_stamp = cache.fresh(cached, out.entry); known_stamp != nullptr) {
    out.entry.id = known_stamp->id;
    out.present = true;
    return;
  }
  out.to_read = true;
  out.link = S_ISLNK(st.st_mode);
  // Some file systems report a size of 0 for a link, so 256 bytes are allowed for its target then.
  out.link_size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256);
}

void read_found(const std::string& root, const std::string& rel, Found& out) {
  const std::string full = root + "/" + rel;
  if (out.link) {
    std::string target(out.link_size + 1, '\0');
    ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
    if (n < 0) {
      // A link removed since the stat is treated as absent. Other failures are reported, such as
      // EINVAL when the path is no longer a link.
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
    // No error but no content either: `present` stays unset, as for a missing file.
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
  // `present` is set only once the id is known, so a failure above leaves no entry that looks
  // complete.
  out.entry.id = *id;
  out.present = true;
}

}  // namespace skav::history::jj
