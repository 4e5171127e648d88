/*
 * Backs the page builder's extras: link cards under pages, social card images and the search
 * index. Cards::load makes the link table and the drawing canvas once, and the object it returns
 * answers later calls from those two, forwarding card work to TransclusionCards and image work to
 * og. The search index goes its own way and needs no Cards object.
 */
#include "site/extras.hpp"

#include "base/parallel.hpp"

#include "site/cards/social_card.hpp"
#include "site/cards/transclusion_cards.hpp"
#include "site/search/client_search.hpp"

namespace skav::site::extras {

namespace {

class BuildCards final : public Cards {
 public:
  // Leaves the link suffix at its default, so links take the built site's form: prefix "../" and
  // slug "a" give "../a/index.html".
  BuildCards(const engine::VaultIndex& index, const std::string& vault_root,
             std::function<const std::string*(std::size_t)> text_of, LinkTable links, og::Canvas canvas)
      : cards_(index, vault_root, std::move(text_of), std::move(links)), canvas_(std::move(canvas)) {}

  const render::PageLinks& links() const override { return cards_.links(); }
  std::string transclusion_cards(std::string_view page, std::string_view root_prefix,
                                 std::optional<std::size_t> file) const override {
    return cards_.cards(page, root_prefix, file);
  }
  std::string transclusion_inputs(std::string_view page, const std::function<std::string_view(std::size_t)>& digest_of,
                                  std::optional<std::size_t> file) const override {
    return cards_.inputs(page, digest_of, file);
  }
  void plan_uses(std::span<const std::size_t> files, const std::string& spill_dir) const override {
    // The memory limit stays at its default of 64 << 20, or 67,108,864 bytes, before excerpts
    // spill to `spill_dir`.
    cards_.plan_uses(files, spill_dir);
  }
  void note_anchors(std::size_t file, render::PageAnchors anchors) const override {
    cards_.note_anchors(file, std::move(anchors));
  }
  const std::string& links_digest() const override { return cards_.links_digest(); }
  std::string card_key(std::string_view title, std::string_view subtitle) const override {
    return og::card_key(canvas_, title, subtitle);
  }
  Status write_social_card(OutputDir& out, std::string_view rel, std::string_view title,
                           std::string_view subtitle) const override {
    auto written = og::write_card(out, rel, canvas_, title, subtitle);
    if (written) return {};
    // The drawing's own failures; anything else is the file system's.
    const std::string& m = written.error().message();
    // Whole messages are compared, so these literals must match og's wording exactly for a failure
    // to become Refused; other errors keep their own kind.
    if (m == "loading bundled Inter-Bold font" || m == "loading bundled Inter-Regular font" || m == "encoding OG png")
      return fail(ErrorKind::Refused, m);
    return fail(std::move(written.error()));
  }

 private:
  TransclusionCards cards_;
  og::Canvas canvas_;
};

}  // namespace

Status write_search_index(const engine::VaultIndex& index, const std::string& vault_root, OutputDir& out,
                          const std::function<const std::string*(std::size_t)>& text_of, SearchIndexReuse* reuse) {
  return site::write_search_index_file(index, vault_root, out, text_of, reuse);
}

// The result refers to `index`, which must outlive the last shared_ptr. An empty `links` has the
// table made here, sorted and with its digest, as links_digest() needs.
std::shared_ptr<const Cards> Cards::load(const engine::VaultIndex& index, const std::string& vault_root,
                                         std::function<const std::string*(std::size_t)> text_of,
                                         const std::function<LinkTable()>& links) {
  og::Canvas canvas;
  LinkTable table;
  // Each task fills only its own local, so they share no writes; both must end before the moves
  // below.
  run_together([&] { table = links ? links() : link_table(index); },
               [&] { canvas = og::Canvas::prepare(og::load_background(vault_root, std::nullopt)); });
  return std::make_shared<BuildCards>(index, vault_root, std::move(text_of), std::move(table), std::move(canvas));
}

}  // namespace skav::site::extras
