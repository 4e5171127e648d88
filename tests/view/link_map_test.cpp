/*
 * Checks how wikilinks in a page's text become styled spans and a numbered list of links. Parsing
 * finds the bracket pairs in one line; the layout then skips code and frontmatter, resolves each
 * target against the vault's pages and puts a marker after each link. A link's entry records the
 * page, its number, the line and the marker's place among that line's spans, so the tests compare
 * both outputs together. When several files share a name, the shown page's own path decides which
 * file an entry carries.
 */
#include <gtest/gtest.h>

#include "view/link_map.hpp"
#include "view/palette.hpp"

namespace skav::view {
namespace {

// Leaves out the styles, so a test can compare where a line was split and which markers were
// added.
std::vector<std::string> span_texts(const tui::Line& line) {
  std::vector<std::string> out;
  for (const auto& s : line) out.push_back(s.text);
  return out;
}

// The pages of `names` at the vault's top, as the link graph resolves them.
graph::LinkResolver resolver_of(const StringSet& names) {
  // Gives each name a file at the top level, so no folder plays a part in how these names resolve.
  std::vector<scanner::PageEntry> entries;
  for (const std::string& n : names) entries.push_back({n, n + ".md"});
  return graph::LinkResolver(entries);
}

// The target ends at the first "|", "#" or "^" and then loses the spaces around it.
TEST(ParseWikilinks, TargetsAreCutAndTrimmed) {
  struct Case {
    std::string line;
    std::vector<std::string> targets;
  };
  // A link runs from the first "[[" to the next "]]", so "[[A [[B]] c]]" gives the target "A [[B"
  // and the rest is text. An empty pair still yields a link with an empty target, and an unclosed
  // one yields none. The wide space U+3000 is trimmed like a plain one.
  const std::vector<Case> cases = {
      {"[[]] and [[|alias]]", {"", ""}}, {"[[ Page ]]", {"Page"}},   {"[[Page^abc|Alias]]", {"Page"}},
      {"[[Page#Head|x]]", {"Page"}},     {"[[A]][[B]]", {"A", "B"}}, {"[[A [[B]] c]]", {"A [[B"}},
      {"open [[A and no close", {}},     {"![[Embed]]", {"Embed"}},  {"\u3000[[\u3000Wide\u3000]]", {"Wide"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& w : parse_wikilinks(c.line)) got.push_back(w.target);
    EXPECT_EQ(got, c.targets) << c.line;
  }
  const auto spans = parse_wikilinks("x [[A|b]] y");
  ASSERT_EQ(spans.size(), 1u);
  // The range covers the brackets and its end is exclusive: "[[A|b]]" is seven characters from
  // offset 2, so it ends at 9.
  EXPECT_EQ(spans[0].start, 2u);
  EXPECT_EQ(spans[0].end, 9u);
}

// "[[#Heading]]" and "[[^block]]" are places on the shown page, which
// `check` never calls dead.
TEST(LinkMapLayout, ALinkToAPlaceOnThePageItselfLeadsToThePage) {
  // The resolver knows no pages at all, so the first two links can be live only through the page
  // name "Home" passed last. The third names a page before its "#" and is looked up, which makes
  // it dead.
  const auto l = layout({"Jump to [[#Intro]], [[#^b1|the block]] or [[Missing#Intro]]."}, resolver_of({}),
                        tui::ColorLevel::None, "Home");
  EXPECT_EQ(span_texts(l.styled_lines[0]),
            (std::vector<std::string>{"Jump to ", "[[#Intro]]", "[1]", ", ", "[[#^b1|the block]]", "[2]", " or ",
                                      "[[Missing#Intro]]", "![3]", "."}));
  ASSERT_EQ(l.links.size(), 3u);
  // The last number is the marker's index in the line's spans: 0 is "Jump to ", 1 the link, 2 its
  // "[1]". The second marker sits at 5, after ", " and its link.
  EXPECT_EQ(l.links[0], (LinkEntry{"Home", 1, 0, false, 2}));
  EXPECT_EQ(l.links[1], (LinkEntry{"Home", 2, 0, false, 5}));
  EXPECT_TRUE(l.links[2].dead);
}

TEST(LinkMapLayout, MarksEveryLinkAndTellsDeadOnesByText) {
  const StringSet names = {"Alpha"};
  // Text and entries must be the same at each colour level; the style is the part that may differ.
  for (auto level : {tui::ColorLevel::None, tui::ColorLevel::Named, tui::ColorLevel::True}) {
    const auto l = layout({"See [[Alpha|the first]] and ![[Beta#Intro]]."}, resolver_of(names), level);
    ASSERT_EQ(l.styled_lines.size(), 1u);
    // The "!" of an embed stays in the plain text before the link. A dead link has its own "!" in
    // front of the marker, so it can be told apart without colour.
    EXPECT_EQ(span_texts(l.styled_lines[0]), (std::vector<std::string>{"See ", "[[Alpha|the first]]", "[1]", " and !",
                                                                       "[[Beta#Intro]]", "![2]", "."}));
    ASSERT_EQ(l.links.size(), 2u);
    EXPECT_EQ(l.links[0], (LinkEntry{"Alpha", 1, 0, false, 2}));
    EXPECT_EQ(l.links[1], (LinkEntry{"Beta", 2, 0, true, 5}));
    if (level == tui::ColorLevel::None) {
      // Span 2 is the marker "[1]"; without colour it keeps the default style.
      EXPECT_EQ(l.styled_lines[0][2].style, tui::Style{});
    } else {
      EXPECT_EQ(l.styled_lines[0][2].style.fg, palette_color(level, 1));
      // A dead link's marker is red instead of taking the palette colour of its number.
      EXPECT_EQ(l.styled_lines[0][5].style.fg, tui::colors::kRed);
    }
  }
}

// A name in another letter case reaches the page, as `check` resolves it;
// the entry names the page itself, so following it opens that page.
TEST(LinkMapLayout, NumbersRunAcrossLinesAndNamesResolveAsCheckResolvesThem) {
  const StringSet names = {"Page", "A", "B"};
  // Numbering goes on from line to line: [[A]] and [[B]] take 1 and 2, the next two lines add
  // none, and the last line's links take 3 and 4.
  const auto l = layout({"[[A]][[B]]", "no links", "[[unclosed", "[[page]] [[Page]]"}, resolver_of(names),
                        tui::ColorLevel::Indexed);
  EXPECT_EQ(span_texts(l.styled_lines[0]), (std::vector<std::string>{"[[A]]", "[1]", "[[B]]", "[2]"}));
  EXPECT_EQ(span_texts(l.styled_lines[1]), (std::vector<std::string>{"no links"}));
  EXPECT_EQ(span_texts(l.styled_lines[2]), (std::vector<std::string>{"[[unclosed"}));
  ASSERT_EQ(l.links.size(), 4u);
  EXPECT_FALSE(l.links[2].dead);
  // Written "page" in the text; the entry carries the page's own spelling.
  EXPECT_EQ(l.links[2].target, "Page");
  EXPECT_FALSE(l.links[3].dead);
  EXPECT_EQ(l.links[3].number, 4u);
  EXPECT_EQ(l.links[3].line, 3u);
}

// Links in code and frontmatter are text, as `links` counts them: the
// status bar's count and the numbers agree with it.
TEST(LinkMapLayout, LinksInCodeAndFrontmatterAreNotNumbered) {
  const StringSet names = {"A", "B", "C"};
  // Six links are written and two are numbered. The ones in the frontmatter, the inline code, the
  // fence and the indented block use up no number, so B is 1 and the C on the last line is 2.
  const auto l = layout({"---", "related: \"[[A]]\"", "---", "Use `[[A]]` for [[B]].", "```", "[[C]]", "```",
                         "    [[C]] indented code", "", "After [[C]]."},
                        resolver_of(names), tui::ColorLevel::None);
  ASSERT_EQ(l.links.size(), 2u);
  EXPECT_EQ(l.links[0], (LinkEntry{"B", 1, 3, false, 2}));
  EXPECT_EQ(l.links[1].target, "C");
  EXPECT_EQ(l.links[1].number, 2u);
  EXPECT_EQ(l.links[1].line, 9u);
  // The code span stays joined to the text around it, because a line is split just at numbered
  // links.
  EXPECT_EQ(span_texts(l.styled_lines[3]), (std::vector<std::string>{"Use `[[A]]` for ", "[[B]]", "[1]", "."}));
  EXPECT_EQ(span_texts(l.styled_lines[5]), (std::vector<std::string>{"[[C]]"}));
}

// A bare link to a name two language folders share reaches the file in
// the shown page's own folder, written in any letter case or as a path
// tail; a path picks its file; a tie goes where the site's does: the file
// sharing the longest folder prefix, then the name's last file.
TEST(LinkMapLayout, ALinkToASharedNameCarriesTheNearestFile) {
  // The order matters for ties: with no nearer file the last one listed for the name wins, so
  // fr/Setup.md has to come after en/Setup.md.
  const std::vector<scanner::PageEntry> pages = {{"Setup", "en/Setup.md"},
                                                 {"Guide", "en/Guide.md"},
                                                 {"Setup", "fr/Setup.md"},
                                                 {"Guide", "fr/Guide.md"},
                                                 {"Solo", "fr/Solo.md"},
                                                 {"Top", "Top.md"},
                                                 {"Canvas", "en/Plugins/Canvas.md"},
                                                 {"Canvas", "ja/Plugins/Canvas.md"},
                                                 {"Canvas", "no/utvidelser/Canvas.md"},
                                                 {"Sync", "pt-br/Equipes/Sync.md"},
                                                 {"Sync", "pt-br/Outros/Sync.md"},
                                                 {"Sync", "pt/Sync.md"}};
  StringSet names;
  for (const auto& p : pages) names.insert(p.page_name);
  const graph::LinkResolver resolver(pages);
  const graph::SharedFiles shared(pages);
  struct Case {
    std::string from, line, target;
    // Empty when the name belongs to a single file, as with Solo, where the name is enough to find
    // it.
    std::optional<std::string> file;
  };
  // From no/Note.md, [[plugins/Canvas]] can't mean no/utvidelser/Canvas.md although that shares
  // the folder, because the written path must match the file's tail. That leaves en and ja, which
  // share no folder with the page, so the later one, ja, wins. From pt-br/Times, both pt-br files
  // share one folder and Outros is the later.
  const std::vector<Case> cases = {
      {"fr/Guide.md", "[[Setup]]", "Setup", "fr/Setup.md"},
      {"en/Guide.md", "[[Setup|the setup]]", "Setup", "en/Setup.md"},
      {"fr/Guide.md", "[[en/Setup]]", "Setup", "en/Setup.md"},
      {"en/Guide.md", "[[#Intro]]", "Guide", "en/Guide.md"},
      {"fr/Guide.md", "[[Solo]]", "Solo", std::nullopt},
      {"Top.md", "[[Setup]]", "Setup", "fr/Setup.md"},
      {"fr/Guide.md", "[[setup]]", "Setup", "fr/Setup.md"},
      {"en/Guide.md", "[[SETUP|s]]", "Setup", "en/Setup.md"},
      {"ja/Plugins/Note.md", "[[canvas]]", "Canvas", "ja/Plugins/Canvas.md"},
      {"ja/Other/Note.md", "[[Plugins/canvas]]", "Canvas", "ja/Plugins/Canvas.md"},
      {"no/Note.md", "[[plugins/Canvas]]", "Canvas", "ja/Plugins/Canvas.md"},
      {"pt-br/Times/Note.md", "[[sync]]", "Sync", "pt-br/Outros/Sync.md"},
  };
  for (const Case& c : cases) {
    const LinkFiles files{pages, shared, c.from};
    // A link such as [[#Intro]] has no name of its own, so the shown page's name has to be passed
    // in along with its file.
    const std::string own = scanner::page_name_of(c.from);
    const auto l = layout({c.line}, resolver, tui::ColorLevel::None, own, &files);
    ASSERT_EQ(l.links.size(), 1u) << c.line;
    EXPECT_FALSE(l.links[0].dead) << c.from << " " << c.line;
    EXPECT_EQ(l.links[0].target, c.target) << c.from << " " << c.line;
    EXPECT_EQ(l.links[0].file, c.file) << c.from << " " << c.line;
  }
}

TEST(Palette, EightSlotsRepeatAndLevelsDiffer) {
  // Link numbers count from 1 and the colours repeat after eight, so 9 looks like 1. Number 0
  // takes the colour of 1 too.
  EXPECT_EQ(palette_color(tui::ColorLevel::Named, 9), palette_color(tui::ColorLevel::Named, 1));
  EXPECT_EQ(palette_color(tui::ColorLevel::True, 0), palette_color(tui::ColorLevel::True, 1));
  EXPECT_EQ(palette_color(tui::ColorLevel::Indexed, 8), tui::Color::indexed(165));
  EXPECT_EQ(palette_color(tui::ColorLevel::True, 2), tui::Color::rgb(39, 174, 96));
  EXPECT_EQ(palette_color(tui::ColorLevel::None, 3), tui::Color{});
}

}  // namespace
}  // namespace skav::view
