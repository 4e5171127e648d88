/*
 * Keeps one reasoning status in a binary side file of the vault and gives it back only for the key
 * it was written under. The bytes are the magic, the key, the payload's size and checksum, then
 * the payload, and decode_stored_status tests them in that order before decode_payload reads a
 * record. encode_payload and decode_payload must go through the same fields in the same order,
 * since the payload carries no field names. Any mismatch on reading gives nothing, never a partial
 * status.
 */
#include "reason/status_store.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/bytes.hpp"
#include "base/fs/state_file.hpp"
#include "merkle/blake3.hpp"
#include "types/cache.hpp"

namespace skav::reason {

namespace {

// The file's first bytes. The second line names the reasoning it holds
// the results of: change it whenever the reasoner, the sources of a
// conclusion or the status's counts change, so no stored status outlives
// the code that made it.
constexpr std::string_view kMagic = "skav reason status\nreasoning 1\n";

// A contribution is stored as its index in this list, so reordering or removing entries changes
// what stored bytes mean and needs a new kMagic.
constexpr std::array<std::string_view, 5> kContributions = {"fact", "strict_rule", "defeasible_rule", "defeater",
                                                            "unknown"};
// Marks a contribution outside the list, whose text follows the byte. It must stay clear of the
// list's indexes, now 0 to 4.
constexpr std::uint8_t kOtherContribution = 0xff;

std::string store_path(const std::string& vault_root) {
  return types::TheoryCache::side_file_path(vault_root, "status");
}

// Writing and reading both build the key's bytes here, which is what lets the reader compare keys
// as plain bytes.
void put_key(bytes::Writer& w, const StatusStoreKey& key) {
  w.raw(std::string_view(reinterpret_cast<const char*>(key.blocks.bytes.data()), key.blocks.bytes.size()));
  for (std::uint64_t x : fs::identity_words(key.theory_json)) w.u64(x);
}

// Page and path texts, each stored once. The sources of one block hold
// one shared text, so the text last asked for by each field is tried
// first, by its address.
class TextTable {
 public:
  // `last` and `last_id` are the caller's memory for one field. A repeated address returns the id
  // without hashing the text; a new address is looked up by content, so two separate copies of one
  // path still share an id. Ids count up from 0 in order of first sight, the same order in which
  // texts() lists them. An address stands for its text only while the conclusions being encoded
  // stay alive and unchanged.
  std::uint64_t id(const SharedText& text, const char*& last, std::uint64_t& last_id) {
    if (text.data() != last) {
      auto [it, fresh] = ids_.try_emplace(text.str(), texts_.size());
      // Pointers to the keys stay good as the map grows, because rehashing an unordered_map does
      // not move its elements.
      if (fresh) texts_.push_back(&it->first);
      last = text.data();
      last_id = it->second;
    }
    return last_id;
  }
  const std::vector<const std::string*>& texts() const { return texts_; }

 private:
  std::unordered_map<std::string, std::uint64_t> ids_;
  std::vector<const std::string*> texts_;
};

// The page and path ids of each source in turn.
struct PlaceIds {
  TextTable& table;
  // Page and path are asked for in turn, so each has its own memory; a shared one would be
  // overwritten at every call.
  const char* last_page = nullptr;
  const char* last_path = nullptr;
  std::uint64_t page_id = 0, path_id = 0;
  std::pair<std::uint64_t, std::uint64_t> of(const ProofSource& p) {
    const std::uint64_t page = table.id(p.page, last_page, page_id);
    return {page, table.id(p.path, last_path, path_id)};
  }
};

// Seven bits go in each byte, and zero still takes one: 127 needs one byte, 128 two and 16384
// three. It has to agree with what Writer::varint writes for the reserved size to be exact.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}
std::size_t string_size(std::string_view s) { return varint_size(s.size()) + s.size(); }

std::optional<std::uint8_t> known_contribution(const ProofSource& p) {
  const auto known = std::find(kContributions.begin(), kContributions.end(), p.contribution);
  if (known == kContributions.end()) return std::nullopt;
  return static_cast<std::uint8_t>(known - kContributions.begin());
}

// Appends the payload to `w`. The conclusions are gone over twice: first
// for the place table, which comes before them, and the exact size of
// their records, then to write them where they go, so the largest part of
// the file is never held twice.
void encode_payload(bytes::Writer& w, const ReasoningStatus& s) {
  const StatusTheoryCounts& t = s.theory;
  for (std::uint64_t n : {t.facts, t.rules, t.defeaters, t.superiority_relations, t.source_files}) w.varint(n);
  const StatusSummary& m = s.summary;
  for (std::uint64_t n :
       {m.definitely_provable, m.definitely_not_provable, m.defeasibly_provable, m.defeasibly_not_provable, m.total,
        m.unresolved_conflicts, m.diagnostic_errors, m.diagnostic_warnings, s.parse_errors})
    w.varint(n);
  w.varint(s.diagnostics.size());
  for (const types::Diagnostic& d : s.diagnostics) {
    w.byte(static_cast<std::uint8_t>(d.level));
    w.string(d.message);
    w.string(d.file);
    w.varint(d.line);
    w.varint(d.column);
  }

  TextTable places;
  // Starts with the bytes of the conclusion count itself, which is written ahead of the records.
  std::size_t body = varint_size(s.conclusions.size());
  {
    PlaceIds ids{places};
    for (const SourcedConclusion& c : s.conclusions) {
      // The 1 is the conclusion type's byte.
      body += string_size(c.literal) + 1 + varint_size(c.proof_sources.size());
      for (const ProofSource& p : c.proof_sources) {
        const auto [page, path] = ids.of(p);
        // The 2 is the label flag and the contribution byte, present for every source; the texts
        // of either are added below only when they are written.
        body += varint_size(page) + varint_size(path) + varint_size(p.line) + 2;
        if (p.rule_label) body += string_size(*p.rule_label);
        if (!known_contribution(p)) body += string_size(p.contribution.view());
      }
    }
  }
  std::size_t table = varint_size(places.texts().size());
  for (const std::string* text : places.texts()) table += string_size(*text);
  // One growth to the final size, so that appending the records does not reallocate and copy the
  // buffer.
  w.out.reserve(w.out.size() + table + body);
  w.varint(places.texts().size());
  for (const std::string* text : places.texts()) w.string(*text);

  // Starts with fresh memory over the same table. Every text is already there, so this pass gets
  // the ids of the first one and adds nothing to the table just written.
  PlaceIds ids{places};
  w.varint(s.conclusions.size());
  for (const SourcedConclusion& c : s.conclusions) {
    w.string(c.literal);
    w.byte(static_cast<std::uint8_t>(c.conclusion_type));
    w.varint(c.proof_sources.size());
    for (const ProofSource& p : c.proof_sources) {
      const auto [page, path] = ids.of(p);
      w.varint(page);
      w.varint(path);
      w.varint(p.line);
      // The flag keeps a missing label apart from an empty one.
      w.byte(p.rule_label ? 1 : 0);
      if (p.rule_label) w.string(*p.rule_label);
      if (const auto known = known_contribution(p)) {
        w.byte(*known);
      } else {
        w.byte(kOtherContribution);
        w.string(p.contribution.view());
      }
    }
  }
}

// At most as many records as there are bytes left: a damaged count never
// makes a large allocation.
std::size_t bounded(std::uint64_t n, const bytes::Reader& r) {
  // Every record takes at least one byte, so a true count is never cut. With 40 bytes left, a
  // damaged count of 1000000 reserves 40 places; the loops still run on the stored count and end
  // when the reader fails.
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, r.remaining()));
}

// Reads may go on for a little after the reader has failed, so values are not to be relied on
// until the check at the end; the loops test r.ok() to stop early.
std::optional<ReasoningStatus> decode_payload(std::string_view payload) {
  bytes::Reader r(payload);
  ReasoningStatus s;
  StatusTheoryCounts& t = s.theory;
  for (std::uint64_t* n : {&t.facts, &t.rules, &t.defeaters, &t.superiority_relations, &t.source_files})
    *n = r.varint();
  StatusSummary& m = s.summary;
  for (std::uint64_t* n :
       {&m.definitely_provable, &m.definitely_not_provable, &m.defeasibly_provable, &m.defeasibly_not_provable,
        &m.total, &m.unresolved_conflicts, &m.diagnostic_errors, &m.diagnostic_warnings, &s.parse_errors})
    *n = r.varint();
  const std::uint64_t diagnostics = r.varint();
  s.diagnostics.reserve(bounded(diagnostics, r));
  for (std::uint64_t i = 0; i < diagnostics && r.ok(); ++i) {
    types::Diagnostic d;
    const std::uint8_t level = r.byte();
    // Checked before the cast, so that no level outside the enum gets into a status. The bound
    // takes Warning as the highest level and must follow if one is added above it.
    if (level > static_cast<std::uint8_t>(types::DiagnosticLevel::Warning)) return std::nullopt;
    d.level = static_cast<types::DiagnosticLevel>(level);
    d.message = r.string();
    d.file = r.string();
    d.line = r.u32();
    d.column = r.u32();
    s.diagnostics.push_back(std::move(d));
  }

  // Each place text and known contribution is made once and shared by
  // every source that names it.
  const std::uint64_t place_count = r.varint();
  std::vector<SharedText> places;
  places.reserve(bounded(place_count, r));
  for (std::uint64_t i = 0; i < place_count && r.ok(); ++i) places.emplace_back(r.string());
  // The fallback for a bad id; place returns a reference, so this has to outlive the call.
  const SharedText none;
  auto place = [&](std::uint64_t id) -> const SharedText& {
    // The lambda cannot leave decode_payload itself, so it fails the reader, which ends the loops
    // and makes the last check refuse the payload.
    if (id >= places.size()) {
      r.fail();
      return none;
    }
    return places[static_cast<std::size_t>(id)];
  };
  std::array<SharedText, kContributions.size()> contributions;
  for (std::size_t i = 0; i < kContributions.size(); ++i) contributions[i] = SharedText(kContributions[i]);

  const std::uint64_t conclusions = r.varint();
  s.conclusions.reserve(bounded(conclusions, r));
  for (std::uint64_t i = 0; i < conclusions && r.ok(); ++i) {
    SourcedConclusion c;
    c.literal = r.string();
    const std::uint8_t type = r.byte();
    if (type > static_cast<std::uint8_t>(ConclusionType::DefeasiblyNotProvable)) return std::nullopt;
    c.conclusion_type = static_cast<ConclusionType>(type);
    const std::uint64_t sources = r.varint();
    c.proof_sources.reserve(bounded(sources, r));
    for (std::uint64_t k = 0; k < sources && r.ok(); ++k) {
      ProofSource p;
      p.page = place(r.varint());
      p.path = place(r.varint());
      p.line = r.u32();
      const std::uint8_t labelled = r.byte();
      if (labelled > 1) return std::nullopt;
      if (labelled) p.rule_label = std::string(r.string());
      const std::uint8_t contribution = r.byte();
      // 0 to 4 pick a shared text, 0xff is followed by its own text, and 5 to 254 are refused.
      if (contribution < contributions.size()) p.contribution = contributions[contribution];
      else if (contribution == kOtherContribution) p.contribution = SharedText(r.string());
      else return std::nullopt;
      c.proof_sources.push_back(std::move(p));
    }
    s.conclusions.push_back(std::move(c));
  }
  // Bytes left over mean that the counts and the records disagree, so they are refused just as a
  // short payload is.
  if (!r.ok() || !r.at_end()) return std::nullopt;
  return s;
}

}  // namespace

// Files without blocks add nothing, so editing a page that has no rules leaves the digest alone.
// The start line is included because proof sources carry line numbers: a line added above a block
// changes the digest even when the block's text stays the same.
types::Hash32 rule_blocks_digest(const std::vector<types::ParsedFile>& files) {
  merkle::Hasher h;
  for (const types::ParsedFile& f : files) {
    for (const types::TvlBlock& b : f.tvl_blocks) {
      h.update_piece(b.source_file).update_piece(b.source_page).update_number(b.start_line);
      h.update_piece(b.content);
    }
  }
  return h.finalize();
}

std::string encode_stored_status(const StatusStoreKey& key, const ReasoningStatus& status) {
  bytes::Writer w;
  w.raw(kMagic);
  put_key(w, key);
  // The payload's size and checksum go before it: written once it is.
  const std::size_t sums_at = w.out.size();
  w.u64(0);
  w.u64(0);
  const std::size_t payload_at = w.out.size();
  encode_payload(w, status);
  // A view into w.out, so the size and checksum must be taken from it before the buffer is
  // changed.
  const std::string_view payload = std::string_view(w.out).substr(payload_at);
  bytes::Writer sums;
  sums.u64(payload.size());
  sums.u64(bytes::checksum(payload));
  // The same two fields replace the zeros byte for byte, so the payload does not shift.
  w.out.replace(sums_at, sums.out.size(), sums.out);
  // A plain return would copy a member, here the whole encoded file.
  return std::move(w.out);
}

std::optional<ReasoningStatus> decode_stored_status(std::string_view stored, const StatusStoreKey& key) {
  bytes::Writer head;
  head.raw(kMagic);
  put_key(head, key);
  // Magic and key are compared as one prefix. A stored text shorter than the prefix gives a
  // shorter piece and so differs too.
  if (stored.substr(0, head.out.size()) != head.out) return std::nullopt;
  bytes::Reader r(stored.substr(head.out.size()));
  const std::uint64_t size = r.u64();
  const std::uint64_t sum = r.u64();
  // The size must match exactly: a file cut short and one with bytes added both stop here, before
  // the checksum is worked out.
  if (!r.ok() || r.remaining() != size) return std::nullopt;
  const std::string_view payload = r.bytes(size);
  if (bytes::checksum(payload) != sum) return std::nullopt;
  return decode_payload(payload);
}

std::optional<ReasoningStatus> load_stored_status(const std::string& vault_root, const StatusStoreKey& key) {
  auto text = fs::read_state_file(store_path(vault_root));
  if (!text || !*text) return std::nullopt;
  return decode_stored_status(**text, key);
}

// The key says nothing of a filter, so a narrowed status saved here would later be given back as
// the full one; callers must filter after saving.
void save_stored_status(const std::string& vault_root, const StatusStoreKey& key, const ReasoningStatus& status) {
  // Checked whole when read, so it needs no flush to disk.
  (void)fs::write_file_atomic(store_path(vault_root), encode_stored_status(key, status), {.durable = false});
}

}  // namespace skav::reason
