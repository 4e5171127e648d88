#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/output.hpp"
#include "base/parallel.hpp"
#include "base/text/utf8.hpp"
#include "graph/link_graph.hpp"
#include "graph/link_resolver.hpp"
#include "scanner/names.hpp"

namespace skav::graph {

namespace {

[[noreturn]] void overflow(const char* what) { internal_fault(what); }

// Numbers distinct texts by first appearance, each with a payload kept
// beside it. Open addressing over full 64-bit hashes: a probe reads one
// slot and, on a match, the entry and its text once, where a node-based
// map chases more pointers per link.
template <class Payload>
class TextIds {
 public:
  void reserve(std::size_t n) {
    entries.reserve(n);
    std::size_t want = 16;
    while (want < n * 2) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  // The id of `s` and whether it is new; `s` must outlive this.
  std::pair<std::uint32_t, bool> insert(std::string_view s) {
    if ((entries.size() + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
    const std::uint64_t h = std::hash<std::string_view>{}(s);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id == kEmpty) {
        if (entries.size() >= kEmpty) overflow("link graph text index overflow");
        slot = {h, static_cast<std::uint32_t>(entries.size())};
        entries.push_back({s, Payload{}});
        return {slot.id, true};
      }
      if (slot.hash == h && entries[slot.id].text == s) return {slot.id, false};
    }
  }

  struct Entry {
    std::string_view text;
    Payload value;
  };
  std::vector<Entry> entries;  // by id

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t id = kEmpty;
  };

  void rehash(std::size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    for (const Slot& slot : old) {
      if (slot.id == kEmpty) continue;
      std::size_t i = slot.hash & mask_;
      while (slots_[i].id != kEmpty) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace

// Builds graphs and target maps; a friend of LinkGraph.
class LinkGraphBuilder {
 public:
  // The distinct link texts of a source and what each reaches. A text is a
  // (`raw_target`, `target_page`) pair, numbered by first appearance. The
  // target map decides per raw target; a text whose raw target it does not
  // hold falls back to its own target page. Many raw texts share a target
  // page (`[[P#a]]`, `[[P|b]]`), so each target page is resolved once.
  struct Targets {
    struct Text {
      std::uint32_t raw = 0;   // in raws
      std::uint32_t page = 0;  // in pages
    };
    // What a raw text keeps beside it: its first text, and that text's
    // target page, so the common case (one target page per raw text)
    // costs one entry read.
    struct RawFirst {
      std::uint32_t text = 0;
      std::string_view target_page;
    };
    struct NoPayload {};
    std::vector<Text> texts;
    std::vector<std::uint32_t> link_texts;  // per link, in file and link order
    TextIds<RawFirst> raws;
    TextIds<NoPayload> pages;
    // Per raw text: the page the target map gives it, when it gives one.
    std::vector<std::optional<std::string>> mapped;
    // Per raw text: the file it names, beside `mapped` (from resolve only).
    std::vector<std::optional<std::size_t>> mapped_file;
    // Per raw text: it names no page but an attachment.
    std::vector<bool> attachment;
    // Per raw text without a page: its target page names several pages
    // alike, so each link takes the one nearest its page (from resolve
    // only, with the resolver it was made with).
    std::vector<bool> several;
    std::shared_ptr<const LinkResolver> resolver;
    std::size_t extras = 0;        // links with an alias, heading or block ref
    std::size_t extras_bytes = 0;  // and the bytes of those

    // Collects every link's text, in file and link order; the source's
    // views must outlive this.
    void collect(const LinkSource& links) {
      std::size_t count = 0;
      for (std::size_t i = 0; i < links.size(); ++i) count += links.link_count(i);
      if (count >= LinkGraph::kNone) overflow("link graph edge index overflow");
      raws.reserve(count / 2 + 16);
      pages.reserve(count / 8 + 16);
      texts.reserve(count / 4 + 16);
      link_texts.reserve(count);
      for (std::size_t i = 0; i < links.size(); ++i)
        links.for_each_link(i, [&](const types::WikiLinkView& l) {
          link_texts.push_back(add(l.raw_target, l.target_page));
          if (l.alias || l.heading || l.block_ref) {
            ++extras;
            for (const auto* part : {&l.alias, &l.heading, &l.block_ref})
              if (*part) extras_bytes += (*part)->size();
          }
        });
    }

    // The target map over the source's pages: each raw text takes the page
    // of its first text, in order, that resolves to one. A raw text none of
    // whose texts reaches a page is an attachment link when one of them
    // names an attachment; several files alike still name one that exists.
    void resolve(const LinkResolver& resolver, bool attachments) {
      // Resolving is the costly part and reads only the resolver.
      std::vector<std::optional<std::size_t>> resolved(pages.entries.size());
      std::vector<char> names_attachment(attachments ? pages.entries.size() : 0, 0);
      parallel_batches(resolved.size(), 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) {
          resolved[p] = resolver.page_entry(pages.entries[p].text);
          if (attachments && !resolved[p]) names_attachment[p] = resolver.names_attachment(pages.entries[p].text);
        }
      });
      mapped.assign(raws.entries.size(), std::nullopt);
      mapped_file.assign(raws.entries.size(), std::nullopt);
      for (const Text& t : texts) {
        auto& m = mapped[t.raw];
        if (!m && resolved[t.page]) {
          m = resolver.name_of(*resolved[t.page]);
          mapped_file[t.raw] = *resolved[t.page];
        }
      }
      attachment.assign(raws.entries.size(), false);
      if (attachments)
        for (const Text& t : texts)
          if (!mapped[t.raw] && names_attachment[t.page]) attachment[t.raw] = true;
      several.assign(raws.entries.size(), false);
      for (const Text& t : texts)
        if (!mapped[t.raw] && !several[t.raw] && resolver.names_several(pages.entries[t.page].text))
          several[t.raw] = true;
    }

    // For a text whose target page names several pages: the page a link of
    // it from the file at `from_path` reaches.
    std::optional<std::string_view> near_target(std::uint32_t text, std::string_view from_path, bool& tied) const {
      const Text& t = texts[text];
      if (!resolver || several.empty() || !several[t.raw] || mapped[t.raw]) return std::nullopt;
      const auto e = resolver->page_entry_near(pages.entries[t.page].text, scanner::folder_of(from_path), &tied);
      if (!e) return std::nullopt;
      return resolver->name_of(*e);
    }

    // The target map as given.
    void look_up(const TargetMap& targets) {
      attachment.assign(raws.entries.size(), false);
      mapped.assign(raws.entries.size(), std::nullopt);
      for (std::size_t r = 0; r < raws.entries.size(); ++r)
        if (const auto it = targets.find(std::string(raws.entries[r].text)); it != targets.end())
          mapped[r] = it->second;
    }

    bool is_attachment(std::uint32_t text) const { return attachment[texts[text].raw]; }

    // The name a text's links point to.
    std::string_view target_of(std::uint32_t text) const {
      const Text& t = texts[text];
      return mapped[t.raw] ? std::string_view(*mapped[t.raw]) : pages.entries[t.page].text;
    }

   private:
    std::uint32_t add(std::string_view raw, std::string_view target_page) {
      const auto [raw_id, fresh] = raws.insert(raw);
      RawFirst& first = raws.entries[raw_id].value;
      if (fresh) {
        first.text = new_text(raw_id, target_page);
        first.target_page = target_page;
        return first.text;
      }
      // Scanned links with one raw text share their target page; a cache
      // written elsewhere may not.
      if (first.target_page == target_page) return first.text;
      const auto [other, added] = other_texts_.try_emplace({raw_id, target_page}, 0);
      if (added) other->second = new_text(raw_id, target_page);
      return other->second;
    }

    std::uint32_t new_text(std::uint32_t raw, std::string_view target_page) {
      if (texts.size() >= LinkGraph::kNone) overflow("link graph text index overflow");
      texts.push_back({raw, pages.insert(target_page).first});
      return static_cast<std::uint32_t>(texts.size() - 1);
    }

    std::map<std::pair<std::uint32_t, std::string_view>, std::uint32_t> other_texts_;
  };

  static LinkGraph build(const LinkSource& links, const Targets& targets);
};

namespace {

// The targets of `links` over their own pages, and over `attachments` when
// given. The resolvers are built from names alone, so they are built while
// the links are collected.
std::shared_ptr<const LinkResolver> collect_and_resolve(const LinkSource& links, LinkGraphBuilder::Targets& targets,
                                                        const types::AttachmentList* attachments = nullptr) {
  std::shared_ptr<const LinkResolver> resolver;
  run_together([&] { targets.collect(links); },
               [&] {
                 std::vector<scanner::PageEntry> entries;
                 entries.reserve(links.size());
                 for (std::size_t i = 0; i < links.size(); ++i)
                   entries.push_back({std::string(links.page_name(i)), std::string(links.path(i))});
                 resolver = std::make_shared<const LinkResolver>(entries,
                                                                 attachments ? *attachments : types::AttachmentList{});
               });
  targets.resolve(*resolver, attachments != nullptr && !attachments->empty());
  targets.resolver = resolver;
  return resolver;
}

}  // namespace

LinkTargets build_link_targets(const LinkSource& links) {
  LinkGraphBuilder::Targets targets;
  collect_and_resolve(links, targets);
  LinkTargets out;
  out.pages.reserve(targets.raws.entries.size());
  out.files.reserve(targets.raws.entries.size());
  for (std::size_t r = 0; r < targets.raws.entries.size(); ++r)
    if (targets.mapped[r]) {
      out.pages.emplace(targets.raws.entries[r].text, std::move(*targets.mapped[r]));
      out.files.emplace(targets.raws.entries[r].text, *targets.mapped_file[r]);
    }
  return out;
}

std::vector<LinkText> distinct_link_texts(const std::vector<types::ParsedFile>& files) {
  LinkGraphBuilder::Targets targets;
  collect_and_resolve(RecordLinks(files), targets);
  std::vector<LinkText> out(targets.raws.entries.size());
  for (std::size_t r = 0; r < out.size(); ++r) {
    LinkText& t = out[r];
    t.raw = targets.raws.entries[r].text;
    t.first_target_page = targets.raws.entries[r].value.target_page;
    if (targets.mapped[r]) {
      t.page = std::move(targets.mapped[r]);
      t.file = *targets.mapped_file[r];
    }
  }
  return out;
}

LinkTargets build_link_targets(const std::vector<types::ParsedFile>& files) {
  return build_link_targets(RecordLinks(files));
}

TargetMap build_target_map(const LinkSource& links) { return build_link_targets(links).pages; }

TargetMap build_target_map(const std::vector<types::ParsedFile>& files) { return build_target_map(RecordLinks(files)); }

LinkGraph::Index LinkGraph::add_node(std::string_view name) {
  if (nodes_.size() >= kNone) overflow("link graph node index overflow");
  const Index i = static_cast<Index>(nodes_.size());
  index_.emplace(name, i);
  nodes_.push_back({std::string(name), kNone, kNone});
  return i;
}

LinkGraph LinkGraph::build(const LinkSource& links) {
  LinkGraphBuilder::Targets targets;
  collect_and_resolve(links, targets);
  return LinkGraphBuilder::build(links, targets);
}

LinkGraph LinkGraph::build(const LinkSource& links, const types::AttachmentList& attachments) {
  LinkGraphBuilder::Targets targets;
  collect_and_resolve(links, targets, &attachments);
  return LinkGraphBuilder::build(links, targets);
}

LinkGraph LinkGraph::build(const LinkSource& links, const types::AttachmentList& attachments,
                           std::shared_ptr<const LinkResolver>& resolver) {
  LinkGraphBuilder::Targets targets;
  resolver = collect_and_resolve(links, targets, &attachments);
  return LinkGraphBuilder::build(links, targets);
}

LinkGraph LinkGraph::build(const LinkSource& links, const TargetMap& map) {
  LinkGraphBuilder::Targets targets;
  targets.collect(links);
  targets.look_up(map);
  return LinkGraphBuilder::build(links, targets);
}

LinkGraph LinkGraph::build(const std::vector<types::ParsedFile>& files, const TargetMap& targets) {
  return build(RecordLinks(files), targets);
}

LinkGraph LinkGraphBuilder::build(const LinkSource& links, const Targets& targets) {
  using Index = LinkGraph::Index;
  using Edge = LinkGraph::Edge;
  constexpr Index kNone = LinkGraph::kNone;
  LinkGraph g;
  const std::size_t files = links.size();
  const std::size_t link_count = targets.link_texts.size();
  if (files >= kNone) overflow("link graph file index overflow");

  // Page nodes first, in scan order, so links to a page's name reach it
  // whichever file comes first.
  g.index_.reserve(files + targets.texts.size() / 4);
  g.pages_.reserve(files);
  g.paths_.reserve(files);
  std::vector<Index> source_of(files);
  for (std::size_t i = 0; i < files; ++i) {
    const std::string_view name = links.page_name(i);
    const auto it = g.index_.find(name);
    source_of[i] = it != g.index_.end() ? it->second : g.add_node(name);
    g.pages_.emplace(name);
    g.paths_.push_back(text::decode_lossy(links.path(i)));
  }

  // Then the edges in file and link order; a text's node is found once, at
  // its first link, and a name that is no page becomes a node there. New
  // edges go to the head of both lists, so lists run newest first.
  std::vector<Index> node_of_text(targets.texts.size(), kNone);
  if (targets.extras_bytes >= kNone) overflow("link graph text overflow");
  g.extras_.reserve(targets.extras);
  g.extras_text_.reserve(targets.extras_bytes);
  g.edges_.reserve(link_count);
  prefer_huge_pages(g.edges_.data(), g.edges_.capacity() * sizeof(Edge));
  std::size_t seen = 0;
  for (std::size_t i = 0; i < files; ++i) {
    links.for_each_link(i, [&](const types::WikiLinkView& l) {
      if (seen == link_count) overflow("link graph source changed while read");
      const std::uint32_t text = targets.link_texts[seen++];
      Index target = kNone;
      if (l.target_page.empty() && (l.heading || l.block_ref)) {
        target = source_of[i];  // "[[#Intro]]", "[[^b1]]": a place on its own page
      } else if (targets.is_attachment(text)) {
        return;
      } else if (bool tied = false; const auto near = targets.near_target(text, links.path(i), tied)) {
        g.ambiguous_ += tied ? 1 : 0;
        const auto it = g.index_.find(*near);
        target = it != g.index_.end() ? it->second : g.add_node(*near);
      } else {
        Index& node = node_of_text[text];
        if (node == kNone) {
          const std::string_view name = targets.target_of(text);
          const auto it = g.index_.find(name);
          node = it != g.index_.end() ? it->second : g.add_node(name);
        }
        target = node;
      }
      const Index e = static_cast<Index>(g.edges_.size());
      Edge& edge = g.edges_.emplace_back();
      edge.source = source_of[i];
      edge.target = target;
      edge.line = l.line;
      edge.file = static_cast<std::uint32_t>(i);
      edge.is_embed = l.is_embed;
      if (l.alias || l.heading || l.block_ref) {
        edge.extras = static_cast<std::uint32_t>(g.extras_.size());
        LinkGraph::LinkExtras& x = g.extras_.emplace_back();
        x.at = static_cast<std::uint32_t>(g.extras_text_.size());
        const auto keep = [&](const std::optional<std::string_view>& part, std::uint32_t& length) {
          if (!part) return;
          length = static_cast<std::uint32_t>(part->size());
          g.extras_text_ += *part;
        };
        keep(l.alias, x.alias);
        keep(l.heading, x.heading);
        keep(l.block_ref, x.block_ref);
      }
      edge.next_out = g.nodes_[edge.source].first_out;
      edge.next_in = g.nodes_[edge.target].first_in;
      g.nodes_[edge.source].first_out = e;
      g.nodes_[edge.target].first_in = e;
    });
  }
  return g;
}

std::optional<std::string> LinkGraph::extra(std::uint32_t extras, std::uint32_t LinkExtras::*part) const {
  if (extras == kNone) return std::nullopt;
  const LinkExtras& x = extras_[extras];
  const std::uint32_t length = x.*part;
  if (length == LinkExtras::kAbsent) return std::nullopt;
  std::uint32_t at = x.at;
  if (part != &LinkExtras::alias && x.alias != LinkExtras::kAbsent) at += x.alias;
  if (part == &LinkExtras::block_ref && x.heading != LinkExtras::kAbsent) at += x.heading;
  return extras_text_.substr(at, length);
}

LinkEdge LinkGraph::link(const Edge& edge) const {
  LinkEdge out;
  out.source_path = paths_[edge.file];
  out.alias = extra(edge.extras, &LinkExtras::alias);
  out.heading = extra(edge.extras, &LinkExtras::heading);
  out.block_ref = extra(edge.extras, &LinkExtras::block_ref);
  out.line = edge.line;
  out.is_embed = edge.is_embed;
  return out;
}

std::optional<LinkGraph::Index> LinkGraph::find(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t LinkGraph::out_degree(Index node) const {
  std::uint64_t n = 0;
  for (Index e = nodes_[node].first_out; e != kNone; e = edges_[e].next_out) ++n;
  return n;
}

std::uint64_t LinkGraph::in_degree(Index node) const {
  std::uint64_t n = 0;
  for (Index e = nodes_[node].first_in; e != kNone; e = edges_[e].next_in) ++n;
  return n;
}

}  // namespace skav::graph
