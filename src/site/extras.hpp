// The parts of the site that the driver takes from site/search and
// site/cards: the client search index, the transclusion cards of a page
// and the social-card images. The driver reaches them only through here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/vault_index.hpp"
#include "render/links.hpp"
#include "site/cards/transclusion_cards.hpp"
#include "site/output.hpp"
#include "site/search/client_search.hpp"

namespace skav::site::extras {

// Writes `search-index.json`, copying what `reuse` allows.
Status write_search_index(const engine::VaultIndex& index, const std::string& vault_root, OutputDir& out,
                          const std::function<const std::string*(std::size_t)>& text_of = {},
                          SearchIndexReuse* reuse = nullptr);

// Loaded once per build (the card background scaled once, each linked
// page's excerpt rendered once); safe to use from many threads at once.
class Cards {
 public:
  // `text_of` gives the text of a file by its index position when the
  // build has read it already (nullptr: read the file).
  // `links` makes the index's link table (empty: made from the index);
  // it runs beside the card background's preparation.
  static std::shared_ptr<const Cards> load(const engine::VaultIndex& index, const std::string& vault_root,
                                           std::function<const std::string*(std::size_t)> text_of = {},
                                           const std::function<LinkTable()>& links = {});
  virtual ~Cards() = default;

  // Where wikilinks lead, for the page bodies too.
  virtual const render::PageLinks& links() const = 0;
  // The transclusion card block of a page (of the file at `file` of the
  // index), empty when it links nowhere.
  virtual std::string transclusion_cards(std::string_view page, std::string_view root_prefix,
                                         std::optional<std::size_t> file = std::nullopt) const = 0;
  // Writes the social card at `rel` unless the card there is already this
  // one. An error that says the card could not be drawn is Refused; any
  // other is the write's.
  // What the transclusion cards of a page are made of, besides the links
  // and the root prefix; `digest_of` identifies a file's text.
  virtual std::string transclusion_inputs(std::string_view page,
                                          const std::function<std::string_view(std::size_t)>& digest_of,
                                          std::optional<std::size_t> file = std::nullopt) const = 0;
  // The files whose pages are about to be made: an excerpt goes once the
  // last of their cards has taken it. Those kept meanwhile wait in an
  // unnamed file of `spill_dir` when one can be made there.
  virtual void plan_uses(std::span<const std::size_t> files, const std::string& spill_dir) const = 0;
  // The ids of a file's places as its page's writing recorded them.
  virtual void note_anchors(std::size_t file, render::PageAnchors anchors) const = 0;
  // Identifies where every wikilink leads.
  virtual const std::string& links_digest() const = 0;
  // Identifies the social card of these texts: the same key, the same PNG.
  virtual std::string card_key(std::string_view title, std::string_view subtitle) const = 0;
  virtual Status write_social_card(OutputDir& out, std::string_view rel, std::string_view title,
                                   std::string_view subtitle) const = 0;
};

}  // namespace skav::site::extras
