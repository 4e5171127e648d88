#include "engine/page_lookup.hpp"

#include "scanner/names.hpp"
#include "vault/page_path.hpp"

namespace skav::engine {

namespace {

std::optional<std::size_t> slug_file(const VaultIndex& index, std::string_view slug) {
  return index.file_of_slug_ci(slug);
}

std::optional<std::size_t> path_file(const VaultIndex& index, std::string_view rel) {
  const auto& files = index.files();
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].path == rel) return i;
  return std::nullopt;
}

std::string last_segment(std::string_view s) {
  const std::size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

}  // namespace

PageTarget locate_page(const VaultIndex& index, const std::string& root, std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  PageTarget t;
  if (!vault::plain_page_name(name)) {
    t.found = PageFound::refused;
    return t;
  }
  std::optional<std::size_t> at = slug_file(index, name);
  if (!at) at = path_file(index, name);
  if (!at) {
    const std::string slug = scanner::page_slug(name);
    if (slug != name) at = slug_file(index, slug);
  }
  if (at) {
    t.file = at;
    t.rel = index.files()[*at].path;
    t.key = index.file_slugs()[*at];
    t.name = index.files()[*at].page_name;
  } else {
    t.rel = std::string(name) + ".md";
    t.key = scanner::page_slug(name);
    t.name = last_segment(name);
  }
  t.found = !vault::stays_in_vault(root, t.rel) ? PageFound::refused : at ? PageFound::found : PageFound::missing;
  if (t.found == PageFound::refused) t.file.reset();
  return t;
}

}  // namespace skav::engine
