#include "vault/page_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text/find.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "scanner/walk.hpp"

namespace skav::vault {

namespace {

bool reserved_segment(std::string_view part) {
  return text::ascii_iequals(part, ".skav") || text::ascii_iequals(part, ".git");
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The vault root as the check reaches it: a descriptor of it when one is
// open (-1 otherwise), and its path as given.
struct RootPlace {
  int dir;
  const std::string& root;
};

// lstat of `rel` below the root.
bool stat_below(const RootPlace& at, const std::string& rel, struct stat& st) {
  if (at.dir >= 0) return ::fstatat(at.dir, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  return ::lstat((at.root + "/" + rel).c_str(), &st) == 0;
}

// Whether the folder `rel` below the root (the root itself when empty)
// holds a site written by `skav build`.
bool site_folder(const RootPlace& at, std::string rel) {
  if (!rel.empty()) rel += '/';
  rel += scanner::kSiteOutputMarker;
  struct stat st {};
  return stat_below(at, rel, st);
}

enum class LinkFree { stays, leaves, linked };

// The answer for a path with no link on it: it lies where its name says,
// and only a site's folder along it keeps it out. `linked` when a link
// lies on the part of it that exists.
LinkFree without_links(const RootPlace& at, std::string_view rel) {
  const std::string path(rel);
  // A part is missing or a link: each part is looked at once.
  struct stat st {};
  std::vector<std::size_t> folders;  // the ends of the existing folders along the path
  for (std::size_t end = 0; end < path.size();) {
    end = path.find('/', end + 1);
    if (end == std::string::npos) end = path.size();
    if (!stat_below(at, path.substr(0, end), st)) break;
    if (S_ISLNK(st.st_mode)) return LinkFree::linked;
    if (S_ISDIR(st.st_mode)) folders.push_back(end);
  }
  for (const std::size_t end : folders)
    if (site_folder(at, path.substr(0, end))) return LinkFree::leaves;
  return LinkFree::stays;
}

// The long road of a path with a link on it: where the deepest part of it
// that exists resolves to.
bool resolved_stays(const std::string& root, std::string_view rel) {
  const auto real_root = fs::real_path(root);
  if (!real_root) return false;
  std::string probe(rel);
  while (!probe.empty() && !exists(root + "/" + probe)) {
    const std::size_t slash = probe.rfind('/');
    probe = slash == std::string::npos ? std::string() : probe.substr(0, slash);
  }
  if (probe.empty()) return true;
  const auto real = fs::real_path(root + "/" + probe);
  if (!real || !fs::is_within(*real, *real_root)) return false;
  std::string inner = real->substr(real_root->size());
  // Where the links lead must be no reserved folder either.
  for (std::size_t start = 0; start < inner.size();) {
    std::size_t end = inner.find('/', start);
    if (end == std::string::npos) end = inner.size();
    if (reserved_segment(std::string_view(inner).substr(start, end - start))) return false;
    start = end + 1;
  }
  // A site written by `skav build` is no part of the vault, at any depth.
  struct stat st {};
  std::string folder = *real;
  if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) folder = folder.substr(0, folder.rfind('/'));
  while (folder.size() > real_root->size()) {
    if (exists(folder + "/" + std::string(scanner::kSiteOutputMarker))) return false;
    folder = folder.substr(0, folder.rfind('/'));
  }
  return true;
}

bool stays_below(const RootPlace& at, std::string_view rel) {
  switch (without_links(at, rel)) {
    case LinkFree::stays: return true;
    case LinkFree::leaves: return false;
    case LinkFree::linked: break;
  }
  return resolved_stays(at.root, rel);
}

}  // namespace

bool plain_page_name(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos ||
      rel.find('\\') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || reserved_segment(part)) return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::string> page_name_fault(std::string_view name) {
  for (const char32_t c : text::code_points(name)) {
    const char* what = text::is_control(c)        ? "the control character"
                       : c == 0x2028              ? "the line separator"
                       : c == 0x2029              ? "the paragraph separator"
                       : text::is_bidi_control(c) ? "the bidirectional control"
                                                  : nullptr;
    if (what) return fmt::format("page name holds {} U+{:04X}", what, static_cast<std::uint32_t>(c));
  }
  return std::nullopt;
}

std::optional<std::string> new_page_name_fault(std::string_view name) {
  if (auto fault = page_name_fault(name)) return fault;
  for (const char32_t c : text::code_points(name)) {
    const bool selector = (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
    if (text::is_default_ignorable(c) && !selector)
      return fmt::format("page name holds the invisible character U+{:04X}", static_cast<std::uint32_t>(c));
  }
  std::string_view rest = name;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const bool last = slash == std::string_view::npos;
    if (last && part.ends_with(".md")) part.remove_suffix(3);
    if (part.empty() || text::trim_white_space(part).size() == part.size()) continue;
    const char* what = last ? "page name" : "folder name";
    const bool at_start = text::trim_white_space(part).data() != part.data();
    return fmt::format("{} {} with white space", what, at_start ? "starts" : "ends");
  }
  return std::nullopt;
}

bool stays_in_vault(const std::string& root, std::string_view rel) {
  if (!plain_page_name(rel)) return false;
  // Opening the root for one check would cost more than the walks it saves.
  return stays_below(RootPlace{-1, root}, rel);
}

bool stays_in_vault(const fs::ConfinedRoot& root, std::string_view rel) {
  if (!plain_page_name(rel)) return false;
  return stays_below(RootPlace{root.dir_fd(), root.root()}, rel);
}

std::optional<Result<std::string>> read_if_stays(const fs::ConfinedRoot& root, std::string_view rel) {
  if (!plain_page_name(rel)) return std::nullopt;
  const RootPlace at{root.dir_fd(), root.root()};
  struct stat st {};
  if (auto fd = root.open_unlinked(rel, st); fd && *fd) {
    // Opened with no link on the way: only a site's folder along it is left
    // to keep it out.
    const std::string path(rel);
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      if (site_folder(at, path.substr(0, slash))) return std::nullopt;
    return root.read_text_opened(std::move(*fd), st, rel);
  }
  // A link on the way, or a failure the whole check tells apart from a refusal.
  if (!stays_below(at, rel)) return std::nullopt;
  return root.read_text(rel);
}

}  // namespace skav::vault
