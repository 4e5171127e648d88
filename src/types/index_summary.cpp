/*
 * Keeps a compact binary copy of the parsed index beside index.json and decodes only as much of it
 * as a caller asks for. stage() writes the front and rest parts to a staged file; commit() adds
 * the range table, fills in the header and puts the file in place, and must run once index.json is
 * final, because the header carries that file's identity. open() accepts a summary only while that
 * identity matches, and it reads and checks just the front part; rests and ranges are loaded on
 * first need. Readers then decode slices of those buffers, cut by the offsets in the entry table.
 * Link views and byte-for-byte record copies are refused until an earlier read has decoded the
 * bytes in question and set the matching flag.
 */
#include "types/index_summary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "base/bytes.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/output.hpp"
#include "base/parallel.hpp"
#include "base/text/utf8.hpp"
#include "types/paths.hpp"

namespace skav::types {

namespace {

// Layout: a fixed header, the front part (root hash, one fixed-size index
// entry per record, then the records' lean heads) and the rest part (the
// records' other fields). Fixed integers are little-endian 64-bit; the
// rest are LEB128 varints; strings a varint length and the bytes. Each
// part has its own checksum, so a lean reader never reads the rest part.
// 2: the attachment list follows the root hash.
// 3: a third part follows, each record's byte range in index.json (two
// fixed words per record), with its own checksum as the header's last
// word. A summary of form 2 is still read; it only lacks the ranges.
constexpr std::string_view kMagic = "SKAVIXS3";
constexpr std::string_view kMagicWithoutRanges = "SKAVIXS2";
// Size, device and inode, then seconds and nanoseconds of both mtime and ctime, as stamp_of()
// lists them.
constexpr std::size_t kStampWords = 7;
// The seven words after the stamp are cache version, record count, front length, rest length,
// front sum, rest sum and ranges sum, which makes 8 + 56 + 56 = 120 bytes.
constexpr std::size_t kHeaderSize = 8 + 8 * kStampWords + 8 * 7;
// Lacks only the ranges sum, so it is 112 bytes.
constexpr std::size_t kHeaderSizeWithoutRanges = 8 + 8 * kStampWords + 8 * 6;
// Four fixed words: head offset, rest offset, leaf total and the number of leaves with two hashes.
constexpr std::size_t kEntrySize = 32;
constexpr std::size_t kRangeSize = 16;

// The JSON file's identity.
using Stamp = std::array<std::uint64_t, kStampWords>;

// The order of the words is part of the format, since open_path() compares them one by one with
// those in the header. Without an identity there is no stamp, and then a summary is neither
// committed nor opened against index.json.
std::optional<Stamp> stamp_of(const std::string& path) {
  const auto id = fs::file_identity(path);
  if (!id) return std::nullopt;
  return Stamp{id->size,       id->device,
               id->inode,      static_cast<std::uint64_t>(id->mtime_sec),
               id->mtime_nsec, static_cast<std::uint64_t>(id->ctime_sec),
               id->ctime_nsec};
}

using bytes::Checksum;
using bytes::checksum;

// --- writing ---------------------------------------------------------------

// The writer, noting what would not read back from the JSON unchanged.
class Out : public bytes::Writer {
 public:
  bool ok = true;  // false once something would not read back from JSON

  // The JSON writer replaces bytes that are not UTF-8, so such text would
  // read back changed.
  void text(std::string_view s) {
    // The bytes are written all the same; the flag condemns the whole buffer, and stage() looks at
    // it once the buffer is complete.
    if (!text::is_valid_utf8(s)) ok = false;
    string(s);
  }
  void path(std::string_view s, bool empty_allowed = false) {
    // An empty path passes only where the caller allows it, as for a diagnostic that names no
    // file.
    if (!(empty_allowed && s.empty()) && !is_stored_path(s)) ok = false;
    text(s);
  }
  // Writes nothing for an absent string, so a flag byte written earlier has to tell the reader
  // whether one follows.
  void opt_text(const Boxed<std::string>& s) {
    if (s) text(*s);
  }
  // Hashes have a fixed 32 bytes and so carry no length.
  void hash(const Hash32& h) { raw({reinterpret_cast<const char*>(h.bytes.data()), 32}); }
};

constexpr std::uint8_t kHasMerkle = 1;

// Four of these bits announce an optional string in the link; kEmbed is itself the stored value.
constexpr std::uint8_t kRawDiffers = 1, kEmbed = 2, kHeading = 4, kBlockRef = 8, kAlias = 16;
// The sum of the bits above, 1 + 2 + 4 + 8 + 16 = 31. A new flag has to be added here too, or
// read_links() refuses lists that use it.
constexpr std::uint8_t kLinkFlags = 31;

// kTvlHashes, kBlockId and kLanguage announce fields that follow; kOrdered is the list's own
// property.
constexpr std::uint8_t kTvlHashes = 1, kBlockId = 2, kLanguage = 4, kOrdered = 8;
constexpr std::uint8_t kLeafFlags = 15;

std::uint64_t ticks_of(FileTime t) {
  // What the JSON form reads back: never before 1970.
  const auto n = file_time_round_trip(t).time_since_epoch().count();
  // A negative count cast to unsigned would turn into a huge number, so it becomes 0.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// The field order is shared with read_head(), and path_of(), stamp() and holds() walk the first
// fields by hand, so a change here has to be made in all of them. The path must stay first,
// because lookups decode nothing beyond it.
void write_head(Out& o, const ParsedFile& f) {
  o.path(f.path);
  o.text(f.page_name);
  o.varint(ticks_of(f.mtime));
  o.byte(f.file_merkle ? kHasMerkle : 0);
  if (f.file_merkle) o.hash(f.file_merkle->root_hash);
  o.varint(f.links.size());
  for (const WikiLink& l : f.links) {
    std::uint8_t flags = 0;
    // The raw target is stored only when it differs; otherwise the reader takes the target page
    // for both.
    if (l.raw_target != l.target_page) flags |= kRawDiffers;
    if (l.is_embed) flags |= kEmbed;
    if (l.heading) flags |= kHeading;
    if (l.block_ref) flags |= kBlockRef;
    if (l.alias) flags |= kAlias;
    o.byte(flags);
    o.text(l.target_page);
    if (flags & kRawDiffers) o.text(l.raw_target);
    o.opt_text(l.heading);
    o.opt_text(l.block_ref);
    o.opt_text(l.alias);
    o.varint(l.line);
    o.varint(l.column);
  }
  o.varint(f.tvl_blocks.size());
  for (const TvlBlock& b : f.tvl_blocks) {
    o.path(b.source_file);
    o.text(b.source_page);
    o.varint(b.start_line);
    o.varint(b.end_line);
    o.text(b.content);
  }
}

// Diagnostics must stay first: lean_records() decodes them and stops there. The order has to match
// read_rest().
void write_rest(Out& o, const ParsedFile& f) {
  o.varint(f.diagnostics.size());
  for (const Diagnostic& d : f.diagnostics) {
    o.byte(static_cast<std::uint8_t>(d.level));
    o.text(d.message);
    o.path(d.file, true);
    o.varint(d.line);
    o.varint(d.column);
  }
  o.varint(f.merkle_leaves.size());
  for (const MerkleLeaf& l : f.merkle_leaves) {
    // Level is written for every leaf, as 0 when it is not a heading, while a language takes up
    // bytes only if there is one.
    std::uint8_t flags = 0, level = 0;
    const Boxed<std::string>* language = nullptr;
    if (l.tvl_hashes) flags |= kTvlHashes;
    if (l.block_id) flags |= kBlockId;
    if (const auto* h = std::get_if<leaf::Heading>(&l.node_type.variant())) level = h->level;
    if (const auto* c = std::get_if<leaf::CodeBlock>(&l.node_type.variant())) language = &c->language;
    // The pointer is null unless the leaf is a code block, and what it points to is empty when the
    // block names no language, hence both tests.
    if (language && *language) flags |= kLanguage;
    if (const auto* li = std::get_if<leaf::List>(&l.node_type.variant()); li && li->ordered) flags |= kOrdered;
    o.byte(l.node_type.kind_byte());
    o.byte(flags);
    o.byte(level);
    if (flags & kLanguage) o.text(**language);
    o.varint(l.start_line);
    o.varint(l.end_line);
    o.hash(l.hash);
    if (l.tvl_hashes) {
      o.hash(l.tvl_hashes->content_hash);
      o.hash(l.tvl_hashes->ast_hash);
    }
    o.opt_text(l.block_id);
  }
  // No marker is stored for the missing sections; the reader knows from the head's kHasMerkle flag
  // whether they follow.
  if (!f.file_merkle) return;
  const FileMerkle& m = *f.file_merkle;
  o.varint(m.sections.size());
  for (const Section& s : m.sections) {
    o.varint(s.heading_line);
    o.text(s.heading_text);
    o.byte(s.heading_level);
    o.varint(s.leaf_range.first);
    o.varint(s.leaf_range.second);
    o.hash(s.grounding_hash);
  }
  o.varint(m.tvl_leaves.size());
  for (const TvlLeafCached& t : m.tvl_leaves) {
    o.varint(t.start_line);
    o.hash(t.content_hash);
    o.hash(t.ast_hash);
    o.varint(t.section_index);
    o.varint(t.explicit_groundings.size());
    for (const ExplicitGrounding& g : t.explicit_groundings) {
      o.text(g.construct);
      o.varint(g.source_refs.size());
      for (const auto& r : g.source_refs) o.text(r);
      o.varint(g.targets.size());
      for (const ResolvedTarget& rt : g.targets) {
        o.text(rt.source_ref);
        o.path(rt.target_file);
        o.hash(rt.target_leaf_hash);
      }
    }
  }
}

// --- reading ---------------------------------------------------------------

// The reader, with the checks the JSON reader makes.
class In : public bytes::Reader {
 public:
  using Reader::Reader;
  // Gives a view into the bytes being read, valid only as long as they are; the overload below
  // makes a copy.
  std::string_view text() { return string(); }
  void text(std::string& out) {
    const std::string_view s = text();
    out.assign(s.data(), s.size());
  }
  void path(std::string& out, bool empty_allowed = false) {
    const std::string_view s = text();
    // Marks the reader as failed but goes on; callers learn of it from ok() at the end of the list
    // or record.
    if (!(empty_allowed && s.empty()) && !is_stored_path(s)) bad();
    out.assign(s.data(), s.size());
  }
  void hash(Hash32& h) {
    const std::string_view s = bytes(32);
    // Copies only after a successful read, when all 32 bytes are known to be there.
    if (ok()) std::memcpy(h.bytes.data(), s.data(), 32);
  }
  // A count of entries each at least `min_bytes` long: a larger one is
  // damage, not a reason to reserve memory.
  std::size_t count(std::size_t min_bytes) {
    const std::uint64_t n = varint();
    // Dividing what is left avoids the overflow that multiplying the count could cause. With 100
    // bytes left and entries of at least 37, a count of 2 passes and 3 fails. A refused count
    // comes back as 0, so the caller's loop does not run.
    if (n > remaining() / min_bytes) return static_cast<std::size_t>(bad());
    return static_cast<std::size_t>(n);
  }
  // Returns 0 so that a failing read can hand it straight back as its value.
  std::uint64_t bad() {
    fail();
    return 0;
  }
};

// Puts the number together from its lowest byte up, whatever the host's byte order or the
// pointer's alignment: the bytes 1, 2 and six zeros give 1 + 2 * 256 = 513. The cast to unsigned
// char keeps bytes from 0x80 up from being sign-extended over the higher ones.
std::uint64_t fixed_u64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Reads a link list, handing each link to `fn` as views into the bytes;
// false when the list is damaged.
template <class Fn>
bool read_links(In& in, Fn&& fn, std::vector<WikiLink>* room = nullptr) {
  // A link takes at least 4 bytes: flags, the target's length, line and column.
  const std::size_t n = in.count(4);
  if (room) room->reserve(n);
  for (std::size_t k = 0; k < n && in.ok(); ++k) {
    WikiLinkView l;
    const std::uint8_t lf = in.byte();
    // An unknown bit could announce a field this reader would not skip, which would shift all that
    // comes after it.
    if (lf & ~kLinkFlags) return false;
    l.target_page = in.text();
    l.raw_target = lf & kRawDiffers ? in.text() : l.target_page;
    if (lf & kHeading) l.heading = in.text();
    if (lf & kBlockRef) l.block_ref = in.text();
    if (lf & kAlias) l.alias = in.text();
    l.is_embed = (lf & kEmbed) != 0;
    l.line = in.u32();
    l.column = in.u32();
    // A link goes out only when it was read completely, but those before it are already with the
    // caller, who has to discard them if the result is false.
    if (in.ok()) fn(l);
  }
  return in.ok();
}

// Clears the list first, so a record that is filled again keeps no earlier links.
bool read_link_records(In& in, std::vector<WikiLink>& out) {
  out.clear();
  return read_links(
      in, [&](const WikiLinkView& l) { out.push_back(l.record()); }, &out);
}

// Reads a record's head. With `links_at` the links are checked but left
// in the bytes, and their offset in the head is given back.
bool read_head(In& in, ParsedFile& f, std::uint64_t* links_at = nullptr) {
  in.path(f.path);
  in.text(f.page_name);
  const std::uint64_t ticks = in.varint();
  // Checked before the cast, as a larger value would not fit the clock's signed count.
  if (ticks > static_cast<std::uint64_t>(std::numeric_limits<FileTime::rep>::max())) return false;
  f.mtime = FileTime(FileTime::duration(static_cast<FileTime::rep>(ticks)));
  const std::uint8_t flags = in.byte();
  if (flags & ~kHasMerkle) return false;
  // Drops whatever the record held before. Only the root hash is filled in here; the sections and
  // leaves of the file's Merkle data come with read_rest().
  f.file_merkle.reset();
  if (flags & kHasMerkle) in.hash(f.file_merkle.emplace().root_hash);
  if (links_at) {
    *links_at = in.position();
    f.links.clear();
    if (!read_links(in, [](const WikiLinkView&) {})) return false;
  } else if (!read_link_records(in, f.links)) {
    return false;
  }
  // At least 5 bytes per block: three string lengths and two line numbers.
  f.tvl_blocks.resize(in.count(5));
  for (TvlBlock& b : f.tvl_blocks) {
    in.path(b.source_file);
    in.text(b.source_page);
    b.start_line = in.u32();
    b.end_line = in.u32();
    in.text(b.content);
  }
  return in.ok();
}

// The diagnostics that begin a record's rest.
bool read_diagnostics(In& in, ParsedFile& f) {
  // At least 5 bytes per diagnostic: level, two string lengths, line and column.
  f.diagnostics.resize(in.count(5));
  for (Diagnostic& d : f.diagnostics) {
    const std::uint8_t level = in.byte();
    // Checked before the cast, so no value above Warning becomes a level.
    if (level > static_cast<std::uint8_t>(DiagnosticLevel::Warning)) return false;
    d.level = static_cast<DiagnosticLevel>(level);
    in.text(d.message);
    in.path(d.file, true);
    d.line = in.u32();
    d.column = in.u32();
  }
  return in.ok();
}

// With `leaves` false the Merkle leaves are read and checked but not kept.
bool read_rest(In& in, ParsedFile& f, bool leaves = true) {
  // The caller must have set f.file_merkle as the record's head has it, since that decides below
  // whether sections are expected.
  if (!read_diagnostics(in, f)) return false;
  // The smallest leaf is three single bytes, two one-byte line numbers and a 32-byte hash, 37 in
  // all.
  const std::size_t leaf_count = in.count(37);
  MerkleLeaf scratch;
  f.merkle_leaves.clear();
  if (leaves) f.merkle_leaves.resize(leaf_count);
  for (std::size_t k = 0; k < leaf_count && in.ok(); ++k) {
    MerkleLeaf& l = leaves ? f.merkle_leaves[k] : scratch;
    // The scratch leaf is used again for one leaf after another, so optional fields from the
    // previous one have to go.
    l.tvl_hashes.reset();
    l.block_id.reset();
    // Declarators are evaluated from left to right, so these three bytes are taken in the order
    // they were written.
    const std::uint8_t kind = in.byte(), flags = in.byte(), level = in.byte();
    if (flags & ~kLeafFlags) return false;
    // The numbers have to agree with kind_byte(), which write_rest() stores; an unknown kind is
    // refused because its fields cannot be told.
    switch (kind) {
      case 1: l.node_type = leaf::Heading{level}; break;
      case 2: l.node_type = leaf::Paragraph{}; break;
      case 3: {
        leaf::CodeBlock c;
        if (flags & kLanguage) in.text(c.language.emplace());
        l.node_type = std::move(c);
        break;
      }
      case 4: l.node_type = leaf::TvlBlock{}; break;
      case 5: l.node_type = leaf::List{(flags & kOrdered) != 0}; break;
      case 6: l.node_type = leaf::BlockQuote{}; break;
      case 7: l.node_type = leaf::Table{}; break;
      case 8: l.node_type = leaf::Frontmatter{}; break;
      case 9: l.node_type = leaf::ThematicBreak{}; break;
      case 10: l.node_type = leaf::HtmlBlock{}; break;
      default: return false;
    }
    l.start_line = in.u32();
    l.end_line = in.u32();
    in.hash(l.hash);
    if (flags & kTvlHashes) {
      TvlLeafHash& t = l.tvl_hashes.emplace();
      in.hash(t.content_hash);
      in.hash(t.ast_hash);
    }
    if (flags & kBlockId) in.text(l.block_id.emplace());
  }
  if (!f.file_merkle) return in.ok();
  FileMerkle& m = *f.file_merkle;
  // A section is at least 37 bytes: five fields of one byte or more and a 32-byte hash.
  m.sections.resize(in.count(37));
  for (Section& s : m.sections) {
    s.heading_line = in.u32();
    in.text(s.heading_text);
    s.heading_level = in.byte();
    s.leaf_range.first = in.varint();
    s.leaf_range.second = in.varint();
    in.hash(s.grounding_hash);
  }
  // Two hashes, a line number, a section index and a grounding count make at least 67 bytes.
  m.tvl_leaves.resize(in.count(67));
  for (TvlLeafCached& t : m.tvl_leaves) {
    t.start_line = in.u32();
    in.hash(t.content_hash);
    in.hash(t.ast_hash);
    t.section_index = in.varint();
    // Two counts and the length of the construct take at least 3 bytes.
    t.explicit_groundings.resize(in.count(3));
    for (ExplicitGrounding& g : t.explicit_groundings) {
      in.text(g.construct);
      g.source_refs.resize(in.count(1));
      for (auto& r : g.source_refs) in.text(r);
      // Two string lengths and a hash take at least 34 bytes.
      g.targets.resize(in.count(34));
      for (ResolvedTarget& rt : g.targets) {
        in.text(rt.source_ref);
        in.path(rt.target_file);
        in.hash(rt.target_leaf_hash);
      }
    }
  }
  return in.ok();
}

}  // namespace

std::string IndexSummary::file_path(const std::string& vault_root) { return vault_root + "/.skav/index.summary"; }

// Assignment closes the descriptor it finds, so fd_ must already be negative from its default
// initializer at this point.
IndexSummary::IndexSummary(IndexSummary&& o) noexcept { *this = std::move(o); }
IndexSummary& IndexSummary::operator=(IndexSummary&& o) noexcept {
  if (this == &o) return *this;
  // This object's own descriptor would leak once fd_ is overwritten.
  if (fd_ >= 0) ::close(fd_);
  // The source is left with -1, so its destructor does not close the descriptor that now belongs
  // here.
  fd_ = std::exchange(o.fd_, -1);
  rest_offset_ = o.rest_offset_;
  rest_length_ = o.rest_length_;
  rest_sum_ = o.rest_sum_;
  version_ = o.version_;
  vault_root_hash_ = std::move(o.vault_root_hash_);
  attachments_ = std::move(o.attachments_);
  front_ = std::move(o.front_);
  heads_begin_ = o.heads_begin_;
  // Entries hold offsets and not views, so they still fit after the buffers have moved.
  entries_ = std::move(o.entries_);
  rests_ = std::move(o.rests_);
  rests_loaded_ = o.rests_loaded_;
  rests_bad_ = o.rests_bad_;
  ranges_offset_ = o.ranges_offset_;
  ranges_sum_ = o.ranges_sum_;
  ranges_ = std::move(o.ranges_);
  ranges_loaded_ = o.ranges_loaded_;
  ranges_bad_ = o.ranges_bad_;
  links_checked_ = o.links_checked_;
  records_checked_ = o.records_checked_;
  return *this;
}
IndexSummary::~IndexSummary() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes all but the header and the range table, which have to wait for index.json. The records
// must come in strictly increasing path order, or open_path() will refuse the result. Where copy
// is set and the old summary can supply the record, its stored bytes are taken over without
// encoding. On failure the returned Staged has no file, which commit() answers by removing the
// summary.
IndexSummary::Staged IndexSummary::stage(const std::string& vault_root, const std::vector<const ParsedFile*>& records,
                                         const std::optional<std::string>& vault_root_hash,
                                         const AttachmentList& attachments, const IndexSummary* old,
                                         const std::vector<bool>* copy) {
  Staged staged;
  staged.records = records.size();
  Out front;
  // The leading byte keeps an absent root hash apart from one that is an empty string.
  front.byte(vault_root_hash ? 1 : 0);
  if (vault_root_hash) front.text(*vault_root_hash);
  front.varint(attachments.size());
  for (const std::string& a : attachments) front.text(a);
  const std::size_t table = front.out.size();
  // The heads follow the table in the same buffer; room for what the old
  // summary held, so that copying it grows nothing.
  if (old) front.out.reserve(old->front_.text().size() + old->front_.text().size() / 8 + kEntrySize * records.size());
  // The table comes before the heads, but their offsets are known only at the end, so its room is
  // reserved here and filled in later.
  front.out.resize(table + kEntrySize * records.size());
  std::vector<Entry> entries(records.size());
  // In chunks on several threads, each into buffers of its own with
  // offsets from their starts, joined in order after.
  constexpr std::size_t kChunk = 256;
  // Rounds up: 600 records make (600 + 255) / 256 = 3 chunks, the last with 88 records.
  const std::size_t chunk_count = (records.size() + kChunk - 1) / kChunk;
  const auto chunk_end = [&](std::size_t c) { return std::min(records.size(), (c + 1) * kChunk); };
  // The records whose stored bytes are copied from the old summary, found
  // with the heads and copied with the rests.
  std::vector<std::optional<StoredRecord>> kept(old && copy ? records.size() : 0);
  // The heads first, with the length of each rest: the heads join the
  // front, which is kept until the summary is put in place, and the rests'
  // sum starts from their length.
  std::vector<Out> heads(chunk_count);
  std::vector<std::uint64_t> rest_lengths(chunk_count);
  parallel_for(chunk_count, usable_cores(), [&](std::size_t c) {
    Out& out = heads[c];
    // Only measured in this pass. The second pass makes the text again, checks it and writes it.
    Out rest;
    // Records keep their order, so each is looked for first where the one
    // before it was found, one on (at first, at its own place).
    std::size_t near = c * kChunk;
    for (std::size_t i = c * kChunk; i < chunk_end(c); ++i) {
      const ParsedFile& f = *records[i];
      Entry& e = entries[i];
      // Both offsets count from the start of the chunk until the join below adds the bases.
      e.head = out.out.size();
      e.rest = rest_lengths[c];
      std::size_t found = npos;
      if (!kept.empty() && (*copy)[i] && (kept[i] = old->stored_near(f.path, near, found))) {
        // A record that is not copied leaves the hint where it is. With a, c, d in the old summary
        // and a, b, c now, a sets the hint to 1, b is not found, and c is then met at 1 without a
        // search.
        near = found + 1;
        e.leaves = kept[i]->leaves;
        out.raw(kept[i]->head);
        rest_lengths[c] += kept[i]->rest.size();
        continue;
      }
      // Counted into the table so that leaf_counts() can answer without loading the rests.
      e.leaves.total = f.merkle_leaves.size();
      for (const MerkleLeaf& l : f.merkle_leaves)
        if (l.tvl_hashes) ++e.leaves.dual_hash;
      write_head(out, f);
      rest.out.clear();
      write_rest(rest, f);
      rest_lengths[c] += rest.out.size();
    }
  });
  std::size_t heads_length = 0;
  for (const Out& h : heads) heads_length += h.out.size();
  front.out.reserve(front.out.size() + heads_length);
  std::uint64_t rest_length = 0;
  for (std::size_t c = 0; c < chunk_count; ++c) {
    // Head offsets count from the start of the front part, rest offsets from the start of the rest
    // part. A head at 40 in a chunk that joins a front of 10,000 bytes ends up at 10,040.
    const std::uint64_t head_base = front.out.size(), rest_base = rest_length;
    for (std::size_t i = c * kChunk; i < chunk_end(c); ++i) {
      entries[i].head += head_base;
      entries[i].rest += rest_base;
    }
    if (!heads[c].ok) front.ok = false;
    front.raw(heads[c].out);
    // Swapping with an empty string gives the memory back at once, where clear() could keep the
    // capacity.
    std::string().swap(heads[c].out);
    rest_length += rest_lengths[c];
  }
  Out table_out;
  for (const Entry& e : entries) {
    table_out.u64(e.head);
    table_out.u64(e.rest);
    table_out.u64(e.leaves.total);
    table_out.u64(e.leaves.dual_hash);
  }
  std::memcpy(front.out.data() + table, table_out.out.data(), table_out.out.size());
  // Tested before any file is created; the rests are checked wave by wave as they are written.
  if (!front.ok) return staged;
  // The header is written last, over this room.
  auto file = fs::StagedFile::create(file_path(vault_root));
  if (!file || !file->write(std::string(kHeaderSize, '\0')) || !file->write(front.out)) return staged;
  // The rests are made again a wave of chunks at a time and go to the
  // file, never all held.
  Checksum rest_sum(rest_length);
  // With 4 cores a wave is 8 chunks, or up to 2048 records. The lower bound of one core keeps the
  // wave from being 0, with which the loop would not advance.
  const std::size_t wave = std::size_t{2} * std::max(1u, usable_cores());
  std::vector<Out> rests;
  for (std::size_t first = 0; first < chunk_count; first += wave) {
    const std::size_t n = std::min(wave, chunk_count - first);
    rests.assign(n, Out());
    parallel_for(n, usable_cores(), [&](std::size_t k) {
      const std::size_t c = first + k;
      Out& out = rests[k];
      out.out.reserve(rest_lengths[c]);
      for (std::size_t i = c * kChunk; i < chunk_end(c); ++i) {
        // The kept pieces are views into the old summary, which therefore has to stay alive and
        // unmoved until this function returns.
        if (!kept.empty() && kept[i]) out.raw(kept[i]->rest);
        else write_rest(out, *records[i]);
      }
    });
    for (std::size_t k = 0; k < n; ++k) {
      // Offsets and total length come from the first pass, so a chunk of another length would
      // displace the records after it.
      if (!rests[k].ok || rests[k].out.size() != rest_lengths[first + k] || !file->write(rests[k].out)) return staged;
      rest_sum.add(rests[k].out);
      std::string().swap(rests[k].out);
    }
  }
  // On its way to the disk while index.json is made: the sync as it goes
  // in place then waits for little more than the header and the table.
  file->start_writeback();
  staged.rest_length = rest_length;
  staged.rest_sum = rest_sum.value();
  staged.front = std::move(front.out);
  staged.file = std::move(*file);
  return staged;
}

// Takes one range per staged record, in the same order. Afterwards staged.file is empty whatever
// the result, so a Staged serves for one commit.
bool IndexSummary::commit(const std::string& vault_root, Staged& staged, const std::vector<JsonRange>& ranges) {
  const std::string path = file_path(vault_root);
  // Taken here because index.json must already be in its final place; replacing it later makes
  // open() turn this summary down.
  const auto stamp = stamp_of(CacheIndex::file_path(vault_root));
  // Also removes a summary from an earlier run, so that failure leaves none rather than an
  // outdated one.
  const auto give_up = [&] {
    staged.file.reset();
    ::unlink(path.c_str());
    return false;
  };
  if (!stamp || !staged.file || ranges.size() != staged.records) return give_up();
  Out table;
  for (const JsonRange& r : ranges) {
    table.u64(r.offset);
    table.u64(r.length);
  }
  Out header;
  header.raw(kMagic);
  for (std::uint64_t w : *stamp) header.u64(w);
  header.u64(kCacheVersion);
  header.u64(staged.records);
  header.u64(staged.front.size());
  header.u64(staged.rest_length);
  // The front's sum is seeded with the sum of the header up to here: magic, stamp and four words,
  // 8 + 56 + 32 = 96 bytes. Damage to a length or to the stamp thus shows up as a bad front. A
  // word added above this line changes what is covered, and the reader has to follow.
  header.u64(checksum(staged.front, checksum(header.out)));
  header.u64(staged.rest_sum);
  header.u64(checksum(table.out));
  // The table goes to the end of the file, behind the rests; the header then replaces the zeros at
  // the start, and only after that is the file put in place.
  if (!staged.file->write(table.out) || !staged.file->write_at(0, header.out) || !staged.file->commit())
    return give_up();
  staged.file.reset();
  return true;
}

std::optional<IndexSummary> IndexSummary::open(const std::string& vault_root) {
  const auto stamp = stamp_of(CacheIndex::file_path(vault_root));
  if (!stamp) return std::nullopt;
  return open_path(file_path(vault_root), stamp->data());
}

// Makes no comparison with index.json, so success says nothing about the summary being current.
std::optional<IndexSummary> IndexSummary::open_file(const std::string& path) { return open_path(path, nullptr); }

std::optional<IndexSummary> IndexSummary::open_path(const std::string& path, const std::uint64_t* stamp) {
  IndexSummary s;
  // A summary that is not a plain file of sane size is passed over; the
  // index.json read that follows reports what is wrong with the cache.
  auto opened = fs::open_state_file(path);
  if (!opened || !*opened) return std::nullopt;
  // From here on the descriptor belongs to s, whose destructor closes it on each early return
  // below.
  s.fd_ = (*opened)->release();
  struct stat st {};
  if (::fstat(s.fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  char header[kHeaderSize];
  // The first 8 bytes are read alone, because the magic decides how long the header is.
  if (file_size < kHeaderSizeWithoutRanges || ::pread(s.fd_, header, 8, 0) != 8) return std::nullopt;
  const bool ranges = std::string_view(header, 8) == kMagic;
  if (!ranges && std::string_view(header, 8) != kMagicWithoutRanges) return std::nullopt;
  const std::size_t header_size = ranges ? kHeaderSize : kHeaderSizeWithoutRanges;
  if (file_size < header_size ||
      ::pread(s.fd_, header + 8, header_size - 8, 8) != static_cast<ssize_t>(header_size - 8))
    return std::nullopt;
  const char* p = header + 8;
  for (std::size_t i = 0; i < kStampWords; ++i, p += 8)
    if (stamp && fixed_u64(p) != stamp[i]) return std::nullopt;
  const std::uint64_t version = fixed_u64(p), count = fixed_u64(p + 8), front_length = fixed_u64(p + 16),
                      rest_length = fixed_u64(p + 24), front_sum = fixed_u64(p + 32), rest_sum = fixed_u64(p + 40);
  // An absurd count could wrap this product, but the condition below tests the count first and
  // refuses it before the product is used.
  const std::uint64_t ranges_length = ranges ? count * kRangeSize : 0;
  // Each subtraction relies on the test before it, so none goes below zero. The parts must fill
  // the file exactly: of 1000 bytes, a 120-byte header and a front of 500 leave 380, and with 2
  // records taking 32 for ranges the rest has to be 348.
  if (version != kCacheVersion || count > file_size / kEntrySize || front_length > file_size - header_size ||
      rest_length > file_size - header_size - front_length ||
      ranges_length != file_size - header_size - front_length - rest_length)
    return std::nullopt;
  s.version_ = static_cast<std::uint32_t>(version);
  s.rest_offset_ = header_size + front_length;
  s.rest_length_ = rest_length;
  s.rest_sum_ = rest_sum;
  // The older form leaves both fields alone, and load_ranges() takes an offset of 0 to mean that
  // there are no ranges.
  if (ranges) {
    s.ranges_offset_ = s.rest_offset_ + rest_length;
    s.ranges_sum_ = fixed_u64(p + 48);
  }
  // The header bytes before the sums, 120 - 24 or 112 - 16, so 96 in both forms, just as commit()
  // seeded it.
  const std::size_t seeded = header_size - (ranges ? 24 : 16);
  if (!s.front_.read_at(s.fd_, header_size, static_cast<std::size_t>(front_length)) ||
      checksum(s.front_.text(), checksum(std::string_view(header, seeded))) != front_sum)
    return std::nullopt;

  In in(s.front_.text());
  if (const std::uint8_t has = in.byte(); has == 1) {
    const std::string_view h = in.text();
    s.vault_root_hash_.emplace(h);
  } else if (has != 0) {
    return std::nullopt;
  }
  const std::uint64_t attachments = in.varint();
  // An attachment takes at least its length byte, which bounds the count before memory is
  // reserved.
  if (!in.ok() || attachments > in.remaining()) return std::nullopt;
  s.attachments_.reserve(static_cast<std::size_t>(attachments));
  for (std::uint64_t i = 0; i < attachments && in.ok(); ++i) s.attachments_.emplace_back(in.text());
  if (!in.ok() || count > in.remaining() / kEntrySize) return std::nullopt;
  const std::string_view table = in.bytes(count * kEntrySize);
  // What the reader has consumed so far is the root hash, the attachments and the table, so the
  // first head can start no earlier.
  s.heads_begin_ = front_length - in.remaining();
  s.entries_.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < s.entries_.size(); ++i) {
    const char* e = table.data() + i * kEntrySize;
    Entry& entry = s.entries_[i];
    entry.head = fixed_u64(e);
    entry.rest = fixed_u64(e + 8);
    entry.leaves = {fixed_u64(e + 16), fixed_u64(e + 24)};
    // Records follow one another in both parts.
    const std::uint64_t head_floor = i ? s.entries_[i - 1].head : s.heads_begin_;
    const std::uint64_t rest_floor = i ? s.entries_[i - 1].rest : 0;
    // With offsets that never decrease and stay within their part, head_of() and rest_of() cannot
    // compute a negative length.
    if (entry.head < head_floor || entry.head > front_length || entry.rest < rest_floor || entry.rest > rest_length)
      return std::nullopt;
  }
  // Paths in strictly increasing byte order, as the map keeps them.
  for (std::size_t i = 0; i < s.entries_.size(); ++i) {
    // path_of() gives an empty path when the head cannot be read, so that is refused along with a
    // wrong order or a duplicate. search() depends on this order.
    const std::string_view path = s.path_of(i);
    if (path.empty() || (i && !(s.path_of(i - 1) < path))) return std::nullopt;
  }
  return s;
}

// A head has no stored length; it runs to the next entry's head, or to the end of the front for
// the last one.
std::string_view IndexSummary::head_of(std::size_t i) const {
  const std::uint64_t end = i + 1 < entries_.size() ? entries_[i + 1].head : front_.text().size();
  return front_.text().substr(static_cast<std::size_t>(entries_[i].head),
                              static_cast<std::size_t>(end - entries_[i].head));
}

// Needs a successful load_rests() first, since before that there is no text to cut from.
std::string_view IndexSummary::rest_of(std::size_t i) const {
  const std::uint64_t end = i + 1 < entries_.size() ? entries_[i + 1].rest : rest_length_;
  return rests_.text().substr(static_cast<std::size_t>(entries_[i].rest),
                              static_cast<std::size_t>(end - entries_[i].rest));
}

std::string_view IndexSummary::path_of(std::size_t i) const {
  In in(head_of(i));
  const std::string_view path = in.text();
  return in.ok() ? path : std::string_view();
}

std::size_t IndexSummary::find(std::string_view path) const {
  // A few lookups search; a caller that goes through the records gets the
  // table, which costs about as much to make as 2 searches per entry.
  if (by_path_.empty()) {
    // Fewer than 64 entries are always searched. With more, the first 31 lookups search and the
    // 32nd builds the table. The upper limit keeps entry numbers within the table's 32-bit slots.
    // Counter and table change here although the method is const, so threads must not call it at
    // the same time.
    if (entries_.size() < 64 || ++searches_ < 32 || entries_.size() > std::numeric_limits<std::uint32_t>::max() / 4)
      return search(path);
    make_path_table();
  }
  // The number of slots is a power of two, so the mask does the work of a modulo.
  const std::size_t mask = by_path_.size() - 1;
  for (std::size_t slot = std::hash<std::string_view>{}(path)&mask;; slot = (slot + 1) & mask) {
    const std::uint32_t e = by_path_[slot];
    // An empty slot ends the probe with the not-found value. One is always reached, because the
    // table is at most half full.
    if (e == 0) return entries_.size();
    if (path_of(e - 1) == path) return e - 1;
  }
}

// Uses the smallest power of two, from 64 up, that holds twice the entries: 100 entries get 256
// slots. Paths are unique, so inserting needs no comparison.
void IndexSummary::make_path_table() const {
  std::size_t slots = 64;
  while (slots < entries_.size() * 2) slots *= 2;
  by_path_.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t slot = std::hash<std::string_view>{}(path_of(i)) & mask;
    while (by_path_[slot] != 0) slot = (slot + 1) & mask;
    // Stored one higher than the entry's number, as 0 marks a free slot.
    by_path_[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

// Binary search for the first path not below the one wanted, which is then compared; a miss gives
// entries_.size().
std::size_t IndexSummary::search(std::string_view path) const {
  std::size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (path_of(mid) < path) lo = mid + 1;
    else hi = mid;
  }
  return lo < entries_.size() && path_of(lo) == path ? lo : entries_.size();
}

bool IndexSummary::load_rests() {
  if (!rests_loaded_) {
    // Set before the attempt, so a failure is remembered and later calls do not read the file
    // again.
    rests_loaded_ = true;
    rests_bad_ = !rests_.read_at(fd_, rest_offset_, static_cast<std::size_t>(rest_length_)) ||
                 checksum(rests_.text()) != rest_sum_;
  }
  return !rests_bad_;
}

bool IndexSummary::load_ranges() const {
  if (!ranges_loaded_) {
    ranges_loaded_ = true;
    // The ranges have a sum of their own, so damage to them costs only json_range() and leaves the
    // records readable.
    ranges_bad_ = ranges_offset_ == 0 || !ranges_.read_at(fd_, ranges_offset_, entries_.size() * kRangeSize) ||
                  checksum(ranges_.text()) != ranges_sum_;
  }
  return !ranges_bad_;
}

std::optional<IndexSummary::JsonRange> IndexSummary::json_range(std::size_t entry) const {
  if (entry >= entries_.size() || !load_ranges()) return std::nullopt;
  const char* p = ranges_.text().data() + entry * kRangeSize;
  return JsonRange{fixed_u64(p), fixed_u64(p + 8)};
}

// One unreadable record, or a stop request, makes the whole result empty; no partial document is
// returned.
std::optional<CacheIndex> IndexSummary::document(RecordParts parts, const std::atomic<bool>* stop) {
  const bool whole = parts == RecordParts::Whole;
  const bool rests = parts != RecordParts::Lean;
  // For the other forms the links are checked but left in the bytes, and their offsets are noted
  // for for_each_link().
  const bool links = whole || parts == RecordParts::Leafless;
  if (rests && !load_rests()) return std::nullopt;
  // Each batch reads its records straight into map nodes of its own, on
  // its thread; the nodes are then handed over in order, without copying
  // a record or allocating again.
  constexpr std::size_t kBatch = 64;
  std::vector<FileMap> batches((entries_.size() + kBatch - 1) / kBatch);
  std::atomic<bool> ok{true};
  parallel_batches(entries_.size(), kBatch, [&](std::size_t begin, std::size_t end) {
    FileMap& out = batches[begin / kBatch];
    // Looked at once per batch. Clearing ok also ends the batches that are under way.
    if (stop && stop->load(std::memory_order_relaxed)) ok = false;
    for (std::size_t i = begin; i < end && ok.load(std::memory_order_relaxed); ++i) {
      ParsedFile f;
      In head(head_of(i));
      // Each thread writes the link offset of its own entries only. Bytes left over after a record
      // count as damage, just as missing ones do.
      bool good = read_head(head, f, links ? nullptr : &entries_[i].links) && head.at_end();
      if (good && rests) {
        In rest(rest_of(i));
        good = read_rest(rest, f, whole) && rest.at_end();
      }
      if (!good) {
        ok = false;
        break;
      }
      // The key is copied out first, because moving the record would take its path along.
      std::string key = f.path;
      // Entries are in path order, so each one belongs at the end and the hint spares the search.
      out.emplace_hint(out.end(), std::move(key), std::move(f));
    }
  });
  if (!ok) return std::nullopt;
  // Only this kind of read has noted the link offsets that for_each_link() needs.
  if (!links) links_checked_ = true;
  // Every record's bytes have now been read back whole.
  if (rests) records_checked_ = true;
  CacheIndex doc;
  doc.version = version_;
  doc.vault_root_hash = vault_root_hash_;
  doc.attachments = attachments_;
  for (FileMap& batch : batches)
    while (!batch.empty()) doc.files.insert(doc.files.end(), batch.extract(batch.begin()));
  return doc;
}

// Walks just the first fields of the head, in the order write_head() stored them, and applies the
// same limits as read_head() without decoding links or blocks.
std::optional<IndexSummary::Stamp> IndexSummary::stamp(std::size_t entry) const {
  if (entry >= entries_.size()) return std::nullopt;
  In in(head_of(entry));
  Stamp s;
  s.path = in.text();
  in.text();  // the page name
  const std::uint64_t ticks = in.varint();
  const std::uint8_t flags = in.byte();
  if (!in.ok() || ticks > static_cast<std::uint64_t>(std::numeric_limits<FileTime::rep>::max()) ||
      (flags & ~kHasMerkle))
    return std::nullopt;
  s.mtime = FileTime(FileTime::duration(static_cast<FileTime::rep>(ticks)));
  s.merkle = (flags & kHasMerkle) != 0;
  return s;
}

// The caller sizes out to match entries, and out[k] receives entries[k]. After a false result some
// of out may be filled, while links is untouched.
bool IndexSummary::lean_records(const std::vector<std::size_t>& entries, std::vector<ParsedFile>& out,
                                std::uint64_t& links) {
  if (!load_rests() || out.size() != entries.size()) return false;
  std::atomic<bool> ok{true};
  std::atomic<std::uint64_t> counted{0};
  parallel_batches(entries.size(), 256, [&](std::size_t begin, std::size_t end) {
    std::uint64_t here = 0;
    for (std::size_t k = begin; k < end && ok.load(std::memory_order_relaxed); ++k) {
      const std::size_t i = entries[k];
      ParsedFile& f = out[k];
      // An entry number out of range gets an empty reader, because head_of() would index past the
      // table.
      In head(i < entries_.size() ? head_of(i) : std::string_view());
      bool good = i < entries_.size() && read_head(head, f, &entries_[i].links) && head.at_end();
      // The diagnostics come first in the rest; the checksum read with the
      // rests vouches for the leaves after them, which stay unread.
      if (good) {
        In rest(rest_of(i));
        good = read_diagnostics(rest, f);
      }
      if (!good) {
        ok = false;
        break;
      }
      // Has to come after read_head(), which has just noted where this record's links begin.
      here += link_count(i);
    }
    // Added up per batch, so the threads meet at the shared counter only once for each.
    counted += here;
  });
  if (!ok) return false;
  links_checked_ = true;
  links = counted;
  return true;
}

// Turns a lean record into a whole one: diagnostics, leaves and Merkle details come from the rest,
// the links from the head. The record's file_merkle must be set or unset as it was stored; a
// mismatch leaves bytes over or runs out of them, and the result is false. A failure may leave the
// record partly overwritten.
bool IndexSummary::complete(ParsedFile& record) {
  const std::size_t i = find(record.path);
  if (i == entries_.size() || !load_rests()) return false;
  In head(head_of(i));
  // The head is decoded into a record of its own, so the caller's other head fields stay as they
  // are.
  ParsedFile front;
  In rest(rest_of(i));
  if (!read_head(head, front) || !head.at_end() || !read_rest(rest, record) || !rest.at_end()) return false;
  record.links = std::move(front.links);
  return true;
}

// Decodes the links into the record instead of noting their offset, and so changes nothing here.
// Diagnostics and leaves stay empty, as the rests are not touched.
std::optional<ParsedFile> IndexSummary::lean_record(std::size_t entry) const {
  if (entry >= entries_.size()) return std::nullopt;
  In head(head_of(entry));
  ParsedFile f;
  if (!read_head(head, f) || !head.at_end()) return std::nullopt;
  return f;
}

// Asks the open descriptor, not the path, and so describes the file that was read even if another
// has since taken its name.
std::optional<fs::FileIdentity> IndexSummary::file_identity() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return fs::identity_of(st);
}

std::size_t IndexSummary::position(std::string_view path) const {
  const std::size_t i = find(path);
  return i == entries_.size() ? npos : i;
}

// Falls back to search() and not find(), because find() changes the lookup counter and table, and
// stage() comes through here from several threads at once.
std::size_t IndexSummary::position_near(std::string_view path, std::size_t hint) const {
  if (hint < entries_.size() && path_of(hint) == path) return hint;
  const std::size_t i = search(path);
  return i == entries_.size() ? npos : i;
}

// The offset counts from the start of the head and means something only after a read that noted
// it.
std::string_view IndexSummary::links_of(std::size_t i) const { return head_of(i).substr(entries_[i].links); }

// The list starts with its length, so one varint answers without going through the links.
std::size_t IndexSummary::link_count(std::size_t entry) const {
  In in(links_of(entry));
  return static_cast<std::size_t>(in.varint());
}

void IndexSummary::for_each_link(std::size_t entry, FunctionRef<void(const WikiLinkView&)> fn) const {
  if (!links_checked_) internal_fault("index summary links read before a lean read checked them");
  In in(links_of(entry));
  // The lean read checked these bytes, and they have not changed since.
  if (!read_links(in, fn)) internal_fault("index summary links changed after they were checked");
}

// A record's bytes are handed out for copying only after a full read has decoded them, since the
// copy itself decodes nothing. The views last only as long as this summary.
std::optional<IndexSummary::StoredRecord> IndexSummary::stored(std::string_view path) const {
  if (!records_checked_ || rests_bad_) return std::nullopt;
  const std::size_t i = find(path);
  if (i == entries_.size()) return std::nullopt;
  return StoredRecord{head_of(i), rest_of(i), entries_[i].leaves};
}

// On a miss entry becomes npos, but when the records have not been checked it is left as the
// caller set it.
std::optional<IndexSummary::StoredRecord> IndexSummary::stored_near(std::string_view path, std::size_t hint,
                                                                    std::size_t& entry) const {
  if (!records_checked_ || rests_bad_) return std::nullopt;
  entry = position_near(path, hint);
  if (entry == npos) return std::nullopt;
  return StoredRecord{head_of(entry), rest_of(entry), entries_[entry].leaves};
}

// Compares record by record in the given order, and only what the head gives cheaply; the contents
// of links, blocks and rests are not looked at.
bool IndexSummary::holds(const std::vector<const ParsedFile*>& records) const {
  if (records.size() != entries_.size()) return false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ParsedFile& f = *records[i];
    In in(head_of(i));
    if (in.text() != f.path || in.text() != f.page_name) return false;
    const std::uint64_t ticks = in.varint();
    // Both times are turned into seconds first, so a difference lost in that conversion does not
    // count.
    if (ticks > static_cast<std::uint64_t>(std::numeric_limits<FileTime::rep>::max()) ||
        file_time_to_seconds(FileTime(FileTime::duration(static_cast<FileTime::rep>(ticks)))) !=
            file_time_to_seconds(f.mtime))
      return false;
    const bool merkle = (in.byte() & kHasMerkle) != 0;
    if (merkle != f.file_merkle.has_value()) return false;
    if (merkle) {
      const std::string_view h = in.bytes(32);
      // ok() is tested first, so the comparison runs only when 32 bytes were really read.
      if (!in.ok() || std::memcmp(h.data(), f.file_merkle->root_hash.bytes.data(), 32) != 0) return false;
    }
    // The link count follows directly after the optional root hash, so it can be read without
    // noting where the links begin.
    if (in.varint() != f.links.size() || !in.ok()) return false;
  }
  return true;
}

// Answered from the entry table alone, so neither the head is decoded past its path nor the rests
// loaded.
std::optional<IndexSummary::LeafCounts> IndexSummary::leaf_counts(std::string_view path) const {
  const std::size_t i = find(path);
  if (i == entries_.size()) return std::nullopt;
  return entries_[i].leaves;
}

}  // namespace skav::types
