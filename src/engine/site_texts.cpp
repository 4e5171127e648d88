/*
 * Builds the site's machine-readable texts by appending to a string, from the site context alone
 * and without keeping state. The JSON escaper serves the pages list here and the sidebar's tree
 * script. The sitemap passes addresses through two steps in a fixed order, percent-encoding first
 * and XML escaping second. The resource list picks one of two fixed blocks by mode and ends with
 * lines common to both.
 */
#include "engine/site_texts.hpp"

#include <fmt/format.h>

#include "base/html/html.hpp"

namespace skav::engine {

namespace {

// HTML's four entities, then the apostrophe as XML names it.
void append_xml_escaped(std::string& out, std::string_view s) {
  // Hands the stretches between apostrophes to the HTML escaper and writes the apostrophes itself:
  // "it's" becomes "it", "&apos;", "s". The last stretch, which may be empty, runs to the end of
  // the text.
  for (std::size_t start = 0;;) {
    const std::size_t quote = s.find('\'', start);
    html::append_html_escaped(out, s.substr(start, quote == std::string_view::npos ? quote : quote - start));
    if (quote == std::string_view::npos) return;
    out += "&apos;";
    start = quote + 1;
  }
}

// A configured base address keeps its own %, ?, # and &; only what can
// never stand in an address is encoded.
std::string encode_base_url(std::string_view url) {
  // Because "%" is kept, an address that already holds "%20" isn't encoded twice, while a raw
  // space becomes "%20". Bytes above 0x7F pass unchanged.
  std::string out;
  for (char c : url) {
    // Where plain char is signed, the bytes of non-ASCII text are negative and would pass the test
    // for control characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`')
      out += fmt::format("%{:02X}", u);
    else out += c;
  }
  return out;
}

}  // namespace

// Returns the inside of the literal only; the caller writes the quotes around it. Non-ASCII bytes
// are copied as they are.
std::string json_string_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        else out += c;
    }
  }
  return out;
}

// Keeps the order of `site.pages`; a site without pages gives "[]".
std::string pages_json(const context::SiteContext& site) {
  std::string out = "[";
  for (std::size_t i = 0; i < site.pages.size(); ++i) {
    if (i) out += ',';
    out += "{\"n\":\"";
    out += json_string_escape(site.pages[i].title);
    out += "\",\"s\":\"";
    out += json_string_escape(site.pages[i].slug);
    out += "\"}";
  }
  out += ']';
  return out;
}

std::string render_sitemap(const context::SiteContext& site) {
  // Trailing slashes go, since a "/" is put after the base below and would otherwise be doubled.
  std::string_view url = site.site_url;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // Encoded and escaped once, then reused for every page.
  std::string base;
  append_xml_escaped(base, encode_base_url(url));
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  out += "  <url><loc>" + base + "/</loc></url>\n";
  for (const context::PageLink& p : site.pages) {
    out += "  <url><loc>";
    out += base;
    out += '/';
    // XML escaping must come last: the other way round, the characters of the entities would
    // themselves go through the URL encoder.
    append_xml_escaped(out, html::encode_slug(p.slug));
    out += "/</loc></url>\n";
  }
  out += "</urlset>\n";
  return out;
}

std::string render_llms_txt(const context::SiteContext& site, std::string_view mode) {
  std::string out = "# " + site.name + "\n\n## Resources\n\n";
  // The comparison is exact, so any mode but "serve" gets the list of static files.
  if (mode == "serve") {
    out +=
        "- [/api/search?q=QUERY](/api/search?q=): full-text search (modes: bm25 | semantic | hybrid). Returns "
        "ranked JSON results.\n"
        "- [/api/pages](/api/pages): list of pages with name + slug.\n"
        "- [/api/pages/{slug}](/api/pages/): raw markdown + forward_links + backlinks for a page.\n";
  } else {
    // A plain literal, not a format string, so its braces stand single.
    out +=
        "- [/search-index.json](/search-index.json): pre-built BM25 index. Schema: "
        "`{docs:[{n:title,s:slug,dl:length,tf:{term:count},secs:[{h:heading,t:text,l:line}]}], df:{term:count}, "
        "avgDl:number}`. Rank with BM25 (k1=1.2, b=0.75).\n"
        "- [/_search/meta.json](/_search/meta.json): the same index in shards, read a query at a time: "
        "`{docs:[[title,slug,length]], avgDl:number, shards:K}`; the terms whose 32-bit FNV-1a hash is k "
        "modulo K are in `/_search/k.json` as `{term:[doc,count,…]}`, each doc after the first as its "
        "distance from the one before.\n"
        "- [/pages.json](/pages.json): list of pages as `[{n:title,s:slug}]`.\n"
        "- Per-page raw markdown: `GET /{slug}/index.md` (same URL shape as `/{slug}/index.html`).\n";
  }
  out +=
      "- [/graph-index.json](/graph-index.json): link graph (nodes + edges) for traversal and backlinks.\n"
      "- [/sitemap.xml](/sitemap.xml): standard sitemap of every page.\n";
  return out;
}

}  // namespace skav::engine
