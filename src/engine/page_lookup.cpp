/*
 * Turns a page name into the one file below the vault root that it stands for, or refuses it.
 * locate_page checks the form of the name, asks the index, and for a write falls back to a scan of
 * the folder by file_in_any_case; the path that results must still pass stays_in. file_target and
 * read_target fill the same record for a file already found, the second without looking at the
 * disk.
 */
#include "engine/page_lookup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/fs/fs.hpp"
#include "scanner/names.hpp"
#include "vault/page_path.hpp"

namespace skav::engine {

namespace {

std::string last_segment(std::string_view s) {
  const std::size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

bool stays_in(const std::string& root, const fs::ConfinedRoot* held, std::string_view rel) {
  return held ? vault::stays_in_vault(*held, rel) : vault::stays_in_vault(root, rel);
}

// lstat does not follow a link in the last place, so a link whose target is gone still counts as
// present.
bool present(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool held_by_other(const std::string& root, const fs::ConfinedRoot* held, const std::string& rel) {
  struct ::stat st {};
  // With an open root the look starts from its descriptor and so stays with that directory even if
  // the root's path is renamed meanwhile. A failed look counts as nothing there, so the answer is
  // false.
  const bool there = held && held->dir_fd() >= 0 ? ::fstatat(held->dir_fd(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                                                 : ::lstat(fs::join_path(root, rel).c_str(), &st) == 0;
  return there && !S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> file_in_any_case(const std::string& root, std::string_view name) {
  const std::string exact = std::string(name) + ".md";
  if (present(fs::join_path(root, exact))) return exact;
  const std::size_t cut = name.rfind('/');
  const std::string dir = cut == std::string_view::npos ? std::string() : std::string(name.substr(0, cut));
  const std::string folded = scanner::slug_key(scanner::page_slug(name));
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.empty() ? root : fs::join_path(root, dir), ec);
  // A folder that is missing or cannot be opened has no match; the error code keeps this from
  // throwing.
  if (ec) return std::nullopt;
  std::optional<std::string> first;
  for (const auto& entry : it) {
    const std::string file = entry.path().filename().string();
    // The length test comes first because the subtraction would wrap for a shorter name. The
    // ending itself is compared exactly, so "Plan.MD" is passed over.
    if (file.size() < 3 || file.substr(file.size() - 3) != ".md") continue;
    const std::string candidate = dir.empty() ? file : dir + "/" + file;
    // The listing's order is the file system's: the least name decides.
    if (scanner::slug_key(scanner::page_slug(candidate)) == folded && (!first || candidate < *first)) first = candidate;
  }
  return first;
}

PageTarget locate_page(const VaultIndex& index, const std::string& root, std::string_view name,
                       const fs::ConfinedRoot* held, bool for_write) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  PageTarget t;
  if (!vault::plain_page_name(name) || vault::page_name_fault(name)) {
    t.found = PageFound::refused;
    return t;
  }
  std::optional<std::size_t> at = index.file_of_slug(name);
  if (!at) at = index.file_of_path(name);
  if (!at) {
    const std::string slug = scanner::page_slug(name);
    // When the slug equals the name, the first lookup has already answered.
    if (slug != name) at = index.file_of_slug(slug);
  }
  if (at) {
    t.file = at;
    t.rel = index.files()[*at].path;
    t.key = index.file_slugs()[*at];
    t.name = index.files()[*at].page_name;
  } else {
    // A file the index does not hold (a link, something not a page, one
    // made since) that differs only in letter case is the same page: the
    // checks and the write go to it, never to a second file beside it.
    std::optional<std::string> on_disk;
    if (for_write) on_disk = file_in_any_case(root, name);
    t.rel = on_disk ? std::move(*on_disk) : std::string(name) + ".md";
    t.key = scanner::page_slug(name);
    t.name = last_segment(name);
  }
  // The check on disk outranks the index: a file the index knows is still refused when its path
  // leads outside, and then loses its position below.
  t.found = !stays_in(root, held, t.rel) ? PageFound::refused : at ? PageFound::found : PageFound::missing;
  if (t.found == PageFound::refused) t.file.reset();
  else if (for_write) t.not_regular = held_by_other(root, held, t.rel);
  return t;
}

PageTarget file_target(const std::string& root, std::string rel, std::string name, std::size_t file,
                       const fs::ConfinedRoot* held) {
  PageTarget t;
  // The slug and the check on disk both read rel, so it is moved into the target last.
  t.key = scanner::page_slug(rel);
  t.name = std::move(name);
  t.found = stays_in(root, held, rel) ? PageFound::found : PageFound::refused;
  if (t.found == PageFound::found) t.file = file;
  t.rel = std::move(rel);
  return t;
}

PageTarget read_target(std::string rel, std::string name, std::size_t file) {
  PageTarget t;
  t.found = PageFound::found;
  t.file = file;
  t.key = scanner::page_slug(rel);
  t.name = std::move(name);
  t.rel = std::move(rel);
  return t;
}

}  // namespace skav::engine
