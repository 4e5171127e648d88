// A large snapshot's new objects, gathered in memory and written as one
// pack.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <unordered_map>

#include <fmt/format.h>
#include <git2/sys/odb_backend.h>

#include "base/compress/compress.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/parallel.hpp"
#include "history/jj_parts.hpp"
#include "history/pack_writer.hpp"

namespace skav::history::jj {

using detail::libgit2_error;

namespace {

// Content held whole before it is compressed, on every core at once.
constexpr std::size_t kCompressBatch = 8 << 20;

}  // namespace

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
  std::vector<Held> held;  // in the order written
  std::unordered_map<git_oid, std::size_t, OidHash, OidEqual> where;
  std::size_t compressed = 0;   // held[0, compressed) are deflated
  std::size_t whole_bytes = 0;  // content of the rest
  int spill_fd = -1;
  std::uint64_t spill_end = 0;

  // An unnamed file beside the objects; none (objects stay in memory)
  // where the file system offers no such file.
  void open_spill(const std::string& dir) { spill_fd = fs::open_unnamed_file(dir).release(); }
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

void PackedWrites::stored_one() {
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

Status PackedWrites::store_blob(git_odb* odb, const git_oid& id, std::string content, bool deflated, std::size_t size) {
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

Status PackedWrites::flush() {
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
      temp, [&](const fs::PieceSink& sink) { return write_pack(gate_->held.size(), fetch, sink, &layout); }, read_only);
  if (!written) return written;
  auto index = pack_index(ids, layout);
  if (!index) return fail(std::move(index.error()));
  std::string name = dir + "/pack-";
  name += crypto::hex_encode(layout.checksum);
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

void PackedWrites::close() {
  if (!gate_) return;
  gate_->close();
  gate_ = nullptr;
}

}  // namespace skav::history::jj
