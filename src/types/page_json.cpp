// The JSON forms of the page records.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"
#include "types/page.hpp"
#include "types/paths.hpp"

namespace skav::types {

namespace {

using json::field;

// Both directions of the time conversion cut to this unit, so a stored time and a fresh one are
// compared on the same grid.
constexpr std::int64_t kTick = 100;  // nanoseconds per file-time unit

}  // namespace

// --- times ------------------------------------------------------------------

FileTime file_time_from_unix(std::int64_t seconds, std::int64_t nanoseconds) {
  // The doubled remainder is never negative, so the cut goes downwards for negative input too: 250
  // becomes 200, and -50 has remainder 50 and becomes -100.
  std::int64_t ns = nanoseconds - (((nanoseconds % kTick) + kTick) % kTick);
  // The sum is formed in nanoseconds, so the seconds must fit a 64-bit nanosecond count;
  // file_time_from_seconds checks its range before it calls this.
  return FileTime(
      std::chrono::duration_cast<FileTime::duration>(std::chrono::seconds(seconds) + std::chrono::nanoseconds(ns)));
}

double file_time_to_seconds(FileTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The epoch itself and everything before it share the value 0.0, so an earlier time does not
  // survive encoding.
  if (ns <= 0) return 0.0;
  // The count is positive here, so a plain remainder already cuts downwards.
  ns -= ns % kTick;
  // Whole seconds and the rest are converted apart because a present-day nanosecond count is too
  // large for a double to hold exactly. For 1,500,000,123 ns the cut leaves 1,500,000,100, split
  // into 1 and 500,000,100, which gives 1.5000001.
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t n = ns % 1'000'000'000;
  return static_cast<double>(s) + static_cast<double>(n) / 1e9;
}

std::optional<FileTime> file_time_from_seconds(double x) {
  // FileTime counts nanoseconds in 64 bits: up to the year 2262.
  constexpr double kMaxSeconds = 9'223'372'036.0;
  // Must come before the casts below, as converting NaN or an out-of-range double to an integer is
  // undefined. NaN fails each comparison, hence the separate isfinite test.
  if (!std::isfinite(x) || x < 0.0 || x >= kMaxSeconds) return std::nullopt;
  // Taking off the whole seconds first leaves the fraction its full precision when it is scaled to
  // nanoseconds.
  double whole = std::floor(x);
  double frac_ns = std::nearbyint((x - whole) * 1e9);  // ties to even under the default rounding mode
  auto s = static_cast<std::int64_t>(whole);
  auto n = static_cast<std::int64_t>(frac_ns);
  // Rounding can lift the fraction to a full second: 1.9999999999 gives whole 1 and 1,000,000,000
  // ns, which is carried over to 2 and 0.
  if (n >= 1'000'000'000) {
    s += 1;
    n -= 1'000'000'000;
  }
  // Applies the limit again because the carry may have made s one larger than the whole part
  // tested above.
  if (s >= static_cast<std::int64_t>(kMaxSeconds)) return std::nullopt;
  return file_time_from_unix(s, n);
}

// Times before 1970 come back as the epoch, and so does a time so late that its encoded value
// reaches the decoder's limit.
FileTime file_time_round_trip(FileTime t) {
  auto back = file_time_from_seconds(file_time_to_seconds(t));
  return back ? *back : FileTime{};
}

bool file_time_matches_cached(FileTime fresh, FileTime cached) {
  // Only the fresh time is converted, since the cached one has already been through the decoder.
  // It follows that a fresh time before 1970 matches a cached epoch.
  return fresh == cached || file_time_round_trip(fresh) == cached;
}

// --- field readers ------------------------------------------------------------

bool deserialize_hash_hex(json::Reader& r, Hash32& out) {
  // Looking at the next character first lets a number or an object be reported as a wrong type,
  // with "a string" as what was expected.
  if (r.peek() != '"') return r.fail_invalid_type("a string");
  std::string_view s;
  if (!r.read_str(s)) return false;
  // The length is settled before decoding because out has room for exactly 32 bytes, two digits
  // each. The contents of out count only when the function returns true.
  if (s.size() != 64) return r.fail(fmt::format("expected 64 hex chars, got {}", s.size()));
  if (!crypto::hex_decode_into(s, out.bytes.data())) return r.fail("invalid hex character");
  return true;
}

bool deserialize_mtime(json::Reader& r, FileTime& out) {
  json::Number n;
  if (!r.read_number(n, "f64")) return false;
  auto t = file_time_from_seconds(n.as_double());
  // The number was well formed but had no FileTime, so this is reported as an invalid value and
  // not as a wrong type. Until the conversion succeeds, out is left alone.
  if (!t) return r.fail_invalid_value(json::describe_number(n), "seconds since 1970 within the supported time range");
  out = *t;
  return true;
}

namespace {

// Lets ParsedFile's mtime field choose the seconds form through .as<>. Writing clamps and rounds
// as file_time_to_seconds does, which is why readers compare with file_time_matches_cached.
struct MtimeCodec {
  static bool read(json::Reader& r, FileTime& out) { return deserialize_mtime(r, out); }
  static void write(json::Writer& w, FileTime t) { w.number(file_time_to_seconds(t)); }
};

}  // namespace

// --- shapes -------------------------------------------------------------------

constexpr auto json_shape(json::Of<WikiLink>) {
  // Each entry ties a JSON key to a member. The key strings are the stored form: renaming a member
  // alone leaves existing caches readable, while changing a key does not.
  return json::record<WikiLink>(
      "WikiLink", field("target_page", &WikiLink::target_page), field("raw_target", &WikiLink::raw_target),
      field("heading", &WikiLink::heading), field("block_ref", &WikiLink::block_ref), field("alias", &WikiLink::alias),
      field("is_embed", &WikiLink::is_embed), field("line", &WikiLink::line), field("column", &WikiLink::column));
}

constexpr auto json_shape(json::Of<TvlBlock>) {
  // StoredPath refuses an empty or escaping source_file when it is read back; source_page is
  // ordinary text and gets no path check.
  return json::record<TvlBlock>("TvlBlock", field("source_file", &TvlBlock::source_file).as<StoredPath>(),
                                field("source_page", &TvlBlock::source_page),
                                field("start_line", &TvlBlock::start_line), field("end_line", &TvlBlock::end_line),
                                field("content", &TvlBlock::content));
}

constexpr auto json_shape(json::Of<DiagnosticLevel>) {
  // Levels are stored by name, so their numeric values do not reach the JSON. A new level needs an
  // entry here.
  return json::enumeration(json::named(DiagnosticLevel::Error, "Error"),
                           json::named(DiagnosticLevel::Warning, "Warning"));
}

constexpr auto json_shape(json::Of<Diagnostic>) {
  // A diagnostic may belong to no file, so an empty path is accepted here, unlike in TvlBlock.
  return json::record<Diagnostic>("Diagnostic", field("level", &Diagnostic::level),
                                  field("message", &Diagnostic::message),
                                  field("file", &Diagnostic::file).as<StoredPathOrEmpty>(),
                                  field("line", &Diagnostic::line), field("column", &Diagnostic::column));
}

constexpr auto json_shape(json::Of<LeafType>) {
  // The name under "type" selects the alternative. The list follows the order of LeafTypeVariant
  // and uses the same names as kLeafNames, so a new leaf kind has to be added to all three, at the
  // end, to keep the existing kind bytes.
  return json::tagged<LeafType>(
      "LeafType", "type", json::alt<leaf::Heading>("Heading", field("level", &leaf::Heading::level)),
      json::alt<leaf::Paragraph>("Paragraph"),
      json::alt<leaf::CodeBlock>("CodeBlock", field("language", &leaf::CodeBlock::language)),
      json::alt<leaf::TvlBlock>("TvlBlock"), json::alt<leaf::List>("List", field("ordered", &leaf::List::ordered)),
      json::alt<leaf::BlockQuote>("BlockQuote"), json::alt<leaf::Table>("Table"),
      json::alt<leaf::Frontmatter>("Frontmatter"), json::alt<leaf::ThematicBreak>("ThematicBreak"),
      json::alt<leaf::HtmlBlock>("HtmlBlock"));
}

constexpr auto json_shape(json::Of<TvlLeafHash>) {
  return json::record<TvlLeafHash>("TvlLeafHash", field("content_hash", &TvlLeafHash::content_hash),
                                   field("ast_hash", &TvlLeafHash::ast_hash));
}

constexpr auto json_shape(json::Of<MerkleLeaf>) {
  // block_id is left out of the JSON when unset; tvl_hashes has no such rule.
  return json::record<MerkleLeaf>(
      "MerkleLeaf", field("node_type", &MerkleLeaf::node_type), field("start_line", &MerkleLeaf::start_line),
      field("end_line", &MerkleLeaf::end_line), field("hash", &MerkleLeaf::hash),
      field("tvl_hashes", &MerkleLeaf::tvl_hashes), field("block_id", &MerkleLeaf::block_id).omit_if_none());
}

constexpr auto json_shape(json::Of<Section>) {
  // leaf_range is stored as a pair with an exclusive end: 2 and 5 cover the leaves 2, 3 and 4.
  return json::record<Section>("Section", field("heading_line", &Section::heading_line),
                               field("heading_text", &Section::heading_text),
                               field("heading_level", &Section::heading_level),
                               field("leaf_range", &Section::leaf_range).as<json::PairOf<json::Usize, json::Usize>>(),
                               field("grounding_hash", &Section::grounding_hash));
}

constexpr auto json_shape(json::Of<ResolvedTarget>) {
  // Only target_file is held to the stored-path rule; source_ref is kept as the text it was.
  return json::record<ResolvedTarget>("ResolvedTarget", field("source_ref", &ResolvedTarget::source_ref),
                                      field("target_file", &ResolvedTarget::target_file).as<StoredPath>(),
                                      field("target_leaf_hash", &ResolvedTarget::target_leaf_hash));
}

constexpr auto json_shape(json::Of<ExplicitGrounding>) {
  // Each target carries its own source_ref, so it can be matched to source_refs by text as well as
  // by position.
  return json::record<ExplicitGrounding>("ExplicitGrounding", field("construct", &ExplicitGrounding::construct),
                                         field("source_refs", &ExplicitGrounding::source_refs),
                                         field("targets", &ExplicitGrounding::targets));
}

constexpr auto json_shape(json::Of<TvlLeafCached>) {
  return json::record<TvlLeafCached>("TvlLeafCached", field("start_line", &TvlLeafCached::start_line),
                                     field("content_hash", &TvlLeafCached::content_hash),
                                     field("ast_hash", &TvlLeafCached::ast_hash),
                                     field("section_index", &TvlLeafCached::section_index).as<json::Usize>(),
                                     field("explicit_groundings", &TvlLeafCached::explicit_groundings));
}

constexpr auto json_shape(json::Of<FileMerkle>) {
  // Sections point into tvl_leaves by position, so the order of that list is part of the data and
  // must be kept.
  return json::record<FileMerkle>("FileMerkle", field("root_hash", &FileMerkle::root_hash),
                                  field("sections", &FileMerkle::sections),
                                  field("tvl_leaves", &FileMerkle::tvl_leaves));
}

constexpr auto json_shape(json::Of<ParsedFile>) {
  // When one of the two defaulted keys is missing, the record reads with an empty leaf list or no
  // file_merkle; path must still be present and pass the StoredPath check.
  return json::record<ParsedFile>(
      "ParsedFile", field("path", &ParsedFile::path).as<StoredPath>(), field("page_name", &ParsedFile::page_name),
      field("links", &ParsedFile::links), field("tvl_blocks", &ParsedFile::tvl_blocks),
      field("diagnostics", &ParsedFile::diagnostics), field("mtime", &ParsedFile::mtime).as<MtimeCodec>(),
      // Entries written before Merkle summaries existed lack the last two.
      field("merkle_leaves", &ParsedFile::merkle_leaves).defaulted(),
      field("file_merkle", &ParsedFile::file_merkle).defaulted());
}

}  // namespace skav::types

namespace skav::json {

// Written by hand because a digest is a single JSON string and not a record with fields.
bool Codec<types::Hash32>::read(Reader& r, types::Hash32& out) { return types::deserialize_hash_hex(r, out); }
void Codec<types::Hash32>::write(Writer& w, const types::Hash32& v) {
  // Two digits for each of the 32 bytes fill the buffer exactly. There is no terminating NUL, so
  // the length is passed explicitly.
  char buf[64];
  crypto::hex_encode_into(v.bytes, buf);
  w.string(std::string_view(buf, 64));
}

// Each line needs a json_shape above and a matching declaration in the header. Hash32 is absent
// because its codec is defined just above.
SKAV_TYPES_DEFINE_CODEC(DiagnosticLevel)
SKAV_TYPES_DEFINE_CODEC(WikiLink)
SKAV_TYPES_DEFINE_CODEC(TvlBlock)
SKAV_TYPES_DEFINE_CODEC(Diagnostic)
SKAV_TYPES_DEFINE_CODEC(LeafType)
SKAV_TYPES_DEFINE_CODEC(TvlLeafHash)
SKAV_TYPES_DEFINE_CODEC(MerkleLeaf)
SKAV_TYPES_DEFINE_CODEC(Section)
SKAV_TYPES_DEFINE_CODEC(ResolvedTarget)
SKAV_TYPES_DEFINE_CODEC(ExplicitGrounding)
SKAV_TYPES_DEFINE_CODEC(TvlLeafCached)
SKAV_TYPES_DEFINE_CODEC(FileMerkle)
SKAV_TYPES_DEFINE_CODEC(ParsedFile)

}  // namespace skav::json
