#include "engine/page_lookup.hpp"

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

}  // namespace

PageTarget locate_page(const VaultIndex& index, const std::string& root, std::string_view name,
                       const fs::ConfinedRoot* held) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  PageTarget t;
  if (!vault::plain_page_name(name)) {
    t.found = PageFound::refused;
    return t;
  }
  std::optional<std::size_t> at = index.file_of_slug(name);
  if (!at) at = index.file_of_path(name);
  if (!at) {
    const std::string slug = scanner::page_slug(name);
    if (slug != name) at = index.file_of_slug(slug);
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
  t.found = !stays_in(root, held, t.rel) ? PageFound::refused : at ? PageFound::found : PageFound::missing;
  if (t.found == PageFound::refused) t.file.reset();
  return t;
}

PageTarget file_target(const std::string& root, std::string rel, std::string name, std::size_t file,
                       const fs::ConfinedRoot* held) {
  PageTarget t;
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
