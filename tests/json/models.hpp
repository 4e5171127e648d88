// Records shaped like the program's page records and messages, described
// with the JSON layer, for the tests and the benchmark.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.hpp"

namespace models {

namespace json = skav::json;

// Pairs plain value types with constexpr `json_shape` overloads that map key names to members. An
// overload ignores its argument's value: the type `json::Of<T>` selects it and lets
// argument-dependent lookup reach this namespace through `T`. The types nest, so a `CacheIndex`
// holds `ParsedFile`s with their links, diagnostics and leaves, and a `ClientMsg` can hold a list
// of `OpEntry`. The overloads return `auto`, so a shape must be defined before code that needs its
// type. Keys are string literals, so renaming a member leaves the JSON unchanged.
enum class DiagnosticLevel { Error, Warning };
// Nothing derives this list from the enum, so a new enumerator needs its own `named` entry here.
constexpr auto json_shape(json::Of<DiagnosticLevel>) {
  return json::enumeration(json::named(DiagnosticLevel::Error, "Error"),
                           json::named(DiagnosticLevel::Warning, "Warning"));
}

struct Diagnostic {
  DiagnosticLevel level = DiagnosticLevel::Error;
  std::string message;
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  // Compares every member, whether `json_shape` lists it or not. A member added to the struct
  // alone would make a record with a non-default value there differ from its own round trip.
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};
constexpr auto json_shape(json::Of<Diagnostic>) {
  // `file` is an ordinary string in C++, so nothing in its type marks it as a path;
  // `as<json::PathText>()` chooses that form for this one field, while `message` keeps the form of
  // a string.
  return json::record<Diagnostic>("Diagnostic", json::field("level", &Diagnostic::level),
                                  json::field("message", &Diagnostic::message),
                                  json::field("file", &Diagnostic::file).as<json::PathText>(),
                                  json::field("line", &Diagnostic::line), json::field("column", &Diagnostic::column));
}

// Leaf kinds: a tagged record with unit and struct variants.
struct Heading {
  std::uint8_t level = 0;
  friend bool operator==(const Heading&, const Heading&) = default;
};
struct CodeBlock {
  // None and an empty string are different values under `==`.
  std::optional<std::string> language;
  friend bool operator==(const CodeBlock&, const CodeBlock&) = default;
};
struct List {
  bool ordered = false;
  friend bool operator==(const List&, const List&) = default;
};
// A struct without data still needs `==`, because `std::variant` uses it to compare two values of
// the same alternative. Inside a `LeafType` two `Paragraph`s are thus equal, while a `Paragraph`
// and a `Table` differ by alternative alone.
#define MODELS_UNIT(Name)                                       \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  }
MODELS_UNIT(Paragraph);
MODELS_UNIT(TvlBlock);
MODELS_UNIT(BlockQuote);
MODELS_UNIT(Table);
MODELS_UNIT(Frontmatter);
MODELS_UNIT(ThematicBreak);
MODELS_UNIT(HtmlBlock);
#undef MODELS_UNIT

// The order matters for defaults: a default-made `LeafType` holds the first alternative, a
// `Heading` of level 0, and so does a new `MerkleLeaf`. Equality is that of `std::variant`, which
// compares the alternative first and the value after it.
struct LeafType : std::variant<Heading, Paragraph, CodeBlock, TvlBlock, List, BlockQuote, Table, Frontmatter,
                               ThematicBreak, HtmlBlock> {
  using variant::variant;
};
// The key `type` names the alternative: a heading of level 2 is `{"type":"Heading","level":2}`,
// and a paragraph has only its tag. The alternatives' fields are listed here because those structs
// have no `json_shape` of their own. A new alternative goes into both the variant and this list.
constexpr auto json_shape(json::Of<LeafType>) {
  return json::tagged<LeafType>(
      "LeafType", "type", json::alt<Heading>("Heading", json::field("level", &Heading::level)),
      json::alt<Paragraph>("Paragraph"),
      json::alt<CodeBlock>("CodeBlock", json::field("language", &CodeBlock::language)), json::alt<TvlBlock>("TvlBlock"),
      json::alt<List>("List", json::field("ordered", &List::ordered)), json::alt<BlockQuote>("BlockQuote"),
      json::alt<Table>("Table"), json::alt<Frontmatter>("Frontmatter"), json::alt<ThematicBreak>("ThematicBreak"),
      json::alt<HtmlBlock>("HtmlBlock"));
}

struct TvlLeafHash {
  std::string content_hash;
  std::string ast_hash;
  friend bool operator==(const TvlLeafHash&, const TvlLeafHash&) = default;
};
constexpr auto json_shape(json::Of<TvlLeafHash>) {
  return json::record<TvlLeafHash>("TvlLeafHash", json::field("content_hash", &TvlLeafHash::content_hash),
                                   json::field("ast_hash", &TvlLeafHash::ast_hash));
}

struct MerkleLeaf {
  LeafType node_type;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::string hash;
  std::optional<TvlLeafHash> tvl_hashes;
  std::optional<std::string> block_id;
  friend bool operator==(const MerkleLeaf&, const MerkleLeaf&) = default;
};
// Of the two optional members only `block_id` is marked to be left out when it is none, so adding
// or dropping that mark changes the JSON of leaves without a block id.
constexpr auto json_shape(json::Of<MerkleLeaf>) {
  return json::record<MerkleLeaf>(
      "MerkleLeaf", json::field("node_type", &MerkleLeaf::node_type),
      json::field("start_line", &MerkleLeaf::start_line), json::field("end_line", &MerkleLeaf::end_line),
      json::field("hash", &MerkleLeaf::hash), json::field("tvl_hashes", &MerkleLeaf::tvl_hashes),
      json::field("block_id", &MerkleLeaf::block_id).omit_if_none());
}

struct Section {
  std::uint32_t heading_line = 0;
  std::string heading_text;
  std::uint8_t heading_level = 0;
  // Starts as {0, 0} even without an initializer, since `std::pair` value-initializes both halves.
  std::pair<std::uint64_t, std::uint64_t> leaf_range;
  friend bool operator==(const Section&, const Section&) = default;
};
// `leaf_range` is a pair of integers, so `PairOf` spells out the form of each half; both use
// `json::Usize`, as the positions in `OpEntry` do.
constexpr auto json_shape(json::Of<Section>) {
  return json::record<Section>(
      "Section", json::field("heading_line", &Section::heading_line),
      json::field("heading_text", &Section::heading_text), json::field("heading_level", &Section::heading_level),
      json::field("leaf_range", &Section::leaf_range).as<json::PairOf<json::Usize, json::Usize>>());
}

struct FileMerkle {
  std::string root_hash;
  std::vector<Section> sections;
  friend bool operator==(const FileMerkle&, const FileMerkle&) = default;
};
constexpr auto json_shape(json::Of<FileMerkle>) {
  return json::record<FileMerkle>("FileMerkle", json::field("root_hash", &FileMerkle::root_hash),
                                  json::field("sections", &FileMerkle::sections));
}

struct WikiLink {
  std::string target_page;
  std::string raw_target;
  std::optional<std::string> heading;
  std::optional<std::string> block_ref;
  std::optional<std::string> alias;
  bool is_embed = false;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const WikiLink&, const WikiLink&) = default;
};
// The three optionals carry no `omit_if_none()` or `defaulted()` here, unlike `block_id` in a leaf
// or `file_merkle` in a file.
constexpr auto json_shape(json::Of<WikiLink>) {
  return json::record<WikiLink>(
      "WikiLink", json::field("target_page", &WikiLink::target_page), json::field("raw_target", &WikiLink::raw_target),
      json::field("heading", &WikiLink::heading), json::field("block_ref", &WikiLink::block_ref),
      json::field("alias", &WikiLink::alias), json::field("is_embed", &WikiLink::is_embed),
      json::field("line", &WikiLink::line), json::field("column", &WikiLink::column));
}

struct ParsedFile {
  std::string path;
  std::string page_name;
  std::vector<WikiLink> links;
  std::vector<Diagnostic> diagnostics;
  // A NaN here would make a `ParsedFile` unequal to its own copy, since the defaulted `==`
  // compares the doubles.
  double mtime = 0;
  std::vector<MerkleLeaf> merkle_leaves;
  std::optional<FileMerkle> file_merkle;
  friend bool operator==(const ParsedFile&, const ParsedFile&) = default;
};
// Only the last two keys are marked `defaulted()`: text without them gives an empty
// `merkle_leaves` and no `file_merkle`.
constexpr auto json_shape(json::Of<ParsedFile>) {
  return json::record<ParsedFile>(
      "ParsedFile", json::field("path", &ParsedFile::path).as<json::PathText>(),
      json::field("page_name", &ParsedFile::page_name), json::field("links", &ParsedFile::links),
      json::field("diagnostics", &ParsedFile::diagnostics), json::field("mtime", &ParsedFile::mtime),
      json::field("merkle_leaves", &ParsedFile::merkle_leaves).defaulted(),
      json::field("file_merkle", &ParsedFile::file_merkle).defaulted());
}

struct CacheIndex {
  std::uint32_t version = 0;
  // Walking the map goes by the bytes of the keys, whatever the order of insertion. Nothing here
  // ties a key to the `path` of its entry.
  std::map<std::string, ParsedFile> files;
  std::optional<std::string> vault_root_hash;
  friend bool operator==(const CacheIndex&, const CacheIndex&) = default;
};
constexpr auto json_shape(json::Of<CacheIndex>) {
  return json::record<CacheIndex>("CacheIndex", json::field("version", &CacheIndex::version),
                                  json::field("files", &CacheIndex::files),
                                  json::field("vault_root_hash", &CacheIndex::vault_root_hash).defaulted());
}

// An untagged value: the first alternative that reads wins.
struct Scalar : std::variant<bool, std::string, std::int64_t, std::monostate> {
  using variant::variant;
};
// The alternatives come from the variant itself, so their order there is the order of the
// attempts. `Scalar` must be a struct of this namespace: an alias for a variant of standard types
// alone would not lead argument-dependent lookup here.
constexpr auto json_shape(json::Of<Scalar>) { return json::untagged<Scalar>("Scalar"); }

// A tagged record nested in another one's held-back entries.
struct Splice {
  std::uint64_t pos = 0;
  std::uint64_t del = 0;
  std::string text;
  friend bool operator==(const Splice&, const Splice&) = default;
};
struct MarkOp {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string name;
  // Starts as `false`, because `bool` is the first alternative of `Scalar`.
  Scalar value;
  friend bool operator==(const MarkOp&, const MarkOp&) = default;
};
struct UnmarkOp {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string name;
  friend bool operator==(const UnmarkOp&, const UnmarkOp&) = default;
};
struct OpEntry : std::variant<Splice, MarkOp, UnmarkOp> {
  using variant::variant;
};
// The tag decides, not the set of keys: `mark` has all the keys of `unmark` plus `value`, so the
// two could not be told apart reliably by trying one after the other.
constexpr auto json_shape(json::Of<OpEntry>) {
  return json::tagged<OpEntry>(
      "OpEntry", "action",
      json::alt<Splice>("splice", json::field("pos", &Splice::pos).as<json::Usize>(),
                        json::field("del", &Splice::del).as<json::Usize>(), json::field("text", &Splice::text)),
      json::alt<MarkOp>("mark", json::field("start", &MarkOp::start).as<json::Usize>(),
                        json::field("end", &MarkOp::end).as<json::Usize>(), json::field("name", &MarkOp::name),
                        json::field("value", &MarkOp::value)),
      json::alt<UnmarkOp>("unmark", json::field("start", &UnmarkOp::start).as<json::Usize>(),
                          json::field("end", &UnmarkOp::end).as<json::Usize>(), json::field("name", &UnmarkOp::name)));
}

// This struct and the three after it declare no `==`, so a `ClientMsg` cannot be compared whole;
// compare the fields of the alternative it holds.
struct SyncMsg {
  std::uint64_t version = 0;
};
struct OpMsg {
  std::vector<OpEntry> ops;
};
struct PresenceMsg {
  DiagnosticLevel level = DiagnosticLevel::Error;
  std::optional<std::uint64_t> cursor;
};
struct ProbeResult {
  std::string name;
  std::vector<std::string> stages;
};
// A record by itself as well as an alternative of `ClientMsg`, which takes this shape through
// `alt_record` instead of listing the fields again. A change here therefore alters both.
constexpr auto json_shape(json::Of<ProbeResult>) {
  return json::record<ProbeResult>("ProbeResult", json::field("name", &ProbeResult::name),
                                   json::field("stages", &ProbeResult::stages).defaulted());
}
struct ClientMsg : std::variant<SyncMsg, OpMsg, PresenceMsg, ProbeResult> {
  using variant::variant;
};
// One tagged value inside another, with different tag keys:
// `{"type":"op","ops":[{"action":"splice","pos":3,"del":1,"text":"x"}]}` is an `OpMsg` with one
// `Splice`.
constexpr auto json_shape(json::Of<ClientMsg>) {
  return json::tagged<ClientMsg>("ClientMsg", "type",
                                 json::alt<SyncMsg>("sync", json::field("version", &SyncMsg::version)),
                                 json::alt<OpMsg>("op", json::field("ops", &OpMsg::ops)),
                                 json::alt<PresenceMsg>("presence", json::field("level", &PresenceMsg::level),
                                                        json::field("cursor", &PresenceMsg::cursor)),
                                 json::alt_record<ProbeResult>("probe_result"));
}

// A record that refuses keys it does not declare.
struct Strict {
  std::uint32_t a = 0;
  std::optional<std::string> b;
};
// `{"a":1,"c":2}` is refused because of `c`, although `a` alone would do for that member.
constexpr auto json_shape(json::Of<Strict>) {
  return json::record<Strict>("Strict", json::field("a", &Strict::a), json::field("b", &Strict::b))
      .deny_unknown_fields();
}

struct Empty {};
// With no field declared, every key is unknown: `{}` reads and `{"x":1}` is refused.
constexpr auto json_shape(json::Of<Empty>) { return json::record<Empty>("Empty").deny_unknown_fields(); }

}  // namespace models
