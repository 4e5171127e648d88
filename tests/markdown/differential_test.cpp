// The event layer against cmark-gfm itself: for pages using only what both
// know (CommonMark, tables, strikethrough, task lists, footnotes), the
// layer with every extension of its own switched on yields the same blocks
// and inline structure, texts included, as cmark's own tree.
#include <cstring>
#include <string>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include "markdown/events.hpp"

namespace skav::markdown {
namespace {

const char* tag_name(Tag t) {
  switch (t) {
    case Tag::Paragraph: return "paragraph";
    case Tag::Heading: return "heading";
    case Tag::BlockQuote: return "block_quote";
    case Tag::CodeBlock: return "code_block";
    case Tag::List: return "list";
    case Tag::Item: return "item";
    case Tag::Table: return "table";
    case Tag::TableHead: return "table_header";
    case Tag::TableRow: return "table_row";
    case Tag::TableCell: return "table_cell";
    case Tag::Emphasis: return "emph";
    case Tag::Strong: return "strong";
    case Tag::Strikethrough: return "strikethrough";
    case Tag::Link: return "link";
    case Tag::Image: return "image";
    case Tag::HtmlBlock: return "html_block";
    case Tag::FootnoteDefinition: return "footnote_definition";
    default: return "other";
  }
}

std::string ours(std::string_view text, const Options& o) {
  std::string s;
  const Document d = parse(text, o);
  for (const Event& e : d.events()) {
    switch (e.kind) {
      case EventKind::Start:
        s += std::string("<") + tag_name(e.tag);
        if (e.tag == Tag::Heading) s += std::to_string(e.level);
        if (e.tag == Tag::CodeBlock) s += "'" + std::string(e.text) + "'";
        if (e.tag == Tag::Link || e.tag == Tag::Image) s += "'" + std::string(e.text) + "'";
        s += ">";
        break;
      case EventKind::End: s += std::string("</") + tag_name(e.tag) + ">"; break;
      case EventKind::Text: s += "[" + std::string(e.text) + "]"; break;
      case EventKind::Html: s += std::string(e.text); break;
      case EventKind::Code: s += "`" + std::string(e.text) + "`"; break;
      case EventKind::InlineHtml: s += "{" + std::string(e.text) + "}"; break;
      case EventKind::SoftBreak: s += "~"; break;
      case EventKind::HardBreak: s += "\\"; break;
      case EventKind::Rule: s += "<hr>"; break;
      case EventKind::TaskMarker: s += e.checked ? "[x]" : "[ ]"; break;
      case EventKind::FootnoteReference: s += "^" + std::string(e.text); break;
      default: s += "?"; break;
    }
  }
  return s;
}

std::string theirs(std::string_view text) {
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* p = cmark_parser_new(CMARK_OPT_FOOTNOTES);
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    cmark_parser_attach_syntax_extension(p, cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(p, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(p);
  std::string s;
  cmark_iter* it = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    // cmark names no footnote node type.
    const cmark_node_type t = cmark_node_get_type(n);
    const std::string type = t == CMARK_NODE_FOOTNOTE_DEFINITION  ? "footnote_definition"
                             : t == CMARK_NODE_FOOTNOTE_REFERENCE ? "footnote_reference"
                                                                  : cmark_node_get_type_string(n);
    const char* lit = cmark_node_get_literal(n);
    const std::string literal = lit ? lit : "";
    if (type == "document") continue;
    if (ev == CMARK_EVENT_EXIT) {
      if (type == "footnote_reference") continue;
      s += "</" + std::string(type == "tasklist" ? "item" : type) + ">";
      continue;
    }
    if (type == "text") s += "[" + literal + "]";
    else if (type == "code") s += "`" + literal + "`";
    else if (type == "html_inline") s += "{" + literal + "}";
    else if (type == "softbreak") s += "~";
    else if (type == "linebreak") s += "\\";
    else if (type == "thematic_break") s += "<hr>";
    else if (type == "footnote_reference") s += "^" + literal;
    else if (type == "tasklist")
      s += std::string("<item>") + (cmark_gfm_extensions_get_tasklist_item_checked(n) ? "[x]" : "[ ]");
    else if (type == "code_block") {
      const char* info = cmark_node_get_fence_info(n);
      int len = 0, off = 0;
      char ch = 0;
      const bool fenced = cmark_node_get_fenced(n, &len, &off, &ch) && len > 0;
      s += "<code_block'" + std::string(fenced && info ? info : "") + "'>";
      if (!literal.empty()) s += "[" + literal + "]";
      s += "</code_block>";
    } else if (type == "html_block") {
      s += "<html_block>" + literal + "</html_block>";
    } else {
      s += "<" + type;
      if (type == "heading") s += std::to_string(cmark_node_get_heading_level(n));
      if (type == "link" || type == "image") s += "'" + std::string(cmark_node_get_url(n)) + "'";
      s += ">";
    }
  }
  cmark_iter_free(it);
  cmark_node_free(doc);
  cmark_parser_free(p);
  return s;
}

// Real-looking pages: notes, lists, code, tables, quotes, links and
// footnotes, written without dollars, "[!" markers, ": " lines or
// trailing "{...}" on headings.
const std::vector<std::string> kCorpus = {
    "# Project notes\n\nSome *emphasis*, **strong** and `code`.\nA second line with a [link](https://example.org "
    "\"t\").\n",
    "## Tasks\n\n- buy milk\n- call Bob\n  - about the *meeting*\n\n1. first\n2. second\n\n---\n",
    "> Quoted text\n> over two lines\n>\n> > nested quote\n\nAfter the quote.\n",
    "```python\nprint('hi')\n```\n\n    indented code\n\n<div class=\"x\">\nraw html\n</div>\n",
    "| a | b |\n|---|:-:|\n| 1 | **2** |\n| x | ~~y~~ |\n\nText with ~~strike~~ and <span>inline</span> html.\n",
    "A note with a footnote[^1] and another[^n].\n\n[^1]: The first note.\n[^n]: The second, *styled*.\n",
    "Setext heading\n==============\n\nSub\n---\n\n![image alt](pic.png) and [ref][r].\n\n[r]: https://example.org/r\n",
    "- [ ] open task\n- [x] done task\n\n* star list\n\n+ plus list\n",
    "Hard  \nbreaks\\\nand soft\nbreaks &amp; entities &copy; \\* escapes.\n",
    "Line with [[Wiki Link]] and ![[Embed]] and a #tag.\n\n<!-- comment -->\n",
    "1) paren list\n2) more\n\n10. ten\n11. eleven\n",
    "Headings\n# One\n## Two ##\n###### Six\n####### seven\n",
};

TEST(Differential, SameStructureAsCmarkGfm) {
  Options o;
  o.tables = o.strikethrough = o.tasklists = o.footnotes = true;
  o.heading_attributes = o.math = o.alerts = o.definition_lists = true;
  for (const std::string& page : kCorpus) {
    EXPECT_EQ(ours(page, o), theirs(page)) << page;
  }
}

// The extensions of the layer's own leave pages without their constructs
// as they were: same events, same ranges.
TEST(Differential, OwnExtensionsChangeNothingElse) {
  Options plain;
  plain.tables = plain.strikethrough = plain.tasklists = true;
  Options all = plain;
  all.heading_attributes = all.math = all.alerts = all.definition_lists = true;
  for (const std::string& page : kCorpus) {
    const Document a = parse(page, plain), b = parse(page, all);
    ASSERT_EQ(a.events().size(), b.events().size()) << page;
    for (std::size_t i = 0; i < a.events().size(); ++i) {
      const Event &x = a.events()[i], &y = b.events()[i];
      EXPECT_TRUE(x.kind == y.kind && x.tag == y.tag && x.start == y.start && x.end == y.end && x.text == y.text)
          << page << " event " << i;
    }
  }
}

// A line ends at a line feed, a carriage return and line feed, or a
// carriage return alone: each page of the corpus, and texts whose block
// structure hangs on where a line ends, written with each of the three,
// parse as cmark-gfm parses them.
TEST(Differential, EveryLineEndingGivesCmarksStructure) {
  Options o;
  o.tables = o.strikethrough = o.tasklists = o.footnotes = true;
  std::vector<std::string> texts = kCorpus;
  texts.insert(texts.end(), {"\n   - word\n\n~~ word- ", "\n\n    code\n\ntext\n", "para\n   # heading\n",
                             "> quote\n\n- item\n  more\n", "```\nfenced\n\n```\nafter\n",
                             "<div>\nhtml\n</div>\n\ntext\n", "a | b\n--|--\n1 | 2\n"});
  for (const std::string& lf : texts)
    for (const std::string_view ending : {"\n", "\r\n", "\r"}) {
      std::string text;
      for (const char c : lf) text += c == '\n' ? std::string(ending) : std::string(1, c);
      // cmark hands literals back with its own line feeds; ours keep the
      // page's bytes.
      std::string mine = ours(text, o), cmarks = theirs(text);
      std::erase(mine, '\r');
      std::erase(cmarks, '\r');
      EXPECT_EQ(mine, cmarks) << testing::PrintToString(text);
    }
}

// A carriage return alone ends the blank first line: the list item after
// it is a list item, not an indented code block.
TEST(Differential, ALoneCarriageReturnEndsALine) {
  const std::string text = "\r   - word\n\n~~ word- ";
  const Document d = parse(text, {});
  std::vector<std::pair<Tag, std::string_view>> blocks;
  for (const Event& e : d.events())
    if (e.kind == EventKind::Start && (e.tag == Tag::Item || e.tag == Tag::CodeBlock || e.tag == Tag::Paragraph))
      blocks.emplace_back(e.tag, std::string_view(text).substr(e.start, e.end - e.start));
  const std::vector<std::pair<Tag, std::string_view>> want = {
      {Tag::Item, "- word"}, {Tag::Paragraph, "word"}, {Tag::Paragraph, "~~ word- "}};
  EXPECT_EQ(blocks, want);
}

}  // namespace
}  // namespace skav::markdown
