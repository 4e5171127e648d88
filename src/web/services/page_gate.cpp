/*
 * Turns a page name, a caller and an action into one verdict. The name is first located in the
 * index; only then are the access rules asked, for reading and, if wanted, for editing, and the
 * answers are folded into the sight. Without a caller or an access service, the location alone
 * decides.
 */
#include "web/services/page_gate.hpp"

#include "acl/acl.hpp"
#include "base/text/find.hpp"
#include "web/access.hpp"

namespace skav::web {

namespace {

// The read decision of a page (by slug) as the views draw it.
Sight read_sight(const AppState& state, const Caller& caller, std::string_view key) {
  Viewer viewer;
  viewer.caller = caller;
  switch (page_verdict(state, viewer, key)) {
    case PageVerdict::show: return Sight::show;
    case PageVerdict::hidden: return Sight::hidden;
    case PageVerdict::restricted: break;
  }
  return Sight::restricted;
}

// Needs `state.access` to be set; resolve() returns before calling this when it is not.
bool may_edit(const AppState& state, const Caller& caller, std::string_view key) {
  auto pages = state.access->pages(state.index->read());
  return state.access->control().decide_page(pages->pages, caller.user_id, key, acl::Permission::edit, caller.agent)
      .allowed;
}

// An existing page named like the new one that the caller may not read.
bool collides_with_unreadable(const AppState& state, const engine::VaultIndex& index, const Caller& caller,
                              std::string_view name) {
  const auto& files = index.files();
  // Files and slugs are parallel lists, so one index serves both. The name is compared first, so
  // the rules are asked only for namesakes.
  for (std::size_t i = 0; i < files.size(); ++i)
    if (text::ascii_iequals(files[i].page_name, name) && read_sight(state, caller, index.file_slugs()[i]) != Sight::show)
      return true;
  return false;
}

}  // namespace

std::optional<Caller> gate_caller(const AppState& state, const std::optional<Caller>& signed_in) {
  if (!state.collab) return std::nullopt;
  return signed_in ? *signed_in : Caller{.user_id = "anonymous"};
}

Verdict resolve(const AppState& state, const engine::VaultIndex& index, std::string_view name,
                const std::optional<Caller>& caller, GateAction action) {
  engine::PageTarget t = engine::locate_page(index, *state.vault_root, name);
  Verdict v;
  v.rel = std::move(t.rel);
  v.key = std::move(t.key);
  v.page = std::move(t.name);
  if (t.found == engine::PageFound::refused) {
    v.sight = Sight::refused;
    return v;
  }
  const bool found = t.found == engine::PageFound::found;
  v.sight = found ? Sight::show : Sight::missing;
  if (found) v.file = t.file;
  // `readable` and `editable` keep their default of true here.
  if (!caller || !state.access) return v;

  const Sight read = read_sight(state, *caller, v.key);
  v.readable = read == Sight::show;
  // For a read, `editable` stays true, so the last check below cannot turn a shown page into a
  // restricted one.
  if (action == GateAction::edit) v.editable = may_edit(state, *caller, v.key);
  if (!found) {
    // Reading a page that is not there shows nothing whatever the rules;
    // making it needs both rights, and no unreadable namesake.
    if (action == GateAction::read) return v;
    // The order matters: a missing page that is readable but not editable, with an unreadable
    // namesake, comes out as hidden and not as restricted.
    if (!v.readable) {
      v.sight = read;
    } else if (collides_with_unreadable(state, index, *caller, v.page)) {
      v.sight = Sight::hidden;
      v.readable = false;
    } else if (!v.editable) {
      v.sight = Sight::restricted;
    }
    return v;
  }
  if (!v.readable) {
    v.sight = read;
    // Dropping the index keeps a road from reaching the record of a page its caller may not read.
    v.file.reset();
    return v;
  }
  if (!v.editable) v.sight = Sight::restricted;
  return v;
}

Verdict resolve(const AppState& state, std::string_view name, const std::optional<Caller>& caller,
                GateAction action) {
  // The local keeps this index alive, and the same one in use, for the whole decision.
  const auto index = state.index->read();
  return resolve(state, *index, name, caller, action);
}

}  // namespace skav::web
