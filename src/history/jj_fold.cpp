// Folding small snapshots' objects into a pack.
//
// A small snapshot writes its few objects loose, a file (and a disk block)
// each, and its trees whole: the vault's top tree is written again for
// every edit of a page in it. Such objects are folded into the store's
// small pack, which is written anew with them added: its own objects are
// copied as they stand, and each new tree or page that had a version in
// the snapshot before, kept in that pack or folded with it, is stored as
// the change from it (from the whole object that version is the change
// from, so no chain is longer than one).
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "base/compress/compress.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "history/jj_parts.hpp"
#include "history/pack_writer.hpp"

namespace skav::history::jj {

namespace {

using OidIndex = std::unordered_map<git_oid, std::uint64_t, OidHash, OidEqual>;
using OidMap = std::unordered_map<git_oid, git_oid, OidHash, OidEqual>;

// Past this size, which bounds what a fold copies, the small pack is left
// as it is and a new one is started.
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
void previous_versions(git_repository* repo, const git_oid& now, const git_oid& before, int depth, OidMap& out) {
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
  if (b.size() < 32 || b.substr(0, 4) != "PACK" || u[4] != 0 || u[5] != 0 || u[6] != 0 || u[7] != 2)
    return std::nullopt;
  const std::uint32_t count =
      (std::uint32_t{u[8]} << 24) | (std::uint32_t{u[9]} << 16) | (std::uint32_t{u[10]} << 8) | u[11];
  if (count != p.index.entries.size() || std::memcmp(b.data() + b.size() - 20, p.index.pack_checksum.data(), 20) != 0)
    return std::nullopt;
  for (const PackEntry& e : p.index.entries)
    if (e.offset < 12 || e.offset >= b.size() - 20) return std::nullopt;
  return p;
}

// The old small pack's objects, by id and by offset.
struct OldPack {
  std::optional<SmallPack> pack;
  OidIndex offset_of;
  std::unordered_map<std::uint64_t, git_oid> at_offset;
};

OldPack index_old(std::optional<SmallPack> pack) {
  OldPack old;
  old.pack = std::move(pack);
  if (old.pack) {
    for (const PackEntry& e : old.pack->index.entries) {
      git_oid id;
      std::memcpy(id.id, e.id.data(), 20);
      old.offset_of.emplace(id, e.offset);
      old.at_offset.emplace(e.offset, id);
    }
  }
  return old;
}

// The previous versions, along the chain of snapshots written loose.
OidMap previous_along_chain(git_repository* repo, git_oid at, const OidIndex& is_loose) {
  OidMap previous;
  for (std::size_t n = 0; n < kFoldAtMost && is_loose.count(at); ++n) {
    Commit commit, parent;
    if (git_commit_lookup(commit.out(), repo, &at) != 0 || git_commit_parentcount(commit.get()) == 0) break;
    at = *git_commit_parent_id(commit.get(), 0);
    if (git_commit_lookup(parent.out(), repo, &at) != 0) break;
    previous_versions(repo, *git_commit_tree_id(commit.get()), *git_commit_tree_id(parent.get()), 0, previous);
  }
  return previous;
}

// Each object after its previous version, when that is folded too.
std::vector<std::size_t> fold_order(const std::vector<LooseFile>& loose, const OidMap& previous,
                                    const OidIndex& is_loose) {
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
  return order;
}

bool read_object(git_odb* odb, const git_oid& id, std::string& out, git_object_t& type) {
  git_odb_object* raw = nullptr;
  if (git_odb_read(&raw, odb, &id) != 0) return false;
  type = git_odb_object_type(raw);
  out.assign(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));
  git_odb_object_free(raw);
  return true;
}

// One object of the new pack: whole, or the change from a base.
struct Added {
  git_oid id{};
  int type = 0;
  std::uint64_t size = 0;
  std::string deflated{};
  std::uint64_t base_offset = 0;               // a base in the old pack
  std::size_t base_object = PackObject::npos;  // or one added before it
  std::string whole{};                         // the content, while it may serve as a base
};

// The objects a fold adds to the pack, in pack order.
struct Folded {
  std::vector<Added> added;
  OidIndex place_of;  // id -> place in `added`
};

// The whole object that `prev`, the previous version of `a`, is or is the
// change from, into `base`, with where `a` finds it; false when there is
// none of `a`'s type.
bool find_base(git_odb* odb, const OldPack& old, const Folded& folded, const git_oid& prev, git_object_t type, Added& a,
               std::string& base) {
  git_object_t base_type = GIT_OBJECT_INVALID;
  if (auto o = old.offset_of.find(prev); o != old.offset_of.end()) {
    std::uint64_t off = o->second;
    auto h = read_pack_header(old.pack->bytes, off);
    if (h && h->type == kOfsDelta) {
      off = h->base_offset;
      h = read_pack_header(old.pack->bytes, off);
    }
    if (auto b = old.at_offset.find(off); h && h->type == a.type && b != old.at_offset.end() &&
                                          read_object(odb, b->second, base, base_type) && base_type == type) {
      a.base_offset = off;
      return true;
    }
  } else if (auto n = folded.place_of.find(prev); n != folded.place_of.end()) {
    const std::vector<Added>& added = folded.added;
    const Added& before = added[static_cast<std::size_t>(n->second)];
    const std::size_t whole = before.base_object != PackObject::npos ? before.base_object
                              : before.type == a.type                ? static_cast<std::size_t>(n->second)
                                                                     : PackObject::npos;
    if (before.type == kOfsDelta && before.base_object == PackObject::npos) {
      if (auto b = old.at_offset.find(before.base_offset);
          b != old.at_offset.end() && read_object(odb, b->second, base, base_type) && base_type == type) {
        a.base_offset = before.base_offset;
        return true;
      }
    } else if (whole != PackObject::npos && added[whole].type == a.type) {
      base = added[whole].whole;
      a.base_object = whole;
      return true;
    }
  }
  return false;
}

// Reads the loose objects in `order` that neither pack holds and
// compresses each, as the change from its previous version where that
// pays; false on a failure.
bool add_objects(git_odb* odb, const std::vector<LooseFile>& loose, const std::vector<std::size_t>& order,
                 const OidMap& previous, const OldPack& old, Folded& folded) {
  for (std::size_t i : order) {
    const git_oid& id = loose[i].id;
    if (old.offset_of.count(id) || folded.place_of.count(id)) continue;
    Added a;
    a.id = id;
    git_object_t type = GIT_OBJECT_INVALID;
    if (!read_object(odb, id, a.whole, type)) return false;
    a.type = static_cast<int>(type);
    a.size = a.whole.size();
    std::string base;
    bool have_base = false;
    if (auto p = previous.find(id); p != previous.end())
      have_base = find_base(odb, old, folded, p->second, type, a, base);
    std::optional<std::string> delta;
    if (have_base) {
      delta = make_delta(base, a.whole, a.whole.size() / 2);
      // A change is kept only once it is seen to give the object back.
      if (delta && apply_delta(base, *delta) != a.whole) delta.reset();
    }
    if (!delta) a.base_offset = 0, a.base_object = PackObject::npos;
    auto deflated = compress::zlib_deflate(delta ? std::string_view(*delta) : std::string_view(a.whole), kPackLevel);
    if (!deflated) return false;
    a.deflated = std::move(*deflated);
    if (delta) {
      a.type = kOfsDelta;
      a.size = delta->size();
      a.whole.clear();
    }
    folded.place_of.emplace(id, folded.added.size());
    folded.added.push_back(std::move(a));
  }
  return true;
}

// Writes the old pack's objects and `added` as the new small pack, and
// drops the old one; false on a failure, which leaves the old pack.
bool write_folded_pack(git_odb* odb, const std::string& pack_dir, const OldPack& old, const std::vector<Added>& added) {
  PackPrefix prefix;
  if (old.pack) {
    prefix.body = std::string_view(old.pack->bytes).substr(12, old.pack->bytes.size() - 32);
    prefix.count = static_cast<std::uint32_t>(old.pack->index.entries.size());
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
      [&](const fs::PieceSink& sink) {
        return write_pack(added.size(), fetch, sink, &layout, old.pack ? &prefix : nullptr);
      },
      read_only);
  if (!written) return false;
  std::vector<std::array<std::uint8_t, 20>> ids;
  PackLayout all;
  all.checksum = layout.checksum;
  if (old.pack) {
    for (const PackEntry& e : old.pack->index.entries) {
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
  name += crypto::hex_encode(layout.checksum);
  if (!index || ::rename(temp.c_str(), (name + ".pack").c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  if (!fs::write_file_atomic(name + ".idx", *index, read_only)) {
    ::unlink((name + ".pack").c_str());
    return false;
  }
  if (git_odb_refresh(odb) != 0) return false;
  // The old pack's objects are all in the new one.
  if (old.pack && old.pack->name != name) {
    ::unlink((old.pack->name + ".idx").c_str());
    ::unlink((old.pack->name + ".pack").c_str());
  }
  return true;
}

}  // namespace

// The loose objects are folded (see kSmallPackCap) once there are kFoldFrom
// of them.
void fold_loose_objects(git_repository* repo, const git_oid& head) {
  const std::string objects = std::string(git_repository_commondir(repo)) + "objects";
  std::vector<LooseFile> loose = loose_objects(objects);
  if (loose.size() < kFoldFrom) return;
  const std::string pack_dir = objects + "/pack";
  if (!fs::create_dirs(pack_dir)) return;
  const OldPack old = index_old(small_pack(pack_dir));
  OidIndex is_loose;
  for (std::size_t i = 0; i < loose.size(); ++i) is_loose.emplace(loose[i].id, i);
  const OidMap previous = previous_along_chain(repo, head, is_loose);

  Odb odb;
  if (git_repository_odb(odb.out(), repo) != 0) return;
  Folded folded;
  if (!add_objects(odb.get(), loose, fold_order(loose, previous, is_loose), previous, old, folded)) return;
  if (!folded.added.empty() && !write_folded_pack(odb.get(), pack_dir, old, folded.added)) return;
  for (const LooseFile& f : loose) {
    if (!old.offset_of.count(f.id) && !folded.place_of.count(f.id)) continue;
    ::unlink(f.path.c_str());
    const std::string dir = f.path.substr(0, f.path.rfind('/'));
    ::rmdir(dir.c_str());  // once empty
  }
}

}  // namespace skav::history::jj
