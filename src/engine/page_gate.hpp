// The page gate: the one question every road into the vault asks of a
// page name, whichever front carries it (the web routes, the live-editing
// socket, the MCP tools and resources). It resolves the name to one vault
// file (locate_page, the resolution the page view uses), refuses a name
// that leads out of the vault, and asks the access service once. It
// answers nothing itself: each road turns the verdict into its own reply,
// a hidden page into exactly the reply of a missing one, a restricted one
// into its refusal.
//
// Showing a page's text needs read; an edit needs read and edit, so a rule
// that denies reading denies editing whatever the role grants.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/page_lookup.hpp"
#include "engine/vault_index.hpp"

namespace skav::acl {
class AccessControl;
class AclPages;
}  // namespace skav::acl

namespace skav::engine {

enum class Sight { show, hidden, restricted, missing, refused };
enum class GateAction { read, edit };

// Who asks, as each front knows them: a signed-in user or a token's
// collaborator, and whether an agent asks on their behalf.
struct GateCaller {
  std::string user_id;
  bool agent = false;
};

// What the gate resolves over: the index and its root, and the access
// service with the question pages of that index. Without an access
// service every page in the vault shows. A front that finds its files
// itself (judge) may give no index; then no edit is refused for a name
// collision.
struct GateScope {
  const VaultIndex* index = nullptr;
  const std::string& root;
  acl::AccessControl* control = nullptr;
  const acl::AclPages* pages = nullptr;
  // The root held open by the front, for the checks on disk to start
  // from it; none: they start from `root`'s path.
  const fs::ConfinedRoot* held = nullptr;
};

struct Verdict {
  Sight sight = Sight::missing;
  std::optional<std::size_t> file{};  // the page's record, when found and shown
  std::string rel{};                  // the vault-relative file the name stands for
  std::string key{};                  // the page's slug
  std::string page{};                 // the page's name
  bool not_regular = false;           // its file is no regular file (PageTarget)
  // Whether the caller may read the page (also for a missing one, whose
  // rules may govern it before it exists): a write road refuses a page its
  // caller may not read as a name collision. An edit by a caller who may
  // not write there anyway is refused as restricted and readable, as a
  // missing page would be: the collision goes only to callers who could
  // otherwise write there.
  bool readable = true;
  // For an edit: whether the rules let the caller edit a page of that
  // name, whether they may read it or not.
  bool editable = true;

  // What a road that shows the page answers: a hidden page is missing.
  Sight seen() const { return sight == Sight::hidden ? Sight::missing : sight; }
};

// The verdict on `name` for `caller` (none: every page in the vault
// shows). A missing page asked for an edit is refused as hidden when an
// existing page of the same name is one the caller may not read, so that
// no write makes a file beside it.
Verdict resolve(const GateScope& scope, std::string_view name, const std::optional<GateCaller>& caller,
                GateAction action);
// The same verdict on a target the front found (file_target).
Verdict judge(const GateScope& scope, PageTarget target, const std::optional<GateCaller>& caller, GateAction action);

// The read decision of a page (by slug) for a caller: show, hidden (the
// policy hides its title from them, or says nothing and the vault is in
// the hidden mode) or restricted. An agent's questions are its own.
Sight read_sight(acl::AccessControl& control, const acl::AclPages& pages, const std::string& root,
                 const GateCaller& caller, std::string_view slug);

// The refusal of a write to a page the caller may not read, as a page
// collision: its code and text.
inline constexpr std::string_view kCollisionCode = "HIDDEN_PAGE_COLLISION";
inline constexpr std::string_view kCollisionText = "A restricted page with this name already exists. Contact an admin.";

}  // namespace skav::engine
