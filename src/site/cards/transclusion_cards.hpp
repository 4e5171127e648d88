// The transclusion cards of a built page: one card per distinct page it
// links to, with a coloured left border, the linked page's name as a link
// and the opening of that page rendered as HTML.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vault_index.hpp"
#include "render/links.hpp"

namespace skav::site {

// The card palette, used in turn.
inline constexpr std::string_view kCardColours[8] = {"#f472b6", "#60a5fa", "#34d399", "#fbbf24",
                                                     "#a78bfa", "#fb923c", "#2dd4bf", "#f87171"};

// Where the wikilinks of rendered pages and excerpts lead: the vault's
// link texts to the slugs of the pages they name.
render::PageLinks page_links(const engine::VaultIndex& index);

// The same as a table: every link text that leads to a page, with the page
// and its slug, in byte order, and a digest of them all. Resolving the
// texts is the costly part, so a rebuild whose links are as they were
// takes the last build's table.
struct LinkTable {
  std::vector<std::array<std::string, 3>> entries;  // text, page, slug
  std::string digest;
};
// With `lookup_only`, for a reader that only looks texts up: the entries
// in no order and no digest.
LinkTable link_table(const engine::VaultIndex& index, bool lookup_only = false);

// The cards of every page of one build. Each linked file is read and its
// excerpt rendered once per root prefix, however many pages link to it.
// The index must outlive this; safe to share between threads.
class TransclusionCards {
 public:
  // The text of a file by its position in the index, when the caller has
  // it already; nullptr sends the cards to the file itself.
  using TextOf = std::function<const std::string*(std::size_t file)>;
  TransclusionCards(const engine::VaultIndex& index, std::string vault_root, TextOf text_of = {});
  // With the index's link table made already. Card titles and the links
  // of excerpts lead to root prefix + slug + "/" + `link_suffix`: the built
  // site's "index.html", or nothing for the server's folder addresses.
  TransclusionCards(const engine::VaultIndex& index, std::string vault_root, TextOf text_of, LinkTable table,
                    std::string link_suffix = "index.html");
  // The same with the table made by `table_of`, beside the rest of the
  // work, which does not need it.
  TransclusionCards(const engine::VaultIndex& index, std::string vault_root, TextOf text_of,
                    const std::function<LinkTable()>& table_of, std::string link_suffix);
  ~TransclusionCards();
  TransclusionCards(const TransclusionCards&) = delete;
  TransclusionCards& operator=(const TransclusionCards&) = delete;

  // The HTML of every card of `page_name`, empty when it links nowhere.
  // Links and excerpts go through `root_prefix`, the page's way back to the
  // site root ("../" per folder level). A missing or unreadable target gets
  // the "(page does not exist)" excerpt.
  // With `file` (its place in the index), the cards of that file's links
  // alone, for a name several files share.
  std::string cards(std::string_view page_name, std::string_view root_prefix,
                    std::optional<std::size_t> file = std::nullopt) const;
  // The cards for a reader denied the pages of `denied` (by the graph's
  // names): a hidden target gets no card, another denied one its title
  // without an excerpt, and the excerpts draw their links for the reader.
  // These excerpts are made for each call, not kept.
  std::string cards(std::string_view page_name, std::string_view root_prefix, const render::DeniedPages& denied,
                    std::optional<std::size_t> file = std::nullopt) const;

  // The files whose openings the cards of `page_name` show, by place in the
  // index, each once, in index order.
  std::vector<std::size_t> card_files(std::string_view page_name, std::optional<std::size_t> file = std::nullopt) const;

  // What the cards of `page_name` are made of besides links() and the root
  // prefix: each target in card order, where it leads and `digest_of` the
  // file whose opening the card shows. Equal inputs, equal cards.
  std::string inputs(std::string_view page_name, const std::function<std::string_view(std::size_t file)>& digest_of,
                     std::optional<std::size_t> file = std::nullopt) const;

  // The files whose pages are about to be made, each once, none asking
  // for cards yet: each excerpt is let go once the last of their cards
  // that shows it has taken it (one asked for again is made again).
  // Without it every excerpt is kept. With `spill_dir`, the excerpts kept
  // meanwhile past `held_bytes` of them in memory wait in an unnamed file
  // there.
  static constexpr std::size_t kHeldExcerptBytes = std::size_t{64} << 20;
  void plan_uses(std::span<const std::size_t> files, const std::string& spill_dir = {},
                 std::size_t held_bytes = kHeldExcerptBytes) const;

  // The ids of file `file`'s headings and blocks as its page's writing
  // recorded them (render_page_html's `places`): links to its places take
  // these rather than a parse of its own. The first given is kept.
  void note_anchors(std::size_t file, render::PageAnchors anchors) const;

  const render::PageLinks& links() const;
  // Identifies every link text, page and slug of links(): the same for
  // two vaults whose links lead to the same places.
  const std::string& links_digest() const;
  // Excerpts rendered so far, one per page and prefix.
  std::size_t excerpts_rendered() const;
  // Pages parsed for them so far: one parse makes a page's excerpts for
  // the prefixes of all the pages that link to it.
  std::size_t excerpt_parses() const;
  // Bytes of kept excerpts written to plan_uses's unnamed file.
  std::uint64_t excerpt_bytes_spilled() const;

 private:
  std::string cards_of(std::string_view page_name, std::string_view root_prefix, const render::DeniedPages* denied,
                       std::optional<std::size_t> file) const;

  struct State;
  std::unique_ptr<State> state_;
};

// The cards of one page, for a caller that renders a single page.
std::string transclusion_cards(const engine::VaultIndex& index, std::string_view vault_root, std::string_view page_name,
                               std::string_view root_prefix);

}  // namespace skav::site
