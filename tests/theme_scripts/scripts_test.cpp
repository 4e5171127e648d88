// The default theme's browser scripts in headless chromium, on a site
// rendered from a fixture vault: the search palette ranks and opens pages
// and shows hostile entries as text, single-page navigation swaps content
// and keeps the shell, the page scripts (backlinks, index toolbar) work
// after a swap, and the graph view lays out a large graph and answers the
// pointer. Every page must stay free of console errors and trap calls.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "graph/layout.hpp"
#include "site.hpp"
#include "support/generated_links.hpp"
#include "support/json_member.hpp"

namespace skav::testing {
namespace {

const char* const kHostileName = "<img src=x onerror=__skav_trap(1)>";

void fixture_vault(const Vault& v) {
  v.write("Home.md", "# Home\n\nWelcome. See [[Plan]] and [[Missing]].\n");
  v.write("Plan.md", "# Plan\n\n## Zeppelin route\nThe zeppelin leaves at noon. [[Graph]]\n");
  v.write("Graph.md", "# Graph\n[[Telegram]]\n");
  v.write("Bibliography.md", "Sources.\n");
  v.write("Telegram.md", "Wires.\n");
  v.write("Boomerang.md", "Returns.\n");
  v.write(std::string(kHostileName) + ".md",
          // A raw tag, and one escaped so that the reader sees it as text.
          "# <script>__skav_trap(2)</script>\nonerror zeppelin <img src=x onerror=__skav_trap(3)> "
          "\\<img src=x onerror=__skav_trap(3)>\n");
  for (int i = 1; i <= 6; ++i)
    v.write("notes/n" + std::to_string(i) + ".md", "# Note " + std::to_string(i) + "\n[[Home]]\n");
  for (int i = 1; i <= 50; ++i) v.write("misc/f" + std::to_string(100 + i) + ".md", "filler\n");
}

const json::Value* at(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  EXPECT_NE(f, nullptr) << "no " << key << " in " << json::to_compact(v).value_or("?");
  return f;
}
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* f = at(v, key);
  return f && f->is_string() ? f->as_string() : std::string("<not a string>");
}
double number_of(const json::Value& v, std::string_view key) {
  const json::Value* f = at(v, key);
  return f && f->is_number() ? f->to_double() : -1;
}
std::vector<std::string> texts_of(const json::Value& v, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* f = at(v, key);
  if (f && f->is_array())
    for (const auto& e : f->as_array()) out.push_back(e.is_string() ? e.as_string() : "<not a string>");
  return out;
}

using Strings = std::vector<std::string>;

struct Served {
  Vault vault;
  std::unique_ptr<ScriptSite> site;
  std::optional<StaticServer> server;
};

std::unique_ptr<Served> serve_fixture() {
  auto s = std::make_unique<Served>();
  fixture_vault(s->vault);
  s->site = std::make_unique<ScriptSite>(s->vault);
  s->server = serve_dir(s->site->dir().path());
  EXPECT_TRUE(s->server);
  return s;
}

TEST(SearchPalette, RanksNamesAndContentAndOpensTheChosenPage) {
  SKAV_REQUIRE_BROWSER();
  auto s = serve_fixture();
  ASSERT_TRUE(s->server);
  const auto reports = open_in_browser({s->server->base + "index.html"}, {.scenario = scenario("search")});
  ASSERT_EQ(reports.size(), 1u);
  const auto& r = reports[0];
  expect_clean(r);
  const json::Value& got = r.scenario;
  ASSERT_TRUE(got.is_object()) << json::to_compact(got).value_or("?");
  // Substring matches, the match at the start first.
  EXPECT_EQ(texts_of(got, "gra"), (Strings{"Graph", "Telegram", "Bibliography"}));
  // No name holds "gph": the fuzzy pass places it, best in Graph.
  EXPECT_EQ(texts_of(got, "gph"), (Strings{"Graph", "Bibliography"}));
  EXPECT_EQ(texts_of(got, "gph_bold"), (Strings{"G", "ph"}));
  // Two characters never reach the content scorer.
  EXPECT_EQ(text_of(got, "ab_kind"), "names");
  // Content hits: the best section's heading and line, the hostile page's
  // name and markup as text.
  EXPECT_EQ(texts_of(got, "zeppelin_pages"), (Strings{"Plan", kHostileName}));
  EXPECT_EQ(text_of(got, "zeppelin_heading"), "Zeppelin route");
  EXPECT_TRUE(text_of(got, "zeppelin_href").ends_with("/plan/index.html#line-3")) << text_of(got, "zeppelin_href");
  EXPECT_NE(text_of(got, "hostile_context").find("<img src=x onerror=__skav_trap(3)>"), std::string::npos);
  EXPECT_EQ(number_of(got, "elements_in_results"), 0);
  // Terms that name object members are plain terms.
  EXPECT_EQ(text_of(got, "constructor"), "No results");
  // Arrow keys stop at the ends; Enter opens the active result in full.
  EXPECT_EQ(texts_of(got, "active_after_keys"), (Strings{"1", "2", "2", "1", "0", "0"}));
  EXPECT_TRUE(text_of(got, "opened").ends_with("/telegram/index.html")) << text_of(got, "opened");
  EXPECT_EQ(text_of(got, "marker_after_enter"), "gone");
}

TEST(SearchPalette, ServerModeAbortsStaleRequestsAndFallsBackToNames) {
  SKAV_REQUIRE_BROWSER();
  auto s = serve_fixture();
  ASSERT_TRUE(s->server);
  s->site->add("_serve/index.html", engine::render_index(s->site->renderer(), s->site->site(), "serve"));
  s->site->write("api/search", R"({"ok":true,"data":{"results":[]}})");
  const auto reports =
      open_in_browser({s->server->base + "_serve/index.html?q=tele"}, {.scenario = scenario("search_serve")});
  ASSERT_EQ(reports.size(), 1u);
  const auto& r = reports[0];
  // The failed request the scenario answers with 500.
  expect_clean(r, "status of 500");
  const json::Value& got = r.scenario;
  ASSERT_TRUE(got.is_object()) << json::to_compact(got).value_or("?");
  // The deep link opened the palette with the query selected.
  EXPECT_EQ(text_of(got, "deep_link_value"), "tele");
  EXPECT_EQ(text_of(got, "deep_link_selected"), "tele");
  EXPECT_EQ(texts_of(got, "requested"), (Strings{"gra", "grap", "graph"}));
  EXPECT_EQ(texts_of(got, "aborted"), (Strings{"gra", "grap"}));
  EXPECT_EQ(texts_of(got, "shown"), (Strings{"<img src=x onerror=__skav_trap(9)>", "Graph"}));
  EXPECT_TRUE(text_of(got, "first_href").ends_with("/a-b/c/#line-7")) << text_of(got, "first_href");
  EXPECT_EQ(texts_of(got, "after_error"), (Strings{"Boomerang"}));
}

TEST(Navigation, SwapsContentKeepsTheShellAndRunsThePageScripts) {
  SKAV_REQUIRE_BROWSER();
  auto s = serve_fixture();
  ASSERT_TRUE(s->server);
  const auto reports = open_in_browser({s->server->base + "index.html"}, {.scenario = scenario("navigation")});
  ASSERT_EQ(reports.size(), 1u);
  expect_clean(reports[0]);
  const json::Value& got = reports[0].scenario;
  ASSERT_TRUE(got.is_object()) << json::to_compact(got).value_or("?");
  struct Step {
    const char* name;
    const char* path_end;
    const char* title_start;
    bool marker;  // the first document is still there
  } steps[] = {
      {"to_home", "/home/index.html", "Home", true},
      {"sidebar_to_note", "/notes/n2/index.html", "n2", true},
      {"back", "/home/index.html", "Home", true},
      {"forward", "/notes/n2/index.html", "n2", true},
      {"backlink_anchor", "/notes/n3/index.html#line-2", "n3", true},
      {"to_index", "/index.html", "Vault", true},
      {"opt_out", "/_graph.html", "Graph", false},
  };
  const json::Value* list = at(got, "steps");
  ASSERT_TRUE(list && list->is_object());
  for (const Step& st : steps) {
    const json::Value* one = list->find(st.name);
    ASSERT_TRUE(one && one->is_object()) << st.name;
    EXPECT_TRUE(text_of(*one, "path").ends_with(st.path_end)) << st.name << ": " << text_of(*one, "path");
    EXPECT_TRUE(text_of(*one, "title").starts_with(st.title_start)) << st.name << ": " << text_of(*one, "title");
    EXPECT_EQ(text_of(*one, "marker") == "kept", st.marker) << st.name;
  }
  // The page scripts of the swapped-in pages ran.
  EXPECT_EQ(text_of(got, "home_backlinks_more"), "Show 1 more");
  EXPECT_EQ(number_of(got, "home_backlink_headings"), 0);
  EXPECT_EQ(number_of(got, "bridges_on_note"), 1);
  EXPECT_EQ(text_of(got, "flash_parent"), "line-anchor-flash");
  EXPECT_EQ(text_of(got, "index_more_after_swap").rfind("Show ", 0), 0u) << text_of(got, "index_more_after_swap");
  EXPECT_EQ(number_of(got, "after_navigate_events"), 7);
}

TEST(IndexToolbar, PagesSortsAndFiltersFromTheAddress) {
  SKAV_REQUIRE_BROWSER();
  auto s = serve_fixture();
  ASSERT_TRUE(s->server);
  const std::size_t total = s->site->index().files().size();
  ASSERT_GT(total, 61u);
  const std::string base = s->server->base + "index.html";
  const auto reports =
      open_in_browser({base, base + "?sort=linked&filter=orphans", base + "?filter=dead", base + "?folder=notes"},
                      {.scenario = scenario("index_toolbar")});
  ASSERT_EQ(reports.size(), 4u);
  for (const auto& r : reports) expect_clean(r);
  const auto shown = [&](int i) { return number_of(reports[i].scenario, "shown"); };
  EXPECT_EQ(shown(0), 60);
  EXPECT_EQ(text_of(reports[0].scenario, "more"), "Show " + std::to_string(total - 60) + " more");
  EXPECT_EQ(number_of(reports[0].scenario, "shown_after_more"), static_cast<double>(total));
  EXPECT_EQ(text_of(reports[0].scenario, "counter"), "");
  // Orphans only, most linked first; the A-Z button drops the filter.
  EXPECT_EQ(text_of(reports[1].scenario, "first_three"), "notes/n1,notes/n2,notes/n3");
  EXPECT_EQ(text_of(reports[1].scenario, "search_after_alpha"), "");
  EXPECT_EQ(text_of(reports[2].scenario, "visible_slugs"), "home");
  EXPECT_EQ(text_of(reports[2].scenario, "counter"), "1 / " + std::to_string(total));
  EXPECT_EQ(shown(3), 6);
  EXPECT_EQ(text_of(reports[3].scenario, "counter"), "6 / " + std::to_string(total));
  EXPECT_EQ(text_of(reports[3].scenario, "more"), "");
  EXPECT_EQ(text_of(reports[3].scenario, "select"), "notes");
}

// A generated graph: a hub page linked by many, and random links between
// the rest; laid out ahead by the site's layout when `placed`, else left
// for the browser to lay out.
std::string generated_graph(int nodes, bool placed = false) {
  json::Value::Array ns, es;
  std::vector<int> out(nodes), back(nodes);
  std::vector<graph::LayoutEdge> links;
  auto key = [](int i) { return i == 0 ? std::string("home") : "gen" + std::to_string(i); };
  for (auto [a, b] : skav::testing::generated_links(nodes)) {
    ++out[a];
    ++back[b];
    links.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
    es.push_back(json::Value::Object{{"key", "e" + std::to_string(es.size())},
                                     {"source", key(a)},
                                     {"target", key(b)},
                                     {"attributes", json::Value::Object{{"is_dead", false}}}});
  }
  std::vector<graph::LayoutPoint> at;
  if (placed) {
    auto laid = graph::lay_out(static_cast<std::size_t>(nodes), links);
    if (laid) at = std::move(*laid);
  }
  for (int i = 0; i < nodes; ++i) {
    json::Value::Object attributes{{"label", i == 0 ? std::string("Home") : "Page " + std::to_string(i)},
                                   {"slug", key(i)},
                                   {"outlink_count", out[i]},
                                   {"backlink_count", back[i]},
                                   {"is_dead", false}};
    if (!at.empty()) {
      attributes.insert_or_assign("x", at[i].x);
      attributes.insert_or_assign("y", at[i].y);
    }
    ns.push_back(json::Value::Object{{"key", key(i)}, {"attributes", std::move(attributes)}});
  }
  return script_safe(json::Value::Object{
      {"attributes", json::Value::Object{{"format", "skav-graph/v1"}}},
      {"options", json::Value::Object{{"type", "directed"}, {"multi", false}, {"allowSelfLoops", true}}},
      {"nodes", std::move(ns)},
      {"edges", std::move(es)}});
}

// Pixels near the node colour, and grey ones (edges drawn thin over white),
// in the canvas area of a screenshot.
std::pair<long, long> graph_ink(const std::string& png, const json::Value& box) {
  auto edge = [&](const char* k) { return std::to_string(static_cast<long>(number_of(box, k))); };
  proc::Command c("/usr/bin/python3");
  c.args({"-c",
          "import sys\nfrom PIL import Image\n"
          "x,y,w,h=(int(a) for a in sys.argv[2:6])\n"
          "im=Image.open(sys.argv[1]).convert('RGB').crop((x,y,x+w,y+h))\n"
          "near=lambda p,q,d: all(abs(a-b)<=d for a,b in zip(p,q))\n"
          "px=list(im.getdata())\n"
          "grey=lambda p: max(p)-min(p)<=16 and 110<=p[0]<=235\n"
          "print(sum(1 for p in px if near(p,(99,102,241),40)), sum(1 for p in px if grey(p)))\n",
          png, edge("x"), edge("y"), edge("width"), edge("height")});
  auto r = c.run();
  if (!r || !r->status.success()) return {-1, -1};
  long nodes = -1, edges = -1;
  std::sscanf(r->out.c_str(), "%ld %ld", &nodes, &edges);
  return {nodes, edges};
}

// Laid out ahead, the graph is drawn as it comes; without positions, the
// browser lays it out first. Either way it is drawn whole and answers.
TEST(GraphView, ALargeGraphLaysOutAndAnswersThePointer) {
  SKAV_REQUIRE_BROWSER();
  auto s = serve_fixture();
  ASSERT_TRUE(s->server);
  for (const bool placed : {true, false}) {
    SCOPED_TRACE(placed ? "laid out ahead" : "laid out in the browser");
    const std::string name = placed ? "placed" : "unplaced";
    s->site->write("graph-index.json", generated_graph(2000, placed));
    const std::string shots = s->site->dir().file("_shots_" + name);
    fs::create_directories(shots);
    const auto reports =
        open_in_browser({s->server->base + "_graph.html"}, {.screenshot_dir = shots, .scenario = scenario("graph")});
    ASSERT_EQ(reports.size(), 1u);
    expect_clean(reports[0]);
    const json::Value& got = reports[0].scenario;
    ASSERT_TRUE(got.is_object()) << json::to_compact(got).value_or("?");
    EXPECT_EQ(number_of(got, "nodes"), 2000);
    EXPECT_GT(number_of(got, "edges"), 2000);
    EXPECT_EQ(text_of(got, "hovered"), "home");
    EXPECT_EQ(text_of(got, "focus_query"), "?focus=home&depth=1");
    EXPECT_EQ(text_of(got, "chip"), "home");
    EXPECT_TRUE(text_of(got, "opened").ends_with("/home/index.html")) << text_of(got, "opened");
    const json::Value* box = at(got, "box");
    ASSERT_TRUE(box && box->is_object());
    const auto [node_px, edge_px] = graph_ink(shots + "/graph-0.png", *box);
    EXPECT_GT(node_px, 2000) << "nodes drawn";
    EXPECT_GT(edge_px, 2000) << "edges drawn";
    if (!placed) {
      // Off the page's thread, which keeps drawing frames meanwhile.
      EXPECT_EQ(text_of(got, "layout_in"), "worker");
      EXPECT_GT(number_of(got, "layout_frames"), 0);
      std::cout << "graph of 2000 nodes laid out in the browser: layout " << number_of(got, "layout_ms") << " ms, "
                << number_of(got, "layout_frames") << " frames drawn meanwhile, longest task "
                << number_of(got, "longest_task_ms") << " ms\n";
    }
    // Figures for the report, not limits: load to interactive, in ms.
    std::cout << "graph of 2000 nodes, " << name << ": interactive " << number_of(got, "interactive_ms")
              << " ms after navigation start, layout and mount " << number_of(got, "render_ms") << " ms\n";
    RecordProperty("interactive_ms_" + name, std::to_string(number_of(got, "interactive_ms")));
  }
}

// With "Labels" on, a small graph names every node, however close they are
// drawn, and a graph of some 540 pages (the help vault's size) names many
// of them, not its one biggest hub.
TEST(GraphView, LabelsOnNameTheNodes) {
  SKAV_REQUIRE_BROWSER();
  auto s = serve_fixture();
  ASSERT_TRUE(s->server);
  struct Case {
    int nodes;
    double at_least;
  };
  for (const Case& c : {Case{11, 11}, Case{540, 20}}) {
    SCOPED_TRACE(c.nodes);
    s->site->write("graph-index.json", generated_graph(c.nodes, true));
    const auto reports = open_in_browser({s->server->base + "_graph.html"}, {.scenario = scenario("graph_labels")});
    ASSERT_EQ(reports.size(), 1u);
    expect_clean(reports[0]);
    const json::Value& got = reports[0].scenario;
    ASSERT_TRUE(got.is_object()) << json::to_compact(got).value_or("?");
    EXPECT_EQ(number_of(got, "nodes"), c.nodes);
    EXPECT_GE(number_of(got, "labels"), c.at_least);
  }
}

// The "tabs" placement puts a two-tab header over the right rail: the
// page's linked pages in front where it has them, the graph otherwise.
TEST(GraphView, TheTabsPlacementSwitchesTheRailBetweenLinkedPagesAndTheGraph) {
  SKAV_REQUIRE_BROWSER();
  Vault v;
  fixture_vault(v);
  ScriptSite site(v, "tabs");
  const std::string slug = *site.index().slug_of("Plan");
  auto plan = engine::context::build_page_context(site.index(),
                                                  {.title = "Plan", .slug = slug, .content_html = "<p>The route.</p>"});
  plan.transclusion_cards =
      "<div class=\"transclusion-card\" data-target-href=\"../graph/index.html\"><a class=\"tc-title\" "
      "href=\"../graph/index.html\">Graph</a></div>";
  site.add(slug + "/index.html", engine::render_page(site.renderer(), site.site(), plan, "build"));
  auto server = serve_dir(site.dir().path());
  ASSERT_TRUE(server);
  const auto reports = open_in_browser(
      {server->base + slug + "/index.html", server->base + *site.index().slug_of("Home") + "/index.html"},
      {.scenario = scenario("tabs")});
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) expect_clean(r);
  const json::Value& with_cards = reports[0].scenario;
  ASSERT_TRUE(with_cards.is_object()) << json::to_compact(with_cards).value_or("?");
  struct Step {
    const char* name;
    const char* selected;
    bool graph, panel;
    const char* focused;
  };
  for (const Step& step :
       {Step{"start", "cards", false, true, ""}, Step{"after_graph_click", "graph", true, false, "skav-rail-tab-graph"},
        Step{"after_arrow", "cards", false, true, "skav-rail-tab-cards"},
        Step{"after_end", "graph", true, false, "skav-rail-tab-graph"}}) {
    const json::Value* st = at(with_cards, step.name);
    ASSERT_TRUE(st && st->is_object()) << step.name;
    EXPECT_EQ(*st->find("header"), json::Value(true)) << step.name;
    EXPECT_EQ(text_of(*st, "selected"), step.selected) << step.name;
    EXPECT_EQ(text_of(*st, "cards_tab"), "shown") << step.name;
    EXPECT_EQ(*st->find("graph"), json::Value(step.graph)) << step.name;
    EXPECT_EQ(*st->find("panel"), json::Value(step.panel)) << step.name;
    if (*step.focused) {
      EXPECT_EQ(text_of(*st, "focused"), step.focused) << step.name;
    }
  }
  EXPECT_EQ(member(with_cards, "graph_loaded"), json::Value(true));
  // Without linked pages: one tab, the graph, shown and loaded.
  const json::Value* alone = at(reports[1].scenario, "start");
  ASSERT_TRUE(alone && alone->is_object());
  EXPECT_EQ(text_of(*alone, "selected"), "graph");
  EXPECT_EQ(text_of(*alone, "cards_tab"), "hidden");
  EXPECT_EQ(*alone->find("graph"), json::Value(true));
  EXPECT_EQ(member(reports[1].scenario, "graph_loaded"), json::Value(true));
}

TEST(GraphView, TheDockedWidgetLoadsTheGraphOnlyWhenOpened) {
  SKAV_REQUIRE_BROWSER();
  auto s = serve_fixture();
  ASSERT_TRUE(s->server);
  const auto reports = open_in_browser({s->server->base + "plan/index.html"}, {.scenario = scenario("widget")});
  ASSERT_EQ(reports.size(), 1u);
  expect_clean(reports[0]);
  const json::Value& got = reports[0].scenario;
  ASSERT_TRUE(got.is_object()) << json::to_compact(got).value_or("?");
  EXPECT_EQ(number_of(got, "libs_before"), 0);
  EXPECT_EQ(number_of(got, "libs_after"), 3);
  EXPECT_EQ(text_of(got, "expanded"), "expanded");
  EXPECT_EQ(text_of(got, "stored"), "expanded");
  EXPECT_EQ(text_of(got, "mounted"), "yes");
  EXPECT_EQ(text_of(got, "mode_after_navigate"), "local");
  EXPECT_EQ(text_of(got, "same_renderer"), "yes");
  EXPECT_EQ(text_of(got, "collapsed_after_close"), "collapsed");
  EXPECT_EQ(text_of(got, "stored_after_close"), "collapsed");
}

// Pages whose names and texts hold markup, with the theme's scripts
// running (the palette opened by a deep link on the index): nothing
// executes and no markup of theirs becomes an element.
TEST(ThemeScripts, PagesWithHostileNamesRunNothing) {
  SKAV_REQUIRE_BROWSER();
  auto s = serve_fixture();
  ASSERT_TRUE(s->server);
  const std::string* hostile = s->site->index().slug_of(kHostileName);
  ASSERT_NE(hostile, nullptr);
  std::string encoded;
  for (unsigned char c : *hostile) {
    static const char* hex = "0123456789ABCDEF";
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') encoded += static_cast<char>(c);
    else encoded += std::string("%") + hex[c >> 4] + hex[c & 15];
  }
  const auto reports =
      open_in_browser({s->server->base + encoded + "/index.html", s->server->base + "index.html?q=onerror",
                       s->server->base + "home/index.html"},
                      {.eval = "document.querySelectorAll('main img, #search-results img, .sidebar-tree img').length",
                       .wait_ms = 1500});
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& r : reports) {
    expect_clean(r);
    EXPECT_TRUE(r.eval.is_number() && r.eval.to_double() == 0) << r.target;
  }
}

}  // namespace
}  // namespace skav::testing
