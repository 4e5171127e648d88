// The result records of version history and their JSON forms: the shared
// ones from types/results.hpp, and those only history and its commands
// write. Timestamps are the RFC 3339 texts of base/time. Written
// directly, a record keeps its declared key order; through json::to_value
// its keys come out sorted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "types/results.hpp"

namespace skav::history {

// The result records shared with the rest of the program.
using types::GitCommitInfo;
using types::PageDelta;
using types::PageEvolution;
using types::PageHistoryEntry;
using types::PageTrendPoint;
using types::SnapshotDelta;
using types::VaultHistoryEntry;
using types::VaultTrend;
using types::VaultTrendPoint;

// One co-author of a snapshot: (name, email); in JSON a two-element array.
using CoAuthor = std::pair<std::string, std::string>;

enum class ChangeKind : std::uint8_t { Added, Modified, Removed };
// "added", "modified", "removed".
std::string_view change_kind_text(ChangeKind k);

// One entry of the vault timeline.
struct RecentChange {
  std::string page_title;
  std::string page_slug;
  std::string changed_at;
  ChangeKind change_kind = ChangeKind::Added;
  friend bool operator==(const RecentChange&, const RecentChange&) = default;
};

// One row of the snapshot timeline.
struct TimelineEntry {
  std::string change_id;
  std::string commit_id;
  std::string timestamp;
  std::string description;
  bool has_cached_index = false;
  friend bool operator==(const TimelineEntry&, const TimelineEntry&) = default;
};

// --- the graph-level diff ------------------------------------------------------

enum class DiffCategory : std::uint8_t { Pages, Links, Orphans, DeadLinks };

// One side of a diff: a snapshot, or "HEAD" for the current vault.
struct DiffRef {
  std::string ref;
  std::optional<std::string> commit;
  std::optional<std::string> timestamp;
  friend bool operator==(const DiffRef&, const DiffRef&) = default;
};

struct LinkPair {
  std::string source;
  std::string target;
  friend bool operator==(const LinkPair&, const LinkPair&) = default;
  friend auto operator<=>(const LinkPair&, const LinkPair&) = default;
};

// The lists of a category that is not reported are absent (and left out
// of the JSON).
struct DiffReport {
  DiffRef from;
  DiffRef to;
  std::optional<std::vector<std::string>> pages_added;
  std::optional<std::vector<std::string>> pages_removed;
  std::optional<std::vector<LinkPair>> links_added;
  std::optional<std::vector<LinkPair>> links_removed;
  std::optional<std::vector<std::string>> orphans_gained;
  std::optional<std::vector<std::string>> orphans_resolved;
  std::optional<std::vector<LinkPair>> dead_links_added;
  std::optional<std::vector<LinkPair>> dead_links_resolved;
  friend bool operator==(const DiffReport&, const DiffReport&) = default;
};

// --- JSON shapes ---------------------------------------------------------------

constexpr auto json_shape(json::Of<ChangeKind>) {
  return json::enumeration(json::named(ChangeKind::Added, "added"), json::named(ChangeKind::Modified, "modified"),
                           json::named(ChangeKind::Removed, "removed"));
}

constexpr auto json_shape(json::Of<RecentChange>) {
  using json::field;
  using C = RecentChange;
  return json::record<C>("RecentChange", field("page_title", &C::page_title), field("page_slug", &C::page_slug),
                         field("changed_at", &C::changed_at), field("change_kind", &C::change_kind));
}

constexpr auto json_shape(json::Of<TimelineEntry>) {
  using json::field;
  using E = TimelineEntry;
  return json::record<E>("TimelineEntry", field("change_id", &E::change_id), field("commit_id", &E::commit_id),
                         field("timestamp", &E::timestamp), field("description", &E::description),
                         field("has_cached_index", &E::has_cached_index));
}

constexpr auto json_shape(json::Of<DiffCategory>) {
  return json::enumeration(json::named(DiffCategory::Pages, "pages"), json::named(DiffCategory::Links, "links"),
                           json::named(DiffCategory::Orphans, "orphans"),
                           json::named(DiffCategory::DeadLinks, "dead-links"));
}

constexpr auto json_shape(json::Of<DiffRef>) {
  using json::field;
  return json::record<DiffRef>("DiffRef", field("ref", &DiffRef::ref), field("commit", &DiffRef::commit),
                               field("timestamp", &DiffRef::timestamp));
}

constexpr auto json_shape(json::Of<LinkPair>) {
  using json::field;
  return json::record<LinkPair>("LinkPair", field("source", &LinkPair::source), field("target", &LinkPair::target));
}

constexpr auto json_shape(json::Of<DiffReport>) {
  using json::field;
  using R = DiffReport;
  return json::record<R>(
      "DiffReport", field("from", &R::from), field("to", &R::to), field("pages_added", &R::pages_added).omit_if_none(),
      field("pages_removed", &R::pages_removed).omit_if_none(), field("links_added", &R::links_added).omit_if_none(),
      field("links_removed", &R::links_removed).omit_if_none(),
      field("orphans_gained", &R::orphans_gained).omit_if_none(),
      field("orphans_resolved", &R::orphans_resolved).omit_if_none(),
      field("dead_links_added", &R::dead_links_added).omit_if_none(),
      field("dead_links_resolved", &R::dead_links_resolved).omit_if_none());
}

}  // namespace skav::history
