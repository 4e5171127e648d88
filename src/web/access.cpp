/*
 * Turns access-control decisions into what the web layer needs: refusals for handlers, tables for
 * rendering, a verdict on a page and the 403 page itself. Decisions about pages are asked of
 * AccessControl against a pair of the current index and the AclPages built from its files, which
 * AccessGate keeps until the index pointer changes. The tables of denied names and slugs are kept
 * per user and reused while both that pair and the decision cache's generation stand. viewer_for
 * comes first in a request: it finds the caller and fetches the tables that card_access,
 * hides_slug and graph_node look things up in.
 */
#include "web/access.hpp"

#include "base/html/html.hpp"
#include "engine/site_texts.hpp"
#include "user/profile.hpp"
#include "web/api.hpp"

namespace skav::web {

namespace {

// Reader shares the return below the switch, so a value outside the three enumerators also becomes
// reader, not editor or admin. Leaving out a default label lets the compiler warn when an
// enumerator is added. The two conversions below follow the same pattern and fall back to hidden.
acl::Role acl_role(user::Role r) {
  switch (r) {
    case user::Role::Admin: return acl::Role::admin;
    case user::Role::Editor: return acl::Role::editor;
    case user::Role::Reader: break;
  }
  return acl::Role::reader;
}

render::Visibility render_visibility(acl::VisibilityMode m) {
  switch (m) {
    case acl::VisibilityMode::transparent: return render::Visibility::Transparent;
    case acl::VisibilityMode::mixed: return render::Visibility::Mixed;
    case acl::VisibilityMode::hidden: break;
  }
  return render::Visibility::Hidden;
}

engine::context::DenialKind denial_kind(acl::TreeRestriction r) {
  switch (r) {
    case acl::TreeRestriction::grayed: return engine::context::DenialKind::Grayed;
    case acl::TreeRestriction::locked: return engine::context::DenialKind::Locked;
    case acl::TreeRestriction::hidden: break;
  }
  return engine::context::DenialKind::Hidden;
}

// The index and its AclPages come back as one shared object, so a caller that holds the pointer
// works on a matching pair even when another index is installed meanwhile.
std::shared_ptr<const IndexedPages> current_pages(const AppState& state) {
  return state.access->pages(state.index->read());
}

// The agent goes into the decision beside the user id, whereas the denied tables and the
// restricted lists below are asked for by user id alone.
bool allowed(const AppState& state, const Caller& caller, std::string_view page, acl::Permission p) {
  auto pages = current_pages(state);
  return state.access->control().decide_page(pages->pages, caller.user_id, page, p, caller.agent).allowed;
}

}  // namespace

acl::AclContext acl_context(const std::string& vault_root) {
  // The lambda captures the root by value, since the context may be used after the argument is
  // gone.
  return acl::AclContext{
      vault_root, [vault_root](std::string_view user) -> Result<std::optional<acl::AclProfile>> {
        auto profile = user::load_profile(vault_root, user);
        if (!profile) return fail(std::move(profile.error()));
        // A missing profile is a success holding an empty optional, so the access-control code can
        // tell an unknown user from a profile that failed to load.
        if (!*profile) return std::optional<acl::AclProfile>();
        return std::optional<acl::AclProfile>(
            acl::AclProfile{(*profile)->owner, acl_role(user::effective_role(**profile, vault_root))});
      }};
}

// Building under the lock means that callers arriving together after an index change wait for one
// build and share it. The comparison is by pointer: an equal index in a new object still causes a
// rebuild, and the kept pair holds its index alive, so that address cannot be reused by another.
std::shared_ptr<const IndexedPages> AccessGate::pages(const std::shared_ptr<const engine::VaultIndex>& index) {
  std::lock_guard lock(mu_);
  if (!pages_ || pages_->index != index)
    pages_ = std::make_shared<const IndexedPages>(IndexedPages{index, acl::AclPages::of(index->files())});
  return pages_;
}

std::shared_ptr<const DeniedTables> AccessGate::denied(const std::shared_ptr<const IndexedPages>& pages,
                                                       std::string_view user) {
  acl::AclDecisionCache& cache = control_.cache();
  // Must come before the generation is read, so that the number compared below already reflects
  // what the sync did to the cache.
  cache.sync_policy(control_.context().vault_root);
  const std::uint64_t generation = cache.generation();
  {
    std::lock_guard lock(mu_);
    // Both parts must match: tables kept at generation 7 are passed over once the cache is at 8,
    // and so are tables made from an earlier pair of pages.
    if (auto it = kept_.find(user);
        it != kept_.end() && it->second.pages == pages && it->second.generation == generation)
      return it->second.tables;
  }
  bool kept = false;
  // Worked out without holding the lock, so other users' lookups are not held up. Two requests for
  // the same user may both do the work; the later insert then replaces the earlier.
  const auto r = control_.restrictions(pages->pages, user, &kept);
  auto tables = std::make_shared<DeniedTables>();
  for (const auto& [name, mode] : r.names) tables->names.add(name, render_visibility(mode));
  for (const auto& [slug, kind] : r.tree) tables->slugs.emplace(slug, denial_kind(kind));
  // If the generation moved while the tables were being made, say from 7 to 8, they may mix old
  // and new answers: this caller still gets them, but they are not kept.
  if (kept && cache.generation() == generation) {
    std::lock_guard lock(mu_);
    // Bounds the map by dropping all of it at the limit; the other users' tables are made again
    // when next asked for.
    if (kept_.size() >= kMaxKeptUsers) kept_.clear();
    kept_.insert_or_assign(std::string(user), Kept{pages, generation, tables});
  }
  return tables;
}

// An empty result means the handler may go on; a response is the refusal it should return.
std::optional<http::Response> require_read_access(const AppState& state, const Caller& caller, std::string_view page) {
  if (allowed(state, caller, page, acl::Permission::read)) return std::nullopt;
  return read_denied();
}

std::optional<http::Response> require_edit_access(const AppState& state, const Caller& caller, std::string_view page) {
  if (allowed(state, caller, page, acl::Permission::edit)) return std::nullopt;
  return edit_denied();
}

std::map<std::string, acl::VisibilityMode> restricted_page_names(const AppState& state, std::string_view user) {
  auto pages = current_pages(state);
  return state.access->control().restricted_page_names(pages->pages, user);
}

std::map<std::string, acl::TreeRestriction> restricted_tree_slugs(const AppState& state, std::string_view user) {
  auto pages = current_pages(state);
  return state.access->control().restricted_tree_slugs(pages->pages, user);
}

// A name missing from the table carries no restriction. Transparent and Mixed both leave the
// title; Hidden removes the card.
render::ExcerptAccess Viewer::card_access(std::string_view name) const {
  const render::Visibility* v = denied->names.find(name);
  if (!v) return render::ExcerptAccess::Full;
  return *v == render::Visibility::Hidden ? render::ExcerptAccess::Hidden : render::ExcerptAccess::TitleOnly;
}

// Grayed and Locked slugs answer false, because they still have a place in the tree.
bool Viewer::hides_slug(std::string_view slug) const {
  auto it = denied->slugs.find(slug);
  return it != denied->slugs.end() && it->second == engine::context::DenialKind::Hidden;
}

Viewer::NodeShow Viewer::graph_node(std::string_view name) const {
  const render::Visibility* v = denied->names.find(name);
  if (!v) return NodeShow::shown;
  return *v == render::Visibility::Hidden ? NodeShow::omitted : NodeShow::restricted;
}

// Without collaboration or without a caller the tables are not fetched, and page_verdict answers
// show in both cases.
Viewer viewer_for(const AppState& state, const http::Request& request) {
  Viewer v;
  if (!state.collab) return v;
  v.caller = current_caller(state, request);
  if (!v.caller) return v;
  v.denied = state.access->denied(current_pages(state), v.caller->user_id);
  return v;
}

PageVerdict page_verdict(const AppState& state, const Viewer& viewer, std::string_view slug) {
  if (!state.collab || !viewer.caller) return PageVerdict::show;
  auto pages = current_pages(state);
  acl::AccessControl& control = state.access->control();
  const std::string& user = viewer.caller->user_id;
  // What follows is reached just for a reader who was refused, and settles whether the page's
  // existence may be shown.
  if (control.decide_page(pages->pages, user, slug, acl::Permission::read, viewer.caller->agent).allowed)
    return PageVerdict::show;
  const acl::AclPage* page = pages->pages.find(slug);
  // A slug absent from the index still gets a canonical form, so the title lookup works for it
  // too.
  const std::string canonical = page ? page->slug : acl::canonical_page(slug);
  std::optional<acl::TitleVisibility> title = control.cache().get_title(user, canonical);
  if (!title) {
    // Stands in for the page's blocks when the slug is not indexed or its page carries none.
    static const std::vector<types::TvlBlock> kNoBlocks;
    title = acl::title_visibility(control.context(), user, canonical, page && page->blocks ? *page->blocks : kNoBlocks,
                                  pages->pages.slugs());
  }
  // An explicit title setting wins over the vault's mode. With neither setting, a vault in hidden
  // mode gives hidden, while transparent and mixed give restricted.
  if (*title == acl::TitleVisibility::title_hidden) return PageVerdict::hidden;
  if (*title == acl::TitleVisibility::title_visible) return PageVerdict::restricted;
  return acl::visibility_mode(*state.vault_root) == acl::VisibilityMode::hidden ? PageVerdict::hidden
                                                                               : PageVerdict::restricted;
}

// The slug goes out in two forms, encoded for the link's query and as a quoted JSON string for the
// script. The script copies the CSRF cookie into a request header and tests for already_pending
// before ok. A reply that is not JSON becomes null and ends in the failure text. Failures enable
// the button again; a sent or pending request leaves it disabled.
http::Response access_denied_page(const AppState& state, std::string_view page_name, std::string_view slug) {
  std::string contact;
  const std::vector<std::string> admins = user::admin_names(*state.vault_root);
  if (!admins.empty()) {
    std::string names;
    // The separator goes before each name but the first: "ana" and "bo" give "ana, bo".
    for (const std::string& n : admins) names += (names.empty() ? "" : ", ") + n;
    contact = "<p style=\"color:#7aa2f7;font-size:0.85rem;\">Contact " + html::html_escape(names) +
              " to request access.</p>\n";
  }
  const std::string slug_literal = "\"" + engine::json_string_escape(slug) + "\"";
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Access Denied</title>\n<style>\n"
      "body{background:#1a1b26;color:#a9b1d6;font-family:system-ui,sans-serif;display:flex;align-items:center;"
      "justify-content:center;min-height:100vh;margin:0}\n"
      ".box{max-width:420px;padding:2rem;text-align:center}\n"
      "a{color:#7aa2f7}a:hover{color:#89b4fa}\n"
      "button{background:#7aa2f7;color:#1a1b26;border:0;border-radius:6px;padding:0.5rem 1rem;cursor:pointer}\n"
      "button:hover{background:#89b4fa}\n"
      ".muted{color:#565f89;font-size:0.85rem}\n"
      "</style>\n</head>\n<body>\n<div class=\"box\">\n"
      "<h1>\xF0\x9F\x94\x92 " +
      html::html_escape(page_name) +
      "</h1>\n<p>You don't have access to this page.</p>\n" + contact +
      "<p class=\"muted\"><a href=\"/api/acl/explain?page=" + html::encode_slug(slug) +
      "&amp;action=read\">Why?</a></p>\n"
      "<button id=\"ar-btn\" onclick=\"requestAccess()\">Request Access</button>\n"
      "<p id=\"ar-status\" class=\"muted\"></p>\n"
      "</div>\n<script>\n"
      "function requestAccess() {\n"
      "  const btn = document.getElementById('ar-btn');\n"
      "  const status = document.getElementById('ar-status');\n"
      "  btn.disabled = true;\n"
      "  btn.textContent = 'Requesting...';\n"
      "  const m = document.cookie.match(/(?:^|;\\s*)skav_csrf=([^;]*)/);\n"
      "  const csrf = m ? m[1] : '';\n"
      "  const fail = (text) => {\n"
      "    status.textContent = text;\n"
      "    status.style.color = '#f7768e';\n"
      "    btn.disabled = false;\n"
      "    btn.textContent = 'Request Access';\n"
      "  };\n"
      "  fetch('/api/access-request', {\n"
      "    method: 'POST',\n"
      "    headers: {'Content-Type': 'application/json', 'X-CSRF-Token': csrf},\n"
      "    body: JSON.stringify({page: " +
      slug_literal +
      "})\n"
      "  }).then((r) => r.json().catch(() => null)).then((j) => {\n"
      "    if (j && j.data && j.data.status === 'already_pending') {\n"
      "      status.textContent = 'Request already pending.';\n"
      "      status.style.color = '#e0af68';\n"
      "    } else if (j && j.ok) {\n"
      "      status.textContent = 'Request sent! An admin will review it.';\n"
      "      status.style.color = '#9ece6a';\n"
      "    } else {\n"
      "      fail('Failed to send request.');\n"
      "    }\n"
      "  }).catch(() => fail('Network error.'));\n"
      "}\n"
      "</script>\n</body>\n</html>\n";
  return http::Response::html(403, std::move(page));
}

}  // namespace skav::web
