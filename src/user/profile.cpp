/*
 * Keeps one directory per user under the vault's state directory, with a profile.json inside, and
 * works out a user's role. Searches by name, owner or admin read the profiles anew through
 * list_profiles; nothing is cached. The role comes from the owner flag or from a line of the
 * access file. Saving replaces the whole profile, so a change to an existing one should go through
 * update_profile, which holds the users lock from load to save.
 */
#include "user/profile.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/fs/dir.hpp"
#include "base/log.hpp"
#include "base/text/text.hpp"
#include "types/state_dir.hpp"
#include "user/random.hpp"

namespace skav::user {

namespace {

// The slug may take 64 bytes less "-" and the 8 hex digits.
constexpr std::size_t kMaxSlugBytes = max_user_id_bytes - 9;

// stat follows links, so a link to nowhere counts as absent, as does a path that stat can't reach.
bool exists(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Error with_path(Error cause, std::string_view what, const std::string& path) {
  return std::move(cause).context(fmt::format("{}{}", what, path));
}

Error bad_id(std::string_view id) {
  return Error::problem(ErrorKind::Usage, fmt::format("invalid user id '{}': not a plain name", id));
}

}  // namespace

// Case doesn't matter but spaces do: "Admin" is accepted and " admin" is not, so callers must trim
// first.
Result<Role> Role::parse(std::string_view text) {
  const std::string lower = text::to_lower(text);
  if (lower == "reader") return Role(Reader);
  if (lower == "editor") return Role(Editor);
  if (lower == "admin") return Role(Admin);
  return fail(ErrorKind::Usage, fmt::format("invalid role '{}': expected reader, editor, or admin", text));
}

std::string_view Role::as_str() const {
  switch (v_) {
    case Reader: return "reader";
    case Editor: return "editor";
    case Admin: return "admin";
  }
  return "reader";
}

// Makes sure an id is a single path component, so that joining it to the users directory can't
// lead elsewhere: ".." and "a/b" fail, "a..b" passes. Whether the user exists is not tested.
bool is_plain_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::string users_dir(const std::string& vault_root) { return fs::join_path(types::state_dir(vault_root), "users"); }

std::string user_dir(const std::string& vault_root, std::string_view id) {
  return fs::join_path(users_dir(vault_root), id);
}

std::string profile_path(const std::string& vault_root, std::string_view id) {
  return fs::join_path(user_dir(vault_root, id), "profile.json");
}

// Has three outcomes: an error for a file that can't be read or parsed, an empty optional for no
// such user, or the profile. A malformed id counts as no such user.
Result<std::optional<UserProfile>> load_profile(const std::string& vault_root, std::string_view id) {
  if (!is_plain_id(id)) return std::optional<UserProfile>();
  const std::string path = profile_path(vault_root, id);
  if (!exists(path)) return std::optional<UserProfile>();
  auto text = fs::read_text_file(path);
  if (!text) return fail(with_path(text.error(), "failed to read profile: ", path));
  auto profile = json::from_text<UserProfile>(*text);
  if (!profile) return fail(with_path(profile.error().to_error(), "failed to parse profile: ", path));
  return std::optional<UserProfile>(std::move(*profile));
}

// The directory follows from profile.id, so saving under a changed id writes a second directory
// and leaves the old one. Takes no lock itself.
Status save_profile(const std::string& vault_root, const UserProfile& profile) {
  if (!is_plain_id(profile.id)) return fail(bad_id(profile.id));
  const std::string dir = user_dir(vault_root, profile.id);
  if (auto s = types::create_state_dirs(vault_root, dir, 0700); !s)
    return fail(with_path(s.error(), "failed to create user directory: ", dir));
  auto text = json::to_pretty(profile);
  if (!text) return fail(text.error().to_error().context("failed to serialize user profile"));
  const std::string path = fs::join_path(dir, "profile.json");
  if (auto s = fs::write_file_atomic(path, *text); !s)
    return fail(with_path(s.error(), "failed to write profile: ", path));
  return {};
}

Result<std::vector<UserProfile>> list_profiles(const std::string& vault_root, const WarningSink& warn) {
  std::vector<UserProfile> out;
  const std::string dir = users_dir(vault_root);
  if (!exists(dir)) return out;
  auto entries = fs::list_dir(dir);
  if (!entries) return fail(with_path(entries.error().error(), "failed to read users directory: ", dir));
  for (const fs::DirEntry& e : *entries) {
    const std::string entry = fs::join_path(dir, e.name);
    fs::EntryType type = e.type;
    // Some file systems don't report the entry type. lstat rather than stat keeps a link to a
    // directory from passing as one.
    if (type == fs::EntryType::Unknown) {
      struct ::stat st {};
      if (::lstat(entry.c_str(), &st) != 0) return fail(Error::from_errno(errno));
      type = S_ISDIR(st.st_mode) ? fs::EntryType::Directory : fs::EntryType::Other;
    }
    if (type != fs::EntryType::Directory) continue;  // plain files and links
    const std::string path = fs::join_path(entry, "profile.json");
    if (!exists(path)) continue;
    auto text = fs::read_text_file(path);
    // An unreadable file ends the listing with an error, while a malformed one is logged and
    // skipped, so that it doesn't hide the other users.
    if (!text) return fail(text.error());
    auto profile = json::from_text<UserProfile>(*text);
    if (!profile) {
      const std::string line = fmt::format("WARN: skipping malformed profile {}: {}", path, profile.error().display());
      log_line(warn, line);
      continue;
    }
    out.push_back(std::move(*profile));
  }
  // Oldest first; equal times keep the order of the directory listing. When names repeat,
  // find_profile_by_name therefore returns the oldest match.
  std::stable_sort(out.begin(), out.end(),
                   [](const UserProfile& a, const UserProfile& b) { return a.created_at < b.created_at; });
  return out;
}

// Removes everything in the user's directory, the passkeys included. A user who is already gone
// counts as success, so the call can be repeated.
Status remove_profile(const std::string& vault_root, std::string_view id) {
  if (!is_plain_id(id)) return fail(bad_id(id));
  const std::string dir = user_dir(vault_root, id);
  struct ::stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {};
  if (auto s = fs::remove_tree(dir); !s) return fail(with_path(s.error(), "failed to remove user directory: ", dir));
  return {};
}

Result<bool> owner_exists(const std::string& vault_root) {
  auto all = list_profiles(vault_root);
  if (!all) return fail(std::move(all.error()));
  return std::any_of(all->begin(), all->end(), [](const UserProfile& p) { return p.owner; });
}

Result<std::optional<UserProfile>> find_profile_by_name(const std::string& vault_root, std::string_view name) {
  auto all = list_profiles(vault_root);
  if (!all) return fail(std::move(all.error()));
  const std::string query = text::to_lower(name);
  for (UserProfile& p : *all)
    if (text::to_lower(p.name) == query) return std::optional<UserProfile>(std::move(p));
  return std::optional<UserProfile>();
}

// A failed listing gives an empty result too, so an empty list doesn't prove that there is no
// admin.
std::vector<std::string> admin_names(const std::string& vault_root) {
  std::vector<std::string> names;
  auto all = list_profiles(vault_root);
  if (!all) return names;
  for (const UserProfile& p : *all)
    if (p.owner || effective_role(p, vault_root) == Role::Admin) names.push_back(p.name);
  return names;
}

// An owner is admin whatever the access file says; without a readable file or a matching line the
// role is reader. For the id "ada-1f2e3d4c", the line (given (role "ada-1f2e3d4c" editor)) leaves
// "editor))" after the closing quote, and stripping the parentheses gives editor.
Role effective_role(const UserProfile& profile, const std::string& vault_root) {
  if (profile.owner) return Role::Admin;
  auto text = fs::read_text_file(fs::join_path(vault_root, ".skav/collab/access.tvl"));
  if (!text) return Role::Reader;
  constexpr std::string_view prefix = "(given (role ";
  std::string_view rest_of_file = *text;
  while (!rest_of_file.empty()) {
    const std::size_t nl = rest_of_file.find('\n');
    std::string_view line = rest_of_file.substr(0, nl);
    rest_of_file = nl == std::string_view::npos ? std::string_view() : rest_of_file.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (line.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = line.substr(prefix.size());
    const std::size_t open = rest.find('"');
    if (open == std::string_view::npos) continue;
    const std::size_t close = rest.find('"', open + 1);
    if (close == std::string_view::npos) continue;
    if (rest.substr(open + 1, close - open - 1) != profile.id) continue;
    std::string_view role = text::trim_white_space(rest.substr(close + 1));
    while (!role.empty() && role.back() == ')') role.remove_suffix(1);
    role = text::trim_white_space(role);
    // The first line for this id with a known role wins; one with an unknown role is passed over
    // and the search goes on.
    if (auto r = Role::parse(role)) return *r;
  }
  return Role::Reader;
}

// "Ada  Lovelace!" becomes "ada--lovelace", collapses to "ada-lovelace" and gets a hyphen and 8
// random hex digits. Bytes outside ASCII are dropped, so a name without ASCII letters or digits
// yields the suffix alone.
std::string generate_user_id(std::string_view name) {
  std::string slug;
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') slug += ascii_lower_char(ch);
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug += static_cast<char>(c);
    else if (c == ' ' || c == '-' || c == '_') slug += '-';
  }
  std::string collapsed;
  for (char c : slug)
    if (c != '-' || (!collapsed.empty() && collapsed.back() != '-')) collapsed += c;
  // The cut may leave a hyphen at the end: drop trailing ones after it.
  if (collapsed.size() > kMaxSlugBytes) collapsed.resize(kMaxSlugBytes);
  while (!collapsed.empty() && collapsed.back() == '-') collapsed.pop_back();
  const std::string suffix = random_hex(4);
  return collapsed.empty() ? suffix : collapsed + "-" + suffix;
}

// The directory has to exist before the lock file in it can be opened. The caller must keep the
// returned lock for as long as its work on the users lasts.
Result<fs::FileLock> lock_users(const std::string& vault_root) {
  const std::string dir = users_dir(vault_root);
  if (auto s = types::create_state_dirs(vault_root, dir, 0700); !s)
    return fail(with_path(s.error(), "failed to create users directory: ", dir));
  const std::string path = fs::join_path(dir, ".lock");
  auto lock = fs::FileLock::acquire(path);
  if (!lock) return fail(with_path(lock.error(), "failed to open lock file: ", path));
  return std::move(*lock);
}

// Load, change and save run under one lock, so that two calls can't overwrite each other's result.
// If `change` fails, nothing is written.
Status update_profile(const std::string& vault_root, std::string_view id,
                      const std::function<Status(UserProfile&)>& change) {
  auto lock = lock_users(vault_root);
  if (!lock) return fail(std::move(lock.error()));
  auto profile = load_profile(vault_root, id);
  if (!profile) return fail(std::move(profile.error()));
  if (!*profile) return fail(ErrorKind::NotFound, fmt::format("user '{}' not found", id));
  if (auto s = change(**profile); !s) return s;
  return save_profile(vault_root, **profile);
}

}  // namespace skav::user
