/*
 * Builds the rows that pages and API answers show from lists the caller already has, and filters
 * or orders some of those lists. The functions share no state, so they can be called in any order.
 * What a reader may see is decided by what the caller passes in: a read check, a set of denied
 * names or the current time. Two of them deal in pointers to the caller's parsed files, which must
 * outlive the result.
 */
#include "web/services/rows.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "scanner/names.hpp"

namespace skav::web {

namespace {

// Keeps the key in the row with a null value, so a template finds "pages" whether or not the
// invitation has any.
json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// The view points into the row, so it holds only while the row is unchanged. A missing or non-text
// value reads as "", which keeps the sort's comparison defined for every row.
std::string_view page_name_of(const json::Value& row) {
  const json::Value* v = row.find("page_name");
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

}  // namespace

std::vector<json::Value> dashboard_page_rows(const engine::VaultIndex& index, const std::vector<std::string>& names,
                                             const ReadCheck& readable) {
  std::vector<json::Value> rows;
  rows.reserve(names.size());
  // Views into `names`, which outlives the set, so no name is copied.
  std::set<std::string_view> seen;
  for (const std::string& name : names) {
    // Files that share a name are one page, as home and the graph count it.
    if (!seen.insert(name).second) continue;
    std::string slug = index.find_page_ci(name);
    // The check takes the slug, so the slug is looked up first. An empty check lets every page
    // through.
    if (readable && !readable(slug)) continue;
    json::Value row;
    row["name"] = name;
    row["slug"] = std::move(slug);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<json::Value> dashboard_invite_rows(const std::vector<user::invite::PendingInvitation>& invitations,
                                               std::uint64_t now) {
  std::vector<json::Value> rows;
  for (const user::invite::PendingInvitation& inv : invitations) {
    // An invitation whose `exp` equals `now` already counts as expired.
    if (inv.exp <= now || inv.revoked) continue;
    json::Value row;
    row["role"] = inv.role;
    row["pages"] = text_or_null(inv.pages);
    // A nonce shorter than 8 characters is taken whole. The admin rows carry the full nonce
    // instead.
    row["nonce"] = inv.nonce.substr(0, 8);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<json::Value> dashboard_access_request_rows(
    const std::vector<user::access_request::AccessRequest>& requests) {
  std::vector<json::Value> rows;
  for (const auto& r : requests) {
    if (r.status != "pending") continue;
    json::Value row;
    row["name"] = r.name;
    row["user"] = r.user;
    row["page"] = r.page;
    row["requested_at"] = r.requested_at;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The tests start one second above the unit, so an exact day or hour stays in the smaller one:
// 86400 gives "24 hours" and 86401 "1 days", 3600 gives "60 minutes" and 3601 "1 hours". 60 is
// still "< 1 minute".
std::string expires_display(std::uint64_t r) {
  if (r >= 86401) return fmt::format("{} days", r / 86400);
  if (r >= 3601) return fmt::format("{} hours", r / 3600);
  if (r <= 60) return "< 1 minute";
  return fmt::format("{} minutes", r / 60);
}

std::vector<json::Value> admin_invite_rows(const std::vector<user::invite::PendingInvitation>& invitations,
                                           std::uint64_t now) {
  std::vector<json::Value> rows;
  for (const user::invite::PendingInvitation& inv : invitations) {
    // Also guards the subtraction below: both times are unsigned, and an `exp` before `now` would
    // wrap round to a huge time left.
    if (inv.exp <= now) continue;
    json::Value row;
    row["nonce"] = inv.nonce;
    row["role"] = inv.role;
    row["pages"] = text_or_null(inv.pages);
    row["expires_display"] = expires_display(inv.exp - now);
    row["revoked"] = inv.revoked;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<json::Value> link_count_rows(const std::vector<std::pair<std::string, std::uint64_t>>& counts) {
  std::vector<json::Value> rows;
  rows.reserve(counts.size());
  for (const auto& [name, count] : counts) {
    json::Value row;
    row["page_name"] = name;
    row["link_count"] = count;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Rows that share a page name keep the order they came in.
void sort_rows_by_page_name(std::vector<json::Value>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const json::Value& a, const json::Value& b) { return page_name_of(a) < page_name_of(b); });
}

// `denied` is searched with the name exactly as given, while the slug lookup ignores case.
// `locked` is set only for a denied name, which keeps the key out of the other nodes' JSON.
std::optional<GraphNode> graph_node_row(const engine::VaultIndex& index, std::string_view name, const StringSet& denied,
                                        acl::VisibilityMode mode) {
  GraphNode node;
  node.slug = index.find_page_ci(name);
  node.is_real = index.is_page(name);
  if (denied.find(name) != denied.end()) {
    if (mode == acl::VisibilityMode::hidden) return std::nullopt;
    node.name = "(restricted)";
    node.locked = true;
  } else {
    node.name = std::string(name);
  }
  return node;
}

std::optional<GraphLink> graph_link_row(std::string_view source, std::string_view target,
                                        std::optional<std::string_view> alias, bool is_embed, const StringSet& denied,
                                        acl::VisibilityMode mode) {
  // One denied end is enough to drop the link; otherwise it would point at a node that
  // graph_node_row leaves out in this mode.
  if (mode == acl::VisibilityMode::hidden &&
      (denied.find(source) != denied.end() || denied.find(target) != denied.end()))
    return std::nullopt;
  GraphLink link;
  link.source = std::string(source);
  link.target = std::string(target);
  if (alias) link.alias = std::string(*alias);
  link.is_embed = is_embed;
  return link;
}

// The result points into `files`, so that vector must neither go away nor reallocate while the
// pointers are in use.
std::vector<const types::ParsedFile*> fountain_pages(const std::vector<types::ParsedFile>& files) {
  std::vector<const types::ParsedFile*> out;
  for (const types::ParsedFile& f : files) {
    std::string_view path = f.path;
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Only the last dot counts: "plays/act.one.fountain" has the extension "fountain". The
    // comparison below is case-sensitive, so "a.FOUNTAIN" is left out.
    const std::size_t dot = name.rfind('.');
    // ".." and a name whose only "." leads it have no extension.
    if (dot == std::string_view::npos || dot == 0 || name == "..") continue;
    if (name.substr(dot + 1) == "fountain") out.push_back(&f);
  }
  return out;
}

void sort_print_pages(std::vector<const types::ParsedFile*>& pages) {
  // Each lower-case key is made once and kept beside its page, not made again in every comparison
  // of the sort.
  std::vector<std::pair<std::string, const types::ParsedFile*>> keyed;
  keyed.reserve(pages.size());
  for (const types::ParsedFile* p : pages) keyed.emplace_back(text::to_lower(p->page_name), p);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // `keyed` has one entry per page, so writing back by index fills `pages` exactly.
  for (std::size_t i = 0; i < keyed.size(); ++i) pages[i] = keyed[i].second;
}

// The quotation marks are part of the search: in a text holding "abc" in quotes, the item abc is
// found and ab is not. An item with only one mark beside it counts as unquoted.
bool unquoted_in(std::string_view text, std::string_view item) {
  std::string quoted;
  quoted.reserve(item.size() + 2);
  quoted.append("\"").append(item).append("\"");
  return text.find(quoted) == std::string_view::npos;
}

}  // namespace skav::web
