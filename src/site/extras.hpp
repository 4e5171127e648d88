// The parts of the site that the driver takes from site/search and
// site/cards: the client search index, the transclusion cards of a page
// and the social-card images. The driver reaches them only through here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/vault_index.hpp"
#include "site/output.hpp"

namespace skav::site::extras {

// Writes `search-index.json`.
Status write_search_index(const web::VaultIndex& index, const std::string& vault_root, OutputDir& out);

// Loaded once per build; shared by every page (safe to use from many
// threads at once).
class Cards {
 public:
  static std::shared_ptr<const Cards> load(const web::VaultIndex& index, const std::string& vault_root);
  virtual ~Cards() = default;

  // The transclusion card block of a page, empty when it links nowhere.
  virtual std::string transclusion_cards(std::string_view page, std::string_view root_prefix) const = 0;
  // A social card as PNG bytes, or why it could not be drawn.
  virtual Result<std::string> social_card(std::string_view title, std::string_view subtitle) const = 0;
};

}  // namespace skav::site::extras
