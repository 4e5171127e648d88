#include "history/historical_index.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/compress/compress.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/json.hpp"
#include "base/parallel.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "history/core.hpp"
#include "history/state_summary.hpp"
#include "history/stored_state.hpp"
#include "merkle/blake3.hpp"
#include "types/cache.hpp"
#include "types/index_summary.hpp"
#include "types/state_dir.hpp"
namespace skav::history::historical_index {

namespace {

// The records as the summary keeps them, in the stored map's order (a
// later record with the same path wins).
std::vector<const types::ParsedFile*> stored_order(std::span<const types::ParsedFile> files) {
  std::vector<const types::ParsedFile*> out;
  out.reserve(files.size());
  for (const types::ParsedFile& f : files) out.push_back(&f);
  std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->path < b->path; });
  std::vector<const types::ParsedFile*> unique;
  unique.reserve(out.size());
  for (const auto* f : out) {
    if (!unique.empty() && unique.back()->path == f->path) unique.back() = f;
    else unique.push_back(f);
  }
  return unique;
}

bool same_lean(const types::ParsedFile& stored, const types::ParsedFile& f) {
  if (stored.path != f.path || stored.page_name != f.page_name || stored.links.size() != f.links.size()) return false;
  if (stored.file_merkle.has_value() != f.file_merkle.has_value()) return false;
  if (f.file_merkle && stored.file_merkle->root_hash != f.file_merkle->root_hash) return false;
  for (std::size_t i = 0; i < f.links.size(); ++i) {
    const types::WikiLink& a = stored.links[i];
    const types::WikiLink& b = f.links[i];
    if (a.target_page != b.target_page || a.raw_target != b.raw_target || a.is_embed != b.is_embed ||
        a.line != b.line || a.column != b.column)
      return false;
  }
  return true;
}

// What a save compares of a stored state (the fields same_lean looks at),
// as one BLAKE3 digest over the records in stored order. Kept beside the
// state in `<key>.digest` with the state file's identity, so that saving a
// state already stored reads a few dozen bytes instead of the stored
// records. (Files of the first form, a SHA-256 digest, no longer match and
// are written anew.)
constexpr std::string_view kDigestMagic = "SKAVHDG2";

std::optional<types::Hash32> lean_digest(const std::vector<const types::ParsedFile*>& records) {
  // The records are written out in batches side by side, then hashed in
  // order: the hash of a stream is the same however it is cut.
  constexpr std::size_t kBatch = 256;
  std::vector<std::string> parts((records.size() + kBatch - 1) / kBatch);
  parallel_batches(records.size(), kBatch, [&](std::size_t begin, std::size_t end) {
    bytes::Writer w;
    for (std::size_t i = begin; i < end; ++i) {
      const types::ParsedFile* f = records[i];
      w.string(f->path);
      w.string(f->page_name);
      w.byte(f->file_merkle ? 1 : 0);
      if (f->file_merkle) w.raw({reinterpret_cast<const char*>(f->file_merkle->root_hash.bytes.data()), 32});
      w.varint(f->links.size());
      for (const types::WikiLink& l : f->links) {
        w.string(l.target_page);
        w.string(l.raw_target);
        w.byte(l.is_embed ? 1 : 0);
        w.varint(l.line);
        w.varint(l.column);
      }
    }
    parts[begin / kBatch] = std::move(w.out);
  });
  merkle::Hasher hasher;
  bytes::Writer count;
  count.varint(records.size());
  hasher.update(count.out);
  for (const std::string& part : parts) hasher.update(part);
  return hasher.finalize();
}

void put_identity(bytes::Writer& w, const fs::FileIdentity& id) {
  for (std::uint64_t x : fs::identity_words(id)) w.varint(x);
}

// The bytes of a digest file: the state file's identity, then the digest.
std::string digest_file(const fs::FileIdentity& id, const types::Hash32& digest) {
  bytes::Writer w;
  w.raw(kDigestMagic);
  put_identity(w, id);
  w.raw({reinterpret_cast<const char*>(digest.bytes.data()), digest.bytes.size()});
  return std::move(w.out);
}

// Records the digest for the state file as it now is; a digest that cannot
// be written only costs the next save a comparison of the records.
void write_digest(const std::string& vault_root, const std::string& key, const std::optional<types::Hash32>& digest) {
  const std::string file = digest_path(vault_root, key);
  const auto id = fs::file_identity(path(vault_root, key));
  if (!digest || !id) {
    ::unlink(file.c_str());
    return;
  }
  // A cache: a digest lost to a crash only costs a comparison.
  fs::WriteOptions cache;
  cache.durable = false;
  if (!fs::write_file_atomic(file, digest_file(*id, *digest), cache)) ::unlink(file.c_str());
}

// True when the digest kept for `key` was made for the state file as it
// now is and equals `digest`.
bool digest_matches(const std::string& vault_root, const std::string& key, const std::optional<types::Hash32>& digest) {
  if (!digest) return false;
  const auto id = fs::file_identity(path(vault_root, key));
  if (!id || id->inode == 0) return false;
  // Only a plain file of its few bytes is read: a FIFO in its place is
  // never waited on, a huge one never read.
  constexpr std::uint64_t kDigestFileLimit = 256;
  const std::string file = digest_path(vault_root, key);
  auto kept = fs::read_state_file(file, kDigestFileLimit);
  if (!kept || !*kept) return false;
  return **kept == digest_file(*id, *digest);
}

Status complete_records(std::vector<const types::ParsedFile*>& records, const WholeRecord& whole);

// A summary counts leaves, so records that may lack them are made whole
// first; a record that cannot be leaves the summary unwritten.
void write_whole_summary(const std::string& vault_root, const std::string& key,
                         const std::vector<const types::ParsedFile*>& records, const WholeRecord& whole) {
  std::vector<const types::ParsedFile*> full = records;
  if (complete_records(full, whole)) write_summary(vault_root, key, full);
}

// True when the state stored under `key` is already these records, by
// their lean fields. (The key is the records' root hash, so only another
// parser could have stored other records under it, and the lean fields
// show that.) A whole state read without its summary gets one.
bool already_stored(const std::string& vault_root, const std::string& key,
                    const std::vector<const types::ParsedFile*>& records, const WholeRecord& whole) {
  const auto stamp = summary::stamp_of(path(vault_root, key));
  if (!stamp || stamp->inode == 0) return false;
  bool summarised = false;
  auto lean = lean_hops(vault_root, key, 0, &summarised);
  if (!lean || !*lean || (*lean)->size() != records.size()) return false;
  auto at = (*lean)->begin();
  for (const types::ParsedFile* f : records) {
    if (!same_lean(at->second.file, *f)) return false;
    ++at;
  }
  if (!summarised) write_whole_summary(vault_root, key, records, whole);
  return true;
}

std::optional<std::uint64_t> chain_depth(const std::string& file, std::string* base = nullptr);
bool is_linked(const std::string& vault_root, const std::string& key);

// The digest kept for the state `key` when that state is kept as a link to
// the index summary of identity `summary` and the digest file was made for
// the state file as it now is; nothing otherwise. The cache replaces its
// summary only whole, by a rename, so the same file is the same bytes
// (its change time moves as links to it come and go).
std::optional<types::Hash32> linked_digest(const std::string& vault_root, const std::string& key,
                                           const fs::FileIdentity& summary) {
  const auto link = fs::file_identity(linked_path(vault_root, key));
  if (!link || link->inode == 0 || link->device != summary.device || link->inode != summary.inode ||
      link->size != summary.size || link->mtime_sec != summary.mtime_sec || link->mtime_nsec != summary.mtime_nsec)
    return std::nullopt;
  if (!is_linked(vault_root, key)) return std::nullopt;
  const auto id = fs::file_identity(path(vault_root, key));
  if (!id || id->inode == 0) return std::nullopt;
  constexpr std::uint64_t kDigestFileLimit = 256;
  auto kept = fs::read_state_file(digest_path(vault_root, key), kDigestFileLimit);
  if (!kept || !*kept) return std::nullopt;
  // The file is the state file's identity, then the digest.
  types::Hash32 digest{};
  const std::string form = digest_file(*id, digest);
  const std::size_t prefix = form.size() - digest.bytes.size();
  const std::string_view text(**kept);
  if (text.size() != form.size() || text.substr(0, prefix) != std::string_view(form).substr(0, prefix))
    return std::nullopt;
  std::memcpy(digest.bytes.data(), text.data() + prefix, digest.bytes.size());
  return digest;
}

// Makes the stored state the newest in the directory, as writing it again
// would, so that pruning keeps it; its summary follows the new identity,
// made from `records` (in stored order), which are asked for only then.
// True when it touched the file.
using StoredRecords = FunctionRef<std::vector<const types::ParsedFile*>()>;
bool refresh_stored(const std::string& vault_root, const std::string& key, StoredRecords records,
                    const WholeRecord& whole) {
  const std::string dir = vault_root + "/.skav/history";
  const std::string file = path(vault_root, key);
  struct stat own {};
  if (::stat(file.c_str(), &own) != 0) return false;
  bool newest = true;
  if (auto listed = fs::list_dir(dir)) {
    for (const fs::DirEntry& e : *listed) {
      if (!e.name.ends_with(".json") || e.name == key + ".json") continue;
      struct stat st {};
      if (::stat((dir + "/" + e.name).c_str(), &st) != 0) continue;
      if (st.st_mtim.tv_sec > own.st_mtim.tv_sec ||
          (st.st_mtim.tv_sec == own.st_mtim.tv_sec && st.st_mtim.tv_nsec >= own.st_mtim.tv_nsec))
        newest = false;
    }
  }
  if (newest) return false;
  if (::utimensat(AT_FDCWD, file.c_str(), nullptr, 0) != 0) return false;
  // A linked state reads through the summary it is linked to.
  if (chain_depth(file) == std::optional<std::uint64_t>(0) && !is_linked(vault_root, key))
    write_whole_summary(vault_root, key, records(), whole);
  return true;
}

// The records [begin, end) of the document HistoricalIndex::to_compact_json
// writes, from the records where they are instead of from a map of copies
// of them: with `opens`, the document's start before them, with `closes`,
// its end after them, so that the pieces of consecutive ranges, joined,
// are the document. With `pieces`, the text goes there as it is made, and
// nothing is returned.
Result<std::string> document_piece(const std::string& key, const std::vector<const types::ParsedFile*>& records,
                                   std::size_t begin, std::size_t end, bool opens, bool closes,
                                   compress::ZstdWriter* pieces = nullptr) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  json::Writer w(json::Layout::Compact);
  const auto pass_on = [&](std::size_t at_least) {
    if (!pieces || w.failed() || w.text().size() < at_least) return;
    pieces->add(w.text());
    w.clear_text();
  };
  w.begin_object();
  w.key("version");
  w.unsigned_integer(types::kCacheVersion);
  w.key("files");
  w.begin_object();
  if (!opens) {
    // Where the piece before left off, after a record: a stand-in member,
    // dropped, makes the writer put the comma before the next one.
    w.key("");
    w.null();
    w.clear_text();
  }
  for (std::size_t i = begin; i < end; ++i) {
    const types::ParsedFile* f = records[i];
    if (!text::is_valid_utf8(f->path)) w.fail("path contains invalid UTF-8 characters");
    w.key(f->path);
    json::Codec<types::ParsedFile>::write(w, *f);
    pass_on(kPiece);
  }
  if (closes) {
    w.end_object();
    w.key("vault_root_hash");
    json::Codec<std::string>::write(w, key);
    w.end_object();
  }
  if (w.failed()) return fail(Error(w.error_message()));
  pass_on(0);
  return w.take();
}

Result<std::string> compact_document(const std::string& key, const std::vector<const types::ParsedFile*>& records) {
  return document_piece(key, records, 0, records.size(), true, true);
}

struct Stored {
  std::string key;
  std::string path;
  timespec mtime;
};

// The ".json" states of the directory, oldest first; nothing when it
// cannot be listed.
std::optional<std::vector<Stored>> stored_states(const std::string& dir) {
  auto listed = fs::list_dir(dir);
  if (!listed) return std::nullopt;
  std::vector<Stored> out;
  for (const fs::DirEntry& e : *listed) {
    const std::string& name = e.name;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    std::string p = dir + "/" + name;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    out.push_back({name.substr(0, dot), std::move(p), st.st_mtim});
  }
  std::stable_sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  return out;
}

// The length of the chain of bases behind a stored state: 0 for a whole
// one; nothing when its head cannot be read.
std::optional<std::uint64_t> chain_depth(const std::string& file, std::string* base) {
  auto head = fs::read_file_head(file, kDeltaMagic.size() + 16 + 256);
  if (!head) return std::nullopt;
  if (!is_delta_file(*head)) return 0;
  // The head is cut short: the body's frame is not needed here.
  bytes::Reader r(std::string_view(*head).substr(kDeltaMagic.size()));
  const std::uint64_t depth = r.varint();
  const std::string_view b = r.string();
  if (!r.ok()) return std::nullopt;
  if (base) *base = std::string(b);
  return depth;
}

// The records made whole where `whole` is given.
Status complete_records(std::vector<const types::ParsedFile*>& records, const WholeRecord& whole) {
  if (!whole) return {};
  for (const types::ParsedFile*& f : records) {
    auto w = whole(*f);
    if (!w) return fail(std::move(w.error()));
    f = *w;
  }
  return {};
}

// The number of bases a read of the stored state goes through, found by
// following them: the depth in a head is what it was when that state was
// written, and a base may have become a change from a newer state since.
// Nothing when a head cannot be read or the chain is longer than readers
// follow.
std::optional<std::uint64_t> chain_length(const std::string& vault_root, std::string key) {
  for (std::uint64_t n = 0; n <= kMaxDeltaDepth; ++n) {
    std::string base;
    const auto depth = chain_depth(path(vault_root, key), &base);
    if (!depth) return std::nullopt;
    if (*depth == 0) return n;
    key = std::move(base);
  }
  return std::nullopt;
}

// How a record of a state compares with the record of its path in the
// base (null: none there).
enum class Compared : std::uint8_t { Kept, Retimed, Changed };

Compared compare_to_base(const types::ParsedFile* before, const types::ParsedFile& f) {
  if (!before || !before->file_merkle || !same_lean(*before, f)) return Compared::Changed;
  return time_bits(before->mtime) != time_bits(f.mtime) ? Compared::Retimed : Compared::Kept;
}

// What a change from a base holds, each list in stored order.
struct DeltaParts {
  std::vector<const types::ParsedFile*> changed;  // new or changed records
  std::vector<const types::ParsedFile*> retimed;  // kept, with another modification time
  std::vector<std::string_view> removed;          // the base's paths that went
  std::size_t kept = 0;                           // retimed ones among them
  std::size_t records = 0;                        // of the state
};

// The bytes of the change `parts` of the state `key` from the state stored
// under `base_key` behind a chain of `depth` bases, when they share enough
// records; nothing otherwise.
Result<std::optional<std::string>> encode_delta(const std::string& key, const std::string& base_key,
                                                std::uint64_t depth, DeltaParts& parts, const WholeRecord& whole) {
  using Out = std::optional<std::string>;
  if (static_cast<double>(parts.kept) < kMinSharedShare * static_cast<double>(parts.records)) return Out();
  if (Status made = complete_records(parts.changed, whole); !made) return fail(std::move(made.error()));
  auto json = compact_document(key, parts.changed);
  if (!json) return fail(std::move(json.error()));
  bytes::Writer body;
  body.varint(parts.removed.size());
  for (std::string_view p : parts.removed) body.string(p);
  body.varint(parts.retimed.size());
  for (const types::ParsedFile* f : parts.retimed) {
    body.string(f->path);
    body.u64(time_bits(f->mtime));
  }
  body.string(*json);
  auto frame = compress::zstd_compress(body.out, kCompressionLevel);
  if (!frame) return fail(std::move(frame.error()));
  bytes::Writer out;
  out.raw(kDeltaMagic);
  out.varint(depth + 1);
  out.string(base_key);
  out.raw(*frame);
  return Out(std::move(out.out));
}

// The bytes of the state `key` of `records` as the change from `base`, the
// records of the state stored under `base_key` behind a chain of `depth`
// bases (both lists in stored order), when they share enough records;
// nothing otherwise.
Result<std::optional<std::string>> delta_from(const std::string& key,
                                              const std::vector<const types::ParsedFile*>& records,
                                              const std::string& base_key, std::uint64_t depth,
                                              const std::vector<const types::ParsedFile*>& base,
                                              const WholeRecord& whole) {
  // A record whose content hash, name and links are the base's is the
  // base's record (the same bytes parse to the same record), but perhaps
  // for its modification time.
  DeltaParts parts;
  parts.records = records.size();
  auto at = base.begin();
  for (const types::ParsedFile* f : records) {
    for (; at != base.end() && (*at)->path < f->path; ++at) parts.removed.push_back((*at)->path);
    const types::ParsedFile* before = at != base.end() && (*at)->path == f->path ? *at++ : nullptr;
    switch (compare_to_base(before, *f)) {
      case Compared::Changed: parts.changed.push_back(f); break;
      case Compared::Retimed: parts.retimed.push_back(f); [[fallthrough]];
      case Compared::Kept: ++parts.kept; break;
    }
  }
  for (; at != base.end(); ++at) parts.removed.push_back((*at)->path);
  return encode_delta(key, base_key, depth, parts, whole);
}

// The state of `records` as the change from the state stored under
// `base_key`, as delta_from, when that reads and its chain is not too long.
Result<std::optional<std::string>> delta_over(const std::string& vault_root, const std::string& key,
                                              const std::vector<const types::ParsedFile*>& records,
                                              const std::string& base_key, const WholeRecord& whole) {
  using Out = std::optional<std::string>;
  const auto depth = chain_length(vault_root, base_key);
  if (!depth || *depth >= kMaxDeltaDepth) return Out();
  auto lean = lean_hops(vault_root, base_key, 0, nullptr, true);
  if (!lean || !*lean) return Out();
  std::vector<const types::ParsedFile*> base;
  base.reserve((*lean)->size());
  for (const auto& [p, e] : **lean) base.push_back(&e.file);
  return delta_from(key, records, base_key, *depth, base, whole);
}

// The state of `records` as a delta over the newest other stored state,
// as delta_over.
Result<std::optional<std::string>> delta_document(const std::string& vault_root, const std::string& key,
                                                  const std::vector<const types::ParsedFile*>& records,
                                                  const std::vector<Stored>& states, const WholeRecord& whole) {
  for (auto it = states.rbegin(); it != states.rend(); ++it)
    if (it->key != key && is_key_text(it->key)) return delta_over(vault_root, key, records, it->key, whole);
  return std::optional<std::string>();
}

// Writes the state file from `produce`, which hands its bytes to the sink
// in order; a whole state gets a summary of `records` beside it, while a
// delta is read through its base's and needs none.
Status write_state(const std::string& vault_root, const std::string& key,
                   const std::function<Status(const fs::PieceSink&)>& produce,
                   const std::vector<const types::ParsedFile*>& records, bool whole) {
  // Written whole through a temporary file: a reader never sees half a
  // state, and a crash leaves the old file or the new one.
  const std::string file = path(vault_root, key);
  if (auto written = fs::write_file_atomic_pieces(file, produce); !written) return written;
  if (whole) {
    write_summary(vault_root, key, records);
  } else {
    std::error_code ignored;
    std::filesystem::remove(summary_path(vault_root, key), ignored);
  }
  return {};
}

// A whole state, compressed as it is made (a large vault's state is never
// held, as text or compressed), as one zstd frame per run of records: the
// frames in a row read as the one document. A window of frames is made on
// every core at a time and handed to the sink in order, then dropped.
Status write_whole_document(const std::string& key, const std::vector<const types::ParsedFile*>& records,
                            const fs::PieceSink& sink) {
  const std::size_t n = records.size();
  const std::size_t count = std::max<std::size_t>(1, (n + kRecordsPerFrame - 1) / kRecordsPerFrame);
  const std::size_t window = std::size_t{4} * std::max(1u, usable_cores());
  std::vector<std::string> frames;
  std::vector<std::optional<Error>> failed;
  for (std::size_t first = 0; first < count; first += window) {
    const std::size_t m = std::min(window, count - first);
    frames.assign(m, std::string());
    failed.assign(m, std::nullopt);
    parallel_for(m, usable_cores(), [&](std::size_t j) {
      const std::size_t i = first + j;
      compress::ZstdWriter out(kWholeStateLevel);
      const std::size_t begin = i * kRecordsPerFrame;
      auto piece =
          document_piece(key, records, begin, std::min(n, begin + kRecordsPerFrame), i == 0, i + 1 == count, &out);
      auto frame = piece ? out.finish() : Result<std::string>(fail(std::move(piece.error())));
      if (frame) frames[j] = std::move(*frame);
      else failed[j] = std::move(frame.error());
    });
    for (std::size_t j = 0; j < m; ++j) {
      if (failed[j]) return fail(std::move(*failed[j]));
      if (Status s = sink(frames[j]); !s) return s;
      std::string().swap(frames[j]);
    }
  }
  return {};
}

// Rewrites a kept state whose base is about to be pruned as a whole one,
// keeping its last-write time so that pruning order stays as it was. A
// state that no longer reads is left as it is.
void make_whole(const std::string& vault_root, const Stored& state) {
  auto loaded = load(vault_root, state.key);
  if (!loaded || !*loaded) return;
  std::vector<const types::ParsedFile*> records;
  records.reserve((*loaded)->size());
  for (const auto& [p, f] : **loaded) records.push_back(&f);
  const auto produce = [&](const fs::PieceSink& sink) { return write_whole_document(state.key, records, sink); };
  if (!fs::write_file_atomic_pieces(state.path, produce)) return;
  const timespec times[2] = {state.mtime, state.mtime};
  (void)::utimensat(AT_FDCWD, state.path.c_str(), times, 0);
  write_summary(vault_root, state.key, records);
  ::unlink(linked_path(vault_root, state.key).c_str());
}

// True when the state file under `key` is of the link form.
bool is_linked(const std::string& vault_root, const std::string& key) {
  auto head = fs::read_file_head(path(vault_root, key), kLinkMagic.size());
  return head && is_link_file(*head);
}

// Keeps the state of `records` as a link to `source`, an index summary,
// when that holds these records (by their root hash, paths, names, content
// hashes, times and link counts, read from its heads); false, with nothing
// changed, when it does not or cannot be linked. The link goes in place
// before the state file names it.
bool store_linked(const std::string& vault_root, const std::string& key,
                  const std::vector<const types::ParsedFile*>& records, const std::string& source) {
  const std::string link = linked_path(vault_root, key);
  const std::string staged = link + ".new";
  ::unlink(staged.c_str());
  if (::link(source.c_str(), staged.c_str()) != 0) return false;
  const auto drop = [&] {
    ::unlink(staged.c_str());
    return false;
  };
  // The link, not the cache's name, is read from here on: the cache may
  // replace its summary meanwhile.
  auto linked = types::IndexSummary::open_file(staged);
  if (!linked || linked->vault_root_hash() != key || !linked->holds(records)) return drop();
  // The cache wrote its summary durably; the link is made so by the
  // directory sync of the state file's write below.
  if (::rename(staged.c_str(), link.c_str()) != 0) return drop();
  if (!fs::write_file_atomic(path(vault_root, key), link_file(key))) {
    ::unlink(link.c_str());
    return false;
  }
  return true;
}

// Which base records of a change are, unchanged, those of a summary: its
// device and inode, and one flag per base record (in stored order).
struct KnownRecords {
  std::uint64_t device = 0, inode = 0;
  const std::vector<bool>* same = nullptr;
};

// The flags of `kept` for `records`, pointers into `files` in stored order.
struct KnownFlags {
  KnownRecords known;
  std::vector<bool> flags;
};
KnownFlags known_flags(std::span<const types::ParsedFile> files, const std::vector<const types::ParsedFile*>& records,
                       const types::SummaryRecords* kept) {
  KnownFlags out;
  if (!kept || kept->same.size() != files.size()) return out;
  out.flags.resize(records.size());
  for (std::size_t k = 0; k < records.size(); ++k)
    out.flags[k] = kept->same[static_cast<std::size_t>(records[k] - files.data())];
  out.known = {kept->device, kept->inode, nullptr};
  return out;
}

// The change from the state `base` of `base_records` (in stored order)
// that `state`, kept as the link `linked`, becomes; its records are read
// from the summary one at a time and only those that differ from the
// base's are held, as a save has the base's records at hand. Nothing when
// a record does not read or two share a path (the summary is damaged), or
// the change is refused.
std::optional<std::string> change_of_summary(const std::string& vault_root, const Stored& state,
                                             types::IndexSummary& linked, const std::string& base,
                                             const std::vector<const types::ParsedFile*>& base_records,
                                             std::uint64_t base_depth, const KnownRecords& known) {
  const std::size_t n = linked.size();
  std::vector<std::string> paths(n);
  std::vector<Compared> compared(n, Compared::Kept);
  std::vector<std::unique_ptr<types::ParsedFile>> held(n);
  // The base records that are this very summary's own are kept as they
  // are: only the others are read back from it.
  std::vector<char> same(n, 0);
  if (known.same && known.same->size() == base_records.size()) {
    const auto id = linked.file_identity();
    if (id && id->device == known.device && id->inode == known.inode) {
      for (std::size_t k = 0; k < base_records.size(); ++k) {
        if (!(*known.same)[k]) continue;
        const std::size_t i = linked.position(base_records[k]->path);
        if (i == types::IndexSummary::npos) continue;
        same[i] = 1;
        paths[i] = base_records[k]->path;
      }
    }
  }
  const auto in_base = [&](std::string_view p) -> const types::ParsedFile* {
    const auto it = std::lower_bound(base_records.begin(), base_records.end(), p,
                                     [](const types::ParsedFile* f, std::string_view q) { return f->path < q; });
    return it != base_records.end() && (*it)->path == p ? *it : nullptr;
  };
  std::atomic<bool> ok{true};
  parallel_batches(n, 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && ok.load(std::memory_order_relaxed); ++i) {
      if (same[i]) continue;
      auto lean = linked.lean_record(i);
      if (!lean) {
        ok = false;
        return;
      }
      paths[i] = lean->path;
      compared[i] = compare_to_base(in_base(lean->path), *lean);
      if (compared[i] != Compared::Kept) held[i] = std::make_unique<types::ParsedFile>(std::move(*lean));
    }
  });
  if (!ok) return std::nullopt;
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return paths[a] < paths[b]; });
  DeltaParts parts;
  parts.records = n;
  auto at = base_records.begin();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    const std::string& p = paths[i];
    if (k > 0 && paths[order[k - 1]] == p) return std::nullopt;
    for (; at != base_records.end() && (*at)->path < p; ++at) parts.removed.push_back((*at)->path);
    if (at != base_records.end() && (*at)->path == p) ++at;
    switch (compared[i]) {
      case Compared::Changed: parts.changed.push_back(held[i].get()); break;
      case Compared::Retimed: parts.retimed.push_back(held[i].get()); [[fallthrough]];
      case Compared::Kept: ++parts.kept; break;
    }
  }
  for (; at != base_records.end(); ++at) parts.removed.push_back((*at)->path);
  std::deque<types::ParsedFile> made;
  const WholeRecord whole = [&](const types::ParsedFile& f) -> Result<const types::ParsedFile*> {
    types::ParsedFile& out = made.emplace_back(f);
    if (!linked.complete(out)) return fail(damaged_delta(linked_path(vault_root, state.key)));
    return &out;
  };
  auto delta = encode_delta(state.key, base, base_depth, parts, whole);
  if (!delta || !*delta) return std::nullopt;
  return std::move(**delta);
}

// The change from the state stored under `base` that `state`, kept as a
// link, would become: from `base_records` (in stored order, behind
// `base_depth` bases) when given, else from the stored state. Nothing when
// it cannot be (its link does not read, or the change is refused).
std::optional<std::string> change_of_linked(const std::string& vault_root, const Stored& state, const std::string& base,
                                            const std::vector<const types::ParsedFile*>* base_records,
                                            std::uint64_t base_depth, const KnownRecords& known = {}) {
  auto text = fs::read_existing_state_file(state.path);
  if (!text) return std::nullopt;
  auto linked = open_linked(vault_root, state.key, *text);
  if (!linked) return std::nullopt;
  if (base_records) return change_of_summary(vault_root, state, *linked, base, *base_records, base_depth, known);
  auto lean = linked_lean(*linked, nullptr);
  if (!lean) return std::nullopt;
  std::vector<const types::ParsedFile*> records;
  records.reserve(lean->size());
  for (const auto& [p, e] : *lean) records.push_back(&e.file);
  std::deque<types::ParsedFile> made;
  const WholeRecord whole = [&](const types::ParsedFile& f) -> Result<const types::ParsedFile*> {
    types::ParsedFile& out = made.emplace_back(f);
    if (!linked->complete(out)) return fail(damaged_delta(linked_path(vault_root, state.key)));
    return &out;
  };
  auto delta = base_records ? delta_from(state.key, records, base, base_depth, *base_records, whole)
                            : delta_over(vault_root, state.key, records, base, whole);
  if (!delta || !*delta) return std::nullopt;
  return std::move(**delta);
}

// Writes `change` as the file of `state`, kept as a link so far, keeping
// its last-write time; the link goes only once the state file no longer
// needs it.
bool rest_with(const std::string& vault_root, const Stored& state, const std::string& change) {
  if (!fs::write_file_atomic(state.path, change)) return false;
  const timespec times[2] = {state.mtime, state.mtime};
  (void)::utimensat(AT_FDCWD, state.path.c_str(), times, 0);
  for (const std::string& side :
       {linked_path(vault_root, state.key), summary_path(vault_root, state.key), digest_path(vault_root, state.key)})
    ::unlink(side.c_str());
  return true;
}

// The state kept as a link, with the change from the newly linked state
// made for it beforehand.
struct Prepared {
  Stored state;
  std::string change;
};

// After `key`'s state was linked: every other state kept as a link rests
// on it from now on, or is made whole where resting on it would make some
// chain of bases longer than readers follow. So the store keeps no summary
// alive that the cache has replaced.
void rest_older_links_on(const std::string& vault_root, const std::string& key, const Prepared* prepared) {
  const auto states = stored_states(vault_root + "/.skav/history");
  if (!states) return;
  // How far the farthest state resting on each one reads to reach it.
  std::unordered_map<std::string, std::string> base_of;
  for (const Stored& st : *states) {
    std::string base;
    if (const auto depth = chain_depth(st.path, &base); depth && *depth > 0) base_of.emplace(st.key, std::move(base));
  }
  std::unordered_map<std::string, std::uint64_t> height;
  for (const Stored& st : *states) {
    std::string at = st.key;
    for (std::uint64_t hops = 1; hops <= kMaxDeltaDepth + 1; ++hops) {
      const auto it = base_of.find(at);
      if (it == base_of.end()) break;
      at = it->second;
      std::uint64_t& h = height[at];
      h = std::max(h, hops);
    }
  }
  for (const Stored& st : *states) {
    if (st.key == key || !is_key_text(st.key) || !is_linked(vault_root, st.key)) continue;
    if (height[st.key] + 1 <= kMaxDeltaDepth) {
      if (prepared && prepared->state.key == st.key && rest_with(vault_root, st, prepared->change)) continue;
      if (auto change = change_of_linked(vault_root, st, key, nullptr, 0); change && rest_with(vault_root, st, *change))
        continue;
    }
    make_whole(vault_root, st);
  }
}

// An exclusive lock on the directory itself for the object's life. Saves
// that cannot take it store no link, which is what makes one save rewrite
// another's states.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int rc = -1;
    while (fd_ && (rc = ::flock(fd_.get(), LOCK_EX)) != 0 && errno == EINTR) {}
    held_ = fd_ && rc == 0;
  }
  bool held() const { return held_; }

 private:
  fs::UniqueFd fd_;
  bool held_ = false;
};

Status tidy(std::size_t keep, const std::string& vault_root, const std::string& dir);

}  // namespace

struct LinkedChange {
  std::string key;          // of the state linked in its place
  Stored state;             // the newest state kept as a link
  fs::FileIdentity linked;  // the summary file it was a link to
  std::string change;
};

namespace {

// The newest state but `key`, when it is kept as a link.
std::optional<Stored> newest_linked(const std::string& vault_root, const std::string& key) {
  auto states = stored_states(vault_root + "/.skav/history");
  if (!states) return std::nullopt;
  for (auto it = states->rbegin(); it != states->rend(); ++it) {
    if (it->key == key || !is_key_text(it->key)) continue;
    if (is_linked(vault_root, it->key)) return *it;
    break;
  }
  return std::nullopt;
}

// Whether the link summary file is still the one `early` read, replaced
// by nothing since (its status changes when the cache drops its own name
// for it, its contents and place never).
bool same_linked(const std::string& vault_root, const Stored& state, const LinkedChange& early) {
  const auto id = fs::file_identity(linked_path(vault_root, state.key));
  return id && id->device == early.linked.device && id->inode == early.linked.inode && id->size == early.linked.size &&
         id->mtime_sec == early.linked.mtime_sec && id->mtime_nsec == early.linked.mtime_nsec &&
         early.state.key == state.key && early.state.path == state.path &&
         early.state.mtime.tv_sec == state.mtime.tv_sec && early.state.mtime.tv_nsec == state.mtime.tv_nsec;
}

}  // namespace

std::shared_ptr<const LinkedChange> prepare_linked_change(const std::string& vault_root, const std::string& key,
                                                          std::span<const types::ParsedFile> files,
                                                          const types::SummaryRecords* kept) {
  const auto state = newest_linked(vault_root, key);
  if (!state) return nullptr;
  const auto linked = fs::file_identity(linked_path(vault_root, state->key));
  if (!linked) return nullptr;
  const auto records = stored_order(files);
  KnownFlags known = known_flags(files, records, kept);
  if (!known.flags.empty()) known.known.same = &known.flags;
  auto change = change_of_linked(vault_root, *state, key, &records, 0, known.known);
  if (!change) return nullptr;
  return std::make_shared<const LinkedChange>(LinkedChange{key, *state, *linked, std::move(*change)});
}

bool kept_as_summary(const std::string& vault_root, const std::string& key, const fs::FileIdentity& summary) {
  return linked_digest(vault_root, key, summary).has_value();
}

Status save(std::size_t keep, const std::string& vault_root, const std::string& key,
            const std::vector<types::ParsedFile>& files, const WholeRecord& whole,
            const IndexSummarySource& index_summary, const fs::FileIdentity* records_summary,
            const types::SummaryRecords* kept, const LinkedChange* early) {
  std::string dir = vault_root + "/.skav/history";
  if (auto made = types::create_state_dirs(vault_root, dir); !made) return made;
  const DirLock locked(dir);
  // Records read as they stand from the very summary the state is a link
  // to are the state's records: nothing is compared.
  if (records_summary) {
    if (const auto digest = linked_digest(vault_root, key, *records_summary)) {
      if (refresh_stored(
              vault_root, key, [&] { return stored_order(files); }, whole))
        write_digest(vault_root, key, digest);
      return {};
    }
  }
  // A state already stored is not written again: the same root hash is the
  // same pages.
  const auto records = stored_order(files);
  const auto digest = lean_digest(records);
  if (digest_matches(vault_root, key, digest)) {
    if (refresh_stored(
            vault_root, key, [&] { return records; }, whole))
      write_digest(vault_root, key, digest);
    return {};
  }
  if (already_stored(vault_root, key, records, whole)) {
    refresh_stored(
        vault_root, key, [&] { return records; }, whole);
    write_digest(vault_root, key, digest);
    return {};
  }
  if (index_summary && locked.held()) {
    // The newest state, when kept as a link, becomes the change from this
    // one. The change is made first, from the records at hand, while the
    // cache may still be writing the summary this state is kept as.
    std::optional<Prepared> prepared;
    if (const auto state = newest_linked(vault_root, key)) {
      if (early && early->key == key && same_linked(vault_root, *state, *early)) {
        prepared = Prepared{*state, early->change};
      } else {
        KnownFlags known = known_flags(files, records, kept);
        if (!known.flags.empty()) known.known.same = &known.flags;
        if (auto change = change_of_linked(vault_root, *state, key, &records, 0, known.known))
          prepared = Prepared{*state, std::move(*change)};
      }
    }
    if (const auto source = index_summary(); source && store_linked(vault_root, key, records, *source)) {
      write_digest(vault_root, key, digest);
      rest_older_links_on(vault_root, key, prepared ? &*prepared : nullptr);
      return tidy(keep, vault_root, dir);
    }
  }
  std::optional<std::string> delta;
  if (auto before = stored_states(dir)) {
    auto made = delta_document(vault_root, key, records, *before, whole);
    if (!made) return fail(std::move(made.error()));
    delta = std::move(*made);
  }
  // A whole state, and the summary beside it, are written from whole
  // records: the summary counts their leaves.
  const bool whole_state = !delta;
  std::vector<const types::ParsedFile*> full = records;
  if (whole_state) {
    if (Status made = complete_records(full, whole); !made) return made;
  }
  const auto produce = [&](const fs::PieceSink& sink) -> Status {
    if (whole_state) return write_whole_document(key, full, sink);
    return sink(*delta);
  };
  if (Status written = write_state(vault_root, key, produce, full, whole_state); !written) return written;
  write_digest(vault_root, key, digest);
  return tidy(keep, vault_root, dir);
}

namespace {

// Drops the side files that no state needs any more, then prunes the
// directory to the `keep` newest states.
Status tidy(std::size_t keep, const std::string& vault_root, const std::string& dir) {
  namespace sfs = std::filesystem;
  auto listed = fs::list_dir(dir);
  if (!listed) return {};
  std::vector<std::pair<std::string, bool>> beside;  // side files, and whether each is a summary
  const auto with_extension = [](const std::string& path, std::string_view ext) {
    return path.substr(0, path.rfind('.') + 1) + std::string(ext);
  };
  for (const fs::DirEntry& e : *listed) {
    const std::string& name = e.name;
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext == "summary" || ext == "digest") beside.emplace_back(dir + "/" + name, ext == "summary");
    // A link whose state is gone or kept in another form now, and one a
    // save left before it was in place (under the lock no save is making
    // one now).
    if (ext == "new" || (ext == "isum" && !is_linked(vault_root, name.substr(0, dot)))) {
      std::error_code ignored;
      sfs::remove(dir + "/" + name, ignored);
    }
  }
  // Summaries and digests whose JSON file is gone (pruned by an older
  // build, or removed by hand) are dropped; they could never be used again.
  // So are the summaries an older build kept beside states stored as
  // changes, which read through their bases now.
  for (const auto& [s, is_summary] : beside) {
    const std::string state = with_extension(s, "json");
    struct stat st {};
    const bool gone = ::stat(state.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    if (gone || (is_summary && chain_depth(state).value_or(0) > 0)) {
      std::error_code ignored;
      sfs::remove(s, ignored);
    }
  }
  auto states = stored_states(dir);
  if (!states || states->size() <= keep) return {};
  const std::vector<Stored>& entries = *states;
  std::size_t excess = entries.size() - keep;
  // A kept state resting on a state about to go is made whole first, while
  // every base it reads through is still there.
  std::unordered_set<std::string> going;
  for (std::size_t i = 0; i < excess; ++i) going.insert(entries[i].key);
  for (std::size_t i = excess; i < entries.size(); ++i) {
    std::string base;
    if (const auto depth = chain_depth(entries[i].path, &base); depth && *depth > 0 && going.count(base))
      make_whole(vault_root, entries[i]);
  }
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code rec;
    if (!sfs::remove(entries[i].path, rec) && rec) {
      return fail(Error(rec.message()).context(fmt::format("failed to remove {}", entries[i].path)));
    }
    std::error_code ignored;
    for (std::string_view ext : {"summary", "digest", "isum"})
      sfs::remove(with_extension(entries[i].path, ext), ignored);
  }
  return {};
}

}  // namespace

}  // namespace skav::history::historical_index
