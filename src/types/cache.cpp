#include "types/cache.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/json.hpp"
#include "base/parallel.hpp"
#include "base/text/utf8.hpp"
#include "base/time/time.hpp"
#include "types/cache_parts.hpp"
#include "types/file_bytes.hpp"
#include "types/index_summary.hpp"
#include "types/paths.hpp"
#include "types/state_dir.hpp"

namespace skav::types {

namespace {

using json::field;

// A map keyed by stored paths: a key must be a safe relative path when
// read, and valid UTF-8 when written. `KeyPath` picks the path part of a
// key.
template <class T, class KeyPath>
struct PathKeyMap {
  static bool read(json::Reader& r, std::map<std::string, T>& out) {
    out.clear();
    return r.read_object("a map", [&](std::string_view key) {
      std::string k(key);
      if (!is_stored_path(KeyPath{}(k))) return fail_unsafe_path(r, k);
      T v{};
      if (!json::Codec<T>::read(r, v)) return false;
      out.insert_or_assign(std::move(k), std::move(v));  // a repeated key keeps the later entry
      return true;
    });
  }
  static void write(json::Writer& w, const std::map<std::string, T>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      if (!text::is_valid_utf8(k)) w.fail("path contains invalid UTF-8 characters");
      w.key(k);
      json::Codec<T>::write(w, v);
    }
    w.end_object();
  }
};

struct WholeKey {
  std::string_view operator()(std::string_view k) const { return k; }
};
// "<path>:<line>": the path is everything before the last colon.
struct BlockKeyPath {
  std::string_view operator()(std::string_view k) const {
    auto colon = k.rfind(':');
    return colon == std::string_view::npos ? k : k.substr(0, colon);
  }
};

struct RuleKindCodec {
  static constexpr auto shape =
      json::enumeration(json::named(RuleKind::Fact, "Fact"), json::named(RuleKind::Strict, "Strict"),
                        json::named(RuleKind::Defeasible, "Defeasible"), json::named(RuleKind::Defeater, "Defeater"));
  static bool read(json::Reader& r, RuleKind& out) { return json::detail::read_enum(r, out, shape); }
  static void write(json::Writer& w, RuleKind v) { json::detail::write_enum(w, v, shape); }
};

// Only the version of a cache document, for telling a cache of another
// version (absent) from a broken one (an error).
struct VersionProbe {
  std::uint32_t version = 0;
};
constexpr auto json_shape(json::Of<VersionProbe>) {
  return json::record<VersionProbe>("CacheVersion", field("version", &VersionProbe::version));
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

template <class Record>
json::Result<Record> parse_document(std::string_view text) {
  return json::from_text<Record>(text);
}

// Reads a whole cache file: nothing when it is missing or of another
// version, the record when it is version 2.
template <class Record>
Result<std::optional<Record>> load_document(const std::string& path) {
  if (!exists(path)) return std::nullopt;
  auto text = fs::read_existing_state_file(path);
  if (!text) return tl::unexpected(io_reason(text.error()));
  if (!text::is_valid_utf8(*text)) return tl::unexpected(Error(std::string(text::kNotUtf8)));
  auto doc = parse_document<Record>(*text);
  if (!doc) {
    // A document of another version may hold records this build does not
    // know; it counts as absent, not as broken.
    auto probe = json::from_text<VersionProbe>(*text);
    if (probe && probe->version != kCacheVersion) return std::nullopt;
    return tl::unexpected(doc.error().to_error());
  }
  if (doc->version != kCacheVersion) return std::nullopt;
  return std::optional<Record>(std::move(*doc));
}

// --- index documents, read on several threads -------------------------------

// An index document read in pieces on several threads. The writer puts
// every record of `files` on lines of its own, each member starting with a
// comma, a line break and exactly four spaces before the key's quote; no
// string holds a raw line break, so those bytes only stand between two
// members (or, in an unusual document, somewhere else at the same depth).
// The text is cut at such places and each piece is read from there as the
// continuation of the `files` object. A piece must end exactly where the
// next one begins, reading member by member: by induction from the first
// piece, which starts at the top, every cut is then a true member boundary
// and the pieces together are the one sequential read. Anything else (a
// cut inside some other value, another layout, a repeated key, a record
// that fails) gives nothing, and the caller reads the text sequentially.
struct Piece {
  std::size_t begin = 0;
  std::size_t end = std::string_view::npos;  // npos: to the end of the text
  std::vector<std::pair<std::string, ParsedFile>> records;
  bool ok = false;
  int versions = 0, files = 0, hashes = 0;
  std::uint32_t version = 0;
  std::optional<std::string> vault_root_hash;
  int attachment_lists = 0;
  std::optional<AttachmentList> attachments;
};

constexpr std::string_view kMemberCut = ",\n    \"";
// Depth inside the `files` object: the top-level object and `files` itself.
constexpr int kFilesRemaining = json::Reader::kMaxDepth + 1 - 2;

void read_piece(std::string_view text, Piece& piece) {
  json::Reader r(text);
  bool top_first = true, files_first = true, in_files = false, more;
  std::string_view key;
  if (piece.begin == 0) {
    if (r.peek() != '{' || !r.open()) return;
  } else {
    r.reset({text.data() + piece.begin, kFilesRemaining});
    in_files = true;
    files_first = top_first = false;
  }
  for (;;) {
    if (in_files) {
      if (piece.end != std::string_view::npos) {
        r.peek();
        if (r.offset() >= piece.end) {
          piece.ok = r.offset() == piece.end;
          return;
        }
      }
      if (!r.next_key(files_first, key, more)) return;
      if (!more) {
        r.close();
        in_files = false;
        continue;
      }
      if (!is_stored_path(key)) return;
      auto& [path, record] = piece.records.emplace_back();
      path.assign(key.data(), key.size());
      if (!r.colon() || !json::Codec<ParsedFile>::read(r, record)) return;
      continue;
    }
    if (!r.next_key(top_first, key, more)) return;
    if (!more) break;
    if (key == "version") {
      if (++piece.versions > 1 || !r.colon() || !json::Codec<std::uint32_t>::read(r, piece.version)) return;
    } else if (key == "vault_root_hash") {
      if (++piece.hashes > 1 || !r.colon() || !json::Codec<std::optional<std::string>>::read(r, piece.vault_root_hash))
        return;
    } else if (key == "attachments") {
      if (++piece.attachment_lists > 1 || !r.colon() ||
          !json::Codec<std::optional<AttachmentList>>::read(r, piece.attachments))
        return;
    } else if (key == "files") {
      if (++piece.files > 1 || !r.colon() || r.peek() != '{' || !r.open()) return;
      in_files = true;
      files_first = true;
    } else if (!r.colon() || !r.skip_value()) {
      return;
    }
  }
  r.close();
  // Reading to the end is the last piece's part alone.
  piece.ok = piece.end == std::string_view::npos && r.finish();
}

unsigned reader_threads(std::size_t bytes) {
  const unsigned cores = usable_cores();
  // A thread pays for itself from a few MB of records on.
  const std::size_t by_size = bytes / (std::size_t{4} << 20) + 1;
  return static_cast<unsigned>(std::min<std::size_t>(cores, by_size));
}

// The document read in pieces; nothing when it cannot be read that way.
template <class Doc>
std::optional<Doc> read_in_pieces(std::string_view text) {
  const unsigned threads = reader_threads(text.size());
  std::vector<Piece> pieces(1);
  for (unsigned k = 1; k < threads; ++k) {
    const std::size_t from = std::max(text.size() / threads * k, pieces.back().begin + 1);
    const std::size_t cut = text.find(kMemberCut, from);
    if (cut == std::string_view::npos) break;
    pieces.back().end = cut;
    pieces.emplace_back().begin = cut;
  }
  // A thread for each piece.
  parallel_for(pieces.size(), static_cast<unsigned>(pieces.size()),
               [&](std::size_t k) { read_piece(text, pieces[k]); });
  int versions = 0, files = 0, hashes = 0, attachment_lists = 0;
  for (const Piece& p : pieces) {
    if (!p.ok) return std::nullopt;
    versions += p.versions;
    files += p.files;
    hashes += p.hashes;
    attachment_lists += p.attachment_lists;
  }
  if (versions != 1 || files != 1 || hashes > 1 || attachment_lists > 1) return std::nullopt;
  Doc doc;
  for (Piece& p : pieces) {
    if (p.versions) doc.version = p.version;
    if (p.hashes) doc.vault_root_hash = std::move(p.vault_root_hash);
    if constexpr (requires { doc.attachments; }) {
      if (p.attachment_lists) doc.attachments = std::move(p.attachments);
    }
    // In document order, so that a repeated path keeps its later record.
    for (auto& [path, record] : p.records)
      doc.files.insert_or_assign(doc.files.end(), std::move(path), std::move(record));
  }
  return doc;
}

// An index document from its text: in pieces when it can be, else (and for
// every fault) sequentially, which reports exactly the error it always did.
template <class Doc>
json::Result<Doc> parse_index_document(std::string_view text) {
  if (auto doc = read_in_pieces<Doc>(text)) return std::move(*doc);
  return json::from_text<Doc>(text);
}

// Room for a document of about `bytes`, backed by huge pages where the
// system offers them: a cache file is written into fresh memory, and
// faulting it in page by page costs more than the writing itself.
std::string output_buffer(std::size_t bytes) {
  std::string buf;
  if (bytes < (std::size_t{8} << 20)) return buf;
  buf.reserve(bytes);
  prefer_huge_pages(buf.data(), buf.capacity());
  return buf;
}

// A generous guess at the pretty size of a page record, so that the output
// is not copied as it grows.
std::size_t estimate_size(const ParsedFile& f) {
  std::size_t n = 1024 + 4 * f.path.size() + 320 * f.links.size() + 400 * f.merkle_leaves.size() +
                  256 * (f.tvl_blocks.size() + f.diagnostics.size());
  for (const TvlBlock& b : f.tvl_blocks) n += b.content.size() * 2;
  if (f.file_merkle) n += 512 * (f.file_merkle->sections.size() + f.file_merkle->tvl_leaves.size());
  return n;
}
template <class T>
std::size_t estimate_size(const T& doc) {
  std::size_t n = 4096;
  if constexpr (requires { doc.files; }) {
    for (const auto& [path, f] : doc.files) n += estimate_size(f);
  }
  return n;
}

template <class T>
json::Result<std::string> pretty(const T& v, json::Layout layout = json::Layout::Pretty) {
  json::Writer w(layout, output_buffer(estimate_size(v)));
  json::Codec<T>::write(w, v);
  if (w.failed()) return tl::unexpected(json::Error(w.error_message()));
  return w.take();
}

}  // namespace

Error io_reason(const Error& e) { return Error(e.chain().back()); }

constexpr auto json_shape(json::Of<CacheIndex>) {
  return json::record<CacheIndex>("CacheIndex", field("version", &CacheIndex::version),
                                  field("files", &CacheIndex::files).as<PathKeyMap<ParsedFile, WholeKey>>(),
                                  field("vault_root_hash", &CacheIndex::vault_root_hash).defaulted(),
                                  field("attachments", &CacheIndex::attachments).defaulted());
}

constexpr auto json_shape(json::Of<HistoricalIndex>) {
  return json::record<HistoricalIndex>("HistoricalIndex", field("version", &HistoricalIndex::version),
                                       field("files", &HistoricalIndex::files).as<PathKeyMap<ParsedFile, WholeKey>>(),
                                       field("vault_root_hash", &HistoricalIndex::vault_root_hash).defaulted());
}

constexpr auto json_shape(json::Of<CachedRule>) {
  return json::record<CachedRule>(
      "CachedRule", field("label", &CachedRule::label), field("rule_type", &CachedRule::rule_type).as<RuleKindCodec>(),
      field("body", &CachedRule::body), field("head", &CachedRule::head),
      field("source_file", &CachedRule::source_file).as<StoredPathOrEmpty>(),
      field("source_line", &CachedRule::source_line), field("source_page", &CachedRule::source_page));
}

constexpr auto json_shape(json::Of<TvlBlockCache>) {
  return json::record<TvlBlockCache>("TvlBlockCache", field("ast_hash", &TvlBlockCache::ast_hash),
                                     field("content_hash", &TvlBlockCache::content_hash),
                                     field("section_heading", &TvlBlockCache::section_heading),
                                     field("section_grounding_hash", &TvlBlockCache::section_grounding_hash),
                                     field("explicit_groundings", &TvlBlockCache::explicit_groundings));
}

constexpr auto json_shape(json::Of<TheoryCache>) {
  return json::record<TheoryCache>(
      "TheoryCache", field("version", &TheoryCache::version),
      field("tvl_file_mtimes", &TheoryCache::tvl_file_mtimes).as<PathKeyMap<double, WholeKey>>(),
      field("rules", &TheoryCache::rules), field("superiorities", &TheoryCache::superiorities),
      field("diagnostics", &TheoryCache::diagnostics),
      field("vault_root_hash", &TheoryCache::vault_root_hash).defaulted(),
      field("built_at", &TheoryCache::built_at).defaulted(),
      field("tvl_blocks", &TheoryCache::tvl_blocks).as<PathKeyMap<TvlBlockCache, BlockKeyPath>>().defaulted(),
      field("git_commit", &TheoryCache::git_commit).defaulted(),
      field("git_dirty", &TheoryCache::git_dirty).defaulted());
}

// --- index cache ----------------------------------------------------------------

std::string CacheIndex::file_path(const std::string& vault_root) { return state_dir(vault_root) + "/index.json"; }

namespace {

// load_document for the index cache, read in pieces. Any fault is left to
// load_document, which reads the file again the plain way and reports it
// as it always has.
Result<std::optional<CacheIndex>> load_json_index(const std::string& path) {
  if (!exists(path)) return std::nullopt;
  FileBytes bytes;
  if (!bytes.read(path)) return load_document<CacheIndex>(path);
  auto doc = read_in_pieces<CacheIndex>(bytes.text());
  if (!doc) return load_document<CacheIndex>(path);
  if (doc->version != kCacheVersion) return std::nullopt;
  return doc;
}

// A cache that exists but cannot be read fails every command that reads
// it until it is replaced; the error says which file and how.
Error damaged_index(Error cause, const std::string& vault_root) {
  const std::string path = CacheIndex::file_path(vault_root);
  // A file can be replaced by the rebuild; a directory cannot.
  struct stat st {};
  const bool directory = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return std::move(cause).context(
      fmt::format("failed to read the index cache {} ({}run `skav index --no-cache` to rebuild it)",
                  text::decode_lossy(path), directory ? "remove it, then " : ""));
}

Result<std::optional<CacheIndex>> load_index_document(const std::string& vault_root) {
  if (auto summary = IndexSummary::open(vault_root))
    if (auto doc = summary->document(RecordParts::Whole)) return std::optional<CacheIndex>(std::move(*doc));
  return read_json_index(vault_root);
}

}  // namespace

Result<std::optional<CacheIndex>> read_json_index(const std::string& vault_root) {
  auto doc = load_json_index(CacheIndex::file_path(vault_root));
  if (!doc) return tl::unexpected(damaged_index(std::move(doc.error()), vault_root));
  return doc;
}

Result<std::optional<IndexRead>> read_index_cache(const std::string& vault_root, RecordParts parts) {
  if (auto summary = IndexSummary::open(vault_root)) {
    if (auto doc = summary->document(parts)) {
      IndexRead read{std::move(*doc), std::nullopt, std::nullopt};
      if (parts != RecordParts::Whole) read.summary = std::move(*summary);
      else read.made_from = std::move(*summary);
      return std::optional<IndexRead>(std::move(read));
    }
  }
  auto doc = read_json_index(vault_root);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  if (!*doc) return std::nullopt;
  return std::optional<IndexRead>(IndexRead{std::move(**doc), std::nullopt, std::nullopt});
}

json::Result<CacheIndex> CacheIndex::from_json(std::string_view text) { return parse_index_document<CacheIndex>(text); }
json::Result<CacheIndex> CacheIndex::read_sequentially(std::string_view text) {
  return json::from_text<CacheIndex>(text);
}
json::Result<std::string> CacheIndex::to_json() const { return pretty(*this); }

json::Result<HistoricalIndex> HistoricalIndex::from_json(std::string_view text) {
  return parse_index_document<HistoricalIndex>(text);
}
json::Result<std::string> HistoricalIndex::to_json() const { return pretty(*this); }
json::Result<std::string> HistoricalIndex::to_compact_json() const { return pretty(*this, json::Layout::Compact); }

Result<std::optional<CacheIndex>> CacheIndex::load_document(const std::string& vault_root) {
  return load_index_document(vault_root);
}

Result<std::optional<FileMap>> CacheIndex::load(const std::string& vault_root) {
  auto doc = load_index_document(vault_root);
  if (!doc) return tl::unexpected(doc.error());
  if (!*doc) return std::nullopt;
  return std::optional<FileMap>(std::move((*doc)->files));
}

// --- theory cache -----------------------------------------------------------------

std::string block_key(std::string_view path, std::uint32_t start_line) {
  return fmt::format("{}:{}", path, start_line);
}

std::string TheoryCache::file_path(const std::string& vault_root) { return side_file_path(vault_root, "json"); }
std::string TheoryCache::side_file_path(const std::string& vault_root, std::string_view extension) {
  return state_dir(vault_root) + "/theory." + std::string(extension);
}

json::Result<TheoryCache> TheoryCache::from_json(std::string_view text) { return json::from_text<TheoryCache>(text); }
json::Result<std::string> TheoryCache::to_json() const { return pretty(*this); }

Result<std::optional<TheoryCache>> TheoryCache::load(const std::string& vault_root) {
  return load_document<TheoryCache>(file_path(vault_root));
}

namespace {

// A theory cache whose rules come from a source as they are written.
struct StreamedTheoryCache : TheoryCache {
  const CachedRuleSource* rule_source = nullptr;
};

struct RuleStream {
  static void write(json::Writer& w, const CachedRuleSource* source) {
    w.begin_array();
    (*source)([&](const CachedRule& r) { json::Codec<CachedRule>::write(w, r); });
    w.end_array();
  }
};

template <class M>
constexpr json::Field<StreamedTheoryCache, M> base_field(std::string_view key, M TheoryCache::*member) {
  return json::field<StreamedTheoryCache, M>(key, static_cast<M StreamedTheoryCache::*>(member));
}

// The shape of TheoryCache, field for field, but for where the rules come from.
constexpr auto json_shape(json::Of<StreamedTheoryCache>) {
  using S = StreamedTheoryCache;
  return json::record<S>(
      "TheoryCache", base_field("version", &TheoryCache::version),
      base_field("tvl_file_mtimes", &TheoryCache::tvl_file_mtimes).as<PathKeyMap<double, WholeKey>>(),
      json::field("rules", &S::rule_source).as<RuleStream>(), base_field("superiorities", &TheoryCache::superiorities),
      base_field("diagnostics", &TheoryCache::diagnostics),
      base_field("vault_root_hash", &TheoryCache::vault_root_hash).defaulted(),
      base_field("built_at", &TheoryCache::built_at).defaulted(),
      base_field("tvl_blocks", &TheoryCache::tvl_blocks).as<PathKeyMap<TvlBlockCache, BlockKeyPath>>().defaulted(),
      base_field("git_commit", &TheoryCache::git_commit).defaulted(),
      base_field("git_dirty", &TheoryCache::git_dirty).defaulted());
}

// Writes the document `write_document` makes to theory.json.
Status save_theory_document(const std::string& vault_root, const std::function<void(json::Writer&)>& write_document) {
  if (auto made = create_state_dirs(vault_root, state_dir(vault_root)); !made)
    return tl::unexpected(io_reason(made.error()));
  // The text goes to the file in pieces as it is made: the cache of a large
  // theory is never held whole in memory.
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  std::optional<Error> unwritable;
  Status saved =
      fs::write_file_atomic_pieces(TheoryCache::file_path(vault_root), [&](const fs::PieceSink& sink) -> Status {
        Status st;
        json::Writer w(json::Layout::Pretty);
        w.spill_over(kPiece, [&](std::string_view piece) {
          if (st) st = sink(piece);
        });
        write_document(w);
        if (w.failed()) {
          unwritable = Error(w.error_message());
          return fail(*unwritable);
        }
        if (st) st = sink(w.text());
        return st;
      });
  if (unwritable) return tl::unexpected(std::move(*unwritable));
  if (!saved) return tl::unexpected(io_reason(saved.error()));
  return {};
}

}  // namespace

Status TheoryCache::save(const std::string& vault_root, const TheoryCache& cache) {
  return save_theory_document(vault_root, [&](json::Writer& w) { json::Codec<TheoryCache>::write(w, cache); });
}

Status TheoryCache::save(const std::string& vault_root, const TheoryCache& cache, const CachedRuleSource& rules) {
  StreamedTheoryCache streamed;
  static_cast<TheoryCache&>(streamed) = cache;
  streamed.rules.clear();
  streamed.rule_source = &rules;
  return save_theory_document(vault_root,
                              [&](json::Writer& w) { json::Codec<StreamedTheoryCache>::write(w, streamed); });
}

bool TheoryCache::blocks_unchanged(const BlockHashMap& current, const TheoryCache& cache) {
  if (current.size() != cache.tvl_blocks.size()) return false;
  for (const auto& [key, block] : cache.tvl_blocks) {
    auto it = current.find(key);
    if (it == current.end() || it->second != block.ast_hash || block.ast_hash.is_zero()) return false;
  }
  return true;
}

TheoryCache TheoryCache::from_scan(const std::vector<ParsedFile>& files,
                                   const std::map<std::string, std::vector<ExplicitGrounding>>& groundings,
                                   const RuleBlockHasher& hasher) {
  TheoryCache c;
  for (const ParsedFile& f : files) {
    if (!f.tvl_blocks.empty()) c.tvl_file_mtimes.insert_or_assign(f.path, file_time_to_seconds(f.mtime));
    if (!f.file_merkle) {
      for (const TvlBlock& b : f.tvl_blocks) {
        std::string key = block_key(f.path, b.start_line);
        TvlBlockCache e;
        if (hasher) {
          RuleBlockHashes h = hasher(b.content);
          e.content_hash = h.content_hash;
          e.ast_hash = h.ast_hash;
        }
        if (auto g = groundings.find(key); g != groundings.end()) e.explicit_groundings = g->second;
        c.tvl_blocks.insert_or_assign(std::move(key), std::move(e));
      }
      continue;
    }
    const FileMerkle& m = *f.file_merkle;
    for (const TvlLeafCached& leaf : m.tvl_leaves) {
      std::string key = block_key(f.path, leaf.start_line);
      TvlBlockCache e;
      e.content_hash = leaf.content_hash;
      e.ast_hash = leaf.ast_hash;
      if (leaf.section_index < m.sections.size()) {
        const Section& s = m.sections[leaf.section_index];
        if (!s.heading_text.empty()) e.section_heading = s.heading_text;
        e.section_grounding_hash = s.grounding_hash;
      }
      auto g = groundings.find(key);
      e.explicit_groundings = g != groundings.end() ? g->second : leaf.explicit_groundings;
      c.tvl_blocks.insert_or_assign(std::move(key), std::move(e));
    }
  }
  return c;
}

BlockHashMap tvl_block_hashes(const std::vector<ParsedFile>& files, const RuleBlockHasher& hasher) {
  BlockHashMap out;
  for (const ParsedFile& f : files) {
    if (f.file_merkle) {
      for (const TvlLeafCached& leaf : f.file_merkle->tvl_leaves) {
        out.insert_or_assign(block_key(f.path, leaf.start_line), leaf.ast_hash);
      }
    } else {
      for (const TvlBlock& b : f.tvl_blocks) {
        out.insert_or_assign(block_key(f.path, b.start_line), hasher ? hasher(b.content).ast_hash : Hash32{});
      }
    }
  }
  return out;
}

std::string format_built_at(std::chrono::system_clock::time_point t) {
  return time::utc_timestamp(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace skav::types
