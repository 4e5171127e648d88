#include "site/extras.hpp"

namespace skav::site::extras {

namespace {

class Placeholder final : public Cards {
 public:
  std::string transclusion_cards(std::string_view, std::string_view) const override { return {}; }
  Result<std::string> social_card(std::string_view, std::string_view) const override {
    return fail("social cards are not drawn by this build");
  }
};

}  // namespace

Status write_search_index(const web::VaultIndex& /*index*/, const std::string& /*vault_root*/, OutputDir& out) {
  return out.write("search-index.json", "[]");
}

std::shared_ptr<const Cards> Cards::load(const web::VaultIndex& /*index*/, const std::string& /*vault_root*/) {
  return std::make_shared<Placeholder>();
}

}  // namespace skav::site::extras
