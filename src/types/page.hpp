// The page records: what the scanner makes of each vault file, and what the
// index cache, the history indexes and the reports carry. Plain data that
// owns all its strings and lists. Paths are vault-relative UTF-8 text with
// "/" separators.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/boxed.hpp"
#include "base/json/codec.hpp"
#include "base/json/error.hpp"
#include "types/codec_macros.hpp"

namespace skav::types {

// A 32-byte BLAKE3 digest; all zero bytes stands for "none" where a field
// says so.
struct Hash32 {
  std::array<std::uint8_t, 32> bytes{};

  static Hash32 zero() { return {}; }
  bool is_zero() const;
  // 64 lower-case hexadecimal digits, high nibble first.
  std::string to_hex() const;
  friend bool operator==(const Hash32&, const Hash32&) = default;
  friend auto operator<=>(const Hash32&, const Hash32&) = default;
};

// File modification times, held at 100-nanosecond resolution.
using FileTime = std::chrono::system_clock::time_point;

// A file time from the parts stat() gives, cut to 100 ns.
FileTime file_time_from_unix(std::int64_t seconds, std::int64_t nanoseconds);

// The JSON form of a time: seconds since 1970 as a double; times before
// 1970 are 0.0.
double file_time_to_seconds(FileTime t);
// The inverse: nanoseconds rounded half to even, then cut to 100 ns.
// Nothing for a value that is negative, not finite or beyond the range of
// FileTime.
std::optional<FileTime> file_time_from_seconds(double seconds);
// The time as it reads back after being written to a cache.
FileTime file_time_round_trip(FileTime t);
// A double cannot hold every 100-ns instant, so a cached time is compared
// with a fresh one after the fresh one has been through the same encode and
// decode; an untouched file then never counts as changed through rounding.
bool file_time_matches_cached(FileTime fresh, FileTime cached);

// A large vault holds links and leaves by the million: their rarely set
// parts are boxed, one pointer each.
struct WikiLink {
  std::string target_page;
  std::string raw_target;
  Boxed<std::string> heading;
  Boxed<std::string> block_ref;
  Boxed<std::string> alias;
  bool is_embed = false;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const WikiLink&, const WikiLink&) = default;
};

// A wikilink's fields as views into text held elsewhere, for readers that
// need no record of their own (the link graph reads cached links this way).
struct WikiLinkView {
  std::string_view target_page;
  std::string_view raw_target;
  std::optional<std::string_view> heading;
  std::optional<std::string_view> block_ref;
  std::optional<std::string_view> alias;
  bool is_embed = false;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static WikiLinkView of(const WikiLink& l) {
    const auto view = [](const Boxed<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    return {l.target_page, l.raw_target, view(l.heading), view(l.block_ref),
            view(l.alias), l.is_embed,   l.line,          l.column};
  }
  WikiLink record() const {
    const auto own = [](const std::optional<std::string_view>& s) {
      return s ? std::optional<std::string>(*s) : std::nullopt;
    };
    return {std::string(target_page),
            std::string(raw_target),
            own(heading),
            own(block_ref),
            own(alias),
            is_embed,
            line,
            column};
  }
};

struct TvlBlock {
  std::string source_file;  // path
  std::string source_page;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::string content;
  friend bool operator==(const TvlBlock&, const TvlBlock&) = default;
};

enum class DiagnosticLevel : std::uint8_t { Error, Warning };

struct Diagnostic {
  DiagnosticLevel level = DiagnosticLevel::Error;
  std::string message;
  std::string file;  // path
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// The variants of LeafType. Their position in LeafType (1-based) is the kind
// byte of a leaf hash: never reorder them.
namespace leaf {
struct Heading {
  std::uint8_t level = 0;
  friend bool operator==(const Heading&, const Heading&) = default;
};
struct Paragraph {
  friend bool operator==(const Paragraph&, const Paragraph&) = default;
};
struct CodeBlock {
  Boxed<std::string> language;
  friend bool operator==(const CodeBlock&, const CodeBlock&) = default;
};
struct TvlBlock {
  friend bool operator==(const TvlBlock&, const TvlBlock&) = default;
};
struct List {
  bool ordered = false;
  friend bool operator==(const List&, const List&) = default;
};
struct BlockQuote {
  friend bool operator==(const BlockQuote&, const BlockQuote&) = default;
};
struct Table {
  friend bool operator==(const Table&, const Table&) = default;
};
struct Frontmatter {
  friend bool operator==(const Frontmatter&, const Frontmatter&) = default;
};
struct ThematicBreak {
  friend bool operator==(const ThematicBreak&, const ThematicBreak&) = default;
};
struct HtmlBlock {
  friend bool operator==(const HtmlBlock&, const HtmlBlock&) = default;
};
}  // namespace leaf

using LeafTypeVariant =
    std::variant<leaf::Heading, leaf::Paragraph, leaf::CodeBlock, leaf::TvlBlock, leaf::List, leaf::BlockQuote,
                 leaf::Table, leaf::Frontmatter, leaf::ThematicBreak, leaf::HtmlBlock>;

struct LeafType : LeafTypeVariant {
  using LeafTypeVariant::LeafTypeVariant;
  LeafType() : LeafTypeVariant(leaf::Paragraph{}) {}
  const LeafTypeVariant& variant() const { return *this; }
  // 1 to 10: the kind byte of the leaf hash.
  std::uint8_t kind_byte() const { return static_cast<std::uint8_t>(index() + 1); }
  // "Heading", "Paragraph", ...
  std::string_view name() const;
  friend bool operator==(const LeafType& a, const LeafType& b) { return a.variant() == b.variant(); }
};

struct TvlLeafHash {
  Hash32 content_hash;
  Hash32 ast_hash;
  friend bool operator==(const TvlLeafHash&, const TvlLeafHash&) = default;
};

struct MerkleLeaf {
  LeafType node_type;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  Hash32 hash;
  Boxed<TvlLeafHash> tvl_hashes;
  Boxed<std::string> block_id;
  friend bool operator==(const MerkleLeaf&, const MerkleLeaf&) = default;
};

struct Section {
  std::uint32_t heading_line = 0;
  std::string heading_text;
  std::uint8_t heading_level = 0;
  // Entries [first, second) of the same FileMerkle's tvl_leaves.
  std::pair<std::uint64_t, std::uint64_t> leaf_range{0, 0};
  Hash32 grounding_hash;
  friend bool operator==(const Section&, const Section&) = default;
};

struct ResolvedTarget {
  std::string source_ref;
  std::string target_file;  // path
  Hash32 target_leaf_hash;
  friend bool operator==(const ResolvedTarget&, const ResolvedTarget&) = default;
};

struct ExplicitGrounding {
  std::string construct;
  std::vector<std::string> source_refs;
  std::vector<ResolvedTarget> targets;
  friend bool operator==(const ExplicitGrounding&, const ExplicitGrounding&) = default;
};

struct TvlLeafCached {
  std::uint32_t start_line = 0;
  Hash32 content_hash;
  Hash32 ast_hash;
  std::uint64_t section_index = 0;
  std::vector<ExplicitGrounding> explicit_groundings;
  friend bool operator==(const TvlLeafCached&, const TvlLeafCached&) = default;
};

struct FileMerkle {
  Hash32 root_hash;
  std::vector<Section> sections;
  std::vector<TvlLeafCached> tvl_leaves;
  friend bool operator==(const FileMerkle&, const FileMerkle&) = default;
};

// The vault's files that are not pages or rule files (images, PDFs, ...)
// as vault-relative paths in byte order: what attachment links name.
using AttachmentList = std::vector<std::string>;

struct ParsedFile {
  std::string path;  // relative to the vault root
  std::string page_name{};
  std::vector<WikiLink> links{};
  std::vector<TvlBlock> tvl_blocks{};
  std::vector<Diagnostic> diagnostics{};
  FileTime mtime{};
  std::vector<MerkleLeaf> merkle_leaves{};
  std::optional<FileMerkle> file_merkle{};
  friend bool operator==(const ParsedFile&, const ParsedFile&) = default;
};

// Reads one Hash32 from the value ahead: a string of exactly 64 hexadecimal
// digits of either case.
bool deserialize_hash_hex(json::Reader& r, Hash32& out);
// Reads a ParsedFile's mtime: any JSON number of seconds since 1970.
bool deserialize_mtime(json::Reader& r, FileTime& out);

}  // namespace skav::types

// The JSON forms, usable inside other records (std::vector<Diagnostic>, ...).
namespace skav::json {
SKAV_TYPES_DECLARE_CODEC(Hash32)
SKAV_TYPES_DECLARE_CODEC(DiagnosticLevel)
SKAV_TYPES_DECLARE_CODEC(WikiLink)
SKAV_TYPES_DECLARE_CODEC(TvlBlock)
SKAV_TYPES_DECLARE_CODEC(Diagnostic)
SKAV_TYPES_DECLARE_CODEC(LeafType)
SKAV_TYPES_DECLARE_CODEC(TvlLeafHash)
SKAV_TYPES_DECLARE_CODEC(MerkleLeaf)
SKAV_TYPES_DECLARE_CODEC(Section)
SKAV_TYPES_DECLARE_CODEC(ResolvedTarget)
SKAV_TYPES_DECLARE_CODEC(ExplicitGrounding)
SKAV_TYPES_DECLARE_CODEC(TvlLeafCached)
SKAV_TYPES_DECLARE_CODEC(FileMerkle)
SKAV_TYPES_DECLARE_CODEC(ParsedFile)
}  // namespace skav::json
