/*
 * Reads page texts through one confined root, dropping the error of a failed read.
 */
#include "scanner/page_reader.hpp"

#include <memory>

#include "base/fs/confined.hpp"

namespace skav::scanner {

PageReader disk_pages(std::string root) {
  // Shared, so copies of the returned function keep one root alive.
  auto within = std::make_shared<const fs::ConfinedRoot>(std::move(root));
  return [within](const std::string& path) -> std::optional<std::string> {
    auto text = within->read_text(path);
    if (!text) return std::nullopt;
    return std::move(*text);
  };
}

}  // namespace skav::scanner
