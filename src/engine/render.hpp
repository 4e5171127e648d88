// The render operations: one per page template. Each builds a fresh
// context from the caller's data and the keys the shared layout reads,
// renders the named template of the active theme and returns the HTML or
// the render error. The static build calls them with the mode "build", the
// web routes with "serve"; the account pages exist only in the server.
//
// Besides the keys every theme reads, the operations that take a site add
// `sidebar` (the page's own part of the folder tree, see sidebar.hpp) and
// `sidebar_tree_url` (where the whole tree's script lies).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/string_map.hpp"
#include "engine/context.hpp"
#include "template/environment.hpp"
#include "template/renderer.hpp"

namespace skav::engine {

using templating::RenderError;
using templating::RenderResult;

// What renders: the program's TemplateRenderer, or an environment with a
// loader of the caller's (tests, previews of a theme folder).
class Renderer {
 public:
  Renderer(const templating::TemplateRenderer& renderer)  // NOLINT: callers pass the renderer itself
      : renderer_(&renderer), theme_(renderer.theme()), graph_inline_(renderer.graph_inline()) {}
  Renderer(const templating::Environment& env, std::string theme, bool graph_inline = false)
      : env_(&env), theme_(std::move(theme)), graph_inline_(graph_inline) {}

  const std::string& theme() const { return theme_; }
  bool graph_inline() const { return graph_inline_; }
  // The render step: the template by name, the empty-output check.
  RenderResult<std::string> render(std::string_view name, const templating::Value& context) const;

 private:
  const templating::TemplateRenderer* renderer_ = nullptr;
  const templating::Environment* env_ = nullptr;
  std::string theme_;
  bool graph_inline_ = false;
};

// A site context converted once into its template value, with its pages
// list, for any number of renders. Borrows the context, which must outlive
// it and stay unchanged.
class SiteValue {
 public:
  explicit SiteValue(const context::SiteContext& site);
  // Puts `history` in the value as the site's history, as making the value
  // from a site with that history gives it: for a site whose history is
  // known only after the rest is made. The site itself is the caller's to
  // change alike.
  void set_history(json::Value history);
  const context::SiteContext& site() const { return *site_; }
  const json::Value& value() const { return value_; }
  const std::string& pages_json() const { return pages_json_; }
  // The `sidebar` value of the pages in `folder`, made once per folder and
  // shared by every page there; safe to call from many threads.
  const json::Value& sidebar(std::string_view folder) const;
  // The `neighbours` value of the page `slug`: {"extension", "prev",
  // "next"}: its extension ("" for a page the list lacks), and the
  // {"title", "slug"} of the pages before and after it in the page list
  // among the pages of that extension, none at the ends.
  json::Value neighbours(std::string_view slug) const;

 private:
  struct Sidebars;
  const context::SiteContext* site_;
  json::Value value_;
  std::string pages_json_;
  std::shared_ptr<Sidebars> sidebars_;
  // Per page (by slug): its place in `site_->pages` and those of the pages
  // before and after it with the same extension; npos at the ends.
  struct Around {
    std::size_t self, prev, next;
  };
  std::shared_ptr<const StringMap<Around>> around_;
};

// "/" in the server; in the static build "./" for the root and "../" once
// per piece of the slug (empty pieces counted).
std::string root_path(std::string_view mode, std::string_view slug);

// The texts only the static build fills; empty in the server.
struct IndexTexts {
  std::string_view bm25{};
  std::string_view history{};
  std::string_view graph{};
};

RenderResult<std::string> render_help(const Renderer& r, const SiteValue& vault, std::string_view mode);
RenderResult<std::string> render_page(const Renderer& r, const SiteValue& vault, const context::PageContext& page,
                                      std::string_view mode, const IndexTexts& texts = {});
RenderResult<std::string> render_index(const Renderer& r, const SiteValue& vault, std::string_view mode,
                                       const IndexTexts& texts = {});
// One page of the home page's listing of every page: the index template
// with `listing` ({pages, number, count, prev, next}: that page's part of
// the site's page list, its number counted from 1, the number of listing
// pages, and the paths of the listing pages before and after it, "" for
// the home page, none at the ends), written at `slug` ("" for the home
// page itself, "_pages/2" for the second).
RenderResult<std::string> render_listing(const Renderer& r, const SiteValue& vault, std::string_view mode,
                                         const IndexTexts& texts, const json::Value& listing, std::string_view slug);
// How many pages one listing page lists.
inline constexpr std::size_t kListingPageSize = 200;
// How many listing pages `pages` (the site's page list) fill; one at least.
std::size_t listing_count(const json::Value::Array& pages);
// The `listing` value of listing page `number` (from 1) over the site's
// page list, the home page being the first and "_pages/<n>/" the others;
// nothing past the last. The built site and the server page alike.
std::optional<json::Value> listing_page(const json::Value::Array& pages, std::size_t number);
RenderResult<std::string> render_folder(const Renderer& r, const SiteValue& vault, const context::FolderContext& folder,
                                        std::string_view mode, const IndexTexts& texts = {});
RenderResult<std::string> render_tag_cloud(const Renderer& r, const SiteValue& vault, const context::TagIndex& tags,
                                           std::string_view mode);
RenderResult<std::string> render_vault_graph(const Renderer& r, const SiteValue& vault, std::string_view mode,
                                             std::string_view graph_text = {});

struct EditorInput {
  std::string_view page_title;
  std::string_view page_slug;
  const std::vector<context::Breadcrumb>& breadcrumbs;
  std::string_view editor_json;  // compact JSON with no raw "<"
};
RenderResult<std::string> render_editor(const Renderer& r, const SiteValue& vault, const EditorInput& in);

struct PageHistoryInput {
  std::string_view page_title;
  std::string_view page_slug;
  const std::vector<context::Breadcrumb>& breadcrumbs;
  std::string_view history_json;    // the page's git commits, "[]" for none
  const json::Value& page_history;  // its evolution record, or null
  bool has_draft = false;
};
RenderResult<std::string> render_page_history(const Renderer& r, const SiteValue& vault, const PageHistoryInput& in,
                                              std::string_view mode);

// `recent_changes` is a list of change objects (page_title, page_slug,
// changed_at, change_kind); `git_commits`, on a git vault, its newest
// commits (author, file_count, summary, time).
RenderResult<std::string> render_vault_history(const Renderer& r, const SiteValue& vault,
                                               const json::Value& recent_changes,
                                               const std::vector<float>& sparkline_points, std::string_view mode,
                                               const json::Value& git_commits = json::Value(json::Value::Array{}));

// Server-only pages, whose `vault` holds only the name.
RenderResult<std::string> render_login(const Renderer& r, std::string_view vault_name);
RenderResult<std::string> render_passkey_register(const Renderer& r, std::string_view vault_name,
                                                  std::string_view user_id);

struct RecoveryShowInput {
  std::string_view mnemonic;
  const std::vector<std::string>& words;
  std::string_view continue_url;
  std::string_view user_id;
  std::string_view recovery_pubkey;
  std::string_view csrf_token;
};
RenderResult<std::string> render_recovery_show(const Renderer& r, std::string_view vault_name,
                                               const RecoveryShowInput& in);

struct InviteAcceptInput {
  std::string_view token;
  std::string_view inviter;
  std::string_view role;
  std::optional<std::string_view> pages;
};
RenderResult<std::string> render_invite_accept(const Renderer& r, std::string_view vault_name,
                                               const InviteAcceptInput& in);
// `invitations`: objects with nonce, role, pages, expires_display, revoked.
RenderResult<std::string> render_admin_invite(const Renderer& r, std::string_view vault_name,
                                              std::string_view csrf_token, const json::Value& invitations);
// `users`: objects with id, name, owner, role, scope.
RenderResult<std::string> render_admin_permissions(const Renderer& r, std::string_view vault_name,
                                                   std::string_view csrf_token, const json::Value& users,
                                                   std::string_view tvl_preview);

struct DashboardInput {
  std::string_view csrf_token, user_name, user_id, role;
  bool is_admin = false;
  const json::Value& recent_edits;      // list of objects
  const json::Value& accessible_pages;  // list of objects
  std::uint64_t page_count = 0;
  const json::Value& pending_invites;  // list of objects
  const json::Value& access_requests;  // list of objects
  std::uint64_t active_sessions = 0;
  std::uint64_t passkey_count = 0;
  // A collaborative-mode session, which can sign out and holds passkeys;
  // single-user mode shows the local user without them.
  bool signed_in = true;
};
RenderResult<std::string> render_dashboard(const Renderer& r, std::string_view vault_name, const DashboardInput& in);

// The notices the server draws besides the vault's pages (access denied,
// not found, signed out, the recovery and owner sign-in pages, the print
// view): the template `name` over the vault's name and the page's own
// `fields`, each a key of the context.
RenderResult<std::string> render_server_page(const Renderer& r, std::string_view name, std::string_view vault_name,
                                             const json::Value::Object& fields);

}  // namespace skav::engine
