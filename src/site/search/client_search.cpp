#include "site/search/client_search.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/fs/fs.hpp"
#include "base/json/writer.hpp"
#include "base/parallel.hpp"
#include "base/string_map.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "scanner/names.hpp"
#include "scanner/page.hpp"

namespace skav::site {
namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view trim_line(std::string_view s) { return text::trim_white_space(s); }

bool all_hyphens3(std::string_view line) { return line == "---"; }

struct PageTerms {
  std::uint64_t length = 0;
  StringMap<std::uint64_t> tf;
  std::vector<SearchSection> sections;
};

PageTerms page_terms(std::string_view text) {
  PageTerms out;
  std::string prose;
  for (const auto& [begin, end] : scanner::prose_ranges(text)) {
    if (!prose.empty()) prose += ' ';
    prose.append(text.substr(begin, end - begin));
  }
  for_each_search_token(prose, [&](std::string_view term) {
    ++out.length;
    auto it = out.tf.find(term);
    if (it == out.tf.end()) out.tf.emplace(std::string(term), 1);
    else ++it->second;
  });
  out.sections = search_sections(text);
  return out;
}

std::string read_page(std::string_view vault_root, std::string_view path) {
  std::string full(vault_root);
  if (!full.empty() && full.back() != '/') full += '/';
  full.append(path);
  auto bytes = fs::read_file(full);
  if (!bytes) return {};
  // A page that is not UTF-8 stays searchable by what can be read of it.
  if (!text::is_valid_utf8(*bytes)) return text::decode_lossy(*bytes);
  return std::move(*bytes);
}

// A term table as an object with its keys in byte order.
void write_counts(json::Writer& w, const StringMap<std::uint64_t>& counts) {
  std::vector<const std::pair<const std::string, std::uint64_t>*> entries;
  entries.reserve(counts.size());
  for (const auto& entry : counts) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.begin_object();
  for (const auto* entry : entries) {
    w.key(entry->first);
    w.unsigned_integer(entry->second);
  }
  w.end_object();
}

}  // namespace

void for_each_search_token(std::string_view prose, FunctionRef<void(std::string_view)> fn) {
  std::string lowered;
  std::size_t i = 0;
  while (i < prose.size()) {
    const std::size_t start = i;
    bool ascii_lower_only = true;
    while (i < prose.size()) {
      const auto c = static_cast<unsigned char>(prose[i]);
      if (c < 0x80) {
        if (!is_ascii_alnum(c)) break;
        if (c >= 'A' && c <= 'Z') ascii_lower_only = false;
        ++i;
        continue;
      }
      const auto d = text::decode_at(prose, i);
      if (!d.valid || !text::is_alphanumeric(d.code_point)) break;
      ascii_lower_only = false;
      i += d.length;
    }
    if (i == start) {
      i += static_cast<unsigned char>(prose[i]) < 0x80 ? 1 : text::decode_at(prose, i).length;
      continue;
    }
    const std::string_view run = prose.substr(start, i - start);
    if (ascii_lower_only) {
      fn(run);
    } else {
      lowered = text::to_lower(run);
      fn(lowered);
    }
  }
}

std::vector<SearchSection> search_sections(std::string_view text) {
  std::vector<SearchSection> sections;
  SearchSection current;
  auto close = [&] {
    std::string body(trim_line(current.text));
    if (!body.empty() || !current.heading.empty()) {
      current.text = std::move(body);
      sections.push_back(std::move(current));
    }
    current = SearchSection{};
  };
  bool in_frontmatter = false, in_code = false;
  std::uint64_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim_line(raw);
    if (line_no == 1 && all_hyphens3(line)) {
      in_frontmatter = true;
      continue;
    }
    if (in_frontmatter) {
      if (all_hyphens3(line)) in_frontmatter = false;
      continue;
    }
    if (line.size() >= 3 && (line.starts_with("```") || line.starts_with("~~~"))) {
      in_code = !in_code;
      continue;
    }
    if (in_code) continue;
    if (line.empty()) continue;
    if (line.size() > 3 && line.starts_with("<!--") && line.ends_with("-->")) continue;
    if (line.front() == '#') {
      const std::size_t hashes = line.find_first_not_of('#') == std::string_view::npos ? line.size()
                                                                                        : line.find_first_not_of('#');
      const std::string_view rest = trim_line(line.substr(hashes));
      if (hashes <= 6 && !rest.empty()) {
        close();
        current.heading = std::string(rest);
        current.line = line_no;
        continue;
      }
    }
    if (!current.text.empty()) current.text += ' ';
    current.text.append(line);
  }
  close();
  return sections;
}

Result<std::string> search_index_json(const web::VaultIndex& index, std::string_view vault_root, const TextOf& text_of) {
  const auto& files = index.files();
  std::vector<PageTerms> pages(files.size());
  parallel_batches(files.size(), 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::string* known = text_of ? text_of(i) : nullptr;
      pages[i] = known && text::is_valid_utf8(*known) ? page_terms(*known) : page_terms(read_page(vault_root, files[i].path));
    }
  });

  StringMap<std::uint64_t> df;
  std::uint64_t total = 0;
  for (const auto& page : pages) {
    total += page.length;
    for (const auto& [term, count] : page.tf) ++df[term];
  }

  json::Writer w(json::Layout::Compact);
  w.begin_object();
  w.key("avgDl");
  w.number(files.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(files.size()));
  w.key("df");
  write_counts(w, df);
  w.key("docs");
  w.begin_array();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    const auto& page = pages[i];
    const std::string* slug = index.slug_of(file.page_name);
    w.begin_object();
    w.key("dl");
    w.unsigned_integer(page.length);
    w.key("n");
    w.string(file.page_name);
    w.key("s");
    w.string(slug ? *slug : scanner::page_slug(file.path));
    w.key("secs");
    w.begin_array();
    for (const auto& section : page.sections) {
      w.begin_object();
      w.key("h");
      w.string(section.heading);
      w.key("l");
      w.unsigned_integer(section.line);
      w.key("t");
      w.string(section.text);
      w.end_object();
    }
    w.end_array();
    w.key("tf");
    write_counts(w, page.tf);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  if (w.failed()) return fail(Error(w.error_message()).context("serializing search-index.json"));
  // "<" only occurs inside strings, where "\u003c" reads back the same: a
  // theme may then inline the index in a script element without a page's
  // "</script>" ending it.
  std::string text = w.take();
  if (text.find('<') == std::string::npos) return text;
  std::string safe;
  safe.reserve(text.size() + 64);
  for (const char c : text) {
    if (c == '<') safe += "\\u003c";
    else safe += c;
  }
  return safe;
}

Result<std::string> write_search_index(const web::VaultIndex& index, std::string_view vault_root, OutputDir& out,
                                       const TextOf& text_of) {
  auto text = search_index_json(index, vault_root, text_of);
  if (!text) return text;
  if (auto written = out.write(kSearchIndexFile, *text); !written)
    return fail(std::move(written.error()).context("writing search-index.json"));
  return text;
}

}  // namespace skav::site
