// The row builders and list filters of the route handlers: the dashboard's
// page, invitation and access-request rows, the invitation page's rows, the
// graph answer's nodes and links, the print view's screenplay pages and the
// page link-count rows of the history API. Each is a step over a list the
// caller has; none reads files or keeps state. Rows handed to templates
// are free-form JSON objects (keys in byte order).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acl/acl.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/string_map.hpp"
#include "engine/vault_index.hpp"
#include "types/page.hpp"
#include "user/access_request.hpp"
#include "user/invite.hpp"

namespace skav::web {

struct GraphNode {
  std::string name;
  std::string slug;
  bool is_real = false;
  std::optional<bool> locked{};  // true or none: a node that is not locked has no key
  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};
constexpr auto json_shape(json::Of<GraphNode>) {
  return json::record<GraphNode>("GraphNode", json::field("name", &GraphNode::name),
                                 json::field("slug", &GraphNode::slug), json::field("is_real", &GraphNode::is_real),
                                 json::field("locked", &GraphNode::locked).omit_if_none());
}

struct GraphLink {
  std::string source;
  std::string target;
  std::optional<std::string> alias{};  // written only when the link has one
  bool is_embed = false;
  friend bool operator==(const GraphLink&, const GraphLink&) = default;
};
constexpr auto json_shape(json::Of<GraphLink>) {
  return json::record<GraphLink>(
      "GraphLink", json::field("source", &GraphLink::source), json::field("target", &GraphLink::target),
      json::field("alias", &GraphLink::alias).omit_if_none(), json::field("is_embed", &GraphLink::is_embed));
}

// Whether the signed-in user may read the page of this slug; none: every
// page is readable (single-user mode).
using ReadCheck = std::function<bool(std::string_view slug)>;

// {name, slug} per readable name (once however many files share it), slug
// as VaultIndex::find_page_ci gives it.
std::vector<json::Value> dashboard_page_rows(const engine::VaultIndex& index, const std::vector<std::string>& names,
                                             const ReadCheck& readable = {});
// {nonce (first 8 characters), pages (or null), role} per invitation that
// is neither expired at `now` nor revoked.
std::vector<json::Value> dashboard_invite_rows(const std::vector<user::invite::PendingInvitation>& invitations,
                                               std::uint64_t now);
// {name, page, requested_at, user} per pending request.
std::vector<json::Value> dashboard_access_request_rows(
    const std::vector<user::access_request::AccessRequest>& requests);
// {expires_display, nonce, pages (or null), revoked, role} per invitation
// not expired at `now`, revoked ones included.
std::vector<json::Value> admin_invite_rows(const std::vector<user::invite::PendingInvitation>& invitations,
                                           std::uint64_t now);
// The time left of an invitation: "<d> days" above one day, "<h> hours"
// above an hour, "< 1 minute" up to a minute, else "<m> minutes".
std::string expires_display(std::uint64_t remaining_seconds);

// {link_count, page_name} per entry, in the entries' order.
std::vector<json::Value> link_count_rows(const std::vector<std::pair<std::string, std::uint64_t>>& counts);
// Stably by `page_name` in byte order; a row without a text `page_name`
// sorts as "".
void sort_rows_by_page_name(std::vector<json::Value>& rows);

// The node of the graph answer for a node name; none when the name is
// denied and the mode hides denied pages, "(restricted)" and locked when
// it is denied in the other modes.
std::optional<GraphNode> graph_node_row(const engine::VaultIndex& index, std::string_view name, const StringSet& denied,
                                        acl::VisibilityMode mode);
// None in hidden mode when either end is denied.
std::optional<GraphLink> graph_link_row(std::string_view source, std::string_view target,
                                        std::optional<std::string_view> alias, bool is_embed, const StringSet& denied,
                                        acl::VisibilityMode mode);

// The records whose file extension is "fountain", in index order.
std::vector<const types::ParsedFile*> fountain_pages(const std::vector<types::ParsedFile>& files);
// The print view's order: by the page name's full Unicode lower-case form
// in byte order, stably.
void sort_print_pages(std::vector<const types::ParsedFile*>& pages);

// True when `text` does not hold `item` between double quotation marks.
bool unquoted_in(std::string_view text, std::string_view item);

}  // namespace skav::web
