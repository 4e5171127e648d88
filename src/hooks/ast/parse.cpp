/*
 * Turns page text into a tree of nodes in two passes. parse_page cuts off the frontmatter and
 * feeds the markdown parser's events for the rest to a Builder, which keeps a stack of open
 * containers and hands each finished node to the one below it. A PositionMap over the same body
 * turns event byte offsets into file lines and columns, so it has to outlive the Builder. The
 * wikilink pass, expand_block_links, runs after the tree is finished because a link's characters
 * can be spread over several text events.
 */
#include "hooks/ast/parse.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "scanner/frontmatter.hpp"
#include "scanner/page.hpp"

namespace skav::hooks::ast {

namespace {

using markdown::Event;
using markdown::EventKind;
using markdown::Tag;

// Byte offsets of the body to (line, column). Columns count characters; a
// prefix count of characters per 64-byte block keeps each lookup short
// however long the line is.
class PositionMap {
 public:
  // Keeps a view of the body, so the text must outlive the map. line_offset is the number of file
  // lines that come before the body.
  PositionMap(std::string_view body, std::size_t line_offset)
      : body_(body), lines_(scanner::line_start_offsets(body)), line_offset_(line_offset) {
    blocks_.reserve(body.size() / kBlock + 1);
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
      // blocks_[k] is the number of characters that start before byte 64 * k. The extra entry
      // pushed after the loop is the total, and gives an empty body one entry to look up.
      if (i % kBlock == 0) blocks_.push_back(n);
      // UTF-8 continuation bytes add nothing, so a character is counted once, at its first byte.
      n += !text::is_continuation(static_cast<unsigned char>(body[i]));
    }
    blocks_.push_back(n);
  }

  std::size_t line_entries() const { return lines_.size(); }

  std::pair<std::uint32_t, std::uint32_t> position_of(std::size_t o) const {
    o = std::min(o, body_.size());
    std::size_t idx = static_cast<std::size_t>(std::upper_bound(lines_.begin(), lines_.end(), o) - lines_.begin());
    idx = idx == 0 ? 0 : idx - 1;
    std::size_t col = chars_before(o) - chars_before(lines_[idx]) + 1;
    return {clamp32(idx + line_offset_ + 1), clamp32(col)};
  }

  // Turns the half-open byte range [a, b) into an inclusive span that ends on the first byte of
  // its last character. For "aé" with a = 0 and b = 3, e goes to 2, a continuation byte, then back
  // to 1, so the end column is 2. An empty range ends where it starts.
  Position span(std::size_t a, std::size_t b) const {
    std::size_t e = a;
    if (b > a) {
      e = std::min(b, body_.size());
      if (e > a) --e;
      while (e > a && text::is_continuation(static_cast<unsigned char>(body_[e]))) --e;
    }
    auto [sl, sc] = position_of(a);
    auto [el, ec] = position_of(e);
    if (el < sl) el = sl;
    return Position{sl, sc, el, std::max<std::uint32_t>(ec, 1)};
  }

 private:
  static constexpr std::size_t kBlock = 64;
  // Saturates, where a plain cast would wrap a huge count round to a small one.
  static std::uint32_t clamp32(std::size_t v) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(v, UINT32_MAX));
  }
  // Characters that start in body[0, o).
  std::size_t chars_before(std::size_t o) const {
    // Starts from the stored count for o's block, so fewer than 64 bytes are left to walk: o = 130
    // takes blocks_[2] and looks at bytes 128 and 129.
    std::size_t b = o / kBlock;
    if (b >= blocks_.size()) b = blocks_.size() - 1;
    std::size_t n = blocks_[b];
    for (std::size_t i = b * kBlock; i < o && i < body_.size(); ++i) {
      n += !text::is_continuation(static_cast<unsigned char>(body_[i]));
    }
    return n;
  }

  std::string_view body_;
  std::vector<std::size_t> lines_;
  std::size_t line_offset_;
  std::vector<std::uint32_t> blocks_;
};

// What an open stack entry is collecting. Root and ItemText never become nodes themselves, and a
// CodeBlock may still turn into a TvlBlock when it closes.
enum class Open : std::uint8_t {
  Root,
  Paragraph,
  Heading,
  BlockQuote,
  List,
  Item,
  Emphasis,
  Strong,
  Link,
  Image,
  CodeBlock,
  HtmlBlock,
  // The paragraph of a tight list item: its inlines go to the item.
  ItemText,
};

struct Container {
  Open kind = Open::Root;
  Node node;                  // children, fields and position of what it becomes
  std::vector<Node> pending;  // Item: inlines not yet in a paragraph
  // Set by push_block once an item of this list receives a block; the finished node's tight flag
  // is its negation.
  bool loose = false;         // List
  bool tight_source = false;  // List: tight in the source, so its paragraphs are ItemText
};

// The bottom stack entry is the root and is never popped. Nodes live by value in their container
// and move into the parent when that container ends, so children are complete before the parent
// sees them.
class Builder {
 public:
  explicit Builder(const PositionMap& map) : map_(map) { stack_.push_back(Container{}); }

  void event(const Event& e);
  std::vector<Node> finish();

 private:
  Position pos(const Event& e) const { return map_.span(e.start, e.end); }
  void start(const Event& e);
  void end();
  void push_block(Node n);
  void push_inline(Node n);
  // Gathers an item's bare inlines into one Paragraph, which takes the item's span. It has to run
  // before a block is appended to the item and again when the item ends, or text would land out of
  // order or be lost.
  static void wrap_pending(Container& item) {
    if (item.pending.empty()) return;
    Node p;
    p.kind = NodeKind::Paragraph;
    p.position = item.node.position;
    p.children = std::move(item.pending);
    item.pending.clear();
    item.node.children.push_back(std::move(p));
  }

  const PositionMap& map_;
  std::vector<Container> stack_;
  std::size_t skipped_ = 0;  // open skipped containers above the stack
};

Node leaf(NodeKind kind, Position p, std::string text = {}) {
  Node n;
  n.kind = kind;
  n.position = p;
  n.text = std::move(text);
  return n;
}

// The language of an info string: "rust ignore" gives "rust", and a blank string gives none.
std::optional<std::string> first_word(std::string_view info) {
  std::string_view t = text::trim_white_space(info);
  std::size_t i = 0;
  while (i < t.size()) {
    text::Decoded d = text::decode_at(t, i);
    if (text::is_white_space(d.code_point)) break;
    i += d.length;
  }
  if (i == 0) return std::nullopt;
  return std::string(t.substr(0, i));
}

// Once one container is skipped, whatever opens inside it only raises the count, which lets end()
// pair the events up again. The root is not counted as depth, so with kMaxContainerDepth at 60 the
// 61st nested container is the first to be left out.
void Builder::start(const Event& e) {
  if (skipped_ > 0 || stack_.size() - 1 >= kMaxContainerDepth) {
    ++skipped_;
    return;
  }
  Container c;
  c.node.position = pos(e);
  switch (e.tag) {
    case Tag::Paragraph:
      c.kind = Open::Paragraph;
      // Applies just to a paragraph directly inside an item of a tight list. Inside a quote in
      // that item the top of the stack is the quote, so the paragraph stays a real one.
      if (stack_.back().kind == Open::Item && stack_.size() >= 2 && stack_[stack_.size() - 2].kind == Open::List &&
          stack_[stack_.size() - 2].tight_source) {
        c.kind = Open::ItemText;
      }
      break;
    case Tag::Heading:
      c.kind = Open::Heading;
      // The level is held to 1 through 6 whatever the event carries.
      c.node.level = std::clamp<std::uint8_t>(e.level, 1, 6);
      break;
    case Tag::BlockQuote: c.kind = Open::BlockQuote; break;
    case Tag::CodeBlock:
      c.kind = Open::CodeBlock;
      c.node.fenced = e.fenced;
      // Indented code gets neither info nor lang, so it cannot become a TvlBlock in end().
      if (e.fenced && !e.text.empty()) {
        c.node.info = std::string(e.text);
        c.node.lang = first_word(e.text);
      }
      break;
    case Tag::HtmlBlock: c.kind = Open::HtmlBlock; break;
    case Tag::List:
      c.kind = Open::List;
      c.node.ordered = e.ordered;
      if (e.ordered) c.node.start = e.list_start;
      c.tight_source = e.tight;
      break;
    case Tag::Item: c.kind = Open::Item; break;
    case Tag::Emphasis: c.kind = Open::Emphasis; break;
    case Tag::Strong: c.kind = Open::Strong; break;
    case Tag::Link:
    case Tag::Image:
      c.kind = e.tag == Tag::Link ? Open::Link : Open::Image;
      c.node.url = std::string(e.text);
      if (!e.title().empty()) c.node.title = std::string(e.title());
      break;
    default:  // tables, footnotes, definition lists, strikethrough, metadata
      // Returns without pushing, so the stack is unchanged. The matching end only lowers the
      // count, and event() drops the text in between.
      ++skipped_;
      return;
  }
  stack_.push_back(std::move(c));
}

// Does not look at which tag ends: it relies on balanced events. Skipped containers are always the
// innermost ones, so they are closed first.
void Builder::end() {
  if (skipped_ > 0) {
    --skipped_;
    return;
  }
  if (stack_.size() <= 1) return;  // the root stays
  // Taken off the stack before it is attached, so that stack_.back() is the parent in the pushes
  // below.
  Container c = std::move(stack_.back());
  stack_.pop_back();
  Node& n = c.node;
  switch (c.kind) {
    case Open::Root:
    // The inlines of an ItemText already went to the pending list of the item beneath it, so there
    // is nothing to attach.
    case Open::ItemText: return;
    case Open::Paragraph:
      n.kind = NodeKind::Paragraph;
      push_block(std::move(n));
      return;
    case Open::Heading:
      n.kind = NodeKind::Heading;
      push_block(std::move(n));
      return;
    case Open::BlockQuote:
      n.kind = NodeKind::BlockQuote;
      push_block(std::move(n));
      return;
    case Open::List:
      n.kind = NodeKind::List;
      n.tight = !c.loose;
      push_block(std::move(n));
      return;
    case Open::Item:
      // Covers an item whose last content is bare text. The paragraph is added directly and not
      // through push_block, so a list of plain one-line items stays tight.
      wrap_pending(c);
      if (stack_.back().kind == Open::List) {
        n.kind = NodeKind::ListItem;
        stack_.back().node.children.push_back(std::move(n));
      }
      return;
    case Open::Emphasis:
      n.kind = NodeKind::Emphasis;
      push_inline(std::move(n));
      return;
    case Open::Strong:
      n.kind = NodeKind::Strong;
      push_inline(std::move(n));
      return;
    case Open::Link:
      n.kind = NodeKind::Link;
      push_inline(std::move(n));
      return;
    case Open::Image:
      n.kind = NodeKind::Image;
      push_inline(std::move(n));
      return;
    case Open::CodeBlock:
      // A fence whose info starts with the word "tvl" becomes a TvlBlock. That kind carries just
      // info and text, so lang and fenced go back to their defaults.
      if (n.lang && *n.lang == "tvl") {
        n.kind = NodeKind::TvlBlock;
        n.lang.reset();
        n.fenced = false;
      } else {
        n.kind = NodeKind::CodeBlock;
      }
      push_block(std::move(n));
      return;
    case Open::HtmlBlock:
      n.kind = NodeKind::HtmlBlock;
      push_block(std::move(n));
      return;
  }
}

// Hands a finished block to the innermost container. Containers that cannot hold blocks, such as a
// paragraph or a heading, drop it.
void Builder::push_block(Node n) {
  Container& top = stack_.back();
  switch (top.kind) {
    case Open::Root:
    case Open::BlockQuote: top.node.children.push_back(std::move(n)); return;
    case Open::Item:
      // Text seen before this block must come before it in the children. For "- a" with a nested
      // list, "a" is wrapped first and the inner list follows.
      wrap_pending(top);
      top.node.children.push_back(std::move(n));
      // Searches from the top down for the nearest list, the one this item belongs to. A nested
      // list is a block too, so it also marks the outer list loose.
      for (std::size_t i = stack_.size(); i-- > 0;) {
        if (stack_[i].kind == Open::List) {
          stack_[i].loose = true;
          break;
        }
      }
      return;
    default: return;
  }
}

// An ItemText sits directly above its item, so the item is always the second entry from the top.
// Inlines that arrive straight under the root, a quote or a list are dropped.
void Builder::push_inline(Node n) {
  Container* top = &stack_.back();
  if (top->kind == Open::ItemText) top = &stack_[stack_.size() - 2];
  switch (top->kind) {
    case Open::Paragraph:
    case Open::Heading:
    case Open::Emphasis:
    case Open::Strong:
    case Open::Link: top->node.children.push_back(std::move(n)); return;
    case Open::Item: top->pending.push_back(std::move(n)); return;
    case Open::Image:
      // Copied before n is moved away, and before the wikilink pass, so "[[x]]" in an image's text
      // stays as written in alt.
      if (n.kind == NodeKind::Text) top->node.alt += n.text;
      top->node.children.push_back(std::move(n));
      return;
    default: return;
  }
}

void Builder::event(const Event& e) {
  // While skipping, only starts and ends matter, because they keep the count balanced.
  if (skipped_ > 0 && e.kind != EventKind::Start && e.kind != EventKind::End) return;
  switch (e.kind) {
    case EventKind::Start: start(e); return;
    case EventKind::End: end(); return;
    case EventKind::Text: {
      Container& top = stack_.back();
      // Code and HTML blocks collect their content as one string, however many events it comes in,
      // and have no child nodes.
      if (top.kind == Open::CodeBlock || top.kind == Open::HtmlBlock) {
        top.node.text += e.text;
      } else {
        push_inline(leaf(NodeKind::Text, pos(e), std::string(e.text)));
      }
      return;
    }
    case EventKind::Code: push_inline(leaf(NodeKind::Code, pos(e), std::string(e.text))); return;
    // Math has no node kind of its own and becomes Text, so it is merged with neighbouring text
    // and scanned for wikilinks like the rest.
    case EventKind::InlineMath:
    case EventKind::DisplayMath: push_inline(leaf(NodeKind::Text, pos(e), std::string(e.text))); return;
    case EventKind::Html: {
      Container& top = stack_.back();
      if (top.kind == Open::HtmlBlock) {
        top.node.text += e.text;
      } else {
        // HTML outside an open HTML block becomes a block by itself, without its trailing line
        // breaks: "<hr>\n\n" is stored as "<hr>".
        std::string_view t = e.text;
        while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
        push_block(leaf(NodeKind::HtmlBlock, pos(e), std::string(t)));
      }
      return;
    }
    case EventKind::InlineHtml: push_inline(leaf(NodeKind::HtmlInline, pos(e), std::string(e.text))); return;
    case EventKind::SoftBreak: push_inline(leaf(NodeKind::SoftBreak, pos(e))); return;
    case EventKind::HardBreak: push_inline(leaf(NodeKind::LineBreak, pos(e))); return;
    case EventKind::Rule: push_block(leaf(NodeKind::ThematicBreak, pos(e))); return;
    case EventKind::FootnoteReference:
    case EventKind::TaskMarker: return;
  }
}

std::vector<Node> Builder::finish() {
  // Events are balanced, so only the root is left; anything else means the
  // page has no tree to give.
  if (skipped_ > 0 || stack_.size() != 1) return {};
  // Moves the tree out, so finish is good for one call per Builder.
  return std::move(stack_.front().node.children);
}

// The scan of one text for "[[...]]" and "![[...]]". A candidate whose
// inner text holds a bracket is dropped and the scan goes on inside it;
// the next bracket and the next "]]" are found with pointers that only
// move forward, so the scan is linear even on "[[[[..." runs.
void scan_text(Node&& t, std::vector<Node>& out) {
  const std::string& s = t.text;
  const std::size_t n = s.size();
  std::size_t next_bracket = 0, next_close = 0;
  auto bracket_from = [&](std::size_t from) {
    if (next_bracket < from) next_bracket = from;
    while (next_bracket < n && s[next_bracket] != '[' && s[next_bracket] != ']') ++next_bracket;
    return next_bracket;
  };
  auto close_from = [&](std::size_t from) {
    if (next_close < from) next_close = from;
    while (next_close + 1 < n && !(s[next_close] == ']' && s[next_close + 1] == ']')) ++next_close;
    return next_close + 1 < n ? next_close : std::string::npos;
  };
  auto piece = [&](std::string text) {
    if (!text.empty()) out.push_back(leaf(NodeKind::Text, t.position, std::move(text)));
  };
  std::size_t pending = 0, i = 0;
  while (i < n) {
    // compare shortens its range at the end of the string, so looking three characters ahead is
    // fine near the end.
    bool embed = s.compare(i, 3, "![[") == 0;
    if (!embed && s.compare(i, 2, "[[") != 0) {
      ++i;
      continue;
    }
    const std::size_t inner = i + (embed ? 3 : 2);
    const std::size_t close = close_from(inner);
    // The first bracket after the opening must be the closing pair itself. In "[[a[[b]]" the
    // candidate at 0 meets the bracket at 3 and is dropped; the scan resumes at 2 and finds the
    // link "b" at 3, with "[[a" kept as text.
    if (close == std::string::npos || bracket_from(inner) != close) {
      i = inner;
      continue;
    }
    piece(s.substr(pending, i - pending));
    // The "!" gets a Text node of its own, which embed_from_paragraph looks for. "![[a]]" yields
    // two nodes, while "see ![[a]]" yields three and so is no embed.
    if (embed) piece("!");
    std::string_view body(s.data() + inner, close - inner);
    Node w = leaf(NodeKind::Wikilink, t.position);
    std::string_view target_part = body;
    // The alias is split off before the fragment, so a "#" in the alias is left alone: "a#b|c#d"
    // gives target "a", heading "b" and alias "c#d".
    if (std::size_t bar = body.find('|'); bar != std::string_view::npos) {
      target_part = body.substr(0, bar);
      w.alias = std::string(body.substr(bar + 1));
    }
    if (std::size_t hash = target_part.find('#'); hash != std::string_view::npos) {
      std::string_view frag = target_part.substr(hash + 1);
      // A fragment is either a block id or a heading, not both: "p#^x1" sets block_id to "x1",
      // "p#x1" sets heading.
      if (frag.starts_with('^')) {
        w.block_id = std::string(frag.substr(1));
      } else {
        w.heading = std::string(frag);
      }
      target_part = target_part.substr(0, hash);
    }
    w.target = std::string(target_part);
    out.push_back(std::move(w));
    i = pending = close + 2;
  }
  // The rest after the last link. A text without links comes out whole here, and an empty one
  // yields no node.
  piece(s.substr(pending));
}

bool has_inline_children(NodeKind k) {
  return k == NodeKind::Emphasis || k == NodeKind::Strong || k == NodeKind::Link || k == NodeKind::Image;
}

// Merges adjacent texts and splits wikilinks out of them, at every depth of
// an inline list; a work list stands in for recursion.
void expand_wikilinks(std::vector<Node>& top) {
  std::vector<std::vector<Node>*> work{&top};
  while (!work.empty()) {
    std::vector<Node>& list = *work.back();
    work.pop_back();
    std::vector<Node> merged;
    merged.reserve(list.size());
    for (Node& n : list) {
      // Joining comes first so that a link split over texts "[", "[a" and "]]" is seen as "[[a]]".
      // The joined text keeps the position of its first part.
      if (n.kind == NodeKind::Text && !merged.empty() && merged.back().kind == NodeKind::Text) {
        merged.back().text += n.text;
      } else {
        merged.push_back(std::move(n));
      }
    }
    list.clear();
    for (Node& n : merged) {
      if (n.kind == NodeKind::Text) {
        // The text being scanned lives in merged, so growing list does not disturb it.
        scan_text(std::move(n), list);
      } else {
        list.push_back(std::move(n));
      }
    }
    // Pointers to child lists are taken only once list has its final size; a later push could move
    // the nodes and leave the pointers dangling.
    for (Node& n : list) {
      if (has_inline_children(n.kind)) work.push_back(&n.children);
    }
  }
}

// Expects children that expand_wikilinks has already split. The Embed takes the whole paragraph's
// position, and a link alias is not carried over.
std::optional<Node> embed_from_paragraph(const std::vector<Node>& children, Position p) {
  if (children.size() != 2 || children[0].kind != NodeKind::Text || children[1].kind != NodeKind::Wikilink) {
    return std::nullopt;
  }
  if (text::trim_white_space(children[0].text) != "!") return std::nullopt;
  Node e;
  e.kind = NodeKind::Embed;
  e.position = p;
  e.target = children[1].target;
  e.heading = children[1].heading;
  e.block_id = children[1].block_id;
  return e;
}

}  // namespace

// Several of these syntaxes have no node kind. Recognizing them still matters, since Builder can
// then leave out tables, footnotes and task markers instead of receiving their source as ordinary
// text.
markdown::Options ast_parse_options() {
  markdown::Options o;
  o.tables = true;
  o.footnotes = true;
  o.strikethrough = true;
  o.tasklists = true;
  o.heading_attributes = true;
  o.math = true;
  o.alerts = true;
  o.definition_lists = true;
  return o;
}

void expand_block_links(std::vector<Node>& top) {
  std::vector<std::vector<Node>*> work{&top};
  while (!work.empty()) {
    std::vector<Node>& blocks = *work.back();
    work.pop_back();
    for (Node& b : blocks) {
      switch (b.kind) {
        case NodeKind::Heading: expand_wikilinks(b.children); break;
        case NodeKind::Paragraph:
          expand_wikilinks(b.children);
          // The Embed holds copies of the link's fields, so overwriting b, which owns that link,
          // is fine. The assignment is in place, so list pointers already on the work list stay
          // valid.
          if (auto e = embed_from_paragraph(b.children, b.position)) b = std::move(*e);
          break;
        case NodeKind::BlockQuote: work.push_back(&b.children); break;
        case NodeKind::List:
          for (Node& item : b.children) work.push_back(&item.children);
          break;
        default: break;
      }
    }
  }
}

Document parse_page(std::string_view text) {
  Document doc;
  std::string_view body = text;
  std::size_t body_start = 0;
  if (auto fm = scanner::find_frontmatter(text)) {
    doc.frontmatter = scanner::yaml_mapping(text.substr(fm->yaml_start, fm->yaml_end - fm->yaml_start));
    body_start = fm->block_end;
    // The closing line's own line break goes with it, "\r\n" as well as
    // "\n", so the body starts on the next line of the file.
    if (text.compare(body_start, 2, "\r\n") == 0) {
      body_start += 2;
    } else if (text.compare(body_start, 1, "\n") == 0) {
      body_start += 1;
    }
    body = text.substr(body_start);
  }
  const std::size_t line_offset =
      static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(body_start), '\n'));
  PositionMap map(body, line_offset);
  // The tree is built as the events come: a long page's events are never
  // held whole.
  struct Feed final : markdown::PieceReader {
    const PositionMap& map;
    // Builder has a reference member and cannot be assigned, so it is held in an optional and
    // rebuilt with emplace. On restart this discards the nodes made so far.
    std::optional<Builder> builder;
    explicit Feed(const PositionMap& m) : map(m) { builder.emplace(map); }
    bool piece(std::span<const Event> events) override {
      for (const Event& e : events) builder->event(e);
      return true;
    }
    void restart() override { builder.emplace(map); }
  } feed(map);
  markdown::parse_pieces(body, ast_parse_options(), feed);
  doc.children = feed.builder->finish();
  expand_block_links(doc.children);
  // The end line counts the frontmatter's lines plus the body's; the end column is fixed at 1.
  doc.position = Position{
      1, 1, static_cast<std::uint32_t>(std::min<std::size_t>(line_offset + map.line_entries(), UINT32_MAX)), 1};
  return doc;
}

}  // namespace skav::hooks::ast
