/*
 * Keeps the access requests of a vault as one JSON list that is read whole and written whole. A
 * new request goes through record, which takes the collaboration lock, loads the list, looks for a
 * pending duplicate, appends and saves. load_all takes no lock itself.
 */
#include "user/access_request.hpp"

#include <sys/stat.h>

#include "base/fs/fs.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "types/state_dir.hpp"
#include "user/collab_lock.hpp"
#include "user/invite.hpp"
#include "user/server_key.hpp"

namespace skav::user::access_request {

namespace {

// Replaces the whole file with `list`. The caller must already hold the collaboration lock, or a
// list saved in between is lost.
Status save_unlocked(const std::string& vault_root, const std::vector<AccessRequest>& list) {
  const std::string dir = collab_dir(vault_root);
  if (auto s = types::create_state_dirs(vault_root, dir, 0700); !s)
    return fail(std::move(s.error()).context("failed to create " + dir));
  auto text = json::to_pretty(list);
  if (!text) return fail(text.error().to_error().context("failed to serialize access requests"));
  const std::string path = requests_path(vault_root);
  if (auto s = fs::write_file_atomic(path, *text); !s)
    return fail(std::move(s.error()).context("failed to write " + path));
  return {};
}

}  // namespace

std::string requests_path(const std::string& vault_root) {
  return fs::join_path(vault_root, ".skav/collab/access-requests.json");
}

Result<std::vector<AccessRequest>> load_all(const std::string& vault_root) {
  const std::string path = requests_path(vault_root);
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::vector<AccessRequest>();
  auto text = fs::read_text_file(path);
  if (!text) return fail(std::move(text.error()).context("failed to read " + path));
  // A blank file counts as an empty list, not as a parse error.
  if (text::trim_white_space(*text).empty()) return std::vector<AccessRequest>();
  auto list = json::from_text<std::vector<AccessRequest>>(*text);
  if (!list) return fail(list.error().to_error().context("failed to parse " + path));
  return std::move(*list);
}

Result<bool> record(const std::string& vault_root, std::string_view user_id, std::string_view name,
                    std::string_view page) {
  // Taken before the load and held until return, so the list that is saved is built on the newest
  // one.
  auto lock = lock_collab(vault_root);
  if (!lock) return fail(std::move(lock.error()));
  auto list = load_all(vault_root);
  // A file that fails to parse ends the call here, before the save could replace it.
  if (!list) return fail(std::move(list.error()));
  // Only a pending request for the same page blocks a new one; after any other status the user can
  // ask again, and the older entry stays.
  for (const AccessRequest& r : *list)
    if (r.user == user_id && r.page == page && r.status == "pending") return false;
  list->push_back(AccessRequest{std::string(user_id), std::string(name), std::string(page),
                                time::utc_timestamp(static_cast<std::int64_t>(time::unix_seconds_now())), "pending"});
  if (auto s = save_unlocked(vault_root, *list); !s) return fail(std::move(s.error()));
  return true;
}

}  // namespace skav::user::access_request
