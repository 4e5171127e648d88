// The result records of version history and their JSON forms. Timestamps
// are the RFC 3339 texts of datetime.hpp. Written directly, a record keeps
// the key order declared here; through json::to_value its keys come out
// sorted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"

namespace skav::history {

// One co-author of a snapshot; in JSON a two-element array [name, email].
struct CoAuthor {
  std::string name;
  std::string email;
  friend bool operator==(const CoAuthor&, const CoAuthor&) = default;
};

}  // namespace skav::history

namespace skav::json {
template <>
struct Codec<history::CoAuthor> {
  static bool read(Reader& r, history::CoAuthor& out) {
    std::pair<std::string, std::string> p;
    if (!Codec<std::pair<std::string, std::string>>::read(r, p)) return false;
    out = {std::move(p.first), std::move(p.second)};
    return true;
  }
  static void write(Writer& w, const history::CoAuthor& v) {
    w.begin_array();
    w.string(v.name);
    w.string(v.email);
    w.end_array();
  }
};
}  // namespace skav::json

namespace skav::history {

// The change from an older vault state to a newer one.
struct SnapshotDelta {
  std::vector<std::string> pages_added;
  std::vector<std::string> pages_removed;
  std::uint64_t links_added = 0;
  std::uint64_t links_removed = 0;
  friend bool operator==(const SnapshotDelta&, const SnapshotDelta&) = default;
};

// One distinct vault state of the history.
struct VaultHistoryEntry {
  std::string change_id;
  std::string timestamp;
  std::optional<std::string> vault_root_hash;
  std::uint64_t total_pages = 0;
  std::uint64_t total_links = 0;
  std::optional<SnapshotDelta> delta;
  friend bool operator==(const VaultHistoryEntry&, const VaultHistoryEntry&) = default;
};

// The change of one page from its previous available state.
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
  std::vector<CoAuthor> co_authors;
  std::uint64_t link_count = 0;
  std::uint64_t backlink_count = 0;
  bool is_orphan = false;
  std::optional<PageDelta> delta;
  friend bool operator==(const PageHistoryEntry&, const PageHistoryEntry&) = default;
};

struct VaultTrendPoint {
  std::string timestamp;
  std::uint64_t total_pages = 0;
  std::uint64_t total_links = 0;
  friend bool operator==(const VaultTrendPoint&, const VaultTrendPoint&) = default;
};

struct VaultTrend {
  std::vector<VaultTrendPoint> trend;
  std::vector<VaultHistoryEntry> recent_changes;
  std::optional<std::string> oldest;
  std::optional<std::string> newest;
  std::optional<std::string> epoch;
  std::uint64_t snapshot_count = 0;
  std::uint64_t unique_states = 0;
  friend bool operator==(const VaultTrend&, const VaultTrend&) = default;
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
  std::int64_t age_days = 0;
  std::int64_t stable_days = 0;
  std::vector<PageTrendPoint> link_trend;
  std::vector<PageHistoryEntry> recent_changes;
  friend bool operator==(const PageEvolution&, const PageEvolution&) = default;
};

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

// One commit of a file's git history.
struct GitCommitInfo {
  std::string commit_id;  // the first 7 digits of full_oid
  std::string full_oid;
  std::string author;
  std::string email;
  std::int64_t timestamp = 0;  // seconds since 1970, offset not applied
  std::string summary;
  std::string message;
  friend bool operator==(const GitCommitInfo&, const GitCommitInfo&) = default;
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

constexpr auto json_shape(json::Of<SnapshotDelta>) {
  using json::field;
  return json::record<SnapshotDelta>(
      "SnapshotDelta", field("pages_added", &SnapshotDelta::pages_added),
      field("pages_removed", &SnapshotDelta::pages_removed), field("links_added", &SnapshotDelta::links_added),
      field("links_removed", &SnapshotDelta::links_removed));
}

constexpr auto json_shape(json::Of<VaultHistoryEntry>) {
  using json::field;
  using E = VaultHistoryEntry;
  return json::record<E>("VaultHistoryEntry", field("change_id", &E::change_id), field("timestamp", &E::timestamp),
                         field("vault_root_hash", &E::vault_root_hash), field("total_pages", &E::total_pages),
                         field("total_links", &E::total_links), field("delta", &E::delta));
}

constexpr auto json_shape(json::Of<PageDelta>) {
  using json::field;
  using D = PageDelta;
  return json::record<D>("PageDelta", field("appeared", &D::appeared), field("disappeared", &D::disappeared),
                         field("links_added", &D::links_added), field("links_removed", &D::links_removed),
                         field("backlinks_added", &D::backlinks_added),
                         field("backlinks_removed", &D::backlinks_removed),
                         field("content_modified", &D::content_modified));
}

constexpr auto json_shape(json::Of<PageHistoryEntry>) {
  using json::field;
  using E = PageHistoryEntry;
  return json::record<E>("PageHistoryEntry", field("change_id", &E::change_id), field("timestamp", &E::timestamp),
                         field("author_name", &E::author_name), field("author_email", &E::author_email),
                         field("co_authors", &E::co_authors), field("link_count", &E::link_count),
                         field("backlink_count", &E::backlink_count), field("is_orphan", &E::is_orphan),
                         field("delta", &E::delta));
}

constexpr auto json_shape(json::Of<VaultTrendPoint>) {
  using json::field;
  using P = VaultTrendPoint;
  return json::record<P>("VaultTrendPoint", field("timestamp", &P::timestamp),
                         field("total_pages", &P::total_pages), field("total_links", &P::total_links));
}

constexpr auto json_shape(json::Of<VaultTrend>) {
  using json::field;
  using T = VaultTrend;
  return json::record<T>("VaultTrend", field("trend", &T::trend), field("recent_changes", &T::recent_changes),
                         field("oldest", &T::oldest), field("newest", &T::newest), field("epoch", &T::epoch),
                         field("snapshot_count", &T::snapshot_count), field("unique_states", &T::unique_states));
}

constexpr auto json_shape(json::Of<PageTrendPoint>) {
  using json::field;
  using P = PageTrendPoint;
  return json::record<P>("PageTrendPoint", field("timestamp", &P::timestamp), field("link_count", &P::link_count),
                         field("backlink_count", &P::backlink_count));
}

constexpr auto json_shape(json::Of<PageEvolution>) {
  using json::field;
  using P = PageEvolution;
  return json::record<P>("PageEvolution", field("created_at", &P::created_at),
                         field("last_changed", &P::last_changed), field("age_days", &P::age_days),
                         field("stable_days", &P::stable_days), field("link_trend", &P::link_trend),
                         field("recent_changes", &P::recent_changes));
}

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

constexpr auto json_shape(json::Of<GitCommitInfo>) {
  using json::field;
  using G = GitCommitInfo;
  return json::record<G>("GitCommitInfo", field("commit_id", &G::commit_id), field("full_oid", &G::full_oid),
                         field("author", &G::author), field("email", &G::email), field("timestamp", &G::timestamp),
                         field("summary", &G::summary), field("message", &G::message));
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
  return json::record<LinkPair>("LinkPair", field("source", &LinkPair::source),
                                field("target", &LinkPair::target));
}

constexpr auto json_shape(json::Of<DiffReport>) {
  using json::field;
  using R = DiffReport;
  return json::record<R>("DiffReport", field("from", &R::from), field("to", &R::to),
                         field("pages_added", &R::pages_added).omit_if_none(),
                         field("pages_removed", &R::pages_removed).omit_if_none(),
                         field("links_added", &R::links_added).omit_if_none(),
                         field("links_removed", &R::links_removed).omit_if_none(),
                         field("orphans_gained", &R::orphans_gained).omit_if_none(),
                         field("orphans_resolved", &R::orphans_resolved).omit_if_none(),
                         field("dead_links_added", &R::dead_links_added).omit_if_none(),
                         field("dead_links_resolved", &R::dead_links_resolved).omit_if_none());
}

}  // namespace skav::history
