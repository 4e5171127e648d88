// Rendering benchmark: every page of the generated vault (10,000 pages by
// default) rendered to its HTML fragment with wikilinks resolved through
// the vault's target map, beside cmark-gfm's own HTML writer with the same
// extensions on the same texts (the floor; target under 2x on one core),
// and then across every core.
//
//   render_bench [VAULT_DIR]   (default: generates /tmp/skav-scan-bench with bench/gen_vault.py)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include "base/fs/fs.hpp"
#include "base/parallel.hpp"
#include "graph/link_graph.hpp"
#include "render/render.hpp"
#include "scanner/names.hpp"
#include "scanner/page.hpp"
#include "timing.hpp"

namespace {

using skav::bench::best_of;

// CMARK_OPT_UNSAFE lets the author's raw HTML through instead of dropping it. It is given again to
// the HTML writer because that is where it takes effect, while footnotes are a matter for the
// parser.
std::size_t cmark_html(const std::string& text) {
  cmark_parser* p = cmark_parser_new(CMARK_OPT_SMART | CMARK_OPT_FOOTNOTES | CMARK_OPT_UNSAFE);
  for (const char* name : {"table", "strikethrough", "tasklist"})
    if (cmark_syntax_extension* e = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(p, e);
  cmark_parser_feed(p, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(p);
  // Uses the parser's own extension list, so the parser is freed after this call and not before.
  char* html = cmark_render_html(doc, CMARK_OPT_SMART | CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(p));
  const std::size_t n = std::strlen(html);
  std::free(html);
  cmark_node_free(doc);
  cmark_parser_free(p);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = skav::bench::bench_vault(argc, argv, SKAV_BENCH_DIR);
  if (root.empty()) return 1;
  // Sorted, so that the pages are read and rendered in the same order on each run.
  std::string list = "find " + root + " -name '*.md' | sort > /tmp/skav-render-bench-files";
  if (std::system(list.c_str()) != 0) return 1;
  auto names = skav::fs::read_file("/tmp/skav-render-bench-files");
  if (!names) return 1;
  std::vector<std::string> pages;
  std::vector<skav::types::ParsedFile> files;
  std::unordered_map<std::string, std::string> slugs;
  std::size_t bytes = 0;
  for (std::size_t p = 0; p < names->size();) {
    std::size_t nl = names->find('\n', p);
    // A last line without a newline ends at the end of the list. p moves on before the file is
    // read, so an unreadable page is skipped without stalling the loop.
    if (nl == std::string::npos) nl = names->size();
    const std::string path = names->substr(p, nl - p);
    p = nl + 1;
    auto text = skav::fs::read_file(path);
    if (!text) continue;
    // Cuts the root and the slash after it: with root "/tmp/v", "/tmp/v/a/b.md" becomes "a/b.md".
    // This counts on root having no trailing slash.
    const std::string rel = path.substr(root.size() + 1);
    const std::string name = skav::scanner::page_name_of(rel);
    files.push_back(skav::scanner::parse_page(rel, *text, name));
    // emplace keeps the entry already there, so when two pages share a name the first in sorted
    // order gives the slug.
    slugs.emplace(name, skav::scanner::page_slug(rel));
    bytes += text->size();
    // The text is moved last, after the parser and the byte count have used it.
    pages.push_back(std::move(*text));
  }
  // Built once from the parsed pages before the clocks start, so the timings cover looking links
  // up but not building the table.
  const auto links = skav::render::PageLinks::from(skav::graph::build_target_map(files), slugs);
  cmark_gfm_core_extensions_ensure_registered();

  std::size_t ours_bytes = 0, floor_bytes = 0;
  const double floor = best_of(3, [&] {
    // Reset on each call, so the total stands for one pass over the pages however often best_of
    // repeats it.
    floor_bytes = 0;
    for (const std::string& page : pages) floor_bytes += cmark_html(page);
  });
  const double ours = best_of(3, [&] {
    ours_bytes = 0;
    for (const std::string& page : pages) ours_bytes += skav::render::render_page_html(page, links, "/", "").size();
  });
  const unsigned cores = skav::usable_cores();
  const double parallel = best_of(3, [&] {
    // One page is one unit of work. The workers share links for reading only and drop their
    // output, so no locking is needed and no byte total is kept here.
    skav::parallel_for(pages.size(), cores,
                       [&](std::size_t i) { (void)skav::render::render_page_html(pages[i], links, "/", ""); });
  });
  // Rates are in millions of bytes of Markdown read, not of HTML written, so the different output
  // sizes do not affect them.
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("pages: %zu, %.1f MB of Markdown\n", pages.size(), mb);
  std::printf("cmark-gfm html (floor), 1 core: %.3f s  %.1f MB/s  (%zu bytes out)\n", floor, mb / floor, floor_bytes);
  std::printf("skav render_page_html, 1 core: %.3f s  %.1f MB/s  (%zu bytes out)  %.2fx the floor\n", ours, mb / ours,
              ours_bytes, ours / floor);
  std::printf("skav render_page_html, %u cores: %.3f s  %.1f MB/s  %.1fx one core\n", cores, parallel, mb / parallel,
              ours / parallel);
  return 0;
}
