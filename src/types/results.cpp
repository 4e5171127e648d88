/*
 * Defines the JSON forms of the result records: link graph figures, drift findings, search answers
 * and page, vault and commit history. Each json_shape overload pairs the keys of one record with
 * pointers to its members, and the macros at the end define the codecs for the same records. The
 * shapes only describe: counts, ages and flags are taken from the record as they stand, so whoever
 * fills it must keep them consistent. The overloads sit in the records' own namespace, where
 * argument-dependent lookup on json::Of can find them.
 */
#include "types/results.hpp"

#include "base/json/json.hpp"

namespace skav::types {

using json::field;

constexpr auto json_shape(json::Of<OrphanPage>) {
  // The key strings are what consumers of the JSON see, so a member can be renamed freely but a
  // key cannot.
  return json::record<OrphanPage>("OrphanPage", field("page", &OrphanPage::page),
                                  field("forward_links", &OrphanPage::forward_links));
}

constexpr auto json_shape(json::Of<DeadLink>) {
  // The source and line say where the link stands, and target what it names; the three together
  // identify one finding.
  return json::record<DeadLink>("DeadLink", field("source", &DeadLink::source), field("line", &DeadLink::line),
                                field("target", &DeadLink::target));
}

constexpr auto json_shape(json::Of<MostLinkedPage>) {
  // The count travels with the page name, so a consumer can rank or show pages without the link
  // graph.
  return json::record<MostLinkedPage>("MostLinkedPage", field("page", &MostLinkedPage::page),
                                      field("backlink_count", &MostLinkedPage::backlink_count));
}

constexpr auto json_shape(json::Of<GraphStats>) {
  // None of these keys is optional, so a consumer can rely on the same set for an empty vault as
  // for a full one.
  return json::record<GraphStats>(
      "GraphStats", field("pages", &GraphStats::pages), field("links", &GraphStats::links),
      field("unique_targets", &GraphStats::unique_targets), field("dead_links", &GraphStats::dead_links),
      field("orphans", &GraphStats::orphans), field("ambiguous_links", &GraphStats::ambiguous_links),
      field("connected_components", &GraphStats::connected_components), field("most_linked", &GraphStats::most_linked));
}

constexpr auto json_shape(json::Of<LinkPath>) {
  // hops is written as stored and not counted from path here, so code that changes one must update
  // the other.
  return json::record<LinkPath>("LinkPath", field("from", &LinkPath::from), field("to", &LinkPath::to),
                                field("hops", &LinkPath::hops), field("path", &LinkPath::path));
}

constexpr auto json_shape(json::Of<DriftKind>) {
  // The name under "type" decides which other keys belong: a SectionDrift has section_heading,
  // while an ExplicitDrift has construct and source_ref instead. Consumers have to look at the
  // type first.
  return json::tagged<DriftKind>(
      "DriftKind", "type",
      json::alt<drift::SectionDrift>("SectionDrift", field("section_heading", &drift::SectionDrift::section_heading)),
      json::alt<drift::ExplicitDrift>("ExplicitDrift", field("construct", &drift::ExplicitDrift::construct),
                                      field("source_ref", &drift::ExplicitDrift::source_ref)));
}

constexpr auto json_shape(json::Of<DriftSeverity>) {
  // Stored by name, not by number. Unlike DiagnosticLevel this scale has "Info" and no "Error", so
  // the two sets of names are not interchangeable.
  return json::enumeration(json::named(DriftSeverity::Info, "Info"), json::named(DriftSeverity::Warning, "Warning"));
}

constexpr auto json_shape(json::Of<DriftDiagnostic>) {
  // file is given the PathText form, the one StoredPath also writes with, so a path looks the same
  // here as in the cached page records.
  return json::record<DriftDiagnostic>(
      "DriftDiagnostic", field("file", &DriftDiagnostic::file).as<json::PathText>(),
      field("tvl_line", &DriftDiagnostic::tvl_line), field("drift_type", &DriftDiagnostic::drift_type),
      field("severity", &DriftDiagnostic::severity), field("message", &DriftDiagnostic::message));
}

constexpr auto json_shape(json::Of<SearchHit>) {
  // path has no .as<> here, so its form follows from the member's type, unlike the file of a
  // DriftDiagnostic.
  return json::record<SearchHit>("SearchHit", field("page", &SearchHit::page), field("path", &SearchHit::path),
                                 field("line", &SearchHit::line), field("column", &SearchHit::column),
                                 field("context", &SearchHit::context), field("heading", &SearchHit::heading),
                                 field("heading_level", &SearchHit::heading_level), field("score", &SearchHit::score));
}

constexpr auto json_shape(json::Of<SearchResponse>) {
  // near, depth and neighbourhood_size are left out when unset, so a search without them yields
  // just query, total_matches and results. Consumers must test for these three keys before using
  // them.
  return json::record<SearchResponse>(
      "SearchResponse", field("query", &SearchResponse::query), field("total_matches", &SearchResponse::total_matches),
      field("near", &SearchResponse::near).omit_if_none(), field("depth", &SearchResponse::depth).omit_if_none(),
      field("neighbourhood_size", &SearchResponse::neighbourhood_size).omit_if_none(),
      field("results", &SearchResponse::results));
}

constexpr auto json_shape(json::Of<SnapshotDelta>) {
  // Additions and removals have separate keys, so one page added and another removed shows on both
  // sides and does not cancel out to no change.
  return json::record<SnapshotDelta>("SnapshotDelta", field("pages_added", &SnapshotDelta::pages_added),
                                     field("pages_removed", &SnapshotDelta::pages_removed),
                                     field("links_added", &SnapshotDelta::links_added),
                                     field("links_removed", &SnapshotDelta::links_removed));
}

constexpr auto json_shape(json::Of<VaultHistoryEntry>) {
  // The totals give the state at this change and delta the difference, so an entry can be read
  // without its neighbours. delta is not marked omit_if_none.
  return json::record<VaultHistoryEntry>(
      "VaultHistoryEntry", field("change_id", &VaultHistoryEntry::change_id),
      field("timestamp", &VaultHistoryEntry::timestamp), field("vault_root_hash", &VaultHistoryEntry::vault_root_hash),
      field("total_pages", &VaultHistoryEntry::total_pages), field("total_links", &VaultHistoryEntry::total_links),
      field("delta", &VaultHistoryEntry::delta));
}

constexpr auto json_shape(json::Of<PageDelta>) {
  // content_modified is separate from the link fields, so an edit that leaves every link alone can
  // still be reported. Forward links and backlinks are also kept apart, as backlinks change
  // through edits to other pages.
  return json::record<PageDelta>(
      "PageDelta", field("appeared", &PageDelta::appeared), field("disappeared", &PageDelta::disappeared),
      field("links_added", &PageDelta::links_added), field("links_removed", &PageDelta::links_removed),
      field("backlinks_added", &PageDelta::backlinks_added), field("backlinks_removed", &PageDelta::backlinks_removed),
      field("content_modified", &PageDelta::content_modified));
}

constexpr auto json_shape(json::Of<PageHistoryEntry>) {
  // is_orphan is stored beside backlink_count and is not worked out from it here. The author keys
  // are author_name and author_email, where GitCommitInfo has author and email.
  return json::record<PageHistoryEntry>(
      "PageHistoryEntry", field("change_id", &PageHistoryEntry::change_id),
      field("timestamp", &PageHistoryEntry::timestamp), field("author_name", &PageHistoryEntry::author_name),
      field("author_email", &PageHistoryEntry::author_email), field("co_authors", &PageHistoryEntry::co_authors),
      field("link_count", &PageHistoryEntry::link_count), field("backlink_count", &PageHistoryEntry::backlink_count),
      field("is_orphan", &PageHistoryEntry::is_orphan), field("delta", &PageHistoryEntry::delta));
}

constexpr auto json_shape(json::Of<VaultTrendPoint>) {
  // A cut-down VaultHistoryEntry with the same key names for the time and totals, but no change
  // id, root hash or delta.
  return json::record<VaultTrendPoint>("VaultTrendPoint", field("timestamp", &VaultTrendPoint::timestamp),
                                       field("total_pages", &VaultTrendPoint::total_pages),
                                       field("total_links", &VaultTrendPoint::total_links));
}

constexpr auto json_shape(json::Of<PageTrendPoint>) {
  // Uses the count keys of PageHistoryEntry, so a consumer can plot either record with the same
  // code.
  return json::record<PageTrendPoint>("PageTrendPoint", field("timestamp", &PageTrendPoint::timestamp),
                                      field("link_count", &PageTrendPoint::link_count),
                                      field("backlink_count", &PageTrendPoint::backlink_count));
}

constexpr auto json_shape(json::Of<PageEvolution>) {
  // age_days and stable_days are written as given, not derived here from created_at and
  // last_changed. Code that alters a date has to recompute the matching number of days.
  return json::record<PageEvolution>(
      "PageEvolution", field("created_at", &PageEvolution::created_at),
      field("last_changed", &PageEvolution::last_changed), field("age_days", &PageEvolution::age_days),
      field("stable_days", &PageEvolution::stable_days), field("link_trend", &PageEvolution::link_trend),
      field("recent_changes", &PageEvolution::recent_changes));
}

constexpr auto json_shape(json::Of<VaultTrend>) {
  // snapshot_count and unique_states are separate figures, since several snapshots may share one
  // state. Neither is counted from the trend list here.
  return json::record<VaultTrend>(
      "VaultTrend", field("trend", &VaultTrend::trend), field("recent_changes", &VaultTrend::recent_changes),
      field("oldest", &VaultTrend::oldest), field("newest", &VaultTrend::newest), field("epoch", &VaultTrend::epoch),
      field("snapshot_count", &VaultTrend::snapshot_count), field("unique_states", &VaultTrend::unique_states));
}

constexpr auto json_shape(json::Of<GitCommitInfo>) {
  // Both the commit_id and the full_oid are written, and both the summary and the message, so a
  // consumer need not shorten or split either one itself.
  return json::record<GitCommitInfo>(
      "GitCommitInfo", field("commit_id", &GitCommitInfo::commit_id), field("full_oid", &GitCommitInfo::full_oid),
      field("author", &GitCommitInfo::author), field("email", &GitCommitInfo::email),
      field("timestamp", &GitCommitInfo::timestamp), field("summary", &GitCommitInfo::summary),
      field("message", &GitCommitInfo::message));
}

}  // namespace skav::types

namespace skav::json {

// The list matches the shapes above one for one. A new result record needs its shape there and its
// line here, inside skav::json where Codec lives.
SKAV_TYPES_DEFINE_CODEC(OrphanPage)
SKAV_TYPES_DEFINE_CODEC(DeadLink)
SKAV_TYPES_DEFINE_CODEC(MostLinkedPage)
SKAV_TYPES_DEFINE_CODEC(GraphStats)
SKAV_TYPES_DEFINE_CODEC(LinkPath)
SKAV_TYPES_DEFINE_CODEC(DriftKind)
SKAV_TYPES_DEFINE_CODEC(DriftSeverity)
SKAV_TYPES_DEFINE_CODEC(DriftDiagnostic)
SKAV_TYPES_DEFINE_CODEC(SearchHit)
SKAV_TYPES_DEFINE_CODEC(SearchResponse)
SKAV_TYPES_DEFINE_CODEC(SnapshotDelta)
SKAV_TYPES_DEFINE_CODEC(VaultHistoryEntry)
SKAV_TYPES_DEFINE_CODEC(PageDelta)
SKAV_TYPES_DEFINE_CODEC(PageHistoryEntry)
SKAV_TYPES_DEFINE_CODEC(VaultTrendPoint)
SKAV_TYPES_DEFINE_CODEC(PageTrendPoint)
SKAV_TYPES_DEFINE_CODEC(PageEvolution)
SKAV_TYPES_DEFINE_CODEC(VaultTrend)
SKAV_TYPES_DEFINE_CODEC(GitCommitInfo)

}  // namespace skav::json
