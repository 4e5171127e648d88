// The access gate of the web routes: every read or edit of a page in
// collaborative mode is asked of the access service (acl::AccessControl,
// with its decision cache), and every HTML view learns once per request
// what its reader may not see.
//
// A view calls `viewer_for` once, then `page_verdict` for the page it
// shows, and hands the viewer's tables to the renderers and to
// `mark_denied` of the page, site, folder and tag contexts. A hidden page
// answers exactly as a missing one would; a restricted one answers with
// `access_denied_page` (web/pages/server_pages.hpp).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "acl/cache.hpp"
#include "engine/context.hpp"
#include "engine/page_gate.hpp"
#include "engine/vault_index.hpp"
#include "render/links.hpp"
#include "render/render.hpp"
#include "web/app_state.hpp"
#include "web/services/caller.hpp"

namespace skav::web {

// The questions' context over the vault's real profiles: owner flag from
// the profile, role from the policy file.
acl::AclContext acl_context(const std::string& vault_root);

// What a reader may not see, in the forms the views take: by page name for
// the page body's links, by slug for mark_denied (hidden pages leave,
// grayed and locked ones keep their style).
struct DeniedTables {
  render::DeniedPages names;
  engine::context::DenialMap slugs;
  // Equal for equal tables, empty for none: what narrowed views are kept
  // under, so readers who may see the same pages share them and no reader
  // gets a view made for one who sees more.
  std::string key;

  // The vault as the reader sees it: the index without the pages hidden
  // from them, in which those are missing pages like any other; none when
  // nothing is hidden (the index in service is theirs).
  std::shared_ptr<const engine::VaultIndex> index;
  // The denials left over that index (pages the reader may know of but not
  // read); none when nothing is hidden (they are these tables).
  std::shared_ptr<const DeniedTables> remaining;
  // The vault paths of the hidden pages, in byte order.
  std::set<std::string, std::less<>> hidden_paths;
  // Whether a path (of the vault, or of a repository holding it) is one of
  // them.
  bool hides_path(std::string_view path) const;

  // Whether a page must be left out wherever it would be named.
  bool hides_name(std::string_view name) const;
  bool hides_slug(std::string_view slug) const;
  const DeniedTables& over_view() const { return remaining ? *remaining : *this; }
};

// The pages of one vault index as the questions see them; keeps the index
// alive, since the pages point into it.
struct IndexedPages {
  std::shared_ptr<const engine::VaultIndex> index;
  acl::AclPages pages;
};

// The server's access service: the decision cache and the question
// context, and the question pages of the current index (made again only
// when the index is replaced).
class AccessGate {
 public:
  explicit AccessGate(const std::string& vault_root) : control_(acl_context(vault_root)) {}
  explicit AccessGate(acl::AclContext ctx) : control_(std::move(ctx)) {}

  acl::AccessControl& control() { return control_; }
  std::shared_ptr<const IndexedPages> pages(const std::shared_ptr<const engine::VaultIndex>& index);

  // The denied tables of a user over the pages. They are kept per user
  // while the cache holds every decision they were made from (nothing
  // failed or was bound to a time window) and the index stays: a view then
  // pays a lookup, not a walk over every page.
  std::shared_ptr<const DeniedTables> denied(const std::shared_ptr<const IndexedPages>& pages, std::string_view user);

  static constexpr std::size_t kMaxKeptUsers = 1'000;

 private:
  struct Kept {
    std::shared_ptr<const IndexedPages> pages;
    std::uint64_t generation = 0;
    std::shared_ptr<const DeniedTables> tables;
  };

  acl::AccessControl control_;
  std::mutex mu_;
  std::shared_ptr<const IndexedPages> pages_;
  std::map<std::string, Kept, std::less<>> kept_;
  // The readers' vaults by the files hidden from them, for the pages of
  // `twins_of_`: readers denied the same pages share one.
  std::shared_ptr<const IndexedPages> twins_of_;
  std::map<std::vector<std::size_t>, std::shared_ptr<const engine::VaultIndex>> twins_;
  std::shared_ptr<const engine::VaultIndex> twin(const std::shared_ptr<const IndexedPages>& pages,
                                                 const std::vector<std::size_t>& hidden);

 public:
  static constexpr std::size_t kMaxTwins = 16;
};

// Whether the user may read (edit) the page. An unknown page text is still
// asked about (a rule may govern a page before it exists).
bool may_read(const AppState& state, const Caller& caller, std::string_view page);
bool may_edit(const AppState& state, const Caller& caller, std::string_view page);

// The listing tables of the pages the user may not read.
std::map<std::string, acl::VisibilityMode> restricted_page_names(const AppState& state, std::string_view user);
std::map<std::string, acl::TreeRestriction> restricted_tree_slugs(const AppState& state, std::string_view user);

// The tables of a reader denied nothing, shared.
const std::shared_ptr<const DeniedTables>& no_denials();

// What one HTML view may show its reader.
struct Viewer {
  // The signed-in reader in collaborative mode; none otherwise, and then
  // the tables are empty and every page shows.
  std::optional<Caller> caller;
  // Shared by the views of one user until the decisions change.
  std::shared_ptr<const DeniedTables> denied = no_denials();

  // The vault as the reader sees it: without the pages hidden from them.
  // Every view that names pages, counts them or links to them walks this
  // index, so a hidden page is drawn and counted as a missing one.
  std::shared_ptr<const engine::VaultIndex> index(const AppState& state) const;
  // The denials over that index (the hidden pages are gone from it).
  const DeniedTables& over_view() const { return denied->over_view(); }
  // By page name: how the page body draws links to denied pages.
  const render::DeniedPages& denied_names() const { return over_view().names; }
  // By slug: what mark_denied drops (hidden) or styles (grayed, locked).
  const engine::context::DenialMap& denied_slugs() const { return over_view().slugs; }
  // Whether anything is kept from the reader (the history records, which
  // name every page, are narrowed then).
  bool restricted() const { return !denied->slugs.empty(); }
  // Whether the reader's vault holds pages they may not read.
  bool narrowed() const { return !over_view().slugs.empty(); }
  // Whether a page must be left out wherever it would be named.
  bool hides_slug(std::string_view slug) const;
  // The files hidden from the reader, by vault path, for the git log's
  // commits; empty when nothing is.
  std::function<bool(std::string_view path)> unseen_paths() const;
  // How the graph shows the node of a page name: a hidden page is left out
  // with every edge touching it; another denied page is a locked node
  // named kRestrictedName with an empty slug, and so is an edge's end at it.
  enum class NodeShow { shown, restricted, omitted };
  NodeShow graph_node(std::string_view name) const;
};
inline constexpr std::string_view kRestrictedName = "(restricted)";
// The viewer of a caller (none: a reader denied nothing); outside
// collaborative mode every page shows to everyone.
Viewer viewer_for(const AppState& state, const std::optional<Caller>& caller);

enum class PageVerdict { show, restricted, hidden };
// The read decision of a found page (by its slug) for the viewer: an
// agent's questions are its own; a denied page is hidden when the policy
// hides its title from the reader, or says nothing and the vault is in the
// hidden mode; otherwise restricted.
PageVerdict page_verdict(const AppState& state, const Viewer& viewer, std::string_view slug);

// The page gate (engine/page_gate.hpp) over the server's index and access
// service, for a caller of the web: every road of the web and the
// live-editing socket asks it, none keeps its own check.
using engine::GateAction;
using engine::kCollisionCode;
using engine::kCollisionText;
using engine::Sight;
using engine::Verdict;
Verdict resolve(const AppState& state, const engine::VaultIndex& index, std::string_view name,
                const std::optional<Caller>& caller, GateAction action);
// The same over the index in service.
Verdict resolve(const AppState& state, std::string_view name, const std::optional<Caller>& caller, GateAction action);

// The caller a road asks about in collaborative mode: the signed-in one,
// else "anonymous"; none in single-user mode.
std::optional<Caller> gate_caller(const AppState& state, const std::optional<Caller>& signed_in);

}  // namespace skav::web
