// AST benchmark: every page of a generated vault parsed into the page AST
// and written as compact JSON on one thread (MB/s of page text; target at
// least 20 MB/s), then hostile pages ("[[" runs, nested ">", "$" runs,
// emphasis runs, one long line) at 1x, 2x and 4x size: time per MB should
// stay flat.
//
//   ast_bench [VAULT_DIR]   (default: generates /tmp/skav-scan-bench with bench/gen_vault.py)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/fs/fs.hpp"
#include "base/json/writer.hpp"
#include "hooks/ast/json.hpp"
#include "hooks/ast/parse.hpp"
#include "timing.hpp"

namespace {

using skav::bench::best_of;

std::size_t build_and_write(const std::string& page) {
  const skav::hooks::ast::Document doc = skav::hooks::ast::parse_page(page);
  return skav::hooks::ast::to_json(doc, skav::json::Layout::Compact).size();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = skav::bench::bench_vault(argc, argv, SKAV_BENCH_DIR);
  if (root.empty()) return 1;
  std::vector<std::string> pages;
  // Read every Markdown file first so the timing covers parsing only.
  std::string list = "find " + root + " -name '*.md' > /tmp/skav-ast-bench-files";
  if (std::system(list.c_str()) != 0) return 1;
  auto names = skav::fs::read_file("/tmp/skav-ast-bench-files");
  if (!names) return 1;
  std::size_t bytes = 0;
  for (std::size_t p = 0; p < names->size();) {
    std::size_t nl = names->find('\n', p);
    if (nl == std::string::npos) nl = names->size();
    auto text = skav::fs::read_file(names->substr(p, nl - p));
    if (text) {
      bytes += text->size();
      pages.push_back(std::move(*text));
    }
    p = nl + 1;
  }
  std::size_t json_bytes = 0;
  double t = best_of(3, [&] {
    json_bytes = 0;
    for (const std::string& page : pages) json_bytes += build_and_write(page);
  });
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("vault: %zu pages, %.1f MB -> %.1f MB of AST JSON\n", pages.size(), mb, json_bytes / 1e6);
  std::printf("AST build + JSON write, 1 thread: %8.1f ms  %7.1f MB/s  (target >= 20 MB/s)\n", t * 1e3, mb / t);

  struct Hostile {
    const char* name;
    std::function<std::string(std::size_t)> make;  // a page of about n bytes
  };
  const std::vector<Hostile> hostile = {
      {"\"[[\" run", [](std::size_t n) { return std::string(n, '['); }},
      {"\"[[a\" repeated",
       [](std::size_t n) {
         std::string s;
         while (s.size() < n) s += "[[a ";
         return s;
       }},
      {"nested \">\"", [](std::size_t n) { return std::string(n, '>') + " x"; }},
      {"\"$\" run",
       [](std::size_t n) {
         std::string s;
         while (s.size() < n) s += "$a ";
         return s;
       }},
      {"emphasis run",
       [](std::size_t n) {
         std::string s;
         while (s.size() < n) s += "*a ";
         return s;
       }},
      {"one long line",
       [](std::size_t n) {
         std::string s;
         while (s.size() < n) s += "word [[link]] `c` ";
         return s;
       }},
      {"nested lists",
       [](std::size_t n) {
         std::string s;
         for (std::size_t i = 0; s.size() < n; ++i) s += std::string(std::min<std::size_t>(2 * i, 400), ' ') + "- x\n";
         return s;
       }},
  };
  for (const Hostile& h : hostile) {
    std::printf("%-16s", h.name);
    for (std::size_t n : {100000u, 200000u, 400000u, 1000000u}) {
      const std::string page = h.make(n);
      double s = best_of(3, [&] { build_and_write(page); });
      std::printf("  %5zu KB: %7.2f ms (%6.2f ms/MB)", page.size() / 1000, s * 1e3, s * 1e3 / (page.size() / 1e6));
    }
    std::printf("\n");
  }
  return 0;
}
