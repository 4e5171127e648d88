// Access control: whether a user may read or edit a page is decided by
// reasoning over a small theory made for the question: the built-in
// defaults, the vault's policy file `.skav/collab/access.tvl`, the page's
// own rule blocks and facts about the request. No access rule lives in code
// outside that theory.
//
// Every user id and page name is written into the theory through
// escape_tvl_string and compared with conclusions through
// tvl_symbol_text, so a value always reads back as the one symbol it is.
// Pages are named by their canonical form (canonical_page), which the
// questions, the decision cache and the listings share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/glob/glob.hpp"
#include "reason/vault_reasoning.hpp"
#include "types/page.hpp"

namespace skav::acl {

using reason::ConclusionType;
using reason::ProofSource;

enum class Permission : std::uint8_t { read, edit };
// "read", "edit".
std::string_view permission_text(Permission p);

enum class VisibilityMode : std::uint8_t { transparent, mixed, hidden };
// "transparent", "mixed", "hidden".
std::string_view visibility_mode_text(VisibilityMode m);
std::optional<VisibilityMode> parse_visibility_mode(std::string_view text);

// A collaborator's role, lowest first.
enum class Role : std::uint8_t { reader, editor, admin };
std::string_view role_text(Role r);

// What a question needs of the asker's profile. The users library fills
// it: `owner` from the profile, `role` its effective role (the owner
// counting as admin).
struct AclProfile {
  bool owner = false;
  Role role = Role::reader;
};
// Looks a user's profile up: nothing when the user has none; an error (an
// unreadable profile) ends the question with that error.
using ProfileLookup = std::function<Result<std::optional<AclProfile>>(std::string_view user)>;

struct AclQuery {
  std::string user;
  std::string page;      // canonical_page of the page asked about
  std::int64_t now = 0;  // milliseconds since 1970
  Permission permission = Permission::read;
  bool is_agent = false;
};

struct AclDecision {
  bool allowed = false;
  ConclusionType basis = ConclusionType::DefeasiblyNotProvable;
  std::vector<ProofSource> proof;
  friend bool operator==(const AclDecision&, const AclDecision&) = default;
};

enum class Modality : std::uint8_t { permission, prohibition, obligation };

struct DeonticConclusion {
  std::string predicate;
  std::vector<ProofSource> proof;
  Modality modality = Modality::permission;
  ConclusionType basis = ConclusionType::DefeasiblyNotProvable;
};

struct DeonticLists {
  std::vector<DeonticConclusion> prohibitions, permissions, obligations;
};

struct AclEvaluation {
  std::vector<DeonticConclusion> prohibitions, permissions, obligations;
  AclDecision decision;
  reason::VaultReasoning reasoning;
  // The theory holds a time window, so the answer may change with the
  // clock alone: such a decision is never cached.
  bool time_bound = false;
};

enum class TitleVisibility : std::uint8_t { title_hidden, title_visible, title_default };

// Everything a question reads besides the query and the page: where the
// vault is and whose profile is whose.
struct AclContext {
  std::string vault_root;
  ProfileLookup profiles;
};

// --- the name of a page ---------------------------------------------------------

// The one name of a page in every question, cache key and listing: the
// slug of the resolved page's vault-relative path, or of the request's
// slug when no page exists yet (so "Finance" and "finance" are one page).
std::string canonical_page(std::string_view resolved_path_or_request_slug);

// --- steps of a question ----------------------------------------------------------

// The text written between double quotes for a value: CR, LF, "(" and ")"
// dropped, `"` and `\` escaped with a backslash. A value the reader would
// take as a variable (a leading "?", or "_" alone) or as a number gets a
// "(" in front, which can come from nowhere else, so it stays a symbol and
// meets no other value.
std::string escape_tvl_string(std::string_view value);
// The symbol that the escaped value reads back as, as the reasoner shows
// it in a conclusion's text.
std::string tvl_symbol_text(std::string_view value);

// The built-in default rules for one user and page.
std::string default_policy_text(std::string_view user, std::string_view page);

// The path of the policy file below the vault root.
std::string policy_path(const std::string& vault_root);

// Removes `(given (owner ...))` lines, each with a warning on standard
// error: ownership comes from the profile only.
void strip_owner_facts(types::TvlBlock& block);

// The page-block filter (global predicates, cross-page conclusions),
// checked against `page`, the canonical name of the page asked about.
void sanitize_page_tvl_block(types::TvlBlock& block, std::string_view page);

std::vector<std::string> user_scopes_in(std::string_view policy_text, std::string_view user);

// A scope glob compiled; nothing (with a warning) when it is invalid.
std::optional<glob::Glob> compile_scope_glob(std::string_view pattern);

// The now-before/now-meets/active/now-within/now-finishes/now-after facts
// of every `during` window in the blocks at time `now`; `found` tells
// whether any window was seen.
std::string temporal_facts(const std::vector<types::TvlBlock>& blocks, std::int64_t now, bool* found = nullptr);

// Whether a conclusion's text is `predicate(user, page)` with both values
// in their symbol form.
bool conclusion_matches(std::string_view literal, std::string_view predicate, std::string_view user,
                        std::string_view page);

// The modal conclusions about (user, page): obligations all, permissions
// and prohibitions of the asked permission only.
DeonticLists deontic_conclusions(const std::vector<reason::SourcedConclusion>& conclusions, std::string_view user,
                                 std::string_view page, Permission permission);

// --- questions ---------------------------------------------------------------------

// One question: the decision alone. `page_blocks` are the rule blocks of
// the page asked about, `page_names` the canonical names of every page.
Result<AclDecision> check_permission(const AclContext& ctx, const AclQuery& query,
                                     const std::vector<types::TvlBlock>& page_blocks,
                                     const std::vector<std::string>& page_names);

// The same question with the deontic lists and the whole reasoning, for
// explanations.
Result<AclEvaluation> evaluate(const AclContext& ctx, const AclQuery& query,
                               const std::vector<types::TvlBlock>& page_blocks,
                               const std::vector<std::string>& page_names);

// The blocks the question's theory is made of, in order, and whether they
// hold a time window. The reasoning of evaluate runs over exactly these.
struct AclTheory {
  std::vector<types::TvlBlock> blocks;
  bool time_bound = false;
};
Result<AclTheory> assemble_theory(const AclContext& ctx, const AclQuery& query,
                                  const std::vector<types::TvlBlock>& page_blocks,
                                  const std::vector<std::string>& page_names);

// Whether the policy hides the page's title from the user or shows it, at
// `now` (the wall clock when not given); a failed question gives
// title_default. Never fails.
TitleVisibility title_visibility(const AclContext& ctx, std::string_view user, std::string_view page,
                                 const std::vector<types::TvlBlock>& page_blocks,
                                 const std::vector<std::string>& page_names,
                                 std::optional<std::int64_t> now = std::nullopt);
// The same over a finished evaluation of a read question.
TitleVisibility title_visibility_of(const AclEvaluation& evaluation, std::string_view user, std::string_view page);

// The vault's visibility mode: the last valid `visibility-mode` line of the
// policy file, `mixed` without one. Never fails.
VisibilityMode visibility_mode(const std::string& vault_root);
VisibilityMode visibility_mode_in(std::string_view policy_text);

// Milliseconds since 1970 by the wall clock, 0 before 1970.
std::int64_t now_millis();

}  // namespace skav::acl
