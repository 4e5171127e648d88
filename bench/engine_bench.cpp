// What one page request costs once the vault is loaded, and what the pages
// weigh, over the generated vault (bench/gen_vault.py, 10,000 pages):
//   - the site context and its pages list, as the server builds them for
//     every page view;
//   - a page render of the default theme (site context converted once);
//   - the average and largest HTML bytes of every page of the static
//     build, and the shared sidebar tree file written once.
// Usage: engine_bench [vault]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "config/humanise.hpp"
#include "engine/context.hpp"
#include "engine/render.hpp"
#include "engine/sidebar.hpp"
#include "engine/site_texts.hpp"
#include "timing.hpp"
#include "vault/vault.hpp"

namespace engine = skav::engine;
namespace tpl = skav::templating;

int main(int argc, char** argv) {
  const std::string root = skav::bench::bench_vault(argc, argv, SKAV_BENCH_DIR);
  if (root.empty()) return 1;
  auto loaded = skav::vault::load({.dir = root, .no_cache = true});
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().report().c_str());
    return 1;
  }
  auto shared = std::make_shared<const skav::vault::LoadedVault>(std::move(*loaded));
  const engine::VaultIndex index(shared);
  std::printf("pages: %zu\n", index.files().size());

  std::size_t sink = 0;
  const int runs = 20;
  const double site = skav::bench::best_of(runs, [&] {
    engine::context::SiteContext s = engine::context::build_site_context(index, "vault");
    sink += engine::pages_json(s).size();
  });
  std::printf("site context + pages list: %.2f ms per request\n", site * 1e3);
  const double with_value = skav::bench::best_of(runs, [&] {
    engine::context::SiteContext s = engine::context::build_site_context(index, "vault");
    engine::SiteValue v(s);
    sink += v.pages_json().size();
  });
  std::printf("site context + template value + pages list: %.2f ms per request\n", with_value * 1e3);

  tpl::Environment env(tpl::directory_loader(std::string(SKAV_SOURCE_DIR) + "/themes/default"));
  env.add_global("graph_placement", tpl::Value(std::string("docked")));
  env.add_global("spa_enabled", tpl::Value(true));
  env.add_filter("humanise_days", [](const tpl::Value& v, std::span<const tpl::Value>) -> tpl::TResult<tpl::Value> {
    return tpl::Value(skav::config::humanise_days(v.as_int()));
  });
  const engine::Renderer r(env, "default");
  const engine::context::SiteContext s = engine::context::build_site_context(index, "vault");
  const engine::SiteValue sv(s);

  // One served page view: site context, conversion and render.
  const auto& first = index.files().front();
  const double request = skav::bench::best_of(runs, [&] {
    engine::context::SiteContext fresh = engine::context::build_site_context(index, "vault");
    engine::SiteValue fv(fresh);
    const auto page = engine::context::build_page_context(
        index, {.title = first.page_name, .slug = index.file_slugs()[0], .content_html = "<p>body</p>"});
    auto html = engine::render_page(r, fv, page, "serve");
    sink += html ? html->size() : 0;
  });
  std::printf("served page view (site context, pages list, page render): %.2f ms\n", request * 1e3);

  std::size_t total = 0, largest = 0, failed = 0;
  const auto t = skav::bench::Clock::now();
  for (std::size_t i = 0; i < index.files().size(); ++i) {
    const auto& f = index.files()[i];
    const auto page = engine::context::build_page_context(
        index, {.title = f.page_name, .slug = index.file_slugs()[i], .content_html = "<p>body</p>"});
    auto html = engine::render_page(r, sv, page, "build");
    if (!html) {
      ++failed;
      continue;
    }
    total += html->size();
    largest = std::max(largest, html->size());
  }
  const double all = skav::bench::seconds_since(t);
  const std::size_t n = index.files().size() - failed;
  std::printf("build: %zu pages rendered in %.2f s (%.2f ms each), %zu failed\n", n, all, n ? all * 1e3 / n : 0.0,
              failed);
  std::printf("HTML per page: %.0f bytes on average, %zu at most (body stand-in 11 bytes)\n",
              n ? static_cast<double>(total) / n : 0.0, largest);
  std::printf("shared sidebar tree file: %zu bytes, written once\n",
              engine::context::sidebar_tree_script(s.sidebar_tree).size());
  return sink == 0 ? 1 : 0;
}
