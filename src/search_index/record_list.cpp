/*
 * Reduces parsed files to hashes that tell whether an index still matches its records and which
 * document holds each of them. A record becomes a path hash and a print over its path, time,
 * content root and page name. The prints, folded in order, give the state text, and built_state
 * reads the stored one back from the index's metadata. A checksummed binary file in the index
 * folder keeps the prints with their document ids, bound to that state and to the revision of each
 * shard. Unlike an index that cannot be opened, a missing or stale copy of that file is no error:
 * read_known just returns nothing.
 */
#include "search_index/index_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <xapian.h>

#include "base/fs/confined.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/parallel.hpp"
#include "base/text/utf8.hpp"
#include "search_index/analyzer.hpp"
#include "search_index/query_parser.hpp"
#include "types/state_dir.hpp"

namespace skav::search_index {

using namespace detail;

namespace {

// Each step can be undone (a shift folded in, a product with an odd number), so different inputs
// never collide here. Zero maps to zero.
std::uint64_t mix64(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Takes eight bytes at a time in the machine's byte order, so the values agree only between
// machines of the same order. Eleven bytes make one full word and a tail of three.
std::uint64_t hash_bytes(std::string_view s, std::uint64_t seed) {
  // The length goes in first because the tail is padded with zeros: without it, "a" and "a"
  // followed by a zero byte would hash alike.
  std::uint64_t h = mix64(seed ^ (s.size() * 0x9e3779b97f4a7c15ULL));
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, 8);
    h = mix64(h ^ w) + 0x9e3779b97f4a7c15ULL;
  }
  std::uint64_t w = 0;
  if (i < s.size()) std::memcpy(&w, s.data() + i, s.size() - i);
  return mix64(h ^ w);
}

RecordPrint print_of(const types::ParsedFile& file) {
  RecordPrint p;
  p.path = hash_bytes(file.path, 0x70617468ULL);
  // The time as fingerprint_of takes it: the cache's seconds in a double.
  const double seconds = types::file_time_to_seconds(file.mtime);
  std::uint64_t bits = 0;
  std::memcpy(&bits, &seconds, sizeof bits);
  // Each part is hashed with the result so far as its seed, so the final print depends on all of
  // them. A record without a Merkle root is told apart by path, time and name alone.
  std::uint64_t h = mix64(p.path ^ bits);
  if (file.file_merkle) {
    h = hash_bytes(std::string_view(reinterpret_cast<const char*>(file.file_merkle->root_hash.bytes.data()),
                                    file.file_merkle->root_hash.bytes.size()),
                   h + 1);
  }
  p.print = hash_bytes(file.page_name, h);
  return p;
}

}  // namespace

namespace detail {

std::vector<RecordPrint> prints_of(const std::vector<types::ParsedFile>& files) {
  std::vector<RecordPrint> out(files.size());
  // Each batch writes only its own slots of a vector sized beforehand, so the threads need no lock
  // and the prints keep the order of the files.
  parallel_batches(files.size(), 2048, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = print_of(files[i]);
  });
  return out;
}

// state_of over the records' prints: two independent hashes of every
// print in record order (the order decides the document order). The text
// starts with a letter an older build's state never has.
std::string state_text(const std::vector<RecordPrint>& prints) {
  // Seeding with the format text makes every state change when the format does, even for an empty
  // list.
  std::uint64_t a = hash_bytes(kFormatText, 1), b = hash_bytes(kFormatText, 2);
  for (const RecordPrint& p : prints) {
    // The running value is mixed before the next record is added, so swapping two records changes
    // the result. Three records give "p3:" and 32 hex digits.
    a = mix64(a ^ p.print) * 0x100000001b3ULL + p.path;
    b = mix64(b + p.print * 0x9e3779b97f4a7c15ULL) ^ mix64(p.path + 0x632be59bd9b4e019ULL);
  }
  return fmt::format("p{}:{:016x}{:016x}", prints.size(), a, b);
}

constexpr std::uint64_t kKnownMagic = 0x31636572766b73ULL;  // "skvrec1"

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
template <class T>
bool take(std::string_view& in, T& v) {
  // Too short an input leaves both the view and the value untouched.
  if (in.size() < sizeof v) return false;
  std::memcpy(&v, in.data(), sizeof v);
  in.remove_prefix(sizeof v);
  return true;
}

// Layout: magic, shard count and revisions, state length and state, entry count, entries of 20
// bytes (8 + 8 + 4), then a hash of all that precedes it. parse_known reads the same order and
// widths, so the two must change together.
std::string known_text(const Known& k) {
  std::string out;
  out.reserve(64 + k.revisions.size() * 8 + k.state.size() + k.entries.size() * 20);
  put(out, kKnownMagic);
  put(out, static_cast<std::uint32_t>(k.revisions.size()));
  for (Xapian::rev r : k.revisions) put(out, static_cast<std::uint64_t>(r));
  put(out, static_cast<std::uint32_t>(k.state.size()));
  out += k.state;
  put(out, static_cast<std::uint64_t>(k.entries.size()));
  for (const Known::Entry& e : k.entries) {
    put(out, e.print.path);
    put(out, e.print.print);
    put(out, static_cast<std::uint32_t>(e.id));
  }
  put(out, hash_bytes(out, kKnownMagic));
  return out;
}

std::optional<Known> parse_known(std::string_view in) {
  if (in.size() < 8) return std::nullopt;
  std::uint64_t sum = 0;
  std::memcpy(&sum, in.data() + in.size() - 8, 8);
  in.remove_suffix(8);
  // The checksum is tested before any length is believed, so a cut or damaged file is dropped
  // here.
  if (hash_bytes(in, kKnownMagic) != sum) return std::nullopt;
  Known k;
  std::uint64_t magic = 0, count = 0;
  std::uint32_t shards = 0, state_size = 0;
  if (!take(in, magic) || magic != kKnownMagic || !take(in, shards) || shards > kMaxShards) return std::nullopt;
  for (std::uint32_t i = 0; i < shards; ++i) {
    std::uint64_t r = 0;
    if (!take(in, r)) return std::nullopt;
    k.revisions.push_back(static_cast<Xapian::rev>(r));
  }
  if (!take(in, state_size) || in.size() < state_size) return std::nullopt;
  k.state.assign(in.substr(0, state_size));
  in.remove_prefix(state_size);
  // Dividing first keeps count * 20 from overflowing and bounds the resize below. With 45 bytes
  // left, a count of 2 passes the division but fails the exact size, 40. After this the reads in
  // the loop cannot run short.
  if (!take(in, count) || count > in.size() / 20 || in.size() != count * 20) return std::nullopt;
  k.entries.resize(count);
  for (Known::Entry& e : k.entries) {
    std::uint32_t id = 0;
    take(in, e.print.path);
    take(in, e.print.print);
    take(in, id);
    e.id = id;
  }
  return k;
}

// The file, when it is there, whole and still true of these shards.
std::optional<Known> read_known(const std::string& dir, const std::vector<Xapian::WritableDatabase>& shards,
                                const std::string& state) {
  auto text = fs::read_state_file(join(dir, kKnownFile), std::uint64_t{1} << 30);
  if (!text || !*text) return std::nullopt;
  auto known = parse_known(**text);
  if (!known || known->state != state || known->revisions.size() != shards.size()) return std::nullopt;
  // Document ids hold only for the revisions they were noted at; a commit to a shard since then
  // makes the list unusable.
  for (std::size_t i = 0; i < shards.size(); ++i)
    if (shards[i].get_revision() != known->revisions[i]) return std::nullopt;
  return known;
}

// The outcome is dropped and the write need not be durable: a lost or stale file fails the checks
// in read_known.
void write_known(const std::string& dir, const Known& known) {
  fs::WriteOptions options;
  options.durable = false;
  (void)fs::write_file_atomic(join(dir, kKnownFile), known_text(known), options);
}

// After a build from nothing: document n is record n - 1's.
void write_known_from_nothing(const std::string& dir, const std::vector<RecordPrint>& prints, Xapian::docid first_id,
                              const std::string& state) {
  // Runs on the committed index, reopened for reading, as the revisions noted must be those
  // read_known will meet, in the same shard order. Record i gets id first_id + i, so with first_id
  // 1 the third record is document 3. A Xapian error leaves the file unwritten.
  try {
    std::vector<Xapian::Database> shards;
    (void)open_reader(dir, false, &shards);
    Known known;
    for (const Xapian::Database& shard : shards) known.revisions.push_back(shard.get_revision());
    known.state = state;
    known.entries.reserve(prints.size());
    for (std::size_t i = 0; i < prints.size(); ++i)
      known.entries.push_back({prints[i], first_id + static_cast<Xapian::docid>(i)});
    write_known(dir, known);
  } catch (const Xapian::Error&) {}
}

}  // namespace detail

std::string state_of(const std::vector<types::ParsedFile>& files) { return state_text(prints_of(files)); }

// An empty optional means the index opened but has another format or no state; an error means
// Xapian could not open or read it.
Result<std::optional<std::string>> built_state(const SearchIndex& index) {
  try {
    Xapian::Database db = open_reader(index.dir, true);
    if (db.get_metadata(kFormatKey) != kFormatText) return std::optional<std::string>();
    std::string state = db.get_metadata(kStateKey);
    if (state.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(state));
  } catch (const Xapian::Error& e) {
    return fail(library_error(e, fmt::format("opening search index at {}", index.dir)));
  }
}

}  // namespace skav::search_index
