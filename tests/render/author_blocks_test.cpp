// Cleaning only the blocks that hold author HTML gives the document that
// cleaning the whole page gives: the trees the HTML parser reads from both
// outputs are compared over the examples, a real book and hostile HTML.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gumbo.h>

#include "markdown/events.hpp"
#include "render/render.hpp"
#include "render/sanitise.hpp"
#include "render/writer.hpp"
#include "support/html_tree.hpp"

namespace skav::render {
namespace {

namespace fs = std::filesystem;

using skav::testing::html_tree;

// The first line where two trees differ, with a little around it.
std::string first_difference(const std::string& a, const std::string& b) {
  // An empty result means that both texts ended together with no line differing. When one is
  // longer, its first extra line is reported as the difference.
  std::istringstream sa(a), sb(b);
  std::string la, lb;
  for (int line = 1;; ++line) {
    // Both streams are read before either is tested, so that they stay on the same line number.
    const bool ga = static_cast<bool>(std::getline(sa, la)), gb = static_cast<bool>(std::getline(sb, lb));
    if (!ga && !gb) return {};
    if (!ga || !gb || la != lb) return "line " + std::to_string(line) + ":\n  whole: " + la + "\n  blocks: " + lb;
  }
}

// The writer fed in pieces, as a page is rendered.
class Stream final : public skav::markdown::PieceReader {
 public:
  // The references to sub and ctx are kept for restart, which builds a new writer from them, so
  // both must outlive this object.
  Stream(const Substituted& sub, const LinkContext& ctx) : sub_(sub), ctx_(ctx), stream_(sub, ctx, cfg_) {}
  bool piece(std::span<const skav::markdown::Event> events) override { return stream_.feed(events); }
  // Drops the writer with what it has gathered and starts a fresh one on the same input, so pieces
  // fed before a restart leave nothing in the page.
  void restart() override { stream_ = HtmlStream(sub_, ctx_, cfg_); }
  WriterResult finish() { return stream_.finish(); }

 private:
  const Substituted& sub_;
  const LinkContext& ctx_;
  // Declared before stream_, because members are built in this order and stream_ takes cfg_ in its
  // constructor.
  WriterConfig cfg_;
  HtmlStream stream_;
};

// An empty difference means equal trees. It also stands for a page with no author HTML, where
// whole and blocks both hold the writer's text as it is and parses stays 0, so a test that depends
// on author HTML checks raw_html as well.
struct Compared {
  bool raw_html = false;
  std::string whole, blocks, difference;
  std::size_t parses = 0;  // runs the block cleaning sent to the HTML parser
};

// Renders the page once and cleans the result in two ways. Wikilinks are substituted first; the
// body that gives goes through the parser, which feeds the writer in pieces, and finish() is
// called when the parser is done. Cleaning the whole page sets the measure that the block cleaning
// has to meet.
Compared compare(const std::string& page) {
  const PageLinks links;
  const LinkContext ctx{.links = links, .denied = nullptr, .prefix = "/", .suffix = "", .page_dir = ""};
  const Substituted sub = substitute_wikilinks(page, 0);
  Stream stream(sub, ctx);
  skav::markdown::parse_pieces(sub.body, render_options(), stream);
  const WriterResult w = stream.finish();
  Compared c;
  c.raw_html = w.raw_html;
  if (!w.raw_html) {
    c.whole = c.blocks = w.html;
    return c;
  }
  c.whole = clean_rendered_html(w.html);
  // The writer's notes steer this cleaning: which blocks hold author HTML and which tags can be
  // dropped unparsed. They belong to this w.html and come from the same finish() call, so they
  // cannot be used with another rendering.
  c.blocks = clean_author_blocks(w.html, w.author_blocks, w.unknown_tags, !w.foreign_urls, &c.parses);
  // Trees are compared and not the texts, so two spellings of the same document count as equal.
  c.difference = first_difference(html_tree(c.whole), html_tree(c.blocks));
  return c;
}

// Binary mode keeps the line ends as they are in the file. A file that cannot be opened reads as
// an empty page.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder is walked in no fixed order, so the list is sorted; the text of the joined book
// depends on it. A missing folder throws, which fails the test that asked for it.
std::vector<fs::path> markdown_under(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".md") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The shared book beside the repository (never copied into it).
fs::path shared_book() {
  // The variable wins over the places beside the sources and is taken without a look at the disk:
  // a wrong value makes the book test fail and not skip. An empty path is returned when neither
  // the variable nor a folder is found, and that is what skips the test.
  if (const char* d = std::getenv("SKAV_SHARED_DATA")) return fs::path(d) / "rust-book";
  for (const char* up : {"../shared/data/rust-book", "../../shared/data/rust-book"})
    if (const fs::path p = fs::path(SKAV_SOURCE_DIR) / up; fs::is_directory(p)) return p;
  return {};
}

TEST(AuthorBlocks, HostileHtmlGivesTheWholePageDocument) {
  const std::vector<std::string> cases = {
      // a tag opened in one block and closed in another
      "<div class=\"note\">\n\n*inside* the div\n\n- a\n- b\n\n</div>\n\nafter\n",
      "<details>\n<summary>More</summary>\n\n```rust\nfn main() {}\n```\n\n</details>\n\nnext\n",
      "<section>\n<div>\n\npara\n\n</div>\n\n> quote\n\n</section>\n",
      // elements left open around the blocks after them
      "<span id=\"ferris\">\n\ntext\n\n| a |\n|---|\n| 1 |\n\nwith <b>bold</b> and <span>x</span>\n\n- "
      "a\n\n</span>\n\nout\n",
      "<div>\n\npara\n\n<span>\n\ninner\n\n</div>\n\nafter [^1]\n\n[^1]: note\n",
      "<section>\n<div class=\"a\">\n\ntext\n\n</section>\n\n<div>\n\n> [!NOTE]\n> alert\n\n</div></div>\n",
      "<div>\n\n<b>\n\nbold now\n\n</div>\n\nafter\n",
      "<span>\n\n<table><tr><td>\n\ncell\n\n</span>\n\nafter\n",
      "<div>\n\n<svg>\n\nin svg?\n\n</div>\n\nafter\n",
      "<article>\n\n# H\n\n<li>stray\n\n1. one\n\n</article>\n",
      // script and style across blank lines
      "<script>\nlet a = 1;\n\nlet b = `</p>`;\n</script>\n\ntext after\n",
      "<style>\np { color: red }\n\n</style>\n\n# Heading\n\nbody\n",
      "para <script>x()\n\nmore\n",
      // unclosed and mis-nested tags
      "<div>\n\nnever closed\n\n## Heading\n\n| a | b |\n|---|---|\n| 1 | 2 |\n",
      "text <b>bold\n\nnext paragraph\n\n- item\n",
      "<i>one <b>two</i> three</b>\n\nafter\n",
      "<p>unclosed paragraph\n\n- list after\n\nand text\n",
      "<li>stray item\n\n1. one\n2. two\n",
      "<span>open span\n\nnext\n",
      "<a href=\"x\">link\n\nstill in it?\n\n[md link](y)\n",
      "<table><tr><td>cell\n\nfoster text\n\n</td></tr></table>\n\nafter\n",
      "<table>\n\n| a |\n|---|\n| 1 |\n\n</table>\n",
      "<svg><circle/>\n\nparagraph after svg\n\n[^1]\n\n[^1]: note\n",
      "<math><mi>x</mi>\n\nafter math\n",
      "<select><option>a\n\ntext\n\n</select>\n",
      "<template>\n\nin template\n\n</template>\n\nout\n",
      "<textarea>\n\nraw\n\n</textarea>\n\nafter\n",
      "<form><div></div>\n\nx\n\n<form>second</form>\n",
      "<pre>\n\n  code\n\n</pre>\n\n```\nfenced\n```\n",
      "<Listing file-name=\"src/main.rs\">\n\n```rust\nfn main() {}\n```\n\n</Listing>\n\nafter\n",
      "<pre>\n\n- item\n\n<span>x</span>\n\n</pre>\n\nafter <b>b</b>\n",
      "<listing>\n\n> quote\n\n<div>\n\nnever closed\n",
      "<h2>open heading\n\ntext\n\n### next\n",
      "<ul>\n<li>\n\nmarkdown item\n\n</ul>\n\nafter\n",
      "<dl><dt>term\n\ndef?\n\n",
      // attributes with entities and newlines
      "<div title=\"a &amp; b &lt;c&gt;\"\nclass=\"x\ny\">\n\ntext\n\n</div>\n",
      "<img src=\"a.png\"\nalt=\"&quot;q&quot;\n\" onerror=\"x()\">\n\ntext\n",
      "A <a href=\"javascript:alert(1)\" title='&#x27;'>bad</a> link.\n",
      "<div title=\"unterminated\n\nnext paragraph\n\n</div>\n",
      // the writer's own URLs under the policy's schemes
      "<span>x</span>\n\n[irc](irc:chan) [ftp](ftp://h/f) ![i](data:image/png;base64,AA) [ok](https://e.org)\n",
      // comments and CDATA
      "<!-- a comment\n\nacross blocks\n\n-->\n\nafter\n",
      "<!-- unclosed\n\nnext\n",
      "text <span title=\"x\n\ny\">z</span>\n",
      "<![CDATA[ x < y ]]>\n\nafter\n",
      "<svg><![CDATA[ in svg\n\n]]></svg>\n\nafter\n",
      // stray closers
      "</p>\n\ntext\n\n</div></span>\n\n- a\n",
      "para with </p> inside\n\nnext\n",
      "> quote with </blockquote> inside\n>\n> more\n\nafter\n",
      "- item </li> with </ul> closers\n- two\n\ntext\n",
      // tables
      "| a | b |\n|---|---|\n| <b>x | y</b> |\n| 1 | 2 |\n\nafter\n",
      "<table>\n<tr><td>\n\n**md**\n\n</td></tr>\n</table>\n\nafter\n",
      "<table><tr><td>unclosed\n\n# Heading\n\nmore\n",
      "<caption>stray\n\ntext\n",
      "Some <span class=\"filename\">Filename: src/main.rs</span>\n\n```rust\nfn main() {}\n```\n",
      "<a id=\"anchor\"></a>\n\n## Section\n\ntext[^n]\n\n[^n]: <b>note\n\nafter notes\n",
      "<plaintext>\n\nall text\n\n",
      "<xmp>\n\nx\n\n</xmp>\n\nafter\n",
      "x <noscript>\n\nn\n\n</noscript> y\n",
      "<body><html lang=\"x\">\n\n</body></html>\n\ntext\n",
      "<object><param>\n\nobj\n\n</object>\n\nafter\n",
      "<marquee>\n\nm\n\n",
      "[[Page]] and <span>[[Other|alias]]</span>\n\n<div>\n\n[[#Section]]\n\n</div>\n\n# Section\n",
  };
  for (const std::string& page : cases) {
    const Compared c = compare(page);
    // Without author HTML both outputs are the same string, and the comparison below would prove
    // nothing for this case.
    EXPECT_TRUE(c.raw_html) << page;
    EXPECT_EQ(c.difference, "") << page << "\nwhole:\n" << c.whole << "\nblocks:\n" << c.blocks;
  }
  // Each case read after whatever the ones before it left open.
  std::string forward, backward;
  // Each case ends in a line break and gets one more, so a blank line parts it from the next.
  // Backward, each case is followed by the one that came before it, so what it leaves open falls
  // on other text.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    forward += cases[i] + "\n";
    backward += cases[cases.size() - 1 - i] + "\n";
  }
  // Smaller mixes of the same cases: start 0 takes 0, 3, 6 and so on, start 7 takes 7, 10, 13.
  // They put side by side cases that are not neighbours in the list, and a failure shows a shorter
  // page than the two joined ones.
  for (std::size_t from = 0; from < cases.size(); from += 7) {
    std::string page;
    for (std::size_t i = from; i < cases.size(); i += 3) page += cases[i] + "\n";
    EXPECT_EQ(compare(page).difference, "") << page;
  }
  EXPECT_EQ(compare(forward).difference, "");
  EXPECT_EQ(compare(backward).difference, "");
}

TEST(AuthorBlocks, ExamplePagesGiveTheWholePageDocument) {
  std::size_t with_html = 0;
  for (const fs::path& p : markdown_under(fs::path(SKAV_SOURCE_DIR) / "examples")) {
    const Compared c = compare(read_file(p));
    with_html += c.raw_html;
    EXPECT_EQ(c.difference, "") << p;
  }
  // The number is recorded and not checked, so examples without author HTML do not fail the test.
  RecordProperty("pages_with_author_html", static_cast<int>(with_html));
}

TEST(AuthorBlocks, TheBookGivesTheWholePageDocument) {
  const fs::path book = shared_book();
  if (book.empty()) GTEST_SKIP() << "the shared book (../shared/data/rust-book) is not on this machine";
  std::string joined;
  std::size_t with_html = 0;
  for (const fs::path& p : markdown_under(book)) {
    const std::string page = read_file(p);
    // Nothing is put between the files, so the end of one can run into the start of the next, and
    // HTML left open carries over.
    joined += page;
    const Compared c = compare(page);
    with_html += c.raw_html;
    EXPECT_EQ(c.difference, "") << p;
  }
  // A check on the data: with few pages holding author HTML, the comparisons above would pass
  // without showing much.
  EXPECT_GT(with_html, 100u);
  // Joined it comes in pieces, with runs crossing them.
  EXPECT_EQ(compare(joined).difference, "");
}

TEST(AuthorBlocks, TellsTagsOfUnknownElements) {
  // A tag is unknown when HTML has no element of that name, whatever its case: T and i32 are
  // unknown, while Option, Script and TITLE are elements. A > inside quotes does not end the tag,
  // and "<T/>" counts as a start tag. A comment, a <? run and a tag with no closing > give None.
  const std::vector<std::pair<std::string_view, UnknownTag>> cases = {
      {"<T>", UnknownTag::Start},
      {"</T>", UnknownTag::End},
      {"<T/>", UnknownTag::Start},
      {"<i32>", UnknownTag::Start},
      {"<my-element data-x=\"a>b\" y='>'>", UnknownTag::Start},
      {"<dyn\nTrait>", UnknownTag::Start},
      {"</Node >", UnknownTag::End},
      {"<b>", UnknownTag::None},
      {"<Option>", UnknownTag::None},
      {"<Script>", UnknownTag::None},
      {"<sTyLe>", UnknownTag::None},
      {"</TITLE>", UnknownTag::None},
      {"<svg>", UnknownTag::None},
      {"<!-- <T> -->", UnknownTag::None},
      {"<?T?>", UnknownTag::None},
      {"<T", UnknownTag::None},
  };
  for (const auto& [run, want] : cases) EXPECT_EQ(unknown_element_tag(run), want) << run;
}

TEST(AuthorBlocks, TellsLoneComments) {
  // The result is the comment's length when the run holds nothing else but a line break after it,
  // and 0 otherwise. "<!-- a -->" is 4 + 3 + 3 = 10 characters, and stays 10 with the line break.
  // "<!-->", "<!--->" and "--!>" give 0 because an HTML parser ends the comment right there, so
  // what follows would be text.
  const std::vector<std::pair<std::string_view, std::size_t>> cases = {
      {"<!-- a -->", 10},     {"<!-- a -->\n", 10}, {"<!-- a --->", 11},      {"<!-- a --> b", 0},
      {"<!-->", 0},           {"<!---> a -->", 0},  {"<!-- a --!> b -->", 0}, {"<!-- a -- b -->", 15},
      {"<!-- unclosed\n", 0}, {"<!DOCTYPE x>", 0},
  };
  for (const auto& [run, want] : cases) EXPECT_EQ(lone_comment(run), want) << run;
}

// A block whose author HTML is only tags of unknown elements is written
// without them, not parsed; the document stays the one cleaning the
// whole page gives, wherever the block stands.
TEST(AuthorBlocks, UnknownElementsGiveTheWholePageDocument) {
  struct Case {
    std::string page;
    std::size_t noted;  // tags the sanitiser drops unparsed
  };
  // Tags are counted one by one: "Real <b>bold</b> and Vec<T>" notes <b>, </b> and <T>, giving 3,
  // and a lone comment counts as 1. One tag can spoil its block: in "Underlined <U> is an element
  // and Vec<T>" the unclosed <U> keeps even <T> from being noted. A 0 does not prove that the
  // parser was used, since a listing's lone tags note nothing here and yet need no parse in the
  // next test.
  const std::vector<Case> cases = {
      {"Use Vec<T> here and Option<String> there.\n", 2},
      {"</Node> and Vec<T> and <i32> and <dyn Trait> and <my-el x=\"1\">.\n", 5},
      {"</T> first, then <T>, then text.\n", 2},
      {"Vec<T> opens here.\n\nIt closes </T> in the next block.\n", 2},
      {"Vec<T> and *more</T> emphasis* end\n", 0},
      {"A <T a=\"1\" b='>'> with attributes and <T/> self-closing.\n", 2},
      {"A <Vec<T>> nested.\n", 1},
      {"Vec<T\nwith=\"newline\"> across lines.\n", 1},
      {"Run <Script>alert(1)</Script> and Vec<T>\n", 0},
      {"<sCrIpT>x()</sCrIpT> then Vec<T>\n\nOption<T> after\n", 1},
      {"Real <b>bold</b> and Vec<T>\n", 3},
      {"A dropped <style>p{}</style> and Vec<T>\n", 0},
      {"Option<Option> and Vec<T>\n", 0},
      {"Underlined <U> is an element and Vec<T>\n", 0},
      {"- item Vec<T>\n  - nested <K> item\n\n  para in the item\n- two Option<String>\n", 3},
      {"> quote with Vec<T>\n>\n> more Box<dyn Error>\n", 2},
      {"| a | b |\n|---|---|\n| Vec<T> | x</T> |\n| <K> | y |\n", 0},
      {"| a | b |\n|---|---|\n| Vec<T> | x |\n| <K> | y |\n", 2},
      {"# Heading Vec<T>\n\nSetext Rc<T>\n---\n", 2},
      {"*em Vec<T> em* and [link Vec<T>](https://e.org) and **b<T>** and ![alt <T>](i.png)\n", 3},
      {"<span>\n\nVec<T> inside a span left open\n\n</span>\n\nafter Vec<K>\n", 2},
      {"<Listing>\n\n```rust\nfn f() {}\n```\n\nVec<T> after the listing's code\n\n</Listing>\n", 1},
      {"<div>\n\nVec<T> in a div\n\n</div>\n", 1},
      {"<table><tr><td>\n\nVec<T> in an open table\n\n</td></tr></table>\n", 1},
      {"<b>\n\nVec<T> after an open b\n\nand <T> more\n", 2},
      {"<textarea>\n\nVec<T> in a textarea\n\n</textarea>\n", 1},
      {"<svg>\n\nVec<T> in svg\n\n</svg>\n", 1},
      {"text[^1] and Vec<T>\n\n[^1]: a note with Option<T>\n", 2},
      {"Vec<T> [[Page]] and <T title=\"[[Link]]\">\n", 0},
      {"Vec<T> and a [ftp](ftp://h/f) link and [ok](https://e.org)\n", 1},
      {"<T>\n\nVec<T> after a block of its own\n", 1},
      {"Term Vec<T>\n: its definition <K>\n", 2},
      // comments, and listings opened and closed alone
      {"<!-- a comment -->\n\ntext with <!-- ignore --> one and Vec<T>\n", 3},
      {"<!-- a --> and text after it\n\nnext\n", 0},
      {"<!--> early end -->\n\nnext\n", 0},
      {"<!---> early end -->\n\nnext\n", 0},
      {"<!-- a --!> b -->\n\nnext\n", 0},
      {"<!-- across\n\nblocks -->\n\nnext\n", 1},
      {"- item <!-- c -->\n\n  <!-- in the item -->\n- two\n", 2},
      {"<Listing number=\"1\" caption=\"a `Vec<T>` > b\">\n\n```rust\nfn main() {}\n```\n\n</Listing>\n\nafter\n", 0},
      {"<LISTING>\n\ntext\n\n</listing>\n\n<listing>\nsame block\n\n</Listing>\n", 0},
      {"<span>\n\n<Listing>\n\n```\nx\n```\n\n</Listing>\n\nin the span\n\n</span>\n\nout\n", 0},
      {"<div>\n\n<Listing>\n\ntext\n\n</div>\n\n</Listing>\n\nout\n", 0},
      {"<listing>\n\ntext\n\n</span>\n\n</listing >\n\n</listing>\n", 0},
      {"<pre>\n\ntext\n\n</pre>\n\n<Listing>\n\n</Listing>\n\n<Listing/>\n\nx\n", 0},
      {"<b>\n\n<Listing>\n\n</Listing>\n\n</b>\n", 0},
      // comments over the lines of an HTML block
      {"<!-- YAML\nadded: v1\n-->\n\ntext\n", 1},
      {"<!--\n  one\n\n  two -->\n<!--- three\n-->\n", 2},
      {"- <!-- in an item\n  ends here -->\n- two\n", 1},
      {"<!-- a\nb --!> c\n-->\n\nnext\n", 0},
      {"<!-- a\nb --> c\n\nnext\n", 0},
      {"<!-->\nended early\n-->\n", 0},
      {"> <!-- in a quote\n\nout of it -->\n", 0},
      {"- <!-- item\n- two -->\n", 0},
      {"<!-- unclosed to the end\n\ntext\n", 0},
      {"<!-- [[Page]]\n-->\n", 0},
      // tags of phrasing elements nested within the writer's
      {"See <a href=\"https://e.org/x\">the docs</a> and <a id=\"anchor\"></a> here.\n", 4},
      {"Press <kbd>Ctrl</kbd>+<kbd>C</kbd>, x<sup>2</sup>, H<sub>2</sub>O, <code>a</code>, <q>q</q>.\n", 12},
      {"line one<br>line two<br/>three<br />four <wbr> and <img src=x/> an image\n", 5},
      {"<span class=\"x\" title='t'>*em* and [link](u) and `code` inside</span>\n", 2},
      {"# Heading <a id=\"h\"></a>\n\n- item <b>bold</b>\n  - nested <i>it</i>\n", 6},
      {"| a | b |\n|---|---|\n| <kbd>x</kbd> | <a href=\"u\">y</a> |\n", 4},
      {"<A HREF=\"x\" ID=y CLASS='c'>upper</A> and <SPAN\nlang=\"en\">lines</SPAN>\n", 4},
      {"<a href=\"javascript:alert(1)\" onclick=\"x()\" style=\"s\" title=\"t\">bad</a> <b onmouseover=x>b</b>\n", 4},
      {"<img src=\"a.png\" alt=\"x\" onerror=\"y()\"> and <img src=\"data:x\" width=1/>\n", 2},
      {"<b><b><b><b>four</b></b></b></b> and <i>x</i>\n", 10},
      {"<span>a\nb</span> with a line between, <em>c\nd</em>\n", 4},
      {"> quote <span>x\ny</span> lazy\n", 2},
      {"text[^1] and <sup>x</sup>\n\n[^1]: note with <em>y</em>\n", 4},
      {"<span>one <span>two <mark>three</mark></span></span>\n", 6},
      {"<span>x</span>\n\n<div>\n\ninside a div <b>b</b>\n\n</div>\n", 4},
      // and their near-misses
      {"<a href=\"u\">one\ntwo</a>\n", 0},
      {"[link <a href=\"v\">in</a>](u)\n", 0},
      {"<a href=\"u\">see [link](v)</a>\n", 0},
      {"<a href=\"u\">[[Page]]</a>\n", 0},
      {"<a href=\"u\">[[#Heading]]</a>\n\n# Heading\n", 0},
      {"<a href=\"u\">note[^1]</a>\n\n[^1]: x\n", 0},
      {"<a href=\"u\">auto <https://e.org></a>\n", 0},
      {"<a>one <a>two</a></a>\n", 0},
      {"<span><a>one <a>two</a></a></span>\n", 0},
      {"*em <b>bold* out</b>\n", 0},
      {"**<b>bold** out</b>\n", 0},
      {"<i>one <b>two</i> three</b>\n", 0},
      {"<b>open\n\nnext\n", 0},
      {"- a <span>b\n- c</span>\n", 0},
      {"<span>x</div>\n", 0},
      {"a <p>x</p> b\n", 0},
      {"Text <a name=\"x\" /> more\n", 0},
      {"Text <span/> more\n", 0},
      {"<b title=\"a &amp; b\">x</b>\n", 0},
      {"<b title=\"a &lt; b\">x</b> and <b title=&quot;>y</b>\n", 0},
      {"<b id=\"a\" ID=\"b\">x</b>\n", 0},
      {"a </br> b\n", 0},
      {"<font color=red>x</font>\n", 0},
      {"<code><script>x()</script></code>\n", 0},
      {"<span title=\"[[Page]]\">x</span>\n", 0},
      {"<sup>x</sub>\n", 0},
      {"<nobr>x</nobr> <ruby>r<rt>t</rt></ruby>\n", 0},
      {"| a |\n|---|\n| <b>x | y</b> |\n", 0},
  };
  const PageLinks links;
  const LinkContext ctx{.links = links, .denied = nullptr, .prefix = "/", .suffix = "", .page_dir = ""};
  std::string all;
  for (const Case& k : cases) {
    const Compared c = compare(k.page);
    EXPECT_EQ(c.difference, "") << k.page << "\nwhole:\n" << c.whole << "\nblocks:\n" << c.blocks;
    const Substituted sub = substitute_wikilinks(k.page, 0);
    // The count comes from one call over the whole document, whereas compare feeds the writer in
    // pieces, so each page goes through both routes.
    const auto doc = skav::markdown::parse(sub.body, render_options());
    EXPECT_EQ(write_html(sub, doc.events(), ctx, WriterConfig{}).unknown_tags.size(), k.noted) << k.page;
    all += k.page + "\n";
  }
  // Joined, what one page leaves open stands around the pages after it, and its tag counts need
  // not hold there, so the document alone is compared.
  EXPECT_EQ(compare(all).difference, "");
}

// The blocks each rule writes without the HTML parser are not parsed, and
// their near-misses are; the document is the whole page's either way.
TEST(AuthorBlocks, TheRulesWithoutTheParserAreTaken) {
  struct Case {
    std::string_view page;
    std::size_t parses;
  };
  // In the div and section case the two start tags are parsed, but each end tag closes the
  // innermost open element and is not: 2. In the div and span case </div> comes while span is
  // innermost, so it is parsed, and so is the </span> after it: 4. A </Listing> with nothing open
  // has no element to match and is parsed as well.
  const std::vector<Case> cases = {
      // tags of unknown elements as a block's only author HTML
      {"Use </K> here and Vec<T> there.\n\nOption<String>\n", 0},
      {"Real <b>bold</b> and Vec<T>\n", 0},
      {"<kbd>x</kbd> and [<b>y</b>](u)\n", 0},
      {"<a href=\"u\">one\ntwo</a>\n", 1},
      {"*em <b>bold* out</b>\n", 1},
      {"Text <span/> more\n", 1},
      {"Vec<T> and *more</T> emphasis*\n", 1},
      // lone comments, on a line of their own and inline
      {"<!-- a comment -->\n\ntext <!-- ignore --> here\n", 0},
      {"<!--> ends early -->\n\ntext\n", 1},
      {"<!-- a --> and text after it\n", 1},
      {"<!-- over\nlines\n-->\n\n- <!-- in\n  an item -->\n", 0},
      {"<!-- over\nlines --> then text\n", 1},
      // a listing's start tag alone on its line, left open to the end
      {"<Listing number=\"1\" file-name=\"src/main.rs\">\n\n```rust\nfn main() {}\n```\n", 0},
      {"<Listing> with text after it\n\nnext\n", 1},
      // the end tag alone of the innermost element a parsed run left open
      {"<div class=\"x\">\n\ntext\n\n</div>\n\nafter\n", 1},
      {"<Listing>\n\ntext\n\n</Listing>\n\nafter\n", 0},
      {"<div>\n\n<section>\n\ntext\n\n</section>\n\n</div>\n", 2},
      {"<div>\n\n<span>\n\ntext\n\n</div>\n\n</span>\n", 4},
      {"</Listing>\n\nnothing open\n", 1},
  };
  for (const Case& k : cases) {
    const Compared c = compare(std::string(k.page));
    EXPECT_EQ(c.difference, "") << k.page;
    // The tree check cannot stand in for this one: sending each block to the parser gives the
    // right document too, so a rule that no longer applied would go unseen.
    EXPECT_EQ(c.parses, k.parses) << k.page;
  }
}

TEST(AuthorBlocks, PagesWithoutAuthorHtmlAreWrittenAsBefore) {
  // The <b> stands in a code span, where it is text to show and not author HTML, so raw_html stays
  // false.
  const std::string page = "# T\n\nSome *text* with `code <b>` and a [link](x).\n\n| a |\n|---|\n| 1 |\n";
  const Compared c = compare(page);
  EXPECT_FALSE(c.raw_html);
  const PageLinks links;
  // Without author HTML c.blocks is the writer's text untouched, so this holds the page call to
  // the same text character by character, and not just to an equal tree.
  EXPECT_EQ(render_page_html(page, links, "/", ""), c.blocks);
}

}  // namespace
}  // namespace skav::render
