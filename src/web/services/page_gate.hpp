// The page gate: the one question every road into the vault asks of a
// page name. It resolves the name to one vault file (engine::locate_page,
// the resolution the page view uses), refuses a name that leads out of the
// vault, and asks the access service once. It answers nothing itself: each
// road turns the verdict into its own reply, a hidden page into exactly the
// reply of a missing one, a restricted one into its 403.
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
#include "web/app_state.hpp"
#include "web/sign_in.hpp"

namespace skav::web {

enum class Sight { show, hidden, restricted, missing, refused };
enum class GateAction { read, edit };

struct Verdict {
  Sight sight = Sight::missing;
  std::optional<std::size_t> file;  // the page's record, when found and shown
  std::string rel;                  // the vault-relative file the name stands for
  std::string key;                  // the page's slug
  std::string page;                 // the page's name
  // Whether the caller may read the page (also for a missing one, whose
  // rules may govern it before it exists): a write road refuses a page its
  // caller may not read as a name collision.
  bool readable = true;
  // For an edit: whether the rules let the caller edit a page of that
  // name, whether they may read it or not.
  bool editable = true;

  // What a road that shows the page answers: a hidden page is missing.
  Sight seen() const { return sight == Sight::hidden ? Sight::missing : sight; }
};

// The verdict on `name` over `index` for `caller` (none: single-user mode,
// where every page in the vault shows). A missing page asked for an edit
// is refused as hidden when an existing page of the same name is one the
// caller may not read, so that no write makes a file beside it.
Verdict resolve(const AppState& state, const engine::VaultIndex& index, std::string_view name,
                const std::optional<Caller>& caller, GateAction action);
// The same over the index in service.
Verdict resolve(const AppState& state, std::string_view name, const std::optional<Caller>& caller,
                GateAction action);

// The caller a road asks about in collaborative mode: the signed-in one,
// else "anonymous"; none in single-user mode.
std::optional<Caller> gate_caller(const AppState& state, const std::optional<Caller>& signed_in);

// The refusal of a write to a page the caller may not read, as a page
// collision: its code and text.
inline constexpr std::string_view kCollisionCode = "HIDDEN_PAGE_COLLISION";
inline constexpr std::string_view kCollisionText = "A restricted page with this name already exists. Contact an admin.";

}  // namespace skav::web
