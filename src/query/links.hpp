// `links` and `backlinks`: the links leaving (or arriving at) a page, hop
// by hop up to a depth, with optional context snippets and the conclusions
// each linked page contributes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "query/pages.hpp"
#include "vault/vault.hpp"

namespace skav::query {

struct ConclusionContribution {
  std::string literal;
  std::string conclusion_type;
  std::string contribution;
};
constexpr auto json_shape(json::Of<ConclusionContribution>) {
  return json::record<ConclusionContribution>("ConclusionContribution",
                                              json::field("literal", &ConclusionContribution::literal),
                                              json::field("conclusion_type", &ConclusionContribution::conclusion_type),
                                              json::field("contribution", &ConclusionContribution::contribution));
}
using Conclusions = std::optional<std::vector<ConclusionContribution>>;

struct LinkRow {
  std::string source;
  std::string target;
  std::uint32_t line = 0;
  std::optional<std::string> alias;
  std::optional<std::string> heading;
  bool is_embed = false;
  std::optional<std::string> context;
  std::uint64_t hop = 0;
  Conclusions conclusions;
  // The "^block" the link names, for the fronts that show it; not in the
  // command line's record.
  std::optional<std::string> block_ref;
};
constexpr auto json_shape(json::Of<LinkRow>) {
  return json::record<LinkRow>("LinkRow", json::field("source", &LinkRow::source),
                               json::field("target", &LinkRow::target), json::field("line", &LinkRow::line),
                               json::field("alias", &LinkRow::alias), json::field("heading", &LinkRow::heading),
                               json::field("is_embed", &LinkRow::is_embed), json::field("context", &LinkRow::context),
                               json::field("hop", &LinkRow::hop),
                               json::field("conclusions", &LinkRow::conclusions).omit_if_none());
}

struct BacklinkRow {
  std::string source;
  // The page address of the file that holds the link, as the page view's
  // backlinks and the graph name it, when several files share `source`;
  // absent otherwise.
  std::optional<std::string> slug;
  std::string target;
  std::uint32_t line = 0;
  std::optional<std::string> alias;
  bool is_embed = false;
  std::optional<std::string> context;
  std::uint64_t hop = 0;
  Conclusions conclusions;
  // The linking file's path beside `slug`, for the table; not in the
  // command line's record.
  std::optional<std::string> path;
};
constexpr auto json_shape(json::Of<BacklinkRow>) {
  return json::record<BacklinkRow>(
      "BacklinkRow", json::field("source", &BacklinkRow::source),
      json::field("slug", &BacklinkRow::slug).omit_if_none(), json::field("target", &BacklinkRow::target),
      json::field("line", &BacklinkRow::line), json::field("alias", &BacklinkRow::alias),
      json::field("is_embed", &BacklinkRow::is_embed), json::field("context", &BacklinkRow::context),
      json::field("hop", &BacklinkRow::hop), json::field("conclusions", &BacklinkRow::conclusions).omit_if_none());
}

struct LinksResult {
  std::string page;
  // The name asked for, when --fuzzy took `page` in its stead.
  std::optional<std::string> asked;
  std::uint64_t depth = 0;
  std::vector<LinkRow> links;
  std::optional<vault::SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<LinksResult>) {
  return json::record<LinksResult>("LinksResult", json::field("page", &LinksResult::page),
                                   json::field("asked", &LinksResult::asked).omit_if_none(),
                                   json::field("depth", &LinksResult::depth), json::field("links", &LinksResult::links),
                                   json::field("snapshot", &LinksResult::snapshot).omit_if_none());
}

struct BacklinksResult {
  std::string page;
  // The name asked for, when --fuzzy took `page` in its stead.
  std::optional<std::string> asked;
  std::uint64_t depth = 0;
  std::vector<BacklinkRow> backlinks;
  std::optional<vault::SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<BacklinksResult>) {
  return json::record<BacklinksResult>("BacklinksResult", json::field("page", &BacklinksResult::page),
                                       json::field("asked", &BacklinksResult::asked).omit_if_none(),
                                       json::field("depth", &BacklinksResult::depth),
                                       json::field("backlinks", &BacklinksResult::backlinks),
                                       json::field("snapshot", &BacklinksResult::snapshot).omit_if_none());
}

struct LinksRequest {
  std::string page;
  bool fuzzy = false;         // a name not found takes the nearest page name, if near enough
  std::uint64_t context = 0;  // lines of context around each link; 0 for none
  std::uint64_t depth = 1;
  bool with_conclusions = false;
};

// page_not_found when the page names none.
Result<LinksResult> links(const vault::LoadedVault& v, const LinksRequest& request);
Result<BacklinksResult> backlinks(const vault::LoadedVault& v, const LinksRequest& request);
// The same of a page the front has found (`request.page` and `fuzzy` are
// not read).
LinksResult links(const vault::LoadedVault& v, const FoundPage& page, const LinksRequest& request);
BacklinksResult backlinks(const vault::LoadedVault& v, const FoundPage& page, const LinksRequest& request);

}  // namespace skav::query
