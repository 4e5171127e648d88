// A small site for the default theme's browser scripts: a fixture vault's
// pages rendered through the engine's render operations, laid out as the
// static build lays them out, with the theme's embedded static files and
// the machine files the scripts fetch (pages list, search index, graph
// index), served over loopback HTTP.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/html/html.hpp"
#include "base/json/json.hpp"
#include "engine/context.hpp"
#include "engine/fixture.hpp"
#include "engine/render.hpp"
#include "engine/sidebar.hpp"
#include "engine/site_texts.hpp"
#include "graph/export.hpp"
#include "support/browser.hpp"
#include "support/static_server.hpp"
#include "support/temp_dir.hpp"
#include "template/builtin_themes.hpp"

namespace skav::testing {

namespace fs = std::filesystem;

// The page body the Markdown renderer would give, close enough for the
// scripts: one paragraph per source line, each the target of #line-N.
inline std::string lines_html(const std::string& raw) {
  std::string out;
  std::size_t start = 0, n = 1;
  while (start < raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    out += "<p class=\"line-anchor\" id=\"line-" + std::to_string(n) + "\">" +
           html::html_escape(raw.substr(start, end - start)) + "</p>\n";
    start = end + 1;
    ++n;
  }
  return out;
}

// The search index of a static site: per page its term counts over the
// lower-cased words, and one section per heading.
inline json::Value bm25_index(const engine::VaultIndex& index, const std::string& vault_root) {
  json::Value::Array docs;
  std::map<std::string, std::int64_t> df;
  std::uint64_t total = 0;
  for (const types::ParsedFile& f : index.files()) {
    std::ifstream in(vault_root + "/" + f.path, std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), {}};
    std::map<std::string, std::int64_t> tf;
    std::string word;
    std::uint64_t dl = 0;
    for (char c : raw + " ") {
      const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_') {
        word += l;
        continue;
      }
      if (!word.empty()) {
        ++tf[word];
        ++dl;
        word.clear();
      }
    }
    for (const auto& [t, _] : tf) ++df[t];
    total += dl;
    json::Value::Array secs;
    std::string heading, body;
    std::int64_t line = 0, n = 0, sec_line = 1;
    auto flush = [&] {
      if (!heading.empty() || !body.empty())
        secs.push_back(json::Value::Object{{"h", heading}, {"t", body}, {"l", sec_line}});
    };
    std::size_t start = 0;
    while (start < raw.size()) {
      std::size_t end = raw.find('\n', start);
      if (end == std::string::npos) end = raw.size();
      const std::string text = raw.substr(start, end - start);
      line = ++n;
      if (text.starts_with("#")) {
        flush();
        heading = text.substr(text.find_first_not_of("# "));
        body.clear();
        sec_line = line;
      } else if (!text.empty()) {
        body += (body.empty() ? "" : " ") + text;
      }
      start = end + 1;
    }
    flush();
    json::Value::Object tfo;
    for (const auto& [t, c] : tf) tfo.emplace(t, c);
    docs.push_back(json::Value::Object{{"n", f.page_name},
                                       {"s", *index.slug_of(f.page_name)},
                                       {"dl", static_cast<std::int64_t>(dl)},
                                       {"tf", std::move(tfo)},
                                       {"secs", std::move(secs)}});
  }
  json::Value::Object dfo;
  for (const auto& [t, c] : df) dfo.emplace(t, c);
  const double avg = docs.empty() ? 0 : static_cast<double>(total) / static_cast<double>(docs.size());
  return json::Value::Object{{"docs", std::move(docs)}, {"df", std::move(dfo)}, {"avgDl", avg}};
}

// JSON text that may stand inside a script element.
inline std::string script_safe(const json::Value& v) {
  auto compact = json::to_compact(v);
  EXPECT_TRUE(compact.has_value());
  const std::string text = compact ? *compact : std::string("null");
  std::string out;
  for (char c : text) out += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return out;
}

// The same index as a static site serves it to the palettes, sharded
// (_search/meta.json and _search/<k>.json, `shards` of them by the FNV-1a
// hash of the term), with each page's source copy beside its page for the
// snippets.
inline void write_sharded_index(const json::Value& bm25, std::uint32_t shards,
                                const std::function<void(const std::string&, const std::string&)>& write) {
  const auto& docs = bm25.find("docs")->as_array();
  auto number = [](const json::Value& v) {
    return v.kind() == json::Value::Kind::U64 ? static_cast<std::int64_t>(v.as_u64()) : v.as_i64();
  };
  json::Value::Array table;
  std::vector<std::map<std::string, json::Value::Array>> parts(shards);
  for (std::size_t d = 0; d < docs.size(); ++d) {
    table.push_back(json::Value::Array{docs[d].find("n")->as_string(), docs[d].find("s")->as_string(),
                                       number(*docs[d].find("dl"))});
    for (const auto& [term, count] : docs[d].find("tf")->as_object()) {
      std::uint32_t h = 2166136261u;
      for (const char c : term) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
      json::Value::Array& list = parts[h % shards][term];
      list.push_back(static_cast<std::int64_t>(d));
      list.push_back(number(count));
    }
  }
  // Documents after the first as distances from the one before.
  for (auto& part : parts)
    for (auto& [term, list] : part)
      for (std::size_t j = list.size() - 2; j >= 2; j -= 2) list[j] = number(list[j]) - number(list[j - 2]);
  write("_search/meta.json", script_safe(json::Value::Object{{"avgDl", *bm25.find("avgDl")},
                                                             {"docs", std::move(table)},
                                                             {"shards", static_cast<std::int64_t>(shards)},
                                                             {"v", 1}}));
  for (std::uint32_t k = 0; k < shards; ++k) {
    json::Value::Object o;
    for (auto& [term, list] : parts[k]) o.emplace(term, std::move(list));
    write("_search/" + std::to_string(k) + ".json", script_safe(json::Value(std::move(o))));
  }
}

class ScriptSite {
 public:
  // Renders every page, the index, a folder and the graph page in the
  // static build's layout, with the graph widget placed as `placement`.
  explicit ScriptSite(const Vault& v, const std::string& placement = "docked")
      : li_(load_index(v)), env_(placed(default_theme_env(), placement)), r_(*env_, "default") {
    site_ = engine::context::build_site_context(*li_.index, "Script Vault");
    value_ = std::make_unique<engine::SiteValue>(site_);
    for (const auto& f : templating::builtin_dir_file_records("default/static")) write("_static/" + f.path, f.bytes);
    if (!fs::exists(dir_.file("_static/shell.css")))
      write("_static/shell.css",
            "#skav-graph-widget{position:fixed;right:0;bottom:0;width:20rem;height:14rem;display:none}\n"
            "[data-graph=expanded] #skav-graph-widget,#skav-graph-widget.skav-graph-widget--open{display:block}\n");
    write(std::string(engine::context::kSidebarTreeFile), engine::context::sidebar_tree_script(site_.sidebar_tree));
    write("pages.json", engine::pages_json(site_));
    write_sharded_index(bm25_index(*li_.index, li_.vault->root), 3,
                        [this](const std::string& rel, const std::string& bytes) { write(rel, bytes); });
    graph::SlugMap slugs;
    for (const auto& [name, slug] : li_.index->slug_by_name()) slugs.emplace(name, slug);
    write("graph-index.json",
          script_safe(graph::export_graph_json(li_.index->graph(), slugs, {}, "Script Vault", "2024-01-01T00:00:00Z")));

    const auto& r = r_;
    const auto& sv = *value_;
    add("index.html", engine::render_index(r, sv, "build"));
    for (const types::ParsedFile& f : li_.index->files()) {
      const std::string slug = *li_.index->slug_of(f.page_name);
      std::ifstream in(li_.vault->root + "/" + f.path, std::ios::binary);
      const std::string raw{std::istreambuf_iterator<char>(in), {}};
      const auto p = engine::context::build_page_context(
          *li_.index, {.title = f.page_name, .slug = slug, .content_html = lines_html(raw), .content_raw = raw});
      add(slug + "/index.html", engine::render_page(r, sv, p, "build"));
      write(slug + "/index.md", raw);
    }
    add("_graph.html", engine::render_vault_graph(r, sv, "build"));
  }

  static std::unique_ptr<templating::Environment> placed(std::unique_ptr<templating::Environment> env,
                                                         const std::string& placement) {
    env->add_global("graph_placement", templating::Value(placement));
    return env;
  }

  void write(const std::string& rel, const std::string& bytes) const { dir_.write(rel, bytes); }
  void add(const std::string& rel, const engine::RenderResult<std::string>& html) {
    ASSERT_TRUE(html) << rel << ": " << html.error().display();
    write(rel, *html);
  }
  const TempDir& dir() const { return dir_; }
  const engine::VaultIndex& index() const { return *li_.index; }
  const engine::Renderer& renderer() const { return r_; }
  const engine::SiteValue& site() const { return *value_; }

 private:
  TempDir dir_;
  LoadedIndex li_;
  std::unique_ptr<templating::Environment> env_;
  engine::Renderer r_;
  engine::context::SiteContext site_;
  std::unique_ptr<engine::SiteValue> value_;
};

inline std::string scenario(const std::string& name) {
  return std::string(SKAV_SOURCE_DIR) + "/tests/theme_scripts/scenarios/" + name + ".mjs";
}

// Nothing went wrong in the page: no console error, exception or trap call,
// and no request left the machine.
inline void expect_clean(const PageReport& r, std::string_view expected_error = {}) {
  for (const auto& e : r.console_errors)
    if (expected_error.empty() || e.find(expected_error) == std::string::npos)
      ADD_FAILURE() << r.target << ": console error: " << e;
  for (const auto& e : r.page_errors) ADD_FAILURE() << r.target << ": " << e;
  for (const auto& e : r.executed) ADD_FAILURE() << r.target << ": a page text ran as script: " << e;
  for (const auto& e : r.blocked) ADD_FAILURE() << r.target << ": request left the machine: " << e;
}

}  // namespace skav::testing
