#include "history/state_summary.hpp"

#include <unistd.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/compress/compress.hpp"
#include "base/fs/fs.hpp"
#include "base/function_ref.hpp"
#include "history/core.hpp"
#include "types/paths.hpp"

namespace skav::history::summary {

namespace {

// Format: the magic, the stamp, the record count, then per record its
// path, page name, flags, content hash (when flagged), links and, since
// the second form, its modification time (the bits of the seconds the JSON
// form holds), its Merkle leaf counts and its rule blocks. Integers are
// LEB128 varints; strings a varint length and the bytes. The first form
// still reads, without those last fields.
constexpr std::string_view kMagic = "SKAVHSM2";
constexpr std::string_view kMagicV1 = "SKAVHSM1";

constexpr std::uint8_t kHasMerkle = 1;
// Far above the summary of any vault; a frame that claims more is refused.
constexpr std::size_t kMaxSummaryBytes = std::size_t{1} << 32;
constexpr std::uint8_t kRawDiffers = 1;
constexpr std::uint8_t kEmbed = 2;
// The second form keeps a link's optional parts too.
constexpr std::uint8_t kHeading = 4;
constexpr std::uint8_t kBlockRef = 8;
constexpr std::uint8_t kAlias = 16;

}  // namespace

std::optional<Stamp> stamp_of(const std::string& path) {
  if (const auto id = fs::file_identity(path)) {
    Stamp s;
    s.size = id->size;
    s.inode = id->inode;
    s.mtime_sec = id->mtime_sec;
    s.mtime_nsec = id->mtime_nsec;
    return s;
  }
  // Something other than a regular file under the name is still there: it
  // gets a stamp no summary carries (no file has inode 0), so readers go on
  // to the JSON file and report what is wrong with it.
  if (::access(path.c_str(), F_OK) == 0) return Stamp{};
  return std::nullopt;
}

namespace {

// The summary handed to `emit` a piece of about a megabyte at a time.
void encode_in_pieces(const Stamp& stamp, const std::vector<const types::ParsedFile*>& files,
                      FunctionRef<void(std::string_view)> emit) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  bytes::Writer w;
  w.raw(kMagic);
  w.varint(stamp.size);
  w.varint(stamp.inode);
  w.varint(static_cast<std::uint64_t>(stamp.mtime_sec));
  w.varint(stamp.mtime_nsec);
  w.varint(files.size());
  for (const types::ParsedFile* f : files) {
    w.string(f->path);
    w.string(f->page_name);
    w.byte(f->file_merkle ? kHasMerkle : 0);
    if (f->file_merkle) w.raw({reinterpret_cast<const char*>(f->file_merkle->root_hash.bytes.data()), 32});
    w.varint(f->links.size());
    for (const types::WikiLink& l : f->links) {
      w.string(l.target_page);
      std::uint8_t flags = 0;
      if (l.raw_target != l.target_page) flags |= kRawDiffers;
      if (l.is_embed) flags |= kEmbed;
      if (l.heading) flags |= kHeading;
      if (l.block_ref) flags |= kBlockRef;
      if (l.alias) flags |= kAlias;
      w.byte(flags);
      if (flags & kRawDiffers) w.string(l.raw_target);
      for (const auto* part : {&l.heading, &l.block_ref, &l.alias})
        if (*part) w.string(**part);
      w.varint(l.line);
      w.varint(l.column);
    }
    const double seconds = types::file_time_to_seconds(f->mtime);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &seconds, sizeof bits);
    w.u64(bits);
    std::uint64_t dual = 0;
    for (const types::MerkleLeaf& leaf : f->merkle_leaves)
      if (leaf.tvl_hashes) ++dual;
    w.varint(f->merkle_leaves.size());
    w.varint(dual);
    w.varint(f->tvl_blocks.size());
    for (const types::TvlBlock& b : f->tvl_blocks) {
      w.string(b.source_file);
      w.string(b.source_page);
      w.varint(b.start_line);
      w.varint(b.end_line);
      w.string(b.content);
    }
    if (w.out.size() >= kPiece) {
      emit(w.out);
      w.out.clear();
    }
  }
  emit(w.out);
}

}  // namespace

// A large vault's summary is packed as it is made, never held plain.
std::string stored_form(const Stamp& stamp, const std::vector<const types::ParsedFile*>& files) {
  compress::ZstdWriter packer(1);
  encode_in_pieces(stamp, files, [&](std::string_view piece) { packer.add(piece); });
  if (auto packed = packer.finish()) return std::move(*packed);
  return encode(stamp, files);
}

std::string encode(const Stamp& stamp, const std::vector<const types::ParsedFile*>& files) {
  std::string out;
  encode_in_pieces(stamp, files, [&](std::string_view piece) { out.append(piece); });
  return out;
}

namespace {

// Walks a summary, handing each record and link to the sink as it is
// read; false when the bytes are not a whole, well-formed summary.
template <class Sink>
bool walk_plain(std::string_view bytes, Stamp& stamp, Sink& sink);

// Summaries are stored compressed; one written before is plain, and reads
// the same.
template <class Sink>
bool walk(std::string_view bytes, Stamp& stamp, Sink& sink) {
  if (!compress::is_zstd_frame(bytes)) return walk_plain(bytes, stamp, sink);
  auto plain = compress::zstd_decompress(bytes, kMaxSummaryBytes);
  return plain && walk_plain(*plain, stamp, sink);
}

template <class Sink>
bool walk_plain(std::string_view bytes, Stamp& stamp, Sink& sink) {
  const bool second = bytes.substr(0, kMagic.size()) == kMagic;
  if (!second && bytes.substr(0, kMagicV1.size()) != kMagicV1) return false;
  sink.form(second);
  bytes::Reader c(bytes.substr(kMagic.size()));
  stamp.size = c.varint();
  stamp.inode = c.varint();
  stamp.mtime_sec = static_cast<std::int64_t>(c.varint());
  std::uint64_t nsec = c.varint();
  stamp.mtime_nsec = static_cast<std::uint32_t>(nsec);
  std::uint64_t count = c.varint();
  // Every record takes at least four bytes: a count beyond that is damage,
  // not a reason to reserve memory.
  if (!c.ok() || nsec > 999'999'999 || count > c.remaining() / 4) return false;
  sink.reserve(static_cast<std::size_t>(count));
  constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();
  for (std::uint64_t i = 0; i < count && c.ok(); ++i) {
    std::string_view path = c.string();
    std::string_view name = c.string();
    if (!c.ok() || !types::is_stored_path(path)) return false;
    std::uint8_t flags = c.byte();
    if (flags & ~kHasMerkle) return false;
    std::optional<types::Hash32> hash;
    if (flags & kHasMerkle) {
      std::string_view h = c.bytes(32);
      if (!c.ok()) return false;
      hash.emplace();
      std::memcpy(hash->bytes.data(), h.data(), 32);
    }
    std::uint64_t links = c.varint();
    if (!c.ok() || links > c.remaining() / 4) return false;
    sink.record(path, name, hash, static_cast<std::size_t>(links));
    for (std::uint64_t k = 0; k < links; ++k) {
      std::string_view target = c.string();
      std::uint8_t lf = c.byte();
      const std::uint8_t known =
          second ? (kRawDiffers | kEmbed | kHeading | kBlockRef | kAlias) : (kRawDiffers | kEmbed);
      if (lf & ~known) return false;
      std::string_view raw = (lf & kRawDiffers) ? c.string() : target;
      std::optional<std::string_view> parts[3];
      for (int k = 0; k < 3; ++k)
        if (lf & (kHeading << k)) parts[k] = c.string();
      std::uint64_t line = c.varint(), column = c.varint();
      if (!c.ok() || line > kMax32 || column > kMax32) return false;
      sink.link(target, raw, (lf & kEmbed) != 0, static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(column));
      if (lf & (kHeading | kBlockRef | kAlias)) sink.link_parts(parts[0], parts[1], parts[2]);
    }
    if (second) {
      const std::uint64_t bits = c.u64();
      double seconds = 0;
      std::memcpy(&seconds, &bits, sizeof seconds);
      const auto mtime = types::file_time_from_seconds(seconds);
      const std::uint64_t total = c.varint(), dual = c.varint(), blocks = c.varint();
      if (!c.ok() || !mtime || dual > total || blocks > c.remaining() / 5) return false;
      sink.detail(*mtime, total, dual, static_cast<std::size_t>(blocks));
      for (std::uint64_t k = 0; k < blocks; ++k) {
        types::TvlBlock b;
        b.source_file = c.string();
        b.source_page = c.string();
        const std::uint64_t start = c.varint(), end = c.varint();
        b.content = c.string();
        if (!c.ok() || start > kMax32 || end > kMax32) return false;
        b.start_line = static_cast<std::uint32_t>(start);
        b.end_line = static_cast<std::uint32_t>(end);
        sink.block(std::move(b));
      }
    }
    if (c.ok()) sink.end_record();
  }
  return c.ok() && c.at_end();
}

struct FileSink {
  std::vector<types::ParsedFile>& out;
  std::vector<LeafCounts>& leaves;
  bool& complete;
  LinkTable* table = nullptr;
  std::vector<LinkTable::Range>* ranges = nullptr;
  void form(bool second) { complete = second; }
  void reserve(std::size_t n) {
    out.reserve(n);
    if (complete) leaves.reserve(n);
  }
  void detail(types::FileTime mtime, std::uint64_t total, std::uint64_t dual, std::size_t blocks) {
    out.back().mtime = mtime;
    out.back().tvl_blocks.reserve(blocks);
    leaves.push_back({total, dual});
  }
  void block(types::TvlBlock b) { out.back().tvl_blocks.push_back(std::move(b)); }
  void link_parts(std::optional<std::string_view> heading, std::optional<std::string_view> block_ref,
                  std::optional<std::string_view> alias) {
    if (table) return table->add_parts(heading, block_ref, alias);
    types::WikiLink& l = out.back().links.back();
    if (heading) l.heading.emplace(*heading);
    if (block_ref) l.block_ref.emplace(*block_ref);
    if (alias) l.alias.emplace(*alias);
  }
  void record(std::string_view path, std::string_view name, const std::optional<types::Hash32>& hash,
              std::size_t links) {
    types::ParsedFile& f = out.emplace_back();
    f.path = path;
    f.page_name = name;
    if (hash) {
      f.file_merkle.emplace();
      f.file_merkle->root_hash = *hash;
    }
    if (table) table->start();
    else f.links.reserve(links);
  }
  void end_record() {
    if (table) ranges->push_back(table->finish());
  }
  void link(std::string_view target, std::string_view raw, bool embed, std::uint32_t line, std::uint32_t column) {
    if (table) return table->add(target, raw, embed, line, column);
    types::WikiLink& l = out.back().links.emplace_back();
    l.target_page = target;
    l.raw_target = raw;
    l.is_embed = embed;
    l.line = line;
    l.column = column;
  }
};

// Builds a state's records. With a pool, a record is first matched
// against the pooled one of the same path and content hash while its links
// are read; it is built only when something differs or nothing is pooled.
struct StateSink {
  StateRecords& out;
  const std::shared_ptr<RecordPool>& pool;
  const StateRecord* match = nullptr;  // the pooled record still matching
  std::size_t matched = 0;             // its targets matched so far
  std::optional<StateRecord> own{};    // the record being built otherwise

  void form(bool) {}
  void reserve(std::size_t n) { out.reserve(n); }
  void detail(types::FileTime, std::uint64_t, std::uint64_t, std::size_t) {}
  void block(types::TvlBlock) {}
  void link_parts(std::optional<std::string_view>, std::optional<std::string_view>, std::optional<std::string_view>) {}
  void record(std::string_view path, std::string_view name, const std::optional<types::Hash32>& hash,
              std::size_t links) {
    match = nullptr;
    matched = 0;
    if (pool && hash) {
      const StateRecord* found = pool->find(path, *hash);
      if (found && found->page_name == name && found->targets_folded.size() == links) {
        match = found;
        return;
      }
    }
    StateRecord& r = own.emplace();
    r.path = path;
    r.page_name = name;
    r.page_folded = core::fold_name(name);
    r.content_hash = hash;
    r.targets_folded.reserve(links);
  }
  void link(std::string_view target, std::string_view, bool, std::uint32_t, std::uint32_t) {
    if (match) {
      if (core::folds_to(target, match->targets_folded[matched])) {
        ++matched;
        return;
      }
      // Same file, other links (written by another version): a record of its own.
      StateRecord& r = own.emplace(*match);
      r.targets_folded.resize(matched);
      match = nullptr;
    }
    own->targets_folded.push_back(core::fold_name(target));
  }
  void end_record() {
    if (match) {
      out.push_back(match, pool);
    } else if (pool && own->content_hash) {
      out.push_back(pool->share(std::move(*own)), pool);
    } else {
      out.push_back(std::move(*own));
    }
    own.reset();
  }
};

}  // namespace

std::optional<Decoded> decode(std::string_view bytes, LinkTable* links) {
  Decoded d;
  FileSink sink{d.files, d.leaves, d.complete, links, &d.link_ranges};
  if (!links) {
    if (!walk(bytes, d.stamp, sink)) return std::nullopt;
    return d;
  }
  // The links point into the plain bytes, which the table keeps.
  std::shared_ptr<std::string> plain;
  if (compress::is_zstd_frame(bytes)) {
    auto unpacked = compress::zstd_decompress(bytes, kMaxSummaryBytes);
    if (!unpacked) return std::nullopt;
    plain = std::make_shared<std::string>(std::move(*unpacked));
  } else {
    plain = std::make_shared<std::string>(bytes);
  }
  links->keep(plain);
  if (!walk_plain(*plain, d.stamp, sink)) return std::nullopt;
  return d;
}

std::optional<DecodedState> decode_state(std::string_view bytes, const std::shared_ptr<RecordPool>& pool) {
  DecodedState d;
  StateSink sink{d.records, pool};
  if (!walk(bytes, d.stamp, sink)) return std::nullopt;
  return d;
}

}  // namespace skav::history::summary
