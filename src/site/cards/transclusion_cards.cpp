#include "site/cards/transclusion_cards.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/fs/confined.hpp"
#include "base/fs/fs.hpp"
#include "base/html/html.hpp"
#include "base/parallel.hpp"
#include "base/string_map.hpp"
#include "base/text/text.hpp"
#include "graph/link_graph.hpp"
#include "merkle/blake3.hpp"
#include "render/places.hpp"
#include "render/render.hpp"
#include "scanner/names.hpp"
#include "site/layout.hpp"

namespace skav::site {
namespace {

constexpr std::string_view kMissingExcerpt = "<p><em>(page does not exist)</em></p>";

// An href that a browser cannot take for a scheme: with no prefix to go
// before it, a slug such as "javascript:x" is made relative.
std::string card_href(std::string_view root_prefix, std::string_view encoded_slug, std::string_view suffix) {
  std::string href(root_prefix);
  if (href.empty()) {
    const auto colon = encoded_slug.find(':');
    if (colon != std::string_view::npos && colon < encoded_slug.find('/')) href = "./";
  }
  href.append(encoded_slug);
  href += '/';
  href += suffix;
  return href;
}

}  // namespace

namespace {

// An attachment is named by its whole file name, as the link graph names it.
scanner::PageResolver attachment_resolver(const types::AttachmentList& attachments) {
  std::vector<scanner::PageEntry> entries;
  entries.reserve(attachments.size());
  for (const std::string& path : attachments) {
    const std::size_t slash = path.rfind('/');
    entries.push_back({slash == std::string::npos ? path : path.substr(slash + 1), path});
  }
  return scanner::PageResolver(entries);
}

}  // namespace

// Every link text the link graph does not call dead: those that resolve
// to a page, those that are a page's name as written (a name several
// files share), and those that name an attachment, which lead to the file.
LinkTable link_table(const engine::VaultIndex& index, bool lookup_only) {
  LinkTable table;
  // A text leads to the file it names: of a name several files share, the
  // one its path names. Each distinct text is looked at once, as its first
  // link gives it.
  std::vector<graph::LinkText> texts = graph::distinct_link_texts(index.files());
  table.entries.reserve(texts.size());
  const types::AttachmentList& attachments = index.attachments();
  std::optional<scanner::PageResolver> files;
  for (graph::LinkText& t : texts) {
    if (t.page) {
      table.entries.push_back({std::string(t.raw), std::move(*t.page), index.file_slugs()[t.file]});
      continue;
    }
    if (t.first_target_page.empty()) continue;  // "[[#Heading]]": a place on the page itself
    if (const std::string* slug = index.is_page(t.first_target_page) ? index.slug_of(t.first_target_page) : nullptr) {
      table.entries.push_back({std::string(t.raw), std::string(t.first_target_page), *slug});
      continue;
    }
    if (attachments.empty()) continue;
    if (!files) files.emplace(attachment_resolver(attachments));
    if (const auto at = files->first_named(t.first_target_page))
      table.entries.push_back({std::string(t.raw), "", attachments[*at]});
  }
  if (lookup_only) return table;
  // Each text is there once, so the texts alone give the order; the
  // entries are moved into it once.
  // A large vault has hundreds of thousands of texts: sorted in runs on
  // every core, the runs then merged in pairs.
  {
    const std::size_t n = table.entries.size();
    std::vector<std::pair<std::string_view, std::uint32_t>> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = {table.entries[i][0], static_cast<std::uint32_t>(i)};
    constexpr std::size_t kRun = 16384;
    parallel_batches(n, kRun, [&](std::size_t begin, std::size_t end) {
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(begin), order.begin() + static_cast<std::ptrdiff_t>(end));
    });
    for (std::size_t width = kRun; width < n; width *= 2)
      parallel_batches(n, 2 * width, [&](std::size_t begin, std::size_t end) {
        const auto first = order.begin() + static_cast<std::ptrdiff_t>(begin);
        std::inplace_merge(first, first + static_cast<std::ptrdiff_t>(std::min(width, end - begin)),
                           order.begin() + static_cast<std::ptrdiff_t>(end));
      });
    std::vector<std::array<std::string, 3>> sorted;
    sorted.reserve(n);
    for (const auto& [raw, i] : order) sorted.push_back(std::move(table.entries[i]));
    table.entries = std::move(sorted);
  }
  merkle::Hasher h;
  for (const auto& e : table.entries)
    for (std::string_view part : e) h.update_piece(part);
  // Markdown addresses name files by path, and a bare name several files
  // share leads to the nearest: the sets of files are inputs too.
  h.update_piece("files");
  for (const std::string& path : attachments) h.update_piece(path);
  h.update_piece("pages");
  for (const types::ParsedFile& f : index.files()) h.update_piece(f.path);
  table.digest = h.finalize().to_hex();
  return table;
}

namespace {

// The vault's files that bare names and Markdown addresses find by name.
void add_vault_files(render::PageLinks& links, const engine::VaultIndex& index) {
  links.set_files(index.attachments());
  std::vector<render::PageLinks::PageFile> pages;
  pages.reserve(index.files().size());
  for (std::size_t f = 0; f < index.files().size(); ++f)
    pages.push_back({index.files()[f].page_name, index.file_slugs()[f], index.files()[f].path});
  links.set_pages(pages);
}

void add_table(render::PageLinks& links, LinkTable&& table) {
  for (auto& [raw, page, slug] : table.entries) {
    if (page.empty()) links.add_file(std::move(raw), std::move(slug));
    else links.add(std::move(raw), std::move(page), std::move(slug));
  }
}

// The table's links, and the vault's files.
render::PageLinks links_of(LinkTable&& table, const engine::VaultIndex& index) {
  render::PageLinks links;
  add_table(links, std::move(table));
  add_vault_files(links, index);
  return links;
}

}  // namespace

render::PageLinks page_links(const engine::VaultIndex& index) { return links_of(link_table(index), index); }

struct TransclusionCards::State {
  const engine::VaultIndex& index;
  std::string root;
  std::string suffix;
  fs::ConfinedRoot confined;
  std::string links_digest;
  render::PageLinks links;
  StringMap<std::size_t> file_by_ascii_lower;       // the first file of each name, A-Z folded
  StringMap<std::vector<std::size_t>> files_named;  // each page name's files, in scan order
  // A kept excerpt: its HTML, or where it waits in the spill file.
  struct Kept {
    std::string html;
    std::uint64_t at = 0;
    std::size_t size = 0;
    bool spilled = false;
  };
  // By root prefix, then by file position; an excerpt once rendered is
  // never replaced, so pages hold on to it without a copy.
  mutable std::shared_mutex lock;
  // The slots are atomic: an excerpt let go takes no lock but the shared
  // one, which every card's read holds.
  using Slots = std::unique_ptr<std::atomic<std::shared_ptr<const Kept>>[]>;
  mutable StringMap<Slots> excerpts;
  mutable std::size_t rendered = 0;
  // With plan_uses: by root prefix, then by file, the cards still to take
  // that excerpt; at none it is let go (and made again if asked again).
  // Filled before any card is made, only counted down after.
  StringMap<std::unique_ptr<std::atomic<std::uint32_t>[]>> uses;
  mutable std::atomic<std::size_t> parses{0};
  // With plan_uses and a folder for it: past `held_bytes` of them on the
  // heap, kept excerpts wait in an unnamed file there. A large vault's
  // build keeps each from the first page that shows it to the last,
  // hundreds of MB at once; a small one never writes the file.
  std::size_t held_bytes = 0;
  fs::UniqueFd spill;
  mutable std::atomic<std::uint64_t> spill_end{0};
  mutable std::atomic<std::size_t> held{0};  // bytes of kept excerpts on the heap

  TextOf text_of;

  // The anchors of each file, by position, made when a link first asks.
  mutable std::shared_mutex anchors_lock;
  mutable std::vector<std::unique_ptr<const render::PageAnchors>> anchors;

  // What each graph node is as a card's target, worked out once: the
  // pages' cards and keys ask it of the same nodes again and again.
  struct NodeFacts {
    std::string lower;  // the name fully lower-cased
    std::string head;   // the name, where it leads, its file: the part of inputs() no text changes
    std::string slug;   // where it leads, encoded for a card's href
    std::size_t file = kNoFile;
  };
  static constexpr std::size_t kNoFile = static_cast<std::size_t>(-1);
  std::vector<NodeFacts> node_facts;
  // The same for each file, as the target of a link that leads to it, by
  // file.
  std::vector<NodeFacts> file_facts;

  // One card's target: a graph node, and the file its link leads to, as
  // the page's body link leads.
  struct Target {
    graph::LinkGraph::Index node = 0;
    std::size_t file = kNoFile;  // kNoFile: the node's own facts
    // The embed of one section or block of the page: its card shows that
    // place alone.
    const types::WikiLink* place = nullptr;
  };

  State(const engine::VaultIndex& i, std::string r, TextOf t, const std::function<LinkTable()>& table_of,
        std::string link_suffix)
      : index(i), root(std::move(r)), suffix(std::move(link_suffix)), confined(root), text_of(std::move(t)) {
    const auto& files = index.files();
    const auto& nodes = index.graph().nodes();
    // The link map is filled beside the facts, which take every other core:
    // a large vault has tens of thousands of link texts and nodes.
    run_together(
        [&] {
          // The vault's files go in while the table is made.
          LinkTable table;
          run_together([&] { table = table_of(); }, [&] { add_vault_files(links, index); });
          links_digest = std::move(table.digest);
          add_table(links, std::move(table));
        },
        [&] {
          for (std::size_t f = 0; f < files.size(); ++f) {
            file_by_ascii_lower.try_emplace(engine::ascii_lower(files[f].page_name), f);
            files_named[files[f].page_name].push_back(f);
          }
          file_facts.resize(files.size());
          parallel_batches(files.size(), 256, [&](std::size_t begin, std::size_t end) {
            for (std::size_t f = begin; f < end; ++f) {
              file_facts[f].lower = text::to_lower(files[f].page_name);
              fill_file_facts(file_facts[f], files[f].page_name, f);
            }
          });
          node_facts.resize(nodes.size());
          parallel_batches(nodes.size(), 256, [&](std::size_t begin, std::size_t end) {
            for (std::size_t node = begin; node < end; ++node) fill_facts(node_facts[node], nodes[node].name);
          });
        });
    anchors.resize(files.size());
    links.set_anchors([this](const render::LinkTarget& t) { return anchors_of(t); });
  }

  // The text of file `file`; nullptr when it cannot be read.
  const std::string* text_of_file(std::size_t file, std::string& read) const {
    if (const std::string* text = text_of ? text_of(file) : nullptr) return text;
    // Under the vault walk's rule: a page swapped for a link out of the
    // vault is read as missing.
    auto got = confined.read_text(index.files()[file].path);
    if (!got) return nullptr;
    read = std::move(*got);
    return &read;
  }

  void note_anchors(std::size_t file, render::PageAnchors given) const {
    if (file >= anchors.size()) return;
    {
      std::shared_lock read(anchors_lock);
      if (anchors[file]) return;
    }
    auto made = std::make_unique<const render::PageAnchors>(std::move(given));
    std::unique_lock write(anchors_lock);
    if (!anchors[file]) anchors[file] = std::move(made);
  }

  const render::PageAnchors* anchors_of(const render::LinkTarget& t) const {
    const std::size_t file = file_of(t.page, t.slug);
    if (file == kNoFile) return nullptr;
    {
      std::shared_lock read(anchors_lock);
      if (anchors[file]) return anchors[file].get();
    }
    std::string read;
    const std::string* text = text_of_file(file, read);
    auto made = std::make_unique<const render::PageAnchors>(text ? render::page_anchors(*text) : render::PageAnchors());
    std::unique_lock write(anchors_lock);
    if (!anchors[file]) anchors[file] = std::move(made);
    return anchors[file].get();
  }

  // Where a card on `name` leads when it leads to file `file`.
  void fill_file_facts(NodeFacts& f, const std::string& name, std::size_t file) const {
    const std::string& slug = index.file_slugs()[file];
    f.slug = html::encode_slug(slug);
    f.head = name;
    f.head += '\0';
    f.head += slug;
    f.head += '\0';
    f.head += std::to_string(file);
    f.head += '\0';
    f.file = file;
  }

  // The file of `name` whose slug is `slug`, if any.
  std::size_t file_of(std::string_view name, std::string_view slug) const {
    const auto it = files_named.find(name);
    if (it != files_named.end())
      for (const std::size_t f : it->second)
        if (index.file_slugs()[f] == slug) return f;
    return kNoFile;
  }

  void fill_facts(NodeFacts& f, const std::string& name) const {
    f.lower = text::to_lower(name);
    // A name several files share leads where its links do: the file of the
    // name's slug.
    if (index.ambiguous_names().count(name))
      if (const std::string* slug = index.slug_of(name))
        if (const std::size_t file = file_of(name, *slug); file != kNoFile) return fill_file_facts(f, name, file);
    const std::string page = index.find_page_ci(name);
    f.slug = html::encode_slug(page);
    f.head = name;
    f.head += '\0';
    f.head += page;
    f.head += '\0';
    if (auto found = file_by_ascii_lower.find(engine::ascii_lower(name)); found != file_by_ascii_lower.end()) {
      f.file = found->second;
      f.head += std::to_string(f.file);
      f.head += '\0';
    } else {
      f.head += "missing";
    }
  }

  const NodeFacts& facts_of(graph::LinkGraph::Index node) const { return node_facts[node]; }
  const NodeFacts& facts_of(const Target& t) const {
    return t.file == kNoFile ? node_facts[t.node] : file_facts[t.file];
  }

  // The excerpt of `file` for each of `prefixes`, from one parse.
  std::vector<std::string> render(std::size_t file, std::span<const std::string_view> prefixes) const {
    std::string read;
    const std::string* text = text_of_file(file, read);
    if (!text) return std::vector<std::string>(prefixes.size(), std::string(kMissingExcerpt));
    parses.fetch_add(1, std::memory_order_relaxed);
    const std::string& path = index.files()[file].path;
    const std::size_t slash = path.rfind('/');
    const std::string_view dir =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    std::vector<std::string> html =
        render::render_transclusion_htmls(*text, links, prefixes, suffix, dir, index.file_slugs()[file]);
    for (std::string& h : html)
      if (h.empty()) h = kMissingExcerpt;
    return html;
  }

  // The prefixes of the pages that link to `file` (by the graph's exact
  // names; any other a page asks for is rendered when it asks), with
  // `asked` first.
  std::vector<std::string> prefixes_wanted(std::size_t file, std::string_view asked) const {
    std::vector<std::string> out{std::string(asked)};
    // An absolute prefix (the server's) is the only one any page asks for.
    if (!asked.empty() && asked.front() == '/') return out;
    // Seen prefixes by hash: a page linked from 100,000 others must not
    // compare each with all before it.
    std::unordered_set<std::string> seen{out.front()};
    for (const graph::Backlink& b : index.graph().backlinks(index.files()[file].page_name)) {
      const std::string* slug = index.slug_of(b.source);
      if (!slug) continue;
      std::string prefix = page_root_path(*slug);
      if (seen.insert(prefix).second) out.push_back(std::move(prefix));
    }
    return out;
  }

  // The targets of a page's cards in card order: its links in order, each
  // target once, and a target equal to an earlier one but for letter case
  // (full lower-casing) left out. A link reaches the graph node the link
  // graph gives it; of a name several files share, a link whose path names
  // one of them ("[[b/Note]]") leads to that file, another is the same
  // target as any link to it.
  // With `file`, only that file's links count: a name several files share
  // is one node, which holds the links of them all.
  std::vector<Target> targets(std::string_view page_name, std::optional<std::size_t> file) const {
    const graph::LinkGraph& g = index.graph();
    std::vector<Target> out;
    const auto node = g.find(page_name);
    if (!node) return out;
    std::vector<std::size_t> sources;
    if (file) {
      sources.push_back(*file);
    } else if (const auto it = files_named.find(page_name); it != files_named.end()) {
      sources = it->second;
    }
    // Seen targets by hash, so that a page of 100,000 links costs in
    // proportion to them: by lower-cased name, and for a shared name by
    // the file it leads to.
    std::unordered_set<graph::LinkGraph::Index> nodes_seen;
    std::unordered_set<std::string_view> lowers;
    std::unordered_set<std::size_t> files_seen;
    std::unordered_set<std::string> places_seen;
    for (const std::size_t source : sources) {
      const std::string_view dir = scanner::folder_of(index.files()[source].path);
      for (const types::WikiLink& l : index.files()[source].links) {
        if (l.target_page.empty() && (l.heading || l.block_ref)) continue;  // a place on its own page
        const render::LinkTarget* found = links.find(l.raw_target, dir);
        if (found && found->is_file()) continue;  // an attachment
        const auto target = g.find(found ? std::string_view(found->page) : std::string_view(l.target_page));
        if (!target) continue;
        Target t{*target};
        // The file the body link leads to: of names alike but for case, or
        // shared by several files, the one its path names, else the nearest.
        if (found) t.file = file_of(found->page, found->slug);
        // A page's links to itself ("[[#Heading]]") give no card of it.
        if (t.node == *node && (t.file == kNoFile || !file || t.file == *file)) continue;
        const NodeFacts& facts = facts_of(t);
        if (l.is_embed && (l.heading || l.block_ref)) {
          // Each place embedded once, beside any card of the whole page.
          std::string key = facts.head;
          key += l.block_ref ? "^" + *l.block_ref : "#" + render::heading_base_id(*l.heading);
          if (!places_seen.insert(std::move(key)).second) continue;
          t.place = &l;
          out.push_back(t);
          continue;
        }
        if (facts.file != kNoFile && index.ambiguous_names().count(g.nodes()[t.node].name)) {
          if (!files_seen.insert(facts.file).second) continue;
          lowers.insert(facts.lower);
        } else if (!nodes_seen.insert(t.node).second || !lowers.insert(facts.lower).second) {
          continue;
        }
        out.push_back(t);
      }
    }
    return out;
  }

  // The excerpt of one embedded section or block of `file`, made for each
  // card; a place the page lacks is said plainly, drawn as a dead link.
  std::string place_excerpt(std::size_t file, const types::WikiLink& l, std::string_view root_prefix,
                            const render::DeniedPages* denied) const {
    if (file == kNoFile) return std::string(kMissingExcerpt);
    std::string read;
    const std::string* text = text_of_file(file, read);
    if (!text) return std::string(kMissingExcerpt);
    const auto place = render::place_markdown(*text, l.heading ? std::string_view(*l.heading) : std::string_view(),
                                              l.block_ref ? std::string_view(*l.block_ref) : std::string_view());
    if (!place) {
      std::string said = "<p><span class=\"link-error wikilink-dead tc-missing-place\">(";
      said += l.block_ref ? "no block \u201C^" : "no section \u201C";
      html::append_html_escaped(said, l.block_ref ? *l.block_ref : *l.heading);
      said += "\u201D on this page)</span></p>";
      return said;
    }
    std::string html =
        render::render_transclusion_html(*place, links, root_prefix, suffix, denied, render::ExcerptAccess::Full,
                                         scanner::folder_of(index.files()[file].path), index.file_slugs()[file]);
    return html.empty() ? std::string(kMissingExcerpt) : html;
  }

  // The excerpt of `target` for a reader denied the pages of `denied`.
  std::string excerpt_for(std::size_t file, std::string_view root_prefix, const render::DeniedPages& denied) const {
    if (file == kNoFile) return std::string(kMissingExcerpt);
    std::string read;
    const std::string* text = text_of_file(file, read);
    if (!text) return std::string(kMissingExcerpt);
    std::string html =
        render::render_transclusion_html(*text, links, root_prefix, suffix, &denied, render::ExcerptAccess::Full,
                                         scanner::folder_of(index.files()[file].path), index.file_slugs()[file]);
    return html.empty() ? std::string(kMissingExcerpt) : html;
  }

  // An excerpt as kept: on the heap while there is room, else in the spill
  // file when there is one and the write succeeds.
  std::shared_ptr<const Kept> keep(std::string_view html) const {
    auto kept = std::make_shared<Kept>();
    kept->size = html.size();
    if (spill && held.load(std::memory_order_relaxed) + html.size() > held_bytes) {
      const std::uint64_t at = spill_end.fetch_add(html.size(), std::memory_order_relaxed);
      if (fs::write_all_at(spill.get(), at, html) == 0) {
        kept->at = at;
        kept->spilled = true;
        return kept;
      }
    }
    // A copy of its own size, not the writer's buffer, which has room for
    // all of the page.
    kept->html = std::string(html);
    held.fetch_add(html.size(), std::memory_order_relaxed);
    return kept;
  }

  // The excerpt of `file` at `root_prefix`: a kept one's HTML, held by
  // `hold`, or one read back or made now, in `own`.
  const std::string* excerpt(std::size_t file, std::string_view root_prefix, std::shared_ptr<const Kept>& hold,
                             std::deque<std::string>& own) const {
    static const std::string missing(kMissingExcerpt);
    if (file == kNoFile) return &missing;
    {
      std::shared_lock read(lock);
      if (auto it = excerpts.find(root_prefix); it != excerpts.end())
        hold = it->second[file].load(std::memory_order_acquire);
    }
    if (hold && !hold->spilled) return &hold->html;
    if (hold) {
      std::string& html = own.emplace_back(hold->size, '\0');
      std::size_t got = 0;
      if (fs::read_full_at(spill.get(), hold->at, html.data(), html.size(), got) == 0 && got == html.size())
        return &html;
      own.pop_back();  // unreadable: made again below
    }
    // A page is parsed once for the excerpts every page linking to it will
    // ask for, each at its own depth.
    std::vector<std::string> wanted = prefixes_wanted(file, root_prefix);
    {
      std::shared_lock read(lock);
      std::erase_if(wanted, [&](const std::string& prefix) {
        auto it = excerpts.find(prefix);
        return prefix != root_prefix && it != excerpts.end() && it->second[file].load(std::memory_order_acquire);
      });
    }
    const std::vector<std::string_view> views(wanted.begin(), wanted.end());
    std::vector<std::string> html = render(file, views);
    std::vector<std::shared_ptr<const Kept>> made(wanted.size());
    for (std::size_t k = 0; k < wanted.size(); ++k) made[k] = keep(html[k]);
    std::unique_lock write(lock);
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      auto it = excerpts.find(wanted[k]);
      if (it == excerpts.end())
        it = excerpts
                 .emplace(wanted[k], std::make_unique<std::atomic<std::shared_ptr<const Kept>>[]>(index.files().size()))
                 .first;
      auto& slot = it->second[file];
      std::shared_ptr<const Kept> kept = slot.load(std::memory_order_acquire);
      if (!kept || (k == 0 && kept == hold)) {
        slot.store(made[k], std::memory_order_release);
        if (!kept) ++rendered;
        kept = made[k];
      } else if (!made[k]->spilled) {
        held.fetch_sub(made[k]->size, std::memory_order_relaxed);  // another thread's stands
      }
      if (k == 0) hold = std::move(kept);
    }
    if (!hold->spilled) return &hold->html;
    return &own.emplace_back(std::move(html[0]));
  }

  // A card has taken the excerpt of `file` at `root_prefix`: the last of
  // those planned lets it go.
  void taken(std::size_t file, std::string_view root_prefix) const {
    const auto counts = uses.find(root_prefix);
    if (file == kNoFile || counts == uses.end()) return;
    std::atomic<std::uint32_t>& left = counts->second[file];
    std::uint32_t now = left.load(std::memory_order_relaxed);
    do {
      if (now == 0) return;  // not planned: kept
    } while (!left.compare_exchange_weak(now, now - 1, std::memory_order_acq_rel));
    if (now != 1) return;
    std::shared_lock read(lock);
    if (auto it = excerpts.find(root_prefix); it != excerpts.end())
      if (auto gone = it->second[file].exchange(nullptr); gone && !gone->spilled)
        held.fetch_sub(gone->size, std::memory_order_relaxed);
  }
};

TransclusionCards::TransclusionCards(const engine::VaultIndex& index, std::string vault_root, TextOf text_of)
    : TransclusionCards(index, std::move(vault_root), std::move(text_of), link_table(index)) {}
TransclusionCards::TransclusionCards(const engine::VaultIndex& index, std::string vault_root, TextOf text_of,
                                     LinkTable table, std::string link_suffix)
    : TransclusionCards(
          index, std::move(vault_root), std::move(text_of), [&] { return std::move(table); }, std::move(link_suffix)) {}
TransclusionCards::TransclusionCards(const engine::VaultIndex& index, std::string vault_root, TextOf text_of,
                                     const std::function<LinkTable()>& table_of, std::string link_suffix)
    : state_(std::make_unique<State>(index, std::move(vault_root), std::move(text_of), table_of,
                                     std::move(link_suffix))) {}
TransclusionCards::~TransclusionCards() = default;

void TransclusionCards::note_anchors(std::size_t file, render::PageAnchors anchors) const {
  state_->note_anchors(file, std::move(anchors));
}

const render::PageLinks& TransclusionCards::links() const { return state_->links; }
const std::string& TransclusionCards::links_digest() const { return state_->links_digest; }

std::size_t TransclusionCards::excerpts_rendered() const {
  std::shared_lock guard(state_->lock);
  return state_->rendered;
}

std::size_t TransclusionCards::excerpt_parses() const { return state_->parses.load(); }

std::uint64_t TransclusionCards::excerpt_bytes_spilled() const { return state_->spill_end.load(); }

namespace {

// A place card's title names the place and its link goes there.
void append_place(std::string& href, std::string& title, const types::WikiLink& l) {
  href += '#';
  if (l.block_ref) {
    html::append_html_escaped(href, *l.block_ref);
    title += " ^";
    html::append_html_escaped(title, *l.block_ref);
    return;
  }
  std::string_view h = *l.heading;
  if (const std::size_t hash = h.rfind('#'); hash != std::string_view::npos) h = h.substr(hash + 1);
  href += render::heading_base_id(h);
  title += " \u203A ";
  html::append_html_escaped(title, h);
}

// The bytes of a card's markup around its href (twice), title and excerpt.
constexpr std::size_t kCardMarkup = 188;

}  // namespace

std::string TransclusionCards::cards(std::string_view page_name, std::string_view root_prefix,
                                     std::optional<std::size_t> file) const {
  return cards_of(page_name, root_prefix, nullptr, file);
}

std::string TransclusionCards::cards(std::string_view page_name, std::string_view root_prefix,
                                     const render::DeniedPages& denied, std::optional<std::size_t> file) const {
  return cards_of(page_name, root_prefix, &denied, file);
}

std::string TransclusionCards::cards_of(std::string_view page_name, std::string_view root_prefix,
                                        const render::DeniedPages* denied, std::optional<std::size_t> file) const {
  static const std::string no_excerpt;
  const auto& nodes = state_->index.graph().nodes();
  struct Card {
    std::string href, title;
    const std::string* excerpt;
    std::shared_ptr<const State::Kept> shared;  // a kept excerpt, held while the cards are made
    std::size_t file;
  };
  std::vector<Card> cards;
  // The excerpts made or read back for this reader alone; a deque keeps
  // them in place.
  std::deque<std::string> own;
  std::size_t size = 0;
  for (const State::Target& t : state_->targets(page_name, file)) {
    const std::string& target = nodes[t.node].name;
    const State::NodeFacts& facts = state_->facts_of(t);
    const render::Visibility* mode = denied ? denied->find(target) : nullptr;
    if (mode && *mode == render::Visibility::Hidden) continue;
    const std::string* excerpt = &no_excerpt;
    std::shared_ptr<const State::Kept> shared;
    if (!mode && t.place) {
      excerpt = &own.emplace_back(
          state_->place_excerpt(facts.file, *t.place, root_prefix, denied && !denied->empty() ? denied : nullptr));
    } else if (!mode && denied && !denied->empty()) {
      excerpt = &own.emplace_back(state_->excerpt_for(facts.file, root_prefix, *denied));
    } else if (!mode) {
      excerpt = state_->excerpt(facts.file, root_prefix, shared, own);
    }
    std::string href = card_href(root_prefix, facts.slug, state_->suffix);
    std::string title = html::html_escape(target);
    if (t.place) append_place(href, title, *t.place);
    Card& c = cards.emplace_back(Card{std::move(href), std::move(title), excerpt, std::move(shared), facts.file});
    size += kCardMarkup + 2 * c.href.size() + c.title.size() + c.excerpt->size();
  }
  // Made at its size at once: the excerpts make a page's cards tens of KB.
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const Card& c = cards[i];
    out += "<div class=\"transclusion-card\" data-target-href=\"";
    out += c.href;
    out += "\" style=\"border-left-color: ";
    out += kCardColours[i % 8];
    out += ";\">\n  <a href=\"";
    out += c.href;
    out += "\" class=\"tc-title\">";
    out += c.title;
    out += "</a>\n  <div class=\"tc-excerpt prose prose-sm max-w-none\">";
    out += *c.excerpt;
    out += "</div>\n</div>";
  }
  for (const Card& c : cards)
    if (c.shared) state_->taken(c.file, root_prefix);
  return out;
}

void TransclusionCards::plan_uses(std::span<const std::size_t> files, const std::string& spill_dir,
                                  std::size_t held_bytes) const {
  State& s = *state_;
  if (!s.spill) s.spill = fs::open_unnamed_file(spill_dir);
  s.held_bytes = held_bytes;
  const auto& all = s.index.files();
  std::vector<std::string> prefixes(files.size());
  for (std::size_t k = 0; k < files.size(); ++k) {
    prefixes[k] = page_root_path(s.index.file_slugs()[files[k]]);
    if (!s.uses.contains(prefixes[k]))
      s.uses.emplace(prefixes[k], std::make_unique<std::atomic<std::uint32_t>[]>(all.size()));
  }
  parallel_batches(files.size(), 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      std::atomic<std::uint32_t>* counts = s.uses.find(prefixes[k])->second.get();
      for (const State::Target& t : s.targets(all[files[k]].page_name, files[k]))
        if (const std::size_t f = s.facts_of(t).file; !t.place && f != State::kNoFile)
          counts[f].fetch_add(1, std::memory_order_relaxed);
    }
  });
}

std::vector<std::size_t> TransclusionCards::card_files(std::string_view page_name,
                                                       std::optional<std::size_t> file) const {
  std::vector<std::size_t> out;
  for (const State::Target& t : state_->targets(page_name, file))
    if (const std::size_t f = state_->facts_of(t).file; f != State::kNoFile) out.push_back(f);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string TransclusionCards::inputs(std::string_view page_name,
                                      const std::function<std::string_view(std::size_t)>& digest_of,
                                      std::optional<std::size_t> file) const {
  std::string out;
  for (const State::Target& t : state_->targets(page_name, file)) {
    const State::NodeFacts& f = state_->facts_of(t);
    out += f.head;
    if (t.place) {
      out += '\0';
      out += t.place->block_ref ? "^" + *t.place->block_ref : "#" + *t.place->heading;
    }
    if (f.file != State::kNoFile) out += digest_of(f.file);
    out += '\n';
  }
  return out;
}

std::string transclusion_cards(const engine::VaultIndex& index, std::string_view vault_root, std::string_view page_name,
                               std::string_view root_prefix) {
  return TransclusionCards(index, std::string(vault_root)).cards(page_name, root_prefix);
}

}  // namespace skav::site
