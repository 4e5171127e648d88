// The access policy file `.skav/collab/access.tvl` as the program writes and
// reads it: the grant an accepted invitation appends, the file the
// permissions page generates, and the role and scope table read back from
// it. Every change takes the file's lock and replaces the file atomically,
// so concurrent writers never lose each other's lines. Values that could
// change what a line means (a quote, a backslash, a parenthesis, a line
// break) are refused, not cleaned.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json/value.hpp"

namespace skav::acl {

// One row of the permissions table.
struct PermissionEntry {
  std::string user_id;
  std::string role;  // reader, editor or admin
  std::optional<std::string> scope;
  friend bool operator==(const PermissionEntry&, const PermissionEntry&) = default;
};

// User id -> (role, scope), as the policy file's role and scope lines say.
using PermissionTable = std::map<std::string, std::pair<std::string, std::optional<std::string>>>;

// The longest user id the policy file takes.
inline constexpr std::size_t kMaxPolicyUserId = 64;

// A user id written into the policy file: 1 to 64 of a-z, 0-9 and "-".
// Refused as a Usage error "invalid user id '<id>': ...".
Status check_policy_user_id(std::string_view id);
// A role, scope or page pattern written into the policy file: refused
// (Usage) when it holds `"`, `\`, `(`, `)`, CR, LF or NUL; a role, written
// bare, also when it is empty or holds white space. `what` names the value
// in the message ("scope", "role", "page pattern").
Status check_policy_value(std::string_view what, std::string_view value, std::string_view user_id);

// Appends the grant of an accepted invitation: an empty line, the grant
// comment, the role fact, the scope fact (the pattern, `**` without one)
// and, for admins, the admin fact. Refused values leave the file as it was.
Status append_access_grant(const std::string& vault_root, std::string_view user_id, std::string_view role,
                           const std::optional<std::string>& pattern);

// The generated policy text of a permissions table: the two comment lines,
// an empty line, each row's role, scope (when not empty) and admin (for
// admins) facts, then, for a mode of "mixed", "hidden" or "transparent",
// an empty line and the mode fact.
Result<std::string> render_access_policy(const std::vector<PermissionEntry>& rows,
                                         const std::optional<std::string>& visibility_mode);

// The role and scope lines read back; the last line of a kind for a user
// wins, and a user with only a scope line is an editor.
PermissionTable parse_access_policy(std::string_view text);

// Saves a permissions table over the policy file: the generated text, with
// the current visibility mode kept when the request names no known mode,
// and every line the generator does not write (rules, direct grants,
// comments of one's own) carried over after the generated block. Returns
// the text written.
Result<std::string> save_access_policy(const std::string& vault_root, const std::vector<PermissionEntry>& rows,
                                       const std::optional<std::string>& visibility_mode);

// Removes every line naming the user id in double quotes. A missing file
// is left missing.
Status remove_user_from_policy(const std::string& vault_root, std::string_view user_id);

// What the permissions page shows of a user.
struct AdminUser {
  std::string id;
  std::string name;
  bool owner = false;
};
// One object per user, in order: `id`, `name`, `owner`, `role`, `scope`.
// The owner is admin without scope whatever the table says; a user the
// table does not know is an editor without scope.
std::vector<json::Value> admin_user_entries(const std::vector<AdminUser>& users, const PermissionTable& table);

}  // namespace skav::acl
