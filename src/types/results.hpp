// Result records of the link-graph reports, search and version history.
// The program writes them (command JSON output, web API answers, template
// contexts) and never reads them back; the readers exist for tests and
// tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"
#include "types/codec_macros.hpp"
#include "types/page.hpp"

namespace skav::types {

// --- link graph and reports -------------------------------------------------

struct OrphanPage {
  std::string page;
  std::uint64_t forward_links = 0;
  // Defaulted here as in the other plain records: members are compared one after another in
  // declaration order, and a member added later joins the comparison by itself.
  friend bool operator==(const OrphanPage&, const OrphanPage&) = default;
};

struct DeadLink {
  std::string source;
  std::uint32_t line = 0;
  std::string target;
  friend bool operator==(const DeadLink&, const DeadLink&) = default;
};

struct MostLinkedPage {
  std::string page;
  std::uint64_t backlink_count = 0;
  friend bool operator==(const MostLinkedPage&, const MostLinkedPage&) = default;
};

// The counters start at zero, so a default-built value describes an empty graph. Nothing in the
// type ties one counter to another; whoever fills the record keeps them consistent.
struct GraphStats {
  std::uint64_t pages = 0;
  std::uint64_t links = 0;
  std::uint64_t unique_targets = 0;
  std::uint64_t dead_links = 0;
  std::uint64_t orphans = 0;
  std::uint64_t ambiguous_links = 0;
  std::uint64_t connected_components = 0;
  // Equality respects order: the same two pages listed the other way round make two GraphStats
  // unequal.
  std::vector<MostLinkedPage> most_linked;
  friend bool operator==(const GraphStats&, const GraphStats&) = default;
};

struct LinkPath {
  std::string from;
  std::string to;
  // Stored beside path, not computed from it, so code that changes one has to look at the other.
  std::uint64_t hops = 0;
  std::vector<std::string> path;
  friend bool operator==(const LinkPath&, const LinkPath&) = default;
};

namespace drift {
struct SectionDrift {
  std::string section_heading;
  friend bool operator==(const SectionDrift&, const SectionDrift&) = default;
};
struct ExplicitDrift {
  std::string construct;
  std::string source_ref;
  friend bool operator==(const ExplicitDrift&, const ExplicitDrift&) = default;
};
}  // namespace drift

// A struct of its own, not an alias of the variant, so that it is a distinct named type with its
// own codec declaration below. The inherited constructors still let either alternative convert
// directly, as in DriftKind k = drift::SectionDrift{"Usage"}.
struct DriftKind : std::variant<drift::SectionDrift, drift::ExplicitDrift> {
  using variant::variant;
  // Fixes what a default value holds: a section drift with an empty heading.
  // DriftDiagnostic::drift_type has no initialiser and starts from this.
  DriftKind() : variant(drift::SectionDrift{}) {}
  friend bool operator==(const DriftKind& a, const DriftKind& b) {
    // The casts pick the variant's own comparison; a plain a == b here would call this operator
    // again without end. Values holding different alternatives are unequal whatever their text.
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// Info is the zero value, so a value-initialised severity agrees with the default that
// DriftDiagnostic sets.
enum class DriftSeverity : std::uint8_t { Info, Warning };

struct DriftDiagnostic {
  std::string file;
  std::uint32_t tvl_line = 0;
  DriftKind drift_type;
  DriftSeverity severity = DriftSeverity::Info;
  std::string message;
  friend bool operator==(const DriftDiagnostic&, const DriftDiagnostic&) = default;
};

// --- search -------------------------------------------------------------------

struct SearchHit {
  std::string page;
  std::string path;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  // Absent and empty are different values here: a hit with no context does not equal one whose
  // context is "".
  std::optional<std::string> context;
  std::optional<std::string> heading;
  std::optional<std::uint8_t> heading_level;
  // Compared exactly by operator==, so a NaN score makes a hit unequal even to itself, and a score
  // summed as 0.1 + 0.2 does not equal 0.3.
  double score = 0.0;  // not finite: written as null
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

struct SearchResponse {
  std::string query;
  // Can exceed results.size(): 40 matches under a limit of 10 give 40 here and ten hits in
  // results.
  std::uint64_t total_matches = 0;  // before the cut to the limit
  // Set only for a search restricted to a page's link neighbourhood; left
  // out of the JSON when absent.
  std::optional<std::string> near;
  // Optional, not zero by default, so that a depth of 0 stays distinct from a search with no
  // neighbourhood at all.
  std::optional<std::uint64_t> depth;
  std::optional<std::uint64_t> neighbourhood_size;
  std::vector<SearchHit> results;
  friend bool operator==(const SearchResponse&, const SearchResponse&) = default;
};

// --- history ------------------------------------------------------------------
// Timestamps are RFC 3339 text with the snapshot's UTC offset.

struct SnapshotDelta {
  // Pages are listed by name, but links are only counted: which links changed cannot be read from
  // this record. PageDelta carries the link lists for a single page.
  std::vector<std::string> pages_added;
  std::vector<std::string> pages_removed;
  std::uint64_t links_added = 0;
  std::uint64_t links_removed = 0;
  friend bool operator==(const SnapshotDelta&, const SnapshotDelta&) = default;
};

struct VaultHistoryEntry {
  std::string change_id;
  std::string timestamp;
  std::optional<std::string> vault_root_hash;
  std::uint64_t total_pages = 0;
  std::uint64_t total_links = 0;
  // No delta is not the same as a delta with empty lists and zero counts; the second says that a
  // comparison found no change.
  std::optional<SnapshotDelta> delta;
  friend bool operator==(const VaultHistoryEntry&, const VaultHistoryEntry&) = default;
};

// The three flags are independent members, and the type does not stop appeared and disappeared
// from both being set. The lists hold names, so the number of changes on a side is the size of its
// list.
struct PageDelta {
  bool appeared = false;
  bool disappeared = false;
  std::vector<std::string> links_added;
  std::vector<std::string> links_removed;
  std::vector<std::string> backlinks_added;
  std::vector<std::string> backlinks_removed;
  bool content_modified = false;
  friend bool operator==(const PageDelta&, const PageDelta&) = default;
};

struct PageHistoryEntry {
  std::string change_id;
  std::string timestamp;
  std::string author_name;
  std::string author_email;
  std::vector<std::pair<std::string, std::string>> co_authors;  // [name, email]
  std::uint64_t link_count = 0;
  std::uint64_t backlink_count = 0;
  bool is_orphan = false;
  // A PageDelta, not the vault-wide SnapshotDelta of VaultHistoryEntry; the two share no base and
  // need separate handling.
  std::optional<PageDelta> delta;
  friend bool operator==(const PageHistoryEntry&, const PageHistoryEntry&) = default;
};

// The timestamp and totals of a VaultHistoryEntry without its id, hash and delta, which keeps a
// long series small.
struct VaultTrendPoint {
  std::string timestamp;
  std::uint64_t total_pages = 0;
  std::uint64_t total_links = 0;
  friend bool operator==(const VaultTrendPoint&, const VaultTrendPoint&) = default;
};

struct PageTrendPoint {
  std::string timestamp;
  std::uint64_t link_count = 0;
  std::uint64_t backlink_count = 0;
  friend bool operator==(const PageTrendPoint&, const PageTrendPoint&) = default;
};

struct PageEvolution {
  std::string created_at;
  std::string last_changed;
  // Signed, unlike the counters, so that a difference between two times can go below zero: one day
  // backwards is -1 and does not wrap to a huge number.
  std::int64_t age_days = 0;
  std::int64_t stable_days = 0;
  std::vector<PageTrendPoint> link_trend;
  std::vector<PageHistoryEntry> recent_changes;
  friend bool operator==(const PageEvolution&, const PageEvolution&) = default;
};

struct VaultTrend {
  std::vector<VaultTrendPoint> trend;
  // Holds whole VaultHistoryEntry records, so a change to that struct also changes this one.
  std::vector<VaultHistoryEntry> recent_changes;
  std::optional<std::string> oldest;
  std::optional<std::string> newest;
  std::optional<std::string> epoch;
  std::uint64_t snapshot_count = 0;
  std::uint64_t unique_states = 0;
  friend bool operator==(const VaultTrend&, const VaultTrend&) = default;
};

struct GitCommitInfo {
  std::string commit_id;  // first 7 characters of full_oid
  std::string full_oid;
  std::string author;
  std::string email;
  // A number, unlike the text timestamps of the history records above, so the two need converting
  // before they are compared: 86400 here is 1970-01-02T00:00:00Z.
  std::int64_t timestamp = 0;  // seconds since 1970, as git records it
  std::string summary;
  std::string message;
  friend bool operator==(const GitCommitInfo&, const GitCommitInfo&) = default;
};

}  // namespace skav::types

namespace skav::json {
// Every record and enum above has its line here except the two structs in drift, which are reached
// as alternatives of DriftKind. A new top-level type needs its own line to follow suit.
SKAV_TYPES_DECLARE_CODEC(OrphanPage)
SKAV_TYPES_DECLARE_CODEC(DeadLink)
SKAV_TYPES_DECLARE_CODEC(MostLinkedPage)
SKAV_TYPES_DECLARE_CODEC(GraphStats)
SKAV_TYPES_DECLARE_CODEC(LinkPath)
SKAV_TYPES_DECLARE_CODEC(DriftKind)
SKAV_TYPES_DECLARE_CODEC(DriftSeverity)
SKAV_TYPES_DECLARE_CODEC(DriftDiagnostic)
SKAV_TYPES_DECLARE_CODEC(SearchHit)
SKAV_TYPES_DECLARE_CODEC(SearchResponse)
SKAV_TYPES_DECLARE_CODEC(SnapshotDelta)
SKAV_TYPES_DECLARE_CODEC(VaultHistoryEntry)
SKAV_TYPES_DECLARE_CODEC(PageDelta)
SKAV_TYPES_DECLARE_CODEC(PageHistoryEntry)
SKAV_TYPES_DECLARE_CODEC(VaultTrendPoint)
SKAV_TYPES_DECLARE_CODEC(PageTrendPoint)
SKAV_TYPES_DECLARE_CODEC(PageEvolution)
SKAV_TYPES_DECLARE_CODEC(VaultTrend)
SKAV_TYPES_DECLARE_CODEC(GitCommitInfo)
}  // namespace skav::json
