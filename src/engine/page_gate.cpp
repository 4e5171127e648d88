#include "engine/page_gate.hpp"

#include <vector>

#include "acl/acl.hpp"
#include "acl/cache.hpp"
#include "engine/page_lookup.hpp"
#include "scanner/names.hpp"

namespace skav::engine {

namespace {

bool may_edit(const GateScope& scope, const GateCaller& caller, std::string_view key) {
  return scope.control->can_edit(*scope.pages, caller.user_id, key, caller.agent);
}

// An existing page named like the new one that the caller may not read.
bool collides_with_unreadable(const GateScope& scope, const GateCaller& caller, std::string_view name) {
  if (!scope.index) return false;
  const auto& files = scope.index->files();
  const std::string key = scanner::slug_key(name);
  for (std::size_t i = 0; i < files.size(); ++i)
    if (scanner::slug_key(files[i].page_name) == key &&
        read_sight(*scope.control, *scope.pages, scope.root, caller, scope.index->file_slugs()[i]) != Sight::show)
      return true;
  return false;
}

}  // namespace

Sight read_sight(acl::AccessControl& control, const acl::AclPages& pages, const std::string& root,
                 const GateCaller& caller, std::string_view slug) {
  const std::string& user = caller.user_id;
  if (control.decide_page(pages, user, slug, acl::Permission::read, caller.agent).allowed) return Sight::show;
  const acl::AclPage* page = pages.find(slug);
  const std::string canonical = page ? page->slug : acl::canonical_page(slug);
  std::optional<acl::TitleVisibility> title = control.cache().get_title(user, canonical);
  if (!title) {
    static const std::vector<types::TvlBlock> kNoBlocks;
    title = acl::title_visibility(control.context(), user, canonical, page && page->blocks ? *page->blocks : kNoBlocks,
                                  pages.slugs());
  }
  if (*title == acl::TitleVisibility::title_hidden) return Sight::hidden;
  if (*title == acl::TitleVisibility::title_visible) return Sight::restricted;
  return acl::visibility_mode(root) == acl::VisibilityMode::hidden ? Sight::hidden : Sight::restricted;
}

Verdict resolve(const GateScope& scope, std::string_view name, const std::optional<GateCaller>& caller,
                GateAction action) {
  if (!scope.index) return Verdict{.sight = Sight::missing};
  return judge(scope, locate_page(*scope.index, scope.root, name, scope.held, action == GateAction::edit), caller,
               action);
}

Verdict judge(const GateScope& scope, PageTarget t, const std::optional<GateCaller>& caller, GateAction action) {
  Verdict v;
  v.rel = std::move(t.rel);
  v.key = std::move(t.key);
  v.page = std::move(t.name);
  v.not_regular = t.not_regular;
  if (t.found == PageFound::refused) {
    v.sight = Sight::refused;
    return v;
  }
  const bool found = t.found == PageFound::found;
  v.sight = found ? Sight::show : Sight::missing;
  if (found) v.file = t.file;
  if (!caller || !scope.control || !scope.pages) return v;

  const Sight read = read_sight(*scope.control, *scope.pages, scope.root, *caller, v.key);
  v.readable = read == Sight::show;
  if (action == GateAction::edit) v.editable = may_edit(scope, *caller, v.key);
  // A caller who may not write a page of that name is refused the edit
  // whatever lies there: a page hidden from them (or a namesake of one)
  // is met exactly as a missing page they may not create, and the
  // collision answer goes only to callers who could otherwise write.
  if (action == GateAction::edit && !v.editable) {
    v.sight = Sight::restricted;
    if (!v.readable) {
      v.readable = true;
      v.file.reset();
    }
    return v;
  }
  if (!found) {
    // Reading a page that is not there shows nothing whatever the rules;
    // making it needs both rights, and no unreadable namesake.
    if (action == GateAction::read) return v;
    if (!v.readable) {
      v.sight = read;
    } else if (collides_with_unreadable(scope, *caller, v.page)) {
      v.sight = Sight::hidden;
      v.readable = false;
    }
    return v;
  }
  if (!v.readable) {
    v.sight = read;
    v.file.reset();
    return v;
  }
  return v;
}

}  // namespace skav::engine
