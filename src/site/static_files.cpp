#include "site/static_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/compress/compress.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/parallel.hpp"
#include "base/string_map.hpp"
#include "merkle/blake3.hpp"
#include "template/builtin_themes.hpp"
#include "types/file_bytes.hpp"

namespace skav::site {

namespace {

// Quality 1: on the pages of a 10,000-page site (default theme) one core
// compresses 210 MB/s to 23.2%, where quality 2 makes 21.3% at 151 MB/s
// and quality 5 19.5% at 49 MB/s; 3 and 4 are slower than 2 and no
// smaller. At quality 2 the copies took a fifth of a default-theme build's
// time, which then sat at the 0.7x Hugo it must stay under; at 1 it is
// 0.57x, for 1.5 KB more of copy a page.
constexpr int kBrotliQuality = 1;
constexpr int kBrotliWindow = 22;
// A smaller file fits in one network packet as it is: its copy would save
// a reader nothing.
constexpr std::uint64_t kBrotliMinBytes = 1024;
// A file this large (the search and graph indexes of a big vault) is
// compressed in pieces, see below.
constexpr std::size_t kLargeFile = 16u << 20;

// Files from kLargeFile up are compressed as a chain of pieces, each
// apart from the others (see compress::brotli_compress_piece): on all cores
// at once, and, in a rebuild, only the pieces whose bytes changed; the
// others are taken from the last copy. The cuts fall where the content
// says (a rolling hash over the last 64 bytes), not at fixed sizes, so an
// edit that makes the file longer or shorter moves no cut but those next
// to it. The chain decodes to the same bytes as one stream would, and
// costs about 0.3% more than one on a search index. Pieces of about a
// quarter MiB keep what an edit makes again small: the pieces in the first
// window (whose bytes depend on their offset) and the one or two it falls
// in.
constexpr std::size_t kPieceMin = 64u << 10;
constexpr std::size_t kPieceMax = 1u << 20;
// A cut where the hash's top 18 bits are 0: about 256 KiB past the least.
// The top bits, since bit k of the hash holds only the last k + 1 bytes.
constexpr std::uint64_t kPieceMask = ((std::uint64_t{1} << 18) - 1) << 46;

// The rolling hash's table: fixed, so that the cuts of equal bytes fall
// alike in every build.
const std::array<std::uint64_t, 256>& gear_table() {
  static const std::array<std::uint64_t, 256> table = [] {
    std::array<std::uint64_t, 256> t{};
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t& v : t) {
      x += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      v = z ^ (z >> 31);
    }
    return t;
  }();
  return table;
}

}  // namespace

namespace {

// The rolling hash at byte `i` holds bytes i - 63 to i alone (each step
// shifts the oldest out), so whether a cut may follow byte i is a property
// of those 64 bytes: the places are found on every core, a stretch each,
// and the cuts then chosen among them in order.
constexpr std::size_t kHashSpan = 64;
constexpr std::size_t kStretch = 1u << 20;

// The positions just past each byte of [begin, end) after which the hash
// allows a cut, in order.
void cut_places(std::string_view bytes, std::size_t begin, std::size_t end, std::vector<std::size_t>& out) {
  const auto& gear = gear_table();
  std::uint64_t h = 0;
  const std::size_t warm = begin >= kHashSpan - 1 ? begin - (kHashSpan - 1) : 0;
  for (std::size_t i = warm; i < begin; ++i) h = (h << 1) + gear[static_cast<unsigned char>(bytes[i])];
  for (std::size_t i = begin; i < end; ++i) {
    h = (h << 1) + gear[static_cast<unsigned char>(bytes[i])];
    if ((h & kPieceMask) == 0) out.push_back(i + 1);
  }
}

// The piece of the earlier file that starts at `from` and ends at `to`:
// its position among `ends`, if there is one.
std::optional<std::size_t> earlier_piece(const std::vector<std::uint64_t>& ends, std::uint64_t from, std::uint64_t to) {
  std::size_t k = 0;
  if (from != 0) {
    auto it = std::lower_bound(ends.begin(), ends.end(), from);
    if (it == ends.end() || *it != from) return std::nullopt;
    k = static_cast<std::size_t>(it - ends.begin()) + 1;
  }
  if (k >= ends.size() || ends[k] != to) return std::nullopt;
  return k;
}

// The run of `same` that holds all of [begin, end), if one does.
const SameBytes* run_holding(const std::vector<SameBytes>& same, std::uint64_t begin, std::uint64_t end) {
  auto it =
      std::upper_bound(same.begin(), same.end(), begin, [](std::uint64_t at, const SameBytes& r) { return at < r.at; });
  if (it == same.begin()) return nullptr;
  --it;
  return begin >= it->at && end <= it->at + it->length ? &*it : nullptr;
}

}  // namespace

namespace {

// The places after which a cut may fall (none before the least length),
// in order: on every core, a stretch each.
std::vector<std::size_t> piece_places(std::string_view bytes) {
  // The first bytes are passed over; the hash needs them only from 63
  // bytes before.
  std::vector<std::size_t> places;
  if (bytes.size() > kPieceMin) {
    const std::size_t from = kPieceMin - 1;
    const std::size_t stretches = (bytes.size() - from + kStretch - 1) / kStretch;
    std::vector<std::vector<std::size_t>> found(stretches);
    parallel_for(stretches, usable_cores(), [&](std::size_t k) {
      const std::size_t begin = from + k * kStretch;
      cut_places(bytes, begin, std::min(bytes.size(), begin + kStretch), found[k]);
    });
    for (const auto& f : found) places.insert(places.end(), f.begin(), f.end());
  }
  return places;
}

// The places where the hash reads only bytes that `same` says are the
// earlier file's are that file's places there; only the others are looked
// for in the bytes.
std::vector<std::size_t> piece_places(std::string_view bytes, const std::vector<SameBytes>& same,
                                      const std::vector<std::uint64_t>& earlier_places) {
  std::vector<std::size_t> places;
  if (bytes.size() <= kPieceMin) return places;
  // Places p in [next, bytes.size()], found by scanning up to `to`.
  std::size_t next = kPieceMin;
  auto scan_to = [&](std::size_t to) {
    if (to >= next) cut_places(bytes, next - 1, to, places);
    next = std::max(next, to + 1);
  };
  for (const SameBytes& r : same) {
    // A place p reads bytes p - 64 to p - 1; the earlier file's places
    // start at the least length.
    const std::uint64_t skip = std::max<std::uint64_t>(kHashSpan, r.was < kPieceMin ? kPieceMin - r.was : 0);
    const std::uint64_t first = r.at + skip, last = r.at + r.length;
    if (r.length < skip || last > bytes.size() || last < std::max<std::uint64_t>(next, first)) continue;
    scan_to(first - 1);
    const std::uint64_t from = std::max<std::uint64_t>(next, first);
    for (auto it = std::lower_bound(earlier_places.begin(), earlier_places.end(), from - r.at + r.was);
         it != earlier_places.end() && *it - r.was + r.at <= last; ++it)
      places.push_back(*it - r.was + r.at);
    next = last + 1;
  }
  scan_to(bytes.size());
  // Runs out of order, or places that are not the earlier file's: looked
  // for in all the bytes.
  for (std::size_t k = 0; k < places.size(); ++k)
    if (places[k] < kPieceMin || places[k] > bytes.size() || (k > 0 && places[k] <= places[k - 1]))
      return piece_places(bytes);
  return places;
}

// The cuts the places make: each piece ends at the first place past the
// least length, or at the most.
std::vector<std::size_t> ends_from_places(std::size_t size, const std::vector<std::size_t>& places) {
  std::vector<std::size_t> ends;
  std::size_t start = 0;
  auto next = places.begin();
  while (start < size) {
    std::size_t end = size;
    if (size - start > kPieceMin) {
      end = std::min(size, start + kPieceMax);
      next = std::lower_bound(next, places.end(), start + kPieceMin);
      if (next != places.end() && *next <= end) end = *next;
    }
    ends.push_back(end);
    start = end;
  }
  return ends;
}

}  // namespace

std::vector<std::size_t> brotli_piece_ends(std::string_view bytes) {
  return ends_from_places(bytes.size(), piece_places(bytes));
}

std::vector<std::size_t> brotli_piece_ends(std::string_view bytes, const std::vector<SameBytes>& same,
                                           const std::vector<std::uint64_t>& earlier_places) {
  return ends_from_places(bytes.size(), piece_places(bytes, same, earlier_places));
}

namespace {

bool is_dir_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry's own type (a link is a link), asking lstat where the listing
// does not say.
fs::EntryType type_of(const std::string& path, fs::EntryType listed) {
  if (listed != fs::EntryType::Unknown) return listed;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fs::EntryType::Unknown;
  if (S_ISLNK(st.st_mode)) return fs::EntryType::Symlink;
  if (S_ISDIR(st.st_mode)) return fs::EntryType::Directory;
  if (S_ISREG(st.st_mode)) return fs::EntryType::Regular;
  return fs::EntryType::Other;
}

Error listing_error(const std::string& dir, const fs::OsError& e) {
  return e.error().context(fmt::format("Cannot read directory: {}", fs::escaped_path(dir)));
}

// Files below `dir` (links and other kinds passed over), by path relative
// to it, sorted so that copies come out the same on every machine.
Status collect_tree(const std::string& dir, const std::string& rel, std::vector<StaticFile>& out) {
  auto entries = fs::list_dir(dir);
  if (!entries) return fail(listing_error(dir, entries.error()));
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const fs::DirEntry& e : *entries) {
    const std::string path = fs::join_path(dir, e.name);
    const std::string child = fs::join_path(rel, e.name);
    switch (type_of(path, e.type)) {
      case fs::EntryType::Directory:
        if (Status s = collect_tree(path, child, out); !s) return s;
        break;
      case fs::EntryType::Regular: {
        auto bytes = fs::read_file(path);
        if (!bytes) return fail(std::move(bytes.error()));
        out.push_back({child, std::move(*bytes)});
        break;
      }
      default: break;
    }
  }
  return {};
}

void add_or_replace(std::vector<StaticFile>& list, StringMap<std::size_t>& at, StaticFile f) {
  if (auto it = at.find(f.rel); it != at.end()) {
    list[it->second] = std::move(f);
    return;
  }
  at.emplace(f.rel, list.size());
  list.push_back(std::move(f));
}

}  // namespace

Result<std::vector<StaticFile>> collect_static_files(const std::string& vault_root, const std::string& theme) {
  std::vector<StaticFile> list;
  StringMap<std::size_t> at;
  auto add_builtin = [&](std::string_view name) {
    const std::string dir = std::string(name) + "/static";
    if (const templating::ThemeEntry* e = templating::get_dir(dir))
      for (auto& rec : templating::builtin_collect_files(*e, dir))
        // A built-in theme's notes for its authors (og-PROMPT.md) are no
        // part of the site.
        if (!rec.path.ends_with(".md")) add_or_replace(list, at, {rec.path, rec.bytes});
  };
  add_builtin("default");
  if (theme != "default") add_builtin(theme);

  std::vector<std::string> dirs{vault_root + "/.skav/static"};
  if (theme != "default") dirs.push_back(vault_root + "/.skav/themes/" + theme + "/static");
  for (const std::string& dir : dirs) {
    if (!is_dir_no_follow(dir)) continue;
    std::vector<StaticFile> found;
    if (Status s = collect_tree(dir, "", found); !s) return fail(std::move(s.error()));
    for (StaticFile& f : found) add_or_replace(list, at, std::move(f));
  }
  return list;
}

StringMap<std::string> asset_versions(const std::vector<StaticFile>& files) {
  StringMap<std::string> out;
  for (const StaticFile& f : files)
    out.insert_or_assign("_static/" + f.rel, merkle::blake3(f.bytes).to_hex().substr(0, 12));
  return out;
}

bool add_asset_versions(std::string& html, const StringMap<std::string>& versions) {
  static constexpr std::string_view kPrefix = "_static/";
  bool changed = false;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t pos = html.find(kPrefix); pos != std::string::npos; pos = html.find(kPrefix, pos + 1)) {
    std::size_t end = pos + kPrefix.size();
    while (end < html.size() && html[end] != '"' && html[end] != '\'' && html[end] != '?' && html[end] != '#' &&
           html[end] != ' ' && html[end] != '>' && html[end] != '<' && html[end] != '\n')
      ++end;
    // Only whole attribute values: a quote right after the path.
    if (end >= html.size() || (html[end] != '"' && html[end] != '\'')) continue;
    auto it = versions.find(std::string_view(html).substr(pos, end - pos));
    if (it == versions.end()) continue;
    // Room for a page's few versions at once: growing a page-sized
    // string by doubling copies it over and over.
    if (!changed) out.reserve(html.size() + 1024);
    out.append(html, copied, end - copied);
    out += "?v=";
    out += it->second;
    copied = end;
    changed = true;
  }
  if (!changed) return false;
  out.append(html, copied, std::string::npos);
  html = std::move(out);
  return true;
}

Result<std::uint64_t> copy_tree(const std::string& source, OutputDir& out, std::string_view rel_dir) {
  auto entries = fs::list_dir(source);
  if (!entries) return fail(listing_error(source, entries.error()));
  std::uint64_t copied = 0;
  for (const fs::DirEntry& e : *entries) {
    const std::string path = fs::join_path(source, e.name);
    const std::string rel = fs::join_path(rel_dir, e.name);
    switch (type_of(path, e.type)) {
      case fs::EntryType::Directory: {
        auto n = copy_tree(path, out, rel);
        if (!n) return n;
        copied += *n;
        break;
      }
      case fs::EntryType::Regular: {
        auto bytes = fs::read_file(path);
        if (!bytes) return fail(std::move(bytes.error()));
        if (Status s = out.write(rel, *bytes); !s) return fail(std::move(s.error()));
        ++copied;
        break;
      }
      default: break;  // links, devices, sockets: never copied
    }
  }
  return copied;
}

bool is_compressible(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view e : {"html", "htm", "css", "js", "mjs", "json", "svg", "txt"})
    if (ext == e) return true;
  return false;
}

namespace {

struct Candidate {
  std::string path;  // full
  std::string rel;   // under the output root
  // Its lstat once taken by the pass (st_mode 0: not yet).
  struct stat st {};
};

// The compressible files under `root`, one level of folders at a time,
// each level's folders listed side by side: a large site has a folder per
// page. In the order of a walk of the tree level by level.
Status find_candidates(const std::string& root, std::vector<Candidate>& out) {
  struct Dir {
    std::string path, rel;
  };
  struct Found {
    std::vector<Dir> dirs;
    std::vector<Candidate> files;
    std::optional<Error> error;
  };
  std::vector<Dir> level{{root, ""}};
  while (!level.empty()) {
    std::vector<Found> found(level.size());
    parallel_for(level.size(), usable_cores(), [&](std::size_t i) {
      const Dir& d = level[i];
      auto entries = fs::list_dir(d.path);
      if (!entries) {
        found[i].error = listing_error(d.path, entries.error());
        return;
      }
      for (const fs::DirEntry& e : *entries) {
        std::string path = fs::join_path(d.path, e.name);
        const fs::EntryType t = type_of(path, e.type);
        if (t == fs::EntryType::Directory) found[i].dirs.push_back({std::move(path), fs::join_path(d.rel, e.name)});
        else if (t == fs::EntryType::Regular && is_compressible(e.name) && !fs::is_temp_file_name(e.name))
          found[i].files.push_back({std::move(path), fs::join_path(d.rel, e.name)});
      }
    });
    std::vector<Dir> next;
    for (Found& f : found) {
      if (f.error) return fail(std::move(*f.error));
      for (Candidate& c : f.files) out.push_back(std::move(c));
      for (Dir& d : f.dirs) next.push_back(std::move(d));
    }
    level = std::move(next);
  }
  return {};
}

using fs::identity_of;

bool newer(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec > b.st_mtim.tv_sec ||
         (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec > b.st_mtim.tv_nsec);
}

}  // namespace

namespace {

struct PassCounters {
  std::atomic<std::uint64_t> count{0}, before{0}, after{0}, removed{0}, pieces_made{0}, pieces_reused{0};
  BrotliCounts counts() const {
    return {.files = count,
            .bytes_before = before,
            .bytes_after = after,
            .removed = removed,
            .pieces_made = pieces_made,
            .pieces_reused = pieces_reused};
  }
};

// A large file's copy in pieces: each piece either made now or taken
// from the last copy, which stays mapped until the new one is written.
struct Packed {
  BuildCache::Pieces pieces;
  std::vector<std::string> made;  // empty where the piece is taken
  std::vector<bool> taken;
  types::FileBytes old_copy;
  std::string end;
  std::uint64_t size = 0;

  Status write_to(const std::string& path, const fs::WriteOptions& options) const {
    return fs::write_file_atomic_pieces(
        path,
        [this](const fs::PieceSink& sink) -> Status {
          for (std::size_t i = 0; i < made.size(); ++i) {
            const BuildCache::PackedPiece& p = pieces.pieces[i];
            const std::string_view piece =
                taken[i] ? old_copy.text().substr(p.packed_offset, p.packed_length) : std::string_view(made[i]);
            if (Status s = sink(piece); !s) return s;
          }
          return sink(end);
        },
        options);
  }
};

// The copy of a large file in pieces, each taken from the copy at `br`
// when `old` (its pieces as it stands) has one of the same bytes at an
// offset of the same effect, else compressed; all on every core.
// With `same`, where the bytes are those the old copy was made from: its
// cuts and digests hold there, and are not worked out again.
Result<Packed> pack_in_pieces(std::string_view bytes, int quality, const std::string& br,
                              const std::optional<BuildCache::Pieces>& old, const std::vector<SameBytes>* same) {
  std::vector<std::uint64_t> earlier_ends;
  if (old && same && old->quality == static_cast<std::uint64_t>(quality) && old->window == kBrotliWindow) {
    std::uint64_t at = 0;
    for (const BuildCache::PackedPiece& p : old->pieces) {
      if (p.length == 0) {
        earlier_ends.clear();
        break;
      }
      earlier_ends.push_back(at += p.length);
    }
  }
  if (earlier_ends.empty()) same = nullptr;
  std::vector<std::size_t> places = same ? piece_places(bytes, *same, old->places) : piece_places(bytes);
  const std::vector<std::size_t> ends = ends_from_places(bytes.size(), places);
  const std::size_t n = ends.size();
  const std::uint64_t window_size = std::uint64_t{1} << kBrotliWindow;
  auto start_of = [&](std::size_t i) { return i == 0 ? std::size_t{0} : ends[i - 1]; };
  auto piece_of = [&](std::size_t i) { return bytes.substr(start_of(i), ends[i] - start_of(i)); };
  Packed packed;
  packed.pieces.quality = static_cast<std::uint64_t>(quality);
  packed.pieces.window = kBrotliWindow;
  packed.pieces.pieces.resize(n);
  packed.pieces.places.assign(places.begin(), places.end());
  packed.made.resize(n);
  packed.taken.assign(n, false);
  parallel_for(n, usable_cores(), [&](std::size_t i) {
    BuildCache::PackedPiece& p = packed.pieces.pieces[i];
    p.offset = std::min<std::uint64_t>(start_of(i), window_size);
    p.length = ends[i] - start_of(i);
    if (const SameBytes* r = same ? run_holding(*same, start_of(i), ends[i]) : nullptr)
      if (auto k = earlier_piece(earlier_ends, start_of(i) - r->at + r->was, ends[i] - r->at + r->was)) {
        p.digest = old->pieces[*k].digest;
        return;
      }
    const types::Hash32 d = merkle::blake3(piece_of(i));
    p.digest.assign(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
  });

  // The old copy's pieces by what they hold; read only when one recurs.
  std::unordered_map<std::string, const BuildCache::PackedPiece*> had;
  if (old && old->quality == packed.pieces.quality && old->window == packed.pieces.window)
    for (const BuildCache::PackedPiece& p : old->pieces) had.emplace(p.digest + std::to_string(p.offset), &p);
  std::vector<const BuildCache::PackedPiece*> from(n, nullptr);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    const BuildCache::PackedPiece& p = packed.pieces.pieces[i];
    if (auto it = had.find(p.digest + std::to_string(p.offset)); it != had.end()) {
      from[i] = it->second;
      any = true;
    }
  }
  if (any && !packed.old_copy.read(br)) from.assign(n, nullptr);
  const std::string_view old_bytes = packed.old_copy.text();

  for (std::size_t i = 0; i < n; ++i) {
    BuildCache::PackedPiece& p = packed.pieces.pieces[i];
    if (const BuildCache::PackedPiece* o = from[i];
        o && o->packed_offset <= old_bytes.size() && o->packed_length <= old_bytes.size() - o->packed_offset) {
      p.packed_offset = o->packed_offset;  // in the old copy until written
      p.packed_length = o->packed_length;
      packed.taken[i] = true;
    }
  }
  std::vector<std::optional<Error>> errors(n);
  // (`taken` is not written here: its bits share words.)
  parallel_for(n, usable_cores(), [&](std::size_t i) {
    BuildCache::PackedPiece& p = packed.pieces.pieces[i];
    if (packed.taken[i]) return;
    auto piece = compress::brotli_compress_piece(piece_of(i), quality, kBrotliWindow, start_of(i));
    if (!piece) {
      errors[i] = std::move(piece.error());
      return;
    }
    p.packed_length = piece->size();
    packed.made[i] = std::move(*piece);
  });
  for (auto& e : errors)
    if (e) return fail(std::move(*e));
  auto end = compress::brotli_stream_end(quality, kBrotliWindow, bytes.size());
  if (!end) return fail(std::move(end.error()));
  packed.end = std::move(*end);
  for (const BuildCache::PackedPiece& p : packed.pieces.pieces) packed.size += p.packed_length;
  packed.size += packed.end.size();
  return packed;
}

// Where each piece sits in the copy once written.
BuildCache::Pieces as_written(const Packed& packed) {
  BuildCache::Pieces out = packed.pieces;
  std::uint64_t at = 0;
  for (BuildCache::PackedPiece& p : out.pieces) {
    p.packed_offset = at;
    at += p.packed_length;
  }
  return out;
}

// One file of the pass: its copy kept, written or deleted. With `given`,
// the bytes the build has just written to the file, which are not read
// back.
// With `deferred`, the copy's record goes there rather than into the cache.
void compress_one(const OutputDir& out, const Candidate& c, bool enabled, BuildCache* cache, PassCounters& n,
                  const std::function<void(std::string)>& say, const WrittenBytes* written = nullptr,
                  BuildCache::CopyRecord* deferred = nullptr) {
  const auto note = [&](const fs::FileIdentity& file, const fs::FileIdentity& copy) {
    if (deferred) *deferred = {.rel = c.rel, .file = file, .copy = copy};
    else cache->record_brotli(c.rel, file, copy);
  };
  const std::string br = c.path + ".br";
  struct stat src {
  }, old{};
  const struct stat* taken = written && written->lstat_then ? written->lstat_then : c.st.st_mode != 0 ? &c.st : nullptr;
  const bool have_src =
      taken ? (src = *taken, S_ISREG(src.st_mode)) : ::lstat(c.path.c_str(), &src) == 0 && S_ISREG(src.st_mode);
  const int old_state = ::lstat(br.c_str(), &old);
  const bool old_is_file = old_state == 0 && S_ISREG(old.st_mode);
  // Anything else that is left under the copy's name goes: a stale copy,
  // or a link planted where the copy would be written.
  auto drop_old = [&] {
    if (old_state == 0 && ::unlink(br.c_str()) == 0) n.removed.fetch_add(1, std::memory_order_relaxed);
  };
  if (!enabled || !have_src || static_cast<std::uint64_t>(src.st_size) < kBrotliMinBytes) return drop_old();
  if (cache && old_is_file) {
    if (auto kept = cache->brotli_fresh(c.rel, identity_of(src), identity_of(old))) {
      n.count.fetch_add(1, std::memory_order_relaxed);
      n.before.fetch_add(static_cast<std::uint64_t>(src.st_size), std::memory_order_relaxed);
      n.after.fetch_add(*kept, std::memory_order_relaxed);
      note(identity_of(src), identity_of(old));
      // The next edit takes its unchanged pieces from this copy too.
      if (static_cast<std::uint64_t>(src.st_size) >= kLargeFile) cache->keep_pieces(c.rel, identity_of(old));
      return;
    }
  }
  // Large files are read onto huge pages: faulting in tens of MB page by
  // page costs more than reading them.
  types::FileBytes mapped;
  std::string plain_bytes;
  std::optional<std::string_view> bytes;
  bool from_maker = false;
  if (written && written->file == identity_of(src) &&
      written->bytes.size() == static_cast<std::uint64_t>(src.st_size)) {
    // The file as its maker just wrote it, and still that file: not read
    // back into fresh memory.
    bytes = written->bytes;
    from_maker = true;
  } else if (mapped.read(c.path)) {
    bytes = mapped.text();
  } else {
    // The plain way, which names the reason of a failure.
    auto plain = fs::read_file(c.path);
    if (!plain) {
      say(fmt::format("[skav] brotli: skip {} ({})", fs::escaped_path(c.path), plain.error().message()));
      return drop_old();
    }
    plain_bytes = std::move(*plain);
    bytes = plain_bytes;
  }
  const bool large = bytes->size() >= kLargeFile;
  std::optional<BuildCache::Pieces> old_pieces;
  if (large && cache && old_is_file) old_pieces = cache->pieces(c.rel, identity_of(old));
  // What the maker says is the last file's holds for the old copy's pieces
  // only when that copy was made from that very file.
  const std::vector<SameBytes>* same = nullptr;
  if (old_pieces && from_maker && written->was && !written->same.empty() &&
      cache->copied_from(c.rel, identity_of(old)) == written->was)
    same = &written->same;
  // A copy written after its file was last rewritten is kept once it
  // proves to hold the file's bytes: decoding is cheaper than encoding,
  // though not than taking most of the pieces of a large one.
  if (!old_pieces && old_is_file && newer(old, src) && old.st_size > 0 &&
      static_cast<double>(old.st_size) <= 0.9 * static_cast<double>(bytes->size())) {
    if (auto held = fs::read_file(br)) {
      if (auto back = compress::brotli_decompress(*held, bytes->size() + 1);
          back && std::string_view(*back) == *bytes) {
        if (cache) note(identity_of(src), identity_of(old));
        n.count.fetch_add(1, std::memory_order_relaxed);
        n.before.fetch_add(bytes->size(), std::memory_order_relaxed);
        n.after.fetch_add(held->size(), std::memory_order_relaxed);
        return;
      }
    }
  }
  if (bytes->size() < kBrotliMinBytes) return drop_old();
  // A large file in pieces, any other in one stream.
  std::optional<Packed> pieces;
  std::string whole;
  Error failure;
  bool encoded = true;
  if (large) {
    if (auto made = pack_in_pieces(*bytes, kBrotliQuality, br, old_pieces, same)) {
      pieces = std::move(*made);
    } else {
      failure = std::move(made.error());
      encoded = false;
    }
  } else if (auto made = compress::brotli_compress(*bytes, kBrotliQuality, kBrotliWindow)) {
    whole = std::move(*made);
  } else {
    failure = std::move(made.error());
    encoded = false;
  }
  if (!encoded) {
    say(fmt::format("[skav] brotli: encode failed for {} ({})", fs::escaped_path(c.path), failure.message()));
    return drop_old();
  }
  const std::uint64_t packed_size = pieces ? pieces->size : whole.size();
  if (static_cast<double>(packed_size) > 0.9 * static_cast<double>(bytes->size())) return drop_old();
  if (old_state == 0 && !old_is_file) drop_old();
  out.tidy_folder(fs::parent_dir(br));
  fs::WriteOptions options;
  options.durable = false;
  options.remove_stale_temps = false;
  options.replaces_nothing = !old_is_file;
  if (Status s = pieces ? pieces->write_to(br, options) : fs::write_file_atomic(br, whole, options); !s) {
    say(fmt::format("[skav] brotli: write failed for {} ({})", fs::escaped_path(c.path), s.error().message()));
    return drop_old();
  }
  if (cache) {
    struct stat now_src {
    }, now_br{};
    // Noted only when the file is still the one that was compressed.
    if (::lstat(c.path.c_str(), &now_src) == 0 && identity_of(now_src) == identity_of(src) &&
        ::lstat(br.c_str(), &now_br) == 0 && S_ISREG(now_br.st_mode)) {
      note(identity_of(src), identity_of(now_br));
      if (pieces) cache->record_pieces(c.rel, identity_of(now_br), as_written(*pieces));
    }
  }
  if (pieces) {
    const auto reused = static_cast<std::uint64_t>(std::count(pieces->taken.begin(), pieces->taken.end(), true));
    n.pieces_reused.fetch_add(reused, std::memory_order_relaxed);
    n.pieces_made.fetch_add(pieces->taken.size() - reused, std::memory_order_relaxed);
  }
  n.count.fetch_add(1, std::memory_order_relaxed);
  n.before.fetch_add(bytes->size(), std::memory_order_relaxed);
  n.after.fetch_add(packed_size, std::memory_order_relaxed);
}

}  // namespace

struct PassListing {
  std::vector<Candidate> files;
  Status listed;
};

std::shared_ptr<PassListing> list_for_pass(const OutputDir& out) {
  auto listing = std::make_shared<PassListing>();
  listing->listed = find_candidates(out.root(), listing->files);
  return listing;
}

Result<BrotliCounts> brotli_pass(const OutputDir& out, bool enabled, bool verbose, const LineSink& log,
                                 BuildCache* cache, PassListing* ahead) {
  std::vector<Candidate> files;
  if (!ahead) {
    if (Status s = find_candidates(out.root(), files); !s) return fail(std::move(s.error()));
  } else {
    if (!ahead->listed) return fail(std::move(ahead->listed.error()));
    files = std::move(ahead->files);
    // What was written after the listing looked, or while it did.
    StringSet listed;
    listed.reserve(files.size());
    for (const Candidate& c : files) listed.insert(c.rel);
    for (std::string& rel : out.written_paths()) {
      const std::string_view name = std::string_view(rel).substr(rel.rfind('/') + 1);
      if (!is_compressible(name) || fs::is_temp_file_name(name) || !listed.insert(rel).second) continue;
      files.push_back({fs::join_path(out.root(), rel), std::move(rel)});
    }
  }
  // The largest files first, so that one big index does not start last and
  // keep a single core busy after the rest are done.
  std::vector<std::uint64_t> sizes(files.size(), 0);
  parallel_for(files.size(), usable_cores(), [&](std::size_t i) {
    struct stat& st = files[i].st;
    if (::lstat(files[i].path.c_str(), &st) == 0) sizes[i] = static_cast<std::uint64_t>(st.st_size);
    else st = {};
  });
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });

  PassCounters n;
  std::mutex log_mutex;
  const std::function<void(std::string)> say = [&](std::string line) {
    if (!verbose || !log) return;
    std::lock_guard lock(log_mutex);
    log(line);
  };
  std::vector<BuildCache::CopyRecord> records(cache ? files.size() : 0);
  parallel_for(files.size(), usable_cores(), [&](std::size_t at) {
    compress_one(out, files[order[at]], enabled, cache, n, say, nullptr, cache ? &records[at] : nullptr);
  });
  if (cache) cache->record_brotli_all(std::move(records));
  return n.counts();
}

BrotliCounts brotli_early(const OutputDir& out, std::string_view rel, BuildCache& cache, const WrittenBytes* written) {
  if (!is_compressible(rel)) return {};
  auto path = written && !written->path.empty() ? Result<std::string>(std::string(written->path)) : out.path_of(rel);
  if (!path) return {};
  PassCounters n;
  compress_one(
      out, {*path, std::string(rel)}, true, &cache, n, [](std::string) {}, written);
  return n.counts();
}

}  // namespace skav::site
