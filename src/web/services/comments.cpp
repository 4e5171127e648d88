/*
 * Keeps each page's comments as a JSON list in a file of its own, signs them with a keyed hash and
 * drops old ones. The page name becomes a file stem through `comment_stem`, and the same stem goes
 * into the signature, so a comment is bound to the file it is kept in. Adding and pruning take the
 * file's lock, load the list, change it and replace the file before letting go. Loading and saving
 * through the public `load` and `save` take no lock. A signature that fails does not hide a
 * comment: `to_views` passes it on, marked as unverified.
 */
#include "web/services/comments.hpp"

#include <cerrno>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto/crypto.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "base/time/time.hpp"
#include "scanner/names.hpp"
#include "types/state_dir.hpp"

namespace skav::web::comments {

namespace {

// Follows links, so a link that leads nowhere counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool only_white_space(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

std::int64_t now_seconds() {
  const std::time_t t = std::time(nullptr);
  // `time` returns -1 on failure; taken as 0, it makes the prune cutoff the epoch.
  return t < 0 ? 0 : static_cast<std::int64_t>(t);
}

// An add or prune of one file holds its lock file across the read and the
// replace. Lock files stay, as those of fs::FileLock do (one removed
// while another add waits on it would let two adds in at once), so they
// live in .skav/locks/comments, out of the comments folder.
Result<fs::FileLock> lock_file(const std::string& path) {
  // Two parents up from ".skav/comments/x.json" is ".skav", so the lock becomes
  // ".skav/locks/comments/x.json.lock".
  const std::string dir = fs::join_path(fs::join_path(fs::parent_dir(fs::parent_dir(path)), "locks"), "comments");
  if (auto made = fs::create_dirs(dir); !made) return fail(std::move(made.error()).context("failed to lock " + path));
  auto lock = fs::FileLock::acquire(fs::join_path(dir, path.substr(path.rfind('/') + 1) + ".lock"));
  if (!lock) return fail(std::move(lock.error()).context("failed to lock " + path));
  return std::move(*lock);
}

Result<std::vector<Comment>> load_file(const std::string& path) {
  if (!exists(path)) return std::vector<Comment>{};
  auto text = fs::read_text_file(path);
  if (!text) return fail(std::move(text.error()).context("failed to read " + path));
  // A blank file is an empty list, but text that does not parse is an error. `add_at` and
  // `prune_file` then stop before saving, so an unreadable file is not overwritten.
  if (only_white_space(*text)) return std::vector<Comment>{};
  auto list = json::from_text<std::vector<Comment>>(*text);
  if (!list) return fail(list.error().to_error().context("failed to parse " + path));
  return std::move(*list);
}

Status create_dir(const std::string& vault_root) {
  const std::string dir = comments_dir(vault_root);
  if (auto made = types::create_state_dirs(vault_root, dir); !made)
    return fail(std::move(made.error()).context("failed to create " + dir));
  return {};
}

Status save_file(const std::string& vault_root, const std::string& path, const std::vector<Comment>& list) {
  if (auto made = create_dir(vault_root); !made) return made;
  // An empty list is stored as no file at all, which `load_file` reads back as empty. ENOENT is
  // fine here, since the file being gone is the wanted result.
  if (list.empty()) {
    if (!exists(path)) return {};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(Error::from_errno(errno).context("failed to remove " + path));
    return {};
  }
  auto text = json::to_pretty(list);
  if (!text) return fail(text.error().to_error().context("failed to serialize comments"));
  if (auto written = fs::write_file_atomic(path, *text); !written)
    return fail(std::move(written.error()).context("failed to write " + path));
  return {};
}

Result<std::uint64_t> prune_file(const std::string& vault_root, const std::string& path, const std::string& cutoff) {
  // Asked before locking, so a missing file gets no lock file. Should it vanish after this,
  // `load_file` gives an empty list and nothing is dropped.
  if (!exists(path)) return std::uint64_t{0};
  auto lock = lock_file(path);
  if (!lock) return fail(std::move(lock.error()));
  auto list = load_file(path);
  if (!list) return fail(std::move(list.error()));
  std::vector<Comment> kept;
  kept.reserve(list->size());
  for (Comment& c : *list)
    if (c.at >= cutoff) kept.push_back(std::move(c));
  // Entries moved out of `list` still count in its size, so the difference is the number dropped.
  // At zero the file is left untouched.
  const std::uint64_t dropped = list->size() - kept.size();
  if (dropped == 0) return std::uint64_t{0};
  if (auto saved = save_file(vault_root, path, kept); !saved) return fail(std::move(saved.error()));
  return dropped;
}

}  // namespace

std::string compute_hmac(std::string_view key, std::string_view page, std::string_view user, std::string_view text,
                         std::string_view at) {
  // Each part with its length before it: no bytes move from one part to
  // the next without changing the message.
  std::string message(kSignedForm);
  // The stem is signed, not the page as given, so spellings that share a file also share
  // signatures. User "ab" with text "c" adds "2:ab1:c", while "a" with "bc" adds "1:a2:bc".
  const std::string stem = comment_stem(page);
  for (std::string_view part : {std::string_view(stem), user, text, at})
    message.append(std::to_string(part.size())).append(":").append(part);
  return crypto::hex_encode(crypto::hmac_sha256(key, message));
}

std::string comment_stem(std::string_view page) {
  if (page.find('\0') != std::string_view::npos) return "invalid";
  std::size_t start = 0;
  while (start <= page.size()) {
    std::size_t end = page.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = page.size();
    // Only a whole segment counts, with either slash as separator: "a/../b" is refused, "a..b" is
    // not. Every refused name gets the same stem.
    if (page.substr(start, end - start) == "..") return "invalid";
    start = end + 1;
  }
  const std::string slug = scanner::page_slug(page);
  std::string stem;
  stem.reserve(slug.size());
  // Slashes become "_", so a "_" already there must be escaped to keep two slugs from sharing a
  // file: "a/b_c" gives "a_b%5Fc", "a_b/c" gives "a%5Fb_c". "%" is escaped as well, or a slug
  // containing "%5F" would match an escaped "_".
  for (char c : slug) {
    switch (c) {
      case '%': stem += "%25"; break;
      case '_': stem += "%5F"; break;
      case '\\': stem += "%5C"; break;
      case '/': stem += '_'; break;
      default: stem += c;
    }
  }
  return stem.empty() ? "invalid" : stem;
}

std::string comments_dir(const std::string& vault_root) { return types::state_dir(vault_root) + "/comments"; }

std::string comments_path(const std::string& vault_root, std::string_view page) {
  return comments_dir(vault_root) + "/" + comment_stem(page) + ".json";
}

Result<std::vector<Comment>> load(const std::string& vault_root, std::string_view page) {
  return load_file(comments_path(vault_root, page));
}

// Replaces the whole list without the lock, so a comment added since the caller loaded its list is
// lost.
Status save(const std::string& vault_root, std::string_view page, const std::vector<Comment>& comments) {
  return save_file(vault_root, comments_path(vault_root, page), comments);
}

Result<Comment> add(const std::string& vault_root, std::string_view page, std::string_view user, std::string_view text,
                    std::string_view key) {
  return add_at(vault_root, page, user, text, key, now_seconds());
}

Result<Comment> add_at(const std::string& vault_root, std::string_view page, std::string_view user,
                       std::string_view text, std::string_view key, std::int64_t now) {
  const std::string path = comments_path(vault_root, page);
  // The folder is made before `lock_file` creates its own folders beside it.
  if (auto made = create_dir(vault_root); !made) return fail(std::move(made.error()));
  // Held until return, so two adds to one page cannot both start from the same list and lose one
  // comment.
  auto lock = lock_file(path);
  if (!lock) return fail(std::move(lock.error()));
  auto list = load_file(path);
  if (!list) return fail(std::move(list.error()));
  Comment c;
  c.user = std::string(user);
  c.text = std::string(text);
  c.at = time::utc_timestamp(now);
  // Signed over the stored strings, `at` included, as `verify` rebuilds the message from those
  // fields.
  c.hmac = compute_hmac(key, page, c.user, c.text, c.at);
  list->push_back(c);
  if (auto saved = save_file(vault_root, path, *list); !saved) return fail(std::move(saved.error()));
  return c;
}

bool verify(std::string_view key, std::string_view page, const Comment& comment) {
  // An unsigned comment never verifies. The page comes from the caller, so a comment copied into
  // the file of a page with another stem fails too.
  if (!comment.hmac) return false;
  const std::string expected = compute_hmac(key, page, comment.user, comment.text, comment.at);
  return crypto::constant_time_eq(*comment.hmac, expected);
}

std::vector<CommentView> to_views(const std::vector<Comment>& comments, std::string_view page, std::string_view key) {
  std::vector<CommentView> out;
  out.reserve(comments.size());
  for (const Comment& c : comments) out.push_back({c.user, c.text, c.at, verify(key, page, c)});
  return out;
}

std::string prune_cutoff(std::int64_t now, std::uint64_t max_age_seconds) {
  const std::uint64_t n = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  // Compared before subtracting, as the unsigned difference would wrap. With now 1000, an age of
  // 300 gives 700 and an age of 5000 gives 0.
  const std::uint64_t cut = n > max_age_seconds ? n - max_age_seconds : 0;
  return time::utc_timestamp(static_cast<std::int64_t>(cut));
}

Result<std::uint64_t> prune_all(const std::string& vault_root, std::uint64_t max_age_seconds) {
  return prune_all_at(vault_root, max_age_seconds, now_seconds());
}

Result<std::uint64_t> prune_all_at(const std::string& vault_root, std::uint64_t max_age_seconds, std::int64_t now) {
  const std::string dir = comments_dir(vault_root);
  if (!exists(dir)) return std::uint64_t{0};
  auto entries = fs::list_dir(dir);
  if (!entries) return fail(entries.error().error().context("failed to read " + dir));
  // Worked out once, so every file is held to the same cutoff however long the run takes.
  const std::string cutoff = prune_cutoff(now, max_age_seconds);
  std::uint64_t total = 0;
  for (const fs::DirEntry& e : *entries) {
    // "<stem>.json" with a non-empty UTF-8 stem; ".json" itself has none.
    const std::size_t dot = e.name.rfind('.');
    if (dot == std::string::npos || dot == 0 || e.name.compare(dot + 1, std::string::npos, "json") != 0) continue;
    if (!text::is_valid_utf8(std::string_view(e.name).substr(0, dot))) continue;
    auto dropped = prune_file(vault_root, dir + "/" + e.name, cutoff);
    // The first failure ends the run and its count is not reported; files already pruned stay
    // pruned.
    if (!dropped) return fail(std::move(dropped.error()));
    total += *dropped;
  }
  return total;
}

}  // namespace skav::web::comments
