#include "vault/page_path.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fs/confined.hpp"
#include "base/text/find.hpp"
#include "scanner/walk.hpp"

namespace skav::vault {

namespace {

bool reserved_segment(std::string_view part) { return text::ascii_iequals(part, ".skav") || text::ascii_iequals(part, ".git"); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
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

bool stays_in_vault(const std::string& root, std::string_view rel) {
  if (!plain_page_name(rel)) return false;
  // Most paths hold no link: each part is looked at once, and the path
  // lies where its name says. A link anywhere takes the long road below.
  {
    struct stat st {};
    std::string at = root;
    std::vector<std::string> folders;  // the existing folders along the path
    bool linked = false;
    for (std::size_t start = 0; start <= rel.size();) {
      std::size_t end = rel.find('/', start);
      if (end == std::string_view::npos) end = rel.size();
      at += '/';
      at.append(rel.substr(start, end - start));
      start = end + 1;
      if (::lstat(at.c_str(), &st) != 0) break;
      if (S_ISLNK(st.st_mode)) {
        linked = true;
        break;
      }
      if (S_ISDIR(st.st_mode)) folders.push_back(at);
    }
    if (!linked) {
      for (const std::string& folder : folders)
        if (exists(folder + "/" + std::string(scanner::kSiteOutputMarker))) return false;
      return true;
    }
  }
  const auto real_root = fs::real_path(root);
  if (!real_root) return false;
  // The deepest part of the path that exists is what the links decide.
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

}  // namespace skav::vault
