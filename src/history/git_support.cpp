#include "history/git_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include <fmt/format.h>
#include <git2.h>
#include <git2/sys/odb_backend.h>

#include "base/compress/compress.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"

namespace skav::history::detail {

void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

std::string git_error_text(int code) {
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr && e->message[0] != '\0') return e->message;
  return fmt::format("libgit2 error {}", code);
}

Error libgit2_error(int code) { return Error(git_error_text(code)); }
Error libgit2_error(int code, std::string context) { return libgit2_error(code).context(std::move(context)); }

namespace {

// Above libgit2's packed (2) and loose (1) readers, so it is asked first.
constexpr int kCheckedPriority = 100;
// No loose object of a vault comes near this; a larger one is refused
// rather than inflated.
constexpr std::size_t kMaxLooseObject = std::size_t{1} << 31;

struct CheckedLoose {
  git_odb_backend parent;
  std::string objects_dir;  // ".../objects/"
  std::string store;
};

struct Inflated {
  git_object_t type = GIT_OBJECT_INVALID;
  std::string bytes;       // header and content
  std::size_t offset = 0;  // where the content starts
  std::size_t size = 0;
};

int damaged(const CheckedLoose& b, const git_oid* id, std::string_view why) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, id);
  const std::string msg = fmt::format("{} is damaged: object {} {}", b.store, hex, why);
  git_error_set_str(GIT_ERROR_ODB, msg.c_str());
  return GIT_ERROR;
}

// The loose object `id` inflated and checked (with `header_only`, only
// as far as its header); GIT_ENOTFOUND when there is no loose file for it
// (it may be packed).
int read_loose(const CheckedLoose& b, const git_oid* id, Inflated& out, bool header_only) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, id);
  const std::string path = fmt::format("{}{:.2}/{}", b.objects_dir, hex, hex + 2);
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return GIT_ENOTFOUND;
    return damaged(b, id, fmt::format("cannot be opened: {}", std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return damaged(b, id, "is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxLooseObject) return damaged(b, id, "is too large");
  // The header lies in the first few bytes of the stream.
  constexpr std::size_t kHeaderInput = 4096;
  constexpr std::size_t kHeaderOutput = 32;
  std::string raw;
  try {
    raw.resize(header_only ? std::min<std::size_t>(kHeaderInput, static_cast<std::size_t>(st.st_size))
                           : static_cast<std::size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return damaged(b, id, "is too large to read");
  }
  std::size_t got = 0;
  while (got < raw.size()) {
    const ssize_t n = ::read(fd.get(), raw.data() + got, raw.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return damaged(b, id, fmt::format("cannot be read: {}", std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  raw.resize(got);
  // zlib expands at most about 1032 to 1.
  const std::size_t bound = std::min(kMaxLooseObject, raw.size() * 1032 + 64);
  auto inflated = header_only ? compress::zlib_inflate_prefix(raw, kHeaderOutput) : compress::zlib_inflate(raw, bound);
  if (!inflated) return damaged(b, id, fmt::format("is cut short or corrupt ({})", inflated.error().message()));
  // "<type> <size>\0<content>"
  const std::string& s = *inflated;
  const std::size_t space = s.find(' ');
  const std::size_t nul = s.find('\0');
  if (space == std::string::npos || nul == std::string::npos || space > nul || nul - space < 2 || nul > 32)
    return damaged(b, id, "has no valid header");
  out.type = git_object_string2type(s.substr(0, space).c_str());
  if (out.type != GIT_OBJECT_COMMIT && out.type != GIT_OBJECT_TREE && out.type != GIT_OBJECT_BLOB &&
      out.type != GIT_OBJECT_TAG)
    return damaged(b, id, "has an unknown type");
  std::size_t size = 0;
  for (std::size_t i = space + 1; i < nul; ++i) {
    if (s[i] < '0' || s[i] > '9' || size > (kMaxLooseObject / 10)) return damaged(b, id, "has no valid header");
    size = size * 10 + static_cast<std::size_t>(s[i] - '0');
  }
  if (!header_only && s.size() - nul - 1 != size) return damaged(b, id, "is cut short or corrupt (size mismatch)");
  out.offset = nul + 1;
  out.size = size;
  out.bytes = std::move(*inflated);
  return 0;
}

int checked_read(void** data, std::size_t* len, git_object_t* type, git_odb_backend* be, const git_oid* id) {
  auto& b = *reinterpret_cast<CheckedLoose*>(be);
  Inflated obj;
  if (int rc = read_loose(b, id, obj, false); rc != 0) return rc;
  void* buf = git_odb_backend_data_alloc(be, obj.size + 1);
  if (buf == nullptr) return damaged(b, id, "is too large to read");
  if (obj.size > 0) std::memcpy(buf, obj.bytes.data() + obj.offset, obj.size);
  static_cast<char*>(buf)[obj.size] = '\0';
  *data = buf;
  *len = obj.size;
  *type = obj.type;
  return 0;
}

int checked_read_header(std::size_t* len, git_object_t* type, git_odb_backend* be, const git_oid* id) {
  auto& b = *reinterpret_cast<CheckedLoose*>(be);
  Inflated obj;
  if (int rc = read_loose(b, id, obj, true); rc != 0) return rc;
  *len = obj.size;
  *type = obj.type;
  return 0;
}

void checked_free(git_odb_backend* be) { delete reinterpret_cast<CheckedLoose*>(be); }

// The files libgit2 reads whole (config, HEAD, refs, logs, the stat cache)
// are far smaller than this; a larger one is not read.
constexpr std::uint64_t kMaxStoreFile = std::uint64_t{64} << 20;
// Deeper than any ref name the store holds.
constexpr int kMaxStoreDepth = 16;

bool is_loose_object_dir(std::string_view rel) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return rel.size() == 10 && rel.starts_with("objects/") && hex(rel[8]) && hex(rel[9]);
}

// Every file of the store, looked at (lstat, links not followed) before
// libgit2 opens any of them, since it opens and reads them as they are: a
// FIFO would hold it in open() for ever and a huge sparse file would be
// read whole. Loose objects are left to the checking reader; packs are
// mapped a window at a time and may be large.
Status check_store_files(const std::string& dir, const std::string& rel, const std::string& store, int depth) {
  auto entries = fs::list_dir(dir);
  if (!entries) {
    if (rel.empty()) return {};  // libgit2 reports the missing store
    return fail(fmt::format("{} is damaged: {} cannot be listed", store, rel));
  }
  for (const fs::DirEntry& e : *entries) {
    const std::string path = dir + "/" + e.name;
    const std::string sub = rel.empty() ? e.name : rel + "/" + e.name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      if (is_loose_object_dir(sub)) continue;
      if (depth >= kMaxStoreDepth) return fail(fmt::format("{} is damaged: {} is nested too deep", store, sub));
      if (Status s = check_store_files(path, sub, store, depth + 1); !s) return s;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is damaged: {} is not a regular file", store, sub));
    const bool pack = rel == "objects/pack" && e.name.ends_with(".pack");
    if (!pack && static_cast<std::uint64_t>(st.st_size) > kMaxStoreFile)
      return fail(fmt::format("{} is damaged: {} is larger than {} bytes", store, sub, kMaxStoreFile));
  }
  return {};
}

}  // namespace

Result<git_repository*> open_checked(const std::string& path, OpenMode mode, const std::string& store) {
  ensure_libgit2();
  if (mode == OpenMode::Bare && !store.empty())
    if (Status s = check_store_files(path, "", store, 0); !s) return fail(std::move(s.error()));
  git_repository* repo = nullptr;
  const bool bare = mode == OpenMode::Bare;
  unsigned flags = mode == OpenMode::Search ? 0u : static_cast<unsigned>(GIT_REPOSITORY_OPEN_NO_SEARCH);
  if (bare) flags |= static_cast<unsigned>(GIT_REPOSITORY_OPEN_BARE);
  if (int rc = git_repository_open_ext(&repo, path.c_str(), flags, nullptr); rc != 0) return fail(libgit2_error(rc));
  auto close = [&](Error e) {
    git_repository_free(repo);
    return fail(std::move(e));
  };
  if (bare && !git_repository_is_bare(repo)) return close(Error("not a bare repository"));
  git_odb* odb = nullptr;
  if (int rc = git_repository_odb(&odb, repo); rc != 0) return close(libgit2_error(rc));
  Owned<git_odb, git_odb_free> held;
  *held.out() = odb;
  auto* b = new (std::nothrow) CheckedLoose();
  if (b == nullptr) return close(Error("out of memory"));
  git_odb_init_backend(&b->parent, GIT_ODB_BACKEND_VERSION);
  b->parent.read = checked_read;
  b->parent.read_header = checked_read_header;
  b->parent.free = checked_free;
  b->objects_dir = std::string(git_repository_commondir(repo)) + "objects/";
  b->store = store;
  if (b->store.empty()) {
    std::string dir = git_repository_commondir(repo);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    b->store = "the git repository " + dir;
  }
  if (int rc = git_odb_add_backend(odb, &b->parent, kCheckedPriority); rc != 0) {
    delete b;
    return close(libgit2_error(rc));
  }
  return repo;
}

}  // namespace skav::history::detail
