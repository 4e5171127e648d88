/*
 * Turns the access rules into what a web view can use: a yes or no for one page, or tables of the
 * pages denied to a user. AccessGate keeps the question pages of one vault index, the denied
 * tables per user and the narrowed indexes under one mutex, which denied and twin let go while
 * they compute. viewer_for puts a user's tables into a Viewer, whose methods answer from them
 * without asking the rules again. page_verdict and resolve do ask, through the engine's gate
 * functions, but not outside collaborative mode.
 */
#include "web/services/access.hpp"

#include <set>

#include "merkle/blake3.hpp"
#include "user/profile.hpp"

namespace skav::web {

namespace {

// Reader is also the answer for a value outside the cases.
acl::Role acl_role(user::Role r) {
  switch (r) {
    case user::Role::Admin: return acl::Role::admin;
    case user::Role::Editor: return acl::Role::editor;
    case user::Role::Reader: break;
  }
  return acl::Role::reader;
}

// Falls back to Hidden, so a mode without a case shows less rather than more.
render::Visibility render_visibility(acl::VisibilityMode m) {
  switch (m) {
    case acl::VisibilityMode::transparent: return render::Visibility::Transparent;
    case acl::VisibilityMode::mixed: return render::Visibility::Mixed;
    case acl::VisibilityMode::hidden: break;
  }
  return render::Visibility::Hidden;
}

// An unmatched kind hides here too.
engine::context::DenialKind denial_kind(acl::TreeRestriction r) {
  switch (r) {
    case acl::TreeRestriction::grayed: return engine::context::DenialKind::Grayed;
    case acl::TreeRestriction::locked: return engine::context::DenialKind::Locked;
    case acl::TreeRestriction::hidden: break;
  }
  return engine::context::DenialKind::Hidden;
}

std::shared_ptr<const IndexedPages> current_pages(const AppState& state) {
  return state.access->pages(state.index->read());
}

bool allowed(const AppState& state, const Caller& caller, std::string_view page, acl::Permission p) {
  auto pages = current_pages(state);
  return state.access->control().decide_page(pages->pages, caller.user_id, page, p, caller.agent).allowed;
}

// The digest of everything the tables are made from, in map order.
std::string tables_key(const acl::AccessControl::Restrictions& r) {
  if (r.names.empty() && r.tree.empty()) return {};
  // The kinds go in along with the names and slugs, so a page turning from grayed to locked gives
  // another key although the same pages are denied.
  merkle::Hasher h;
  for (const auto& [name, mode] : r.names) {
    h.update_piece(name);
    h.update_piece(std::to_string(static_cast<int>(mode)));
  }
  h.update_piece("");
  for (const auto& [slug, kind] : r.tree) {
    h.update_piece(slug);
    h.update_piece(std::to_string(static_cast<int>(kind)));
  }
  return h.finalize().to_hex();
}

}  // namespace

// The lambda owns a copy of vault_root, since it outlives this call. It keeps two cases apart: a
// profile that fails to load is an error, while a user without one is an empty answer.
acl::AclContext acl_context(const std::string& vault_root) {
  return acl::AclContext{vault_root, [vault_root](std::string_view user) -> Result<std::optional<acl::AclProfile>> {
                           auto profile = user::load_profile(vault_root, user);
                           if (!profile) return fail(std::move(profile.error()));
                           if (!*profile) return std::optional<acl::AclProfile>();
                           return std::optional<acl::AclProfile>(acl::AclProfile{
                               (*profile)->owner, acl_role(user::effective_role(**profile, vault_root))});
                         }};
}

std::shared_ptr<const IndexedPages> AccessGate::pages(const std::shared_ptr<const engine::VaultIndex>& index) {
  std::lock_guard lock(mu_);
  // The lock is held while a new set is made, so callers arriving together share it. denied and
  // twin compare the pointer returned here, so a new set also retires the tables and twins of the
  // old one.
  if (!pages_ || pages_->index != index)
    pages_ = std::make_shared<const IndexedPages>(IndexedPages{index, acl::AclPages::of(index->files())});
  return pages_;
}

std::shared_ptr<const DeniedTables> AccessGate::denied(const std::shared_ptr<const IndexedPages>& pages,
                                                       std::string_view user) {
  acl::AclDecisionCache& cache = control_.cache();
  // The sync comes before the generation is read, so a change it brings in already counts in the
  // number that kept tables are compared with.
  cache.sync_policy(control_.context().vault_root);
  const std::uint64_t generation = cache.generation();
  {
    // Held for the lookup alone. twin below takes the same mutex, which is not recursive, so
    // calling it under this lock would deadlock.
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(user);
        it != kept_.end() && it->second.pages == pages && it->second.generation == generation)
      return it->second.tables;
  }
  bool kept = false;
  const auto r = control_.restrictions(pages->pages, user, &kept);
  auto tables = std::make_shared<DeniedTables>();
  // The full tables still list hidden pages, while remaining leaves them out. With A hidden and B
  // locked, names and slugs hold both, index lacks A, and remaining holds B alone.
  for (const auto& [name, mode] : r.names) tables->names.add(name, render_visibility(mode));
  for (const auto& [slug, kind] : r.tree) tables->slugs.emplace(slug, denial_kind(kind));
  tables->key = tables_key(r);
  if (!r.hidden.empty()) {
    tables->index = twin(pages, r.hidden);
    std::set<std::string_view> hidden_slugs;
    // The number is a position in the question pages and in the index's files alike, so both lists
    // have to keep the same order.
    for (const std::size_t i : r.hidden) {
      hidden_slugs.insert(pages->pages.pages()[i].slug);
      tables->hidden_paths.insert(pages->index->files()[i].path);
    }
    acl::AccessControl::Restrictions rest;
    for (const auto& [name, mode] : r.names)
      if (mode != acl::VisibilityMode::hidden) rest.names.emplace(name, mode);
    for (const auto& [slug, kind] : r.tree)
      if (!hidden_slugs.count(slug)) rest.tree.emplace(slug, kind);
    auto remaining = std::make_shared<DeniedTables>();
    for (const auto& [name, mode] : rest.names) remaining->names.add(name, render_visibility(mode));
    for (const auto& [slug, kind] : rest.tree) remaining->slugs.emplace(slug, denial_kind(kind));
    remaining->key = tables_key(rest);
    tables->remaining = std::move(remaining);
  }
  // The generation is read again: if it moved while the tables were being made, they serve this
  // request but are not kept.
  if (kept && cache.generation() == generation) {
    std::lock_guard lock(mu_);
    // A full map is emptied in one go; tables already handed out live on through their holders'
    // pointers.
    if (kept_.size() >= kMaxKeptUsers) kept_.clear();
    kept_.insert_or_assign(std::string(user), Kept{pages, generation, tables});
  }
  return tables;
}

std::shared_ptr<const engine::VaultIndex> AccessGate::twin(const std::shared_ptr<const IndexedPages>& pages,
                                                           const std::vector<std::size_t>& hidden) {
  {
    std::lock_guard lock(mu_);
    // The hidden positions mean something for one set of pages only, so twins of another set
    // cannot be reused.
    if (twins_of_ != pages) {
      twins_of_ = pages;
      twins_.clear();
    }
    if (auto it = twins_.find(hidden); it != twins_.end()) return it->second;
  }
  // Made outside the lock: a reader's first view pays for it once.
  auto made = engine::without_files(*pages->index, hidden);
  std::lock_guard lock(mu_);
  // The pages may have changed while the lock was free. The twin is still right for this caller,
  // but must not be filed among those of the new pages.
  if (twins_of_ != pages) return made;
  if (twins_.size() >= kMaxTwins) twins_.clear();
  // If another thread filed the same twin first, try_emplace keeps that one and both callers share
  // it.
  return twins_.try_emplace(hidden, std::move(made)).first->second;
}

bool may_read(const AppState& state, const Caller& caller, std::string_view page) {
  return allowed(state, caller, page, acl::Permission::read);
}

bool may_edit(const AppState& state, const Caller& caller, std::string_view page) {
  return allowed(state, caller, page, acl::Permission::edit);
}

std::map<std::string, acl::VisibilityMode> restricted_page_names(const AppState& state, std::string_view user) {
  auto pages = current_pages(state);
  return state.access->control().restricted_page_names(pages->pages, user);
}

std::map<std::string, acl::TreeRestriction> restricted_tree_slugs(const AppState& state, std::string_view user) {
  auto pages = current_pages(state);
  return state.access->control().restricted_tree_slugs(pages->pages, user);
}

std::shared_ptr<const engine::VaultIndex> Viewer::index(const AppState& state) const {
  if (denied->index) return denied->index;
  return state.index->read();
}

std::function<bool(std::string_view)> Viewer::unseen_paths() const {
  if (denied->hidden_paths.empty()) return {};
  // The lambda holds its own reference to the tables, so it may outlive the Viewer.
  return [denied = denied](std::string_view path) { return denied->hides_path(path); };
}

bool DeniedTables::hides_name(std::string_view name) const {
  const render::Visibility* v = names.find(name);
  return v && *v == render::Visibility::Hidden;
}

bool DeniedTables::hides_path(std::string_view path) const {
  if (hidden_paths.count(path)) return true;
  // Tries the tail after each slash in turn: docs/notes/a.md matches a hidden notes/a.md at the
  // first slash.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    if (hidden_paths.count(path.substr(slash + 1))) return true;
  return false;
}

bool DeniedTables::hides_slug(std::string_view slug) const {
  auto it = slugs.find(slug);
  // Grayed and locked slugs are in the map too, but they may be named, so they answer false.
  return it != slugs.end() && it->second == engine::context::DenialKind::Hidden;
}

const std::shared_ptr<const DeniedTables>& no_denials() {
  static const auto none = std::make_shared<const DeniedTables>();
  return none;
}

bool Viewer::hides_slug(std::string_view slug) const { return over_view().hides_slug(slug); }

Viewer::NodeShow Viewer::graph_node(std::string_view name) const {
  const render::Visibility* v = over_view().names.find(name);
  if (!v) return NodeShow::shown;
  return *v == render::Visibility::Hidden ? NodeShow::omitted : NodeShow::restricted;
}

Viewer viewer_for(const AppState& state, const std::optional<Caller>& caller) {
  Viewer v;
  // The default Viewer already carries the tables of no_denials, so denied points at a table on
  // this path too.
  if (!state.collab || !caller) return v;
  v.caller = caller;
  v.denied = state.access->denied(current_pages(state), v.caller->user_id);
  return v;
}

PageVerdict page_verdict(const AppState& state, const Viewer& viewer, std::string_view slug) {
  if (!state.collab || !viewer.caller) return PageVerdict::show;
  auto pages = current_pages(state);
  switch (engine::read_sight(state.access->control(), pages->pages, *state.vault_root, *viewer.caller, slug)) {
    case Sight::show: return PageVerdict::show;
    case Sight::hidden: return PageVerdict::hidden;
    // A sight that neither shows nor hides ends as restricted.
    default: break;
  }
  return PageVerdict::restricted;
}

Verdict resolve(const AppState& state, const engine::VaultIndex& index, std::string_view name,
                const std::optional<Caller>& caller, GateAction action) {
  // Stays in scope until the return, because the gate scope holds bare pointers into it. When it
  // is null, the gate gets neither access control nor a caller.
  std::shared_ptr<const IndexedPages> pages;
  std::optional<Caller> asking;
  if (caller && state.collab && state.access) {
    pages = current_pages(state);
    asking = caller;
  }
  const engine::GateScope scope{.index = &index,
                                .root = *state.vault_root,
                                .control = pages ? &state.access->control() : nullptr,
                                .pages = pages ? &pages->pages : nullptr};
  return engine::resolve(scope, name, asking, action);
}

Verdict resolve(const AppState& state, std::string_view name, const std::optional<Caller>& caller, GateAction action) {
  // Held in a local so that the index outlives the call working on a reference to it.
  const auto index = state.index->read();
  return resolve(state, *index, name, caller, action);
}

std::optional<Caller> gate_caller(const AppState& state, const std::optional<Caller>& signed_in) {
  if (!state.collab) return std::nullopt;
  // A reader who is not signed in still gets a name here, because resolve hands the gate no access
  // control when there is no caller.
  return signed_in ? *signed_in : Caller{.user_id = "anonymous"};
}

}  // namespace skav::web
