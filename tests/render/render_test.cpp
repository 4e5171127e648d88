// Page rendering: the writer against cmark-gfm for the constructs it
// knows, line anchors, heading ids, wikilinks and their access styling.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/proc/proc.hpp"
#include "base/text/utf8.hpp"
#include "graph/link_graph.hpp"
#include "markdown/events.hpp"
#include "markdown/pieces.hpp"
#include "render/render.hpp"
#include "render/writer.hpp"
#include "scanner/page.hpp"

namespace skav::render {
namespace {

// Each row is handed to PageLinks::add in the order raw link text, page name, slug. The row
// {"Folder/Note", "Note", "folder/note"} makes [[Folder/Note]] lead to /folder/note/, so swapping
// two columns still compiles but changes every href.
PageLinks pages(std::vector<std::tuple<std::string, std::string, std::string>> rows) {
  PageLinks links;
  for (auto& [raw, page, slug] : rows) links.add(raw, page, slug);
  return links;
}

// Prefix "/" and an empty suffix turn the slug "page" into /page/. Without a links argument the
// map is empty, so a wikilink that names a page comes out dead.
std::string render(std::string_view md, const PageLinks& links = {}) { return render_page_html(md, links, "/", ""); }

// Our writer without anchors, ids or wikilinks, for comparison with cmark.
std::string plain_writer(std::string_view md) {
  // The wikilinks are replaced before the parse, and the writer gets the same Substituted whose
  // body was parsed. The events and the replaced links therefore belong to one text; mixing two
  // would put links in the wrong places.
  const Substituted sub = substitute_wikilinks(md, 0);
  const auto doc = skav::markdown::parse(sub.body, render_options());
  PageLinks none;
  const LinkContext ctx{.links = none, .denied = nullptr, .prefix = "", .suffix = "", .page_dir = ""};
  // cmark writes none of these three things. With line anchors left on, for example, the first
  // paragraph would begin with an extra <a id="line-1"> and differ from cmark's output.
  WriterConfig cfg;
  cfg.line_anchors = false;
  cfg.generated_ids = false;
  cfg.wikilinks = false;
  return write_html(sub, doc.events(), ctx, cfg).html;
}

// The flags have to fit the cases below: --unsafe lets the raw <div> through, --smart curls the
// quotes and dashes, and the extensions cover tables, ~~gone~~, task items and footnotes. A case
// using another extension needs its flag here as well.
std::string cmark_gfm(std::string_view md) {
  proc::Command c("cmark-gfm");
  c.args({"--unsafe", "--smart", "-e", "table", "-e", "strikethrough", "-e", "tasklist", "-e", "footnotes"});
  c.stdin_data(std::string(md));
  auto r = c.run();
  // A failed run becomes a marker text that no page renders to, so the comparison fails and names
  // the cause instead of reading an absent result.
  if (!r) return "<cmark-gfm failed>";
  return r->out;
}

TEST(Writer, MatchesCmarkGfmForTheConstructsItKnows) {
  // Without the tool every case would fail on the marker text, so the test is skipped instead.
  if (!proc::is_executable("/usr/bin/cmark-gfm")) GTEST_SKIP() << "cmark-gfm is not installed";
  const std::vector<std::string> cases = {
      "Hello *world* and **strong** and ~~gone~~ and `code`.\n",
      "# Title\n\nSome \"quoted\" text -- and... 'single'.\n",
      "Setext\n======\n\n## Second ##\n",
      "> quote\n> more\n\n> > nested\n",
      "- a\n- b\n  - c\n\n1. one\n2. two\n\n3) three\n",
      "- loose\n\n- list\n",
      "1. a\n\n   b\n2. c\n",
      "- [ ] todo\n- [x] done\n",
      "```py extra\ncode <b>\n```\n\n    indented\n",
      "| a | b | c |\n|:-|:-:|-:|\n| 1 | 2 | 3 |\n| x |\n",
      "| only | head |\n|---|---|\n",
      "[link](http://example.org \"T\") ![alt *em* `c`](img.png \"t\") <http://auto.example.org>\n",
      "[sp](<a b>) [amp](a?b=1&c='2')\n",
      "line one  \nline two\\\nthree\nfour\n",
      "***\n\n---\n\n___\n",
      "x[^1] y[^n] z[^1]\n\n[^1]: one\n[^n]: two\n\n    more\n",
      "<div>\n*raw*\n</div>\n\ninline <b>bold</b> &amp; &copy; &#35;\n",
      "Escapes: \\* \\_ \\[ < > & \"\n",
      "[ref]\n\n[ref]: /url \"title\"\n",
  };
  for (const std::string& md : cases) EXPECT_EQ(plain_writer(md), cmark_gfm(md)) << md;
}

// Where cmark's --unsafe would keep them, script URLs lose their target.
TEST(Writer, RefusesScriptUrls) {
  // Calling the writer directly shows that it drops the targets by itself. The link and its text
  // stay, with an empty href. The scheme is matched in any letter case, and a data: URL passes
  // here for a PNG image but not for an HTML link.
  EXPECT_EQ(
      plain_writer(
          "[bad](javascript:alert(1)) [data](data:text/html,x) [v](VBScript:x) ![ok](data:image/png;base64,AA)\n"),
      "<p><a href=\"\">bad</a> <a href=\"\">data</a> <a href=\"\">v</a> <img src=\"data:image/png;base64,AA\" "
      "alt=\"ok\" /></p>\n");
}

TEST(LineAnchors, CountLinesOfTheWholeFile) {
  struct Case {
    std::string md;
    std::vector<std::string> expected;  // substrings, in order
  };
  const std::vector<Case> cases = {
      {"First\n", {"<p><a id=\"line-1\" class=\"line-anchor\"></a>First</p>"}},
      {"---\ntitle: A\n---\nBody\n", {"<a id=\"line-4\" class=\"line-anchor\"></a>Body"}},
      {"---\r\ntitle: A\r\n---\r\n\r\nBody\r\n", {"<a id=\"line-5\" class=\"line-anchor\"></a>Body"}},
      {"\n\n---\nk: v\n---\nBody\n", {"<a id=\"line-6\" class=\"line-anchor\"></a>Body"}},
      {"a\r\n\r\n\r\nb\r\n", {"line-1", "line-4"}},
      {"> quoted\n", {"<blockquote>\n<a id=\"line-1\" class=\"line-anchor\"></a>\n<p>quoted"}},
      {"- item\n", {"<li><a id=\"line-1\" class=\"line-anchor\"></a>item</li>"}},
      {"one\ntwo\nthree\n", {"line-1\" class=\"line-anchor\"></a>one\n<a id=\"line-2\" class=\"line-anchor\"></a>two"}},
      {"| a |\n|---|\n| b |\n| c |\n", {"<th><a id=\"line-1\"", "<td><a id=\"line-3\"", "<td><a id=\"line-4\""}},
      {"# H\n\ntext\n", {"<h1 id=\"h\"><a id=\"line-1\" class=\"line-anchor\"></a>H</h1>", "line-3"}},
  };
  for (const Case& c : cases) {
    const std::string html = render(c.md);
    std::size_t at = 0;
    for (const std::string& want : c.expected) {
      const std::size_t found = html.find(want, at);
      EXPECT_NE(found, std::string::npos) << c.md << "\n---\n" << html << "\nwanted: " << want;
      // Searching on from behind the last match is what makes the order count. After a miss the
      // position stays put, since adding to npos would wrap round to a small offset.
      if (found != std::string::npos) at = found + want.size();
    }
  }
}

// Every line the scanner records a link on carries an anchor.
TEST(LineAnchors, EveryBacklinkLineHasOne) {
  const std::string md =
      "---\ntags: [a]\n---\n\nPara [[A]]\ncontinued [[B]]\n\n| x | y |\n|---|---|\n| [[C]] | z |\n\n"
      "> quote [[D]]\n> more [[E]]\n\n- item [[F]]\n  lazy [[G]]\n\nTerm\n: def [[H]]\n";
  const std::string html = render(md);
  for (const auto& link : scanner::extract_wikilinks(md)) {
    // The closing quote is part of the search, or else line-1 would also be found in line-12.
    EXPECT_NE(html.find("id=\"line-" + std::to_string(link.line) + "\""), std::string::npos)
        << link.target_page << " on line " << link.line << "\n"
        << html;
  }
}

TEST(HeadingIds, AreUniqueWithinAPage) {
  // Ids are compared after slugging, so "intro!" is a third "intro" and gets intro-2. The explicit
  // {#intro-3} then takes the next number, and the last heading, which would have been intro-3,
  // moves on to intro-4.
  const std::string html =
      render("# Intro\n\n# Intro\n\n# intro!\n\n# !!!\n\n# Über uns\n\n# A {#intro-3}\n\n# Intro\n");
  EXPECT_NE(html.find("<h1 id=\"intro\">"), std::string::npos) << html;
  EXPECT_NE(html.find("<h1 id=\"intro-1\">"), std::string::npos);
  EXPECT_NE(html.find("<h1 id=\"intro-2\">"), std::string::npos);
  EXPECT_NE(html.find("<h1><a id=\"line-7\""), std::string::npos) << "punctuation only: no id";
  EXPECT_NE(html.find("<h1 id=\"über-uns\">"), std::string::npos);
  EXPECT_NE(html.find("<h1 id=\"intro-3\">"), std::string::npos);
  EXPECT_NE(html.find("<h1 id=\"intro-4\">"), std::string::npos) << "the explicit id is not taken twice";
  HeadingIds ids;
  // A reserved id counts as used before any heading asks for it, so the first "Intro" already gets
  // a suffix.
  ids.reserve("intro");
  EXPECT_EQ(ids.next("Intro"), "intro-1");
  EXPECT_EQ(ids.next("Line 4"), "line-4-1") << "line anchors own line-<n>";
}

TEST(HeadingAttributes, KeepOnlySafeAttributes) {
  const std::string html = render("## Head {#top .big onclick=alert(1) title=\"T\" style=x}\n");
  // The expected tag closes right after the title, which shows that style=x is gone too. The
  // search for onclick covers the whole page, so the attribute may not reappear as text either.
  EXPECT_NE(html.find("<h2 id=\"top\" class=\"big\" title=\"T\">"), std::string::npos) << html;
  EXPECT_EQ(html.find("onclick"), std::string::npos);
}

TEST(Wikilinks, ResolveThroughTheTargetMap) {
  // The first column is the link text up to the pipe, with its folder or "#Part", and the last one
  // is what the href is made of: "Don't Panic" leads to /dont-panic/.
  const PageLinks links = pages({{"Page", "page", "page"},
                                 {"Don't Panic", "Don't Panic", "dont-panic"},
                                 {"Q&A", "Q&A", "q-a"},
                                 {"a--b", "a--b", "a--b"},
                                 {"Folder/Note", "Note", "folder/note"},
                                 {"Page#Part", "page", "page"}});
  struct Case {
    std::string md, expected;
  };
  // Only the first pipe divides target from text, so [[a|b|c]] shows "b|c". A target missing from
  // the map is percent-encoded into the href, a line break becoming %0A. Inside code the brackets
  // stay as typed. In link text, alt text and titles only the shown words remain, because an <a>
  // cannot stand inside another link or an attribute. In a table row "\|" does the work of the
  // pipe, as a bare one would end the cell.
  const std::vector<Case> cases = {
      {"[[Page|Shown]]", "<a href=\"/page/\" class=\"link link-primary wikilink\">Shown</a>"},
      {"[[Don't Panic]]", "<a href=\"/dont-panic/\" class=\"link link-primary wikilink\">Don't Panic</a>"},
      {"[[Q&A]]", "<a href=\"/q-a/\" class=\"link link-primary wikilink\">Q&amp;A</a>"},
      {"[[a--b]]", "<a href=\"/a--b/\" class=\"link link-primary wikilink\">a--b</a>"},
      {"[[Folder/Note]]", "<a href=\"/folder/note/\" class=\"link link-primary wikilink\">Folder/Note</a>"},
      {"[[Page#Part]]", "<a href=\"/page/\" class=\"link link-primary wikilink\">Page#Part</a>"},
      {"[[Missing Page]]", "<a href=\"/Missing%20Page/\" class=\"link-error wikilink wikilink-dead\">Missing Page</a>"},
      {"[[a|b|c]]", "<a href=\"/a/\" class=\"link-error wikilink wikilink-dead\">b|c</a>"},
      {"![[Page]]", "!<a href=\"/page/\" class=\"link link-primary wikilink\">Page</a>"},
      // An empty page part is a place on the page itself, dead when the
      // page has no such heading.
      {"[[#Some Heading]]", "<a href=\"#some-heading\" class=\"link-error wikilink wikilink-dead\">#Some Heading</a>"},
      {"[[\"><script>x]]",
       "<a href=\"/%22%3E%3Cscript%3Ex/\" class=\"link-error wikilink wikilink-dead\">&quot;&gt;&lt;script&gt;x</a>"},
      {"see [[Page\nPart]] now", "see <a href=\"/Page%0APart/\""},
      {"`[[Page]]` and\n\n```\n[[Page]]\n```", "<code>[[Page]]</code> and</p>\n<pre><code>[[Page]]\n</code></pre>"},
      {"[text [[Page]]](http://x.example.org)", "<a href=\"http://x.example.org\">text Page</a>"},
      {"![alt [[Page|A\"B]]](i.png \"t [[Page]]\")", "<img src=\"i.png\" alt=\"alt A&quot;B\" title=\"t Page\" />"},
      {"| a |\n|---|\n| [[Page\\|alias]] |", "<a href=\"/page/\" class=\"link link-primary wikilink\">alias</a>"},
      {"*[[Page]]*", "<em><a href=\"/page/\""},
  };
  for (const Case& c : cases) {
    const std::string html = render(c.md, links);
    // Searching for a part of the page keeps the cases free of the line anchor and paragraph
    // around each link.
    EXPECT_NE(html.find(c.expected), std::string::npos) << c.md << "\n---\n" << html;
  }
}

// The site and `check` agree: a link renders dead exactly when the link
// graph built from the same pages has it dead.
TEST(Wikilinks, DeadExactlyWhenTheGraphSaysSo) {
  // The links vary in letter case, folder, extension, heading part and outer spaces, the points on
  // which two resolvers could disagree. [[Gamma]] names none of the three files.
  const std::string md = "[[Alpha]] [[alpha]] [[notes/Beta]] [[beta.md]] [[Gamma]] [[Alpha#Sec]] [[  Alpha  ]]\n";
  std::vector<types::ParsedFile> files = {scanner::parse_page("src.md", md, "src"),
                                          scanner::parse_page("Alpha.md", "a", "Alpha"),
                                          scanner::parse_page("notes/Beta.md", "b", "Beta")};
  // One target map feeds both the graph and the page links, so a difference in the counts comes
  // from how the links are looked up or written, not from different pages.
  const graph::TargetMap targets = graph::build_target_map(files);
  const PageLinks links = PageLinks::from(targets, {{"Alpha", "alpha"}, {"Beta", "notes/beta"}, {"src", "src"}});
  const graph::LinkGraph g = graph::LinkGraph::build(files, targets);
  std::size_t dead_links = g.dead_links().size();
  const std::string html = render(md, links);
  std::size_t dead_anchors = 0;
  // A dead link carries the class name once, so counting the name counts the dead links.
  for (std::size_t p = html.find("wikilink-dead"); p != std::string::npos; p = html.find("wikilink-dead", p + 1))
    ++dead_anchors;
  EXPECT_EQ(dead_anchors, dead_links) << html;
  // Zero on both sides would be equal too and prove nothing.
  EXPECT_GE(dead_links, 1u);
}

TEST(Wikilinks, ForAViewerFollowTheDeniedPages) {
  const PageLinks links = pages({{"Plan", "My Plan", "work/my-plan"}, {"Open", "Open", "open"}});
  // The denied pages go by page name in any letter case, not by link text: "my plan" applies to
  // [[Plan|shown]], whose page is "My Plan".
  DeniedPages denied;
  denied.add("my plan", Visibility::Mixed);
  denied.add("Secret", Visibility::Hidden);
  denied.add("Grey", Visibility::Transparent);
  const std::string md = "[[Plan|shown]] [[Secret]] [[Grey]] [[Open]] `[[Plan]]`";
  const std::string html = render_page_html_for_viewer(md, links, denied, "/", "");
  EXPECT_NE(html.find("<a href=\"/work/my-plan/\" class=\"wikilink wikilink-denied-locked\" title=\"This page is "
                      "restricted. Click to request access.\">\U0001F512 shown</a>"),
            std::string::npos)
      << html;
  // Secret is hidden, and its link is written just like one to a page that does not exist, with no
  // title or class to tell the viewer otherwise.
  EXPECT_NE(html.find("<a href=\"/Secret/\" class=\"link-error wikilink wikilink-dead\">Secret</a>"),
            std::string::npos);
  EXPECT_NE(
      html.find("<a href=\"/Grey/\" class=\"wikilink wikilink-denied-transparent\" style=\"opacity:0.5;color:gray;\" "
                "title=\"Access denied\">Grey</a>"),
      std::string::npos);
  EXPECT_NE(html.find("<code>[[Plan]]</code>"), std::string::npos);
  // With nothing denied, the viewer's page must equal the ordinary one byte for byte. Both calls
  // use prefix "/" and an empty suffix, as render does.
  EXPECT_EQ(render_page_html_for_viewer(md, links, DeniedPages{}, "/", ""), render(md, links));

  // A hidden page in a folder: the href of a missing page of that name.
  DeniedPages hide;
  hide.add("My Plan", Visibility::Hidden);
  // The map knows the slug work/my-plan, but writing it would reveal the folder and so the page.
  // The href is built from the link text instead.
  const std::string hidden = render_page_html_for_viewer("[[Plan]]", links, hide, "/", "");
  EXPECT_NE(hidden.find("<a href=\"/Plan/\" class=\"link-error wikilink wikilink-dead\">Plan</a>"), std::string::npos)
      << hidden;
}

TEST(Wikilinks, LinkSettingsShapeTheHref) {
  const PageLinks links = pages({{"A", "A", "notes/a"}});
  // The href is prefix, slug, "/" and suffix joined: "../../" + "notes/a" + "/" + "index.html". A
  // dead link is shaped the same way, with its encoded text in place of the slug.
  EXPECT_NE(render_page_html("[[A]]", links, "../../", "index.html").find("href=\"../../notes/a/index.html\""),
            std::string::npos);
  EXPECT_NE(render_page_html("[[B]]", {}, "", "index.html").find("href=\"B/index.html\""), std::string::npos);
}

TEST(BadInput, IsRenderedSafely) {
  // Fifty thousand quotes, one inside the other, must neither exhaust the stack nor lose the text
  // at the bottom.
  std::string nested(50000, '>');
  nested += " deep\n";
  EXPECT_NE(render(nested).find("deep"), std::string::npos);
  std::string lists;
  // Two more spaces on each line put each item inside the one before, 2000 levels deep. The
  // indentation alone makes the text about 4 MB.
  for (int i = 0; i < 2000; ++i) lists += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- x\n";
  EXPECT_NE(render(lists).find("</ul>"), std::string::npos);
  // The header has 3000 columns and each of the 3000 rows fills one, so padding would make 9
  // million cells out of about 30 KB of text. The limit of 40 times the input allows about 1.2 MB,
  // far below what those cells would take.
  std::string table = "|";
  for (int i = 0; i < 3000; ++i) table += "a|";
  table += "\n|";
  for (int i = 0; i < 3000; ++i) table += "-|";
  table += "\n";
  for (int i = 0; i < 3000; ++i) table += "| x |\n";
  // A wide header over many rows would be padded to millions of cells: the
  // page is rendered without tables. A big table of sane shape stays one.
  const std::string hostile = render(table);
  EXPECT_EQ(hostile.find("<table>"), std::string::npos);
  EXPECT_LT(hostile.size(), 40 * table.size());
  std::string big = "| a | b | c | d |\n|---|---|---|---|\n";
  // These 80000 cells are all written out in the source, so nothing needs padding and the size
  // alone must not cost the page its table.
  for (int i = 0; i < 20000; ++i) big += "| 1 | 2 | 3 | 4 |\n";
  EXPECT_NE(render(big).find("</table>"), std::string::npos);
  // The bytes ff and fe never occur in UTF-8, and c3 needs a continuation byte where a space
  // follows. One bad byte sits inside a wikilink, so the link's path is tried as well as plain
  // text.
  const std::string invalid = "bad \xff\xfe bytes \xc3 [[P\xff]]\n";
  const std::string html = render(invalid);
  EXPECT_TRUE(text::is_valid_utf8(html)) << html;
  std::string binary;
  // 37 is odd, so its multiples pass through all 256 byte values before repeating. The 4096 bytes
  // hold each value 16 times, NUL and line breaks among them.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i * 37 % 256);
  EXPECT_TRUE(text::is_valid_utf8(render(binary)));
  EXPECT_EQ(render(""), "");
}

// Files named by Markdown links, images and reference definitions; a page
// whose only "]:" are footnote definitions names none, and is not parsed.
TEST(LinkedFiles, FromLinksImagesAndDefinitionsNotFootnotes) {
  PageLinks links;
  links.set_files({"a.pdf", "img/b.png", "notes/c.txt"});
  struct Case {
    const char* md;
    std::vector<std::string> want;
  };
  // A file linked twice is listed once, and a bare name in prose or in a footnote is no link. A
  // definition may have its target on the next line, and one standing beside a footnote definition
  // must still be found.
  const Case cases[] = {
      {"See [a](a.pdf) and ![b](img/b.png) and [a](a.pdf) again.\n", {"a.pdf", "img/b.png"}},
      {"See [the file][f].\n\n[f]: notes/c.txt\n", {"notes/c.txt"}},
      {"See [the file][f].\n\n  [f]:\n  notes/c.txt\n", {"notes/c.txt"}},
      {"A claim[^1].\n\n[^1]: See [c][f].\n\n[f]: notes/c.txt\n", {"notes/c.txt"}},
      {"A claim[^1].\n\n[^1]: Source a.pdf.\n", {}},
      {"A claim[^n1] and[^n2].\n\n[^n1]: One.\n[^n2]: Two.\n", {}},
      {"No links: a.pdf.\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(linked_files(c.md, links, ""), c.want) << c.md;
}

// The page is written from its events a piece at a time; cut after every
// block it must come out as when it is parsed whole: heading ids counted
// across pieces, line anchors, footnotes, excerpts stopped early, and the
// texts whose ranges force one parse after all.
TEST(RenderPieces, CutAfterEveryBlockWritesTheSamePage) {
  // Many blocks reach beyond themselves: a fence that never closes takes in the rest of the page,
  // [ref] and [^n] may be used before or after they are defined, and [[#Later]] needs a heading
  // further on. A cut between such parts is where a piecewise render could go wrong.
  const std::vector<std::string> blocks = {
      "# Same\n",
      "## Same {#same .c}\n",
      "Plain *words* and `code` with $x^2$ and [[Alpha]] and [a](a.pdf).\nA second line.\n",
      "- one\n- two\n\n  still two\n",
      "1. first\n\n2. second\n",
      "> [!NOTE]\n> Alert text.\n",
      "| a | b |\n|---|:-:|\n| 1 | [[Beta]] |\n",
      "| a | b |\n|---|:-:|\n| 1 | [[Beta\\|beta]] |\n|`x|y`|*e*|\n|\n|3|4|\n",
      "Before\n|a|b|c|\n|-|-|-|\n|1|\n|1|2|3|4|\n|<b>x</b>|[[Alpha]]|\n",
      "```js\ncode\n\nafter blank\n```\n",
      "```\nnever closed\n\nstill code\n",
      "<div>\nhtml [[Alpha]]\n</div>\n",
      "Term\n: definition\n",
      "$$\na + b\n$$\n",
      "Unclosed $ math and a lone dollar $\n",
      "A claim[^n].\n\n[^n]: The note.\n",
      "Shell `[[ -f \"$x\" ]]` in code and [[Alpha]] beside.\n",
      "```sh\nif [[ -n $y ]]; then echo [[Beta]]; fi\n```\n",
      "A [[Be~ta]] and [[Al<pha>]] and [[Alpha$x]] in prose.\n",
      "<!-- [[Alpha$x]] in a comment -->\n",
      "See [ref], [Beta link][REF] and ![img][Ref].\n",
      "[ref]: /ref-url \"Ref\"\n",
      "> [quoted]: /q\n\nUse [quoted].\n",
      "Second claim[^m] and [^n] again.\n",
      "- item\n\n  [^m]: A nested note with [ref].\n",
      "[[#Later]], [[#^t9]] and [[#^q9]] before their places.\n",
      "| a |\n|---|\n| x |\n| y ^t9 |\n",
      "> quoted ^q9\n",
      "## Later ^h9\n",
  };
  const PageLinks links = pages({{"Alpha", "Alpha", "alpha"}, {"Beta", "Beta", "notes/beta"}});
  // SIZE_MAX keeps the page in one piece, and 1 asks for a cut at every chance. The setting
  // outlives the call, so the earlier value is put back before the checks, or later tests would
  // run with tiny pieces.
  auto both = [&](const std::string& text) {
    const std::size_t had = markdown::testing::set_piece_bytes(SIZE_MAX);
    const std::string whole = render_page_html(text, links, "/", "");
    const std::string excerpt = render_transclusion_html(text, links, "/", "");
    markdown::testing::set_piece_bytes(1);
    const std::string cut = render_page_html(text, links, "/", "");
    const std::string cut_excerpt = render_transclusion_html(text, links, "/", "");
    markdown::testing::set_piece_bytes(had);
    EXPECT_EQ(whole, cut) << text;
    EXPECT_EQ(excerpt, cut_excerpt) << text;
  };
  // Both orders of each pair are tried, and each block with itself, 841 pages in all, so that a
  // definition comes once before its use and once after it.
  for (const std::string& a : blocks)
    for (const std::string& b : blocks) both(a + "\nafter\n\n" + b + "\nlast words\n");
  // The fixed seed and plain remainders give the same pages on every run, so a failure can be
  // repeated.
  std::mt19937 rng(68);
  for (int round = 0; round < 100; ++round) {
    std::string text = "---\ntitle: x\n---\n";
    // A page gets 2 to 21 blocks. One time in three no blank line follows a block, so the next may
    // run on from it, as a paragraph line after a list item does.
    for (int i = 2 + static_cast<int>(rng() % 20); i > 0; --i) {
      text += blocks[rng() % blocks.size()];
      text += rng() % 3 ? "\n" : "";
      if (rng() % 2) text += "Letters start this line.\n\n";
    }
    both(text);
  }
}

// A page whose comments and links both need the scanner's prose reads it
// in one parse beside the render's own, each with one first pass for the
// link definitions; a comment cut from the page changes its text, whose
// links are then placed in a parse of their own.
TEST(RenderPieces, CommentsAndLinksReadTheProseOnce) {
  // The paragraphs come to about 1100 bytes, enough for several cuts at 256. They use [ref] from
  // the start while its definition is the last line, so the definitions must be gathered before
  // the first piece can be written.
  std::string filler;
  for (int i = 0; i < 30; ++i) filler += "Paragraph " + std::to_string(i) + " with [ref] and `code`.\n\n";
  // The backtick in [[Al`pha]] makes the link depend on where code spans lie. The %% marks here
  // stand in code and cut nothing, so the text stays the same and one scanner parse serves both
  // comments and links.
  const std::string in_code = "Shell `%% not a comment %%` and [[Al`pha]] here.\n\n```\n[[Alpha]] %%\n```\n\n";
  const std::string in_prose = "Shown %% hidden %% words and [[Al`pha]].\n\n";
  const struct {
    std::string md;
    std::size_t passes;
  } cases[] = {
      {filler + in_code + filler + "[ref]: /ref\n", 2},
      {in_code + filler + filler + "[ref]: /ref\n", 2},
      {filler + in_prose + filler + "[ref]: /ref\n", 3},
      // Nothing for the scanner to tell: the render's pass alone.
      {filler + "No marks [[Alpha]].\n\n" + filler + "[ref]: /ref\n", 1},
  };
  const PageLinks links = pages({{"Alpha", "Alpha", "alpha"}, {"Al`pha", "Alpha", "alpha"}});
  for (const auto& c : cases) {
    const std::size_t had = markdown::testing::set_piece_bytes(SIZE_MAX);
    const std::string whole = render(c.md, links);
    markdown::testing::set_piece_bytes(256);
    // The counter is a running total, so it is read only after the whole render, and the
    // difference covers the cut render alone.
    const std::size_t before = markdown::testing::first_passes().passes;
    const std::string cut = render(c.md, links);
    const std::size_t passes = markdown::testing::first_passes().passes - before;
    markdown::testing::set_piece_bytes(had);
    EXPECT_EQ(cut, whole) << c.md;
    EXPECT_EQ(passes, c.passes) << c.md;
    EXPECT_EQ(whole.find("hidden"), std::string::npos) << c.md;
  }
}

// A link with a backslash is placed without parsing the page first unless
// its line may hold a code span, math or inline HTML: in a table row the
// "\|" of such a span turns into "|". Each page renders as when a link
// elsewhere makes every link wait for the parse.
TEST(Wikilinks, BackslashLinksRenderAsAfterTheParse) {
  const std::vector<std::string> cases = {
      "| a |\n|---|\n| `[[Beta\\|b]]` |\n",
      "| a |\n|---|\n| $[[Beta\\|b]]$ |\n",
      "| a |\n|---|\n| <span title=\"[[Beta\\|b]]\">x</span> |\n",
      "| a |\n|---|\n| [[Beta\\|b]] | `x` |\n",
      "| a |\n|---|\n| [[Beta\\|b]] |\n",
      "A `span\n[[Beta\\|b]]\nrunning on` here.\n",
      "Text\n\n    [[Beta\\|b]] indented\n",
      "<div>\n[[Beta\\|b]]\n</div>\n",
      "[[Beta\\*b]] and \\`[[Alpha\\]] `x`\n",
  };
  const PageLinks links = pages({{"Alpha", "Alpha", "alpha"}, {"Beta", "Beta", "notes/beta"}});
  for (const std::string& md : cases) {
    const std::string html = render(md, links);
    // The backtick in the added link makes all links wait for the parse. The blank line before it
    // keeps the new paragraph apart from the case.
    const std::string after_parse = render(md + "\nLast [[Al`pha]]\n", links);
    // The addition can only write more at the end, so the page must begin with exactly what the
    // case gave alone. The added link is not in the map and comes out dead, but that lies beyond
    // the compared part.
    EXPECT_EQ(after_parse.substr(0, html.size()), html) << md;
  }
}

}  // namespace
}  // namespace skav::render
