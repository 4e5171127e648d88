// A small site rendered through a built-in theme: the site and page
// contexts are filled by hand, the pages go through the render operations
// with the theme's renderer, and the built-in static files sit under
// _static/ as a build would copy them. A loopback server (the live-editing
// stand-in, which also serves files) opens them in the browser.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/html/html.hpp"
#include "base/proc/proc.hpp"
#include "engine/context.hpp"
#include "engine/render.hpp"
#include "engine/sidebar.hpp"
#include "support/search_twins.hpp"
#include "support/temp_dir.hpp"
#include "template/builtin_themes.hpp"
#include "template/renderer.hpp"

namespace skav::testing {

namespace ctx = engine::context;

inline const char* const kHostile = "\"><img src=x onerror=__skav_trap(1)>";

// The pages of the fixture vault, by title, slug and extension.
inline std::vector<ctx::PageLink> fixture_pages() {
  return {
      {.title = "Alice", .slug = "alice", .outlink_count = 1, .backlink_count = 2, .extension = "md"},
      {.title = "Opening", .slug = "scripts/opening", .outlink_count = 2, .backlink_count = 0, .extension = "fountain"},
      {.title = "Finale", .slug = "scripts/finale", .outlink_count = 0, .backlink_count = 1, .extension = "fountain"},
      {.title = kHostile, .slug = "scripts/hostile", .outlink_count = 0, .backlink_count = 0, .extension = "md"},
      {.title = "</script><script>__skav_trap(2)</script>", .slug = "notes/x", .extension = "md"}};
}

class ThemeSite {
 public:
  explicit ThemeSite(std::string theme) : theme_(std::move(theme)), tr_(dir_.path(), theme_, false), r_(tr_) {
    site_.name = "Vault <b>&</b>";
    site_.pages = fixture_pages();
    site_.sidebar_tree = ctx::build_sidebar_tree(site_.pages);
    site_.stats = {.total_pages = site_.pages.size(), .total_links = 4, .dead_links = 1, .orphans = 1};
    value_ = std::make_unique<engine::SiteValue>(site_);
    // The build copies the default theme's static files, then the theme's.
    for (const std::string& top : std::vector<std::string>{"default/static", theme_ + "/static"}) {
      const templating::ThemeEntry* d = templating::get_dir(top);
      if (!d) continue;
      for (const auto& f : templating::builtin_collect_files(*d, top)) dir_.write("site/_static/" + f.path, f.bytes);
    }
    // Stand-ins for the default theme's page scripts that its templates
    // (laid into this theme) load, where the tree does not carry them.
    for (const char* f : {"spa.js", "graph-boot.js", "page-bridge.js", "index-toolbar.js", "backlinks-group.js"})
      if (!std::filesystem::exists(dir_.file(std::string("site/_static/") + f)))
        dir_.write(std::string("site/_static/") + f, "");
    dir_.write("site/pages.json", value_->pages_json());
    dir_.write("site/_search/meta.js", search_meta_twin(value_->pages_json()));
    dir_.write("site/_search/0.js", search_shard_twin());
    dir_.write("site/" + std::string(ctx::kSidebarTreeFile), ctx::sidebar_tree_script(site_.sidebar_tree));
  }

  const engine::Renderer& renderer() const { return r_; }
  const engine::SiteValue& site() const { return *value_; }
  std::string root() const { return dir_.file("site"); }

  // Writes a rendered page under the site; fails the test when it did not
  // render.
  void add(const std::string& rel, const engine::RenderResult<std::string>& html) {
    ASSERT_TRUE(html) << theme_ << " " << rel << ": " << html.error().display();
    dir_.write("site/" + rel, *html);
    built_.push_back(rel);
  }
  const std::vector<std::string>& built() const { return built_; }
  std::string read(const std::string& rel) const { return dir_.read("site/" + rel); }

 private:
  TempDir dir_;
  std::string theme_;
  templating::TemplateRenderer tr_;
  engine::Renderer r_;
  ctx::SiteContext site_;
  std::unique_ptr<engine::SiteValue> value_;
  std::vector<std::string> built_;
};

inline ctx::PageContext page_context(std::string title, std::string slug, std::string html, std::string raw) {
  ctx::PageContext p;
  p.title = std::move(title);
  p.slug = std::move(slug);
  p.content_html = std::move(html);
  p.content_raw = raw;
  p.breadcrumbs = ctx::breadcrumbs(p.slug);
  p.raw_escaped = html::html_escape(raw);
  return p;
}

// A Fountain page as the renderer hands it to the templates: the source
// in a script element and the empty element the theme fills.
inline std::string fountain_html(std::string_view source) {
  return "<script type=\"text/fountain\" id=\"fountain-source\">" + std::string(source) +
         "</script>\n<div id=\"fountain-render\"></div>\n";
}

// The stand-in server over a directory; killed when dropped.
struct Standin {
  proc::Child child;
  std::string base;  // "http://127.0.0.1:<port>/"
};

// `text` is the page's text as the stand-in's first sync gives it.
// With `proxy`, the page websocket goes to a real server on that port.
inline std::optional<Standin> start_standin(const std::string& dir, const std::string& text = "",
                                            std::uint16_t proxy = 0) {
  const std::string port_file = dir + "/.port";
  std::filesystem::remove(port_file);
  proc::Command c("node");
  c.args({std::string(SKAV_SOURCE_DIR) + "/tests/theme_browser/ws_standin.mjs", dir, port_file, text});
  if (proxy) c.args({"--proxy", std::to_string(proxy)});
  c.stdout_mode(proc::Stdio::Null);
  auto child = c.spawn();
  if (!child) return std::nullopt;
  std::string port;
  for (int i = 0; i < 200 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(port_file);
    in >> port;
  }
  if (port.empty()) return std::nullopt;
  return Standin{std::move(*child), "http://127.0.0.1:" + port + "/"};
}

}  // namespace skav::testing
