#include "site/search/client_search.hpp"
#include "site/search/shards.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/parallel.hpp"
#include "base/string_map.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "merkle/blake3.hpp"
#include "scanner/comments.hpp"
#include "scanner/names.hpp"
#include "scanner/page.hpp"
#include "search_index/analyzer.hpp"
#include "search_index/plain_text.hpp"

namespace skav::site {
namespace {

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
  for (const auto& [begin, end] : scanner::published_prose_ranges(text)) {
    if (!prose.empty()) prose += ' ';
    prose.append(text.substr(begin, end - begin));
  }
  for_each_search_token(prose, [&](std::string_view term) {
    ++out.length;
    auto it = out.tf.find(term);
    if (it == out.tf.end()) out.tf.emplace(std::string(term), 1);
    else ++it->second;
  });
  const std::optional<std::string> published = scanner::blank_comments(text);
  out.sections = search_sections(published ? std::string_view(*published) : text);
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

// The words of `skav search`: CJK and Thai runs cut into words, so the
// client finds what the server's index would.
void for_each_search_token(std::string_view prose, FunctionRef<void(std::string_view)> fn) {
  search_index::for_each_token(prose, [&](std::string&& term, std::uint32_t) { fn(term); });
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
      const std::size_t hashes =
          line.find_first_not_of('#') == std::string_view::npos ? line.size() : line.find_first_not_of('#');
      const std::string_view rest = trim_line(line.substr(hashes));
      if (hashes <= 6 && !rest.empty()) {
        close();
        current.heading = search_index::plain_text(rest);
        current.line = line_no;
        continue;
      }
    }
    // Each line plain on its own: its quote, list and table marks are
    // known only at its start.
    const std::string plain = search_index::plain_text(line);
    if (plain.empty()) continue;
    if (!current.text.empty()) current.text += ' ';
    current.text.append(plain);
  }
  close();
  return sections;
}

namespace {

// "<" only occurs inside strings, where "\u003c" reads back the same: a
// theme may then inline the index in a script element without a page's
// "</script>" ending it.
void append_script_safe(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (true) {
    const std::size_t lt = text.find('<', at);
    if (lt == std::string_view::npos) {
      out.append(text.substr(at));
      return;
    }
    out.append(text.substr(at, lt - at));
    out += "\\u003c";
    at = lt + 1;
  }
}

// One document's object, as the whole index writes it.
void write_doc(json::Writer& w, std::string_view name, std::string_view slug, const PageTerms& page) {
  w.begin_object();
  w.key("dl");
  w.unsigned_integer(page.length);
  w.key("n");
  w.string(name);
  w.key("s");
  w.string(slug);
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

std::string doc_key(std::string_view salt, std::string_view digest, std::string_view name, std::string_view slug) {
  merkle::Hasher h;
  h.update_piece("search-doc-2");  // sections made plain
  h.update_piece(salt);
  h.update_piece(digest);
  h.update_piece(name);
  h.update_piece(slug);
  return h.finalize().to_hex().substr(0, 32);
}

// Whether every range of `layout` lies inside `text` and holds an object.
bool layout_fits(std::string_view text, const SearchIndexLayout& layout) {
  auto object_at = [&](std::uint64_t offset, std::uint64_t length) {
    return length >= 2 && offset <= text.size() && length <= text.size() - offset && text[offset] == '{' &&
           text[offset + length - 1] == '}';
  };
  if (!object_at(layout.df_offset, layout.df_length)) return false;
  for (const auto& d : layout.docs)
    if (!object_at(d.offset, d.length)) return false;
  return true;
}

// Adds (or takes away) one to the count of every term of a copied
// document; false when the document does not read as one or a count would
// fall below zero.
bool count_terms(std::string_view doc, StringMap<std::uint64_t>& df, bool add) {
  auto value = json::from_text<json::Value>(doc);
  if (!value || !value->is_object()) return false;
  const json::Value* tf = value->find("tf");
  if (!tf || !tf->is_object()) return false;
  for (const auto& [term, count] : tf->as_object()) {
    (void)count;
    if (add) {
      ++df[term];
      continue;
    }
    auto it = df.find(term);
    if (it == df.end() || it->second == 0) return false;
    if (--it->second == 0) df.erase(it);
  }
  return true;
}

bool read_counts(std::string_view text, StringMap<std::uint64_t>& out) {
  auto value = json::from_text<json::Value>(text);
  if (!value || !value->is_object()) return false;
  for (const auto& [term, count] : value->as_object()) {
    if (count.kind() != json::Value::Kind::U64) return false;
    out.emplace(term, count.as_u64());
  }
  return true;
}

// The index text as pieces: fresh parts held here, copied documents still
// in the previous text, so that no second whole copy is made. Held on the
// heap: the pieces point into its own strings.
struct Assembled {
  std::string head, counts;
  std::vector<std::string> made;
  // The terms of each page made afresh (empty for a copied document), and
  // which those are: the shards take them rather than reading the page
  // again.
  std::vector<PageTerms> pages;
  std::vector<char> fresh;
  // Each copied document's text, in the previous index text.
  std::vector<std::string_view> copied;
  std::vector<std::string_view> pieces;
  std::string joined() const {
    std::size_t size = 0;
    for (std::string_view p : pieces) size += p.size();
    std::string out;
    out.reserve(size);
    for (std::string_view p : pieces) out.append(p);
    return out;
  }
};

// A page whose document is made afresh, not copied from the previous text.
constexpr std::size_t kFresh = static_cast<std::size_t>(-1);

// Turns the previous text's counts in `df` into those of the documents
// kept: less the documents that went, plus those that came; a key copied
// as often as the previous text held it changes nothing. False when the
// previous text is not what its layout says.
bool carry_counts(const SearchIndexLayout& old, std::string_view old_text,
                  const std::unordered_map<std::string_view, std::size_t>& old_by_key,
                  const std::vector<std::size_t>& from_old, const std::vector<std::string>& keys,
                  StringMap<std::uint64_t>& df) {
  std::unordered_map<std::string_view, std::int64_t> balance;
  for (const auto& d : old.docs) ++balance[d.key];
  for (std::size_t i = 0; i < from_old.size(); ++i)
    if (from_old[i] != kFresh) --balance[keys[i]];
  bool consistent = true;
  for (const auto& [key, b] : balance) {
    const auto& d = old.docs[old_by_key.at(key)];
    const std::string_view doc = old_text.substr(d.offset, d.length);
    for (std::int64_t k = 0; consistent && k < (b < 0 ? -b : b); ++k) consistent = count_terms(doc, df, b < 0);
  }
  return consistent;
}

Result<std::unique_ptr<Assembled>> make_index(const engine::VaultIndex& index, std::string_view vault_root,
                                              const TextOf& text_of, SearchIndexReuse* reuse) {
  const auto& files = index.files();
  const std::size_t n = files.size();
  std::vector<std::string> slugs(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string* slug = index.slug_of(files[i].page_name);
    slugs[i] = slug ? *slug : scanner::page_slug(files[i].path);
  }
  const bool keyed = reuse && reuse->digest_of;
  std::vector<std::string> keys(keyed ? n : 0);
  parallel_batches(keys.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      keys[i] = doc_key(reuse->salt, reuse->digest_of(i), files[i].page_name, slugs[i]);
  });

  // Documents the previous text holds, by key (the first of equal ones).
  const SearchIndexLayout* old = keyed ? reuse->previous : nullptr;
  const std::string_view old_text = old ? reuse->previous_text : std::string_view();
  StringMap<std::uint64_t> df;
  std::unordered_map<std::string_view, std::size_t> old_by_key;
  if (old && layout_fits(old_text, *old) && read_counts(old_text.substr(old->df_offset, old->df_length), df)) {
    for (std::size_t j = 0; j < old->docs.size(); ++j) old_by_key.try_emplace(old->docs[j].key, j);
  } else {
    old = nullptr;
    df.clear();
  }
  std::vector<std::size_t> from_old(n, kFresh);
  if (old)
    for (std::size_t i = 0; i < n; ++i)
      if (auto it = old_by_key.find(keys[i]); it != old_by_key.end()) from_old[i] = it->second;

  // The pages not copied are made on every core, each into its own text.
  auto assembled = std::make_unique<Assembled>();
  Assembled& out = *assembled;
  std::vector<PageTerms>& pages = out.pages;
  pages.resize(n);
  out.fresh.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) out.fresh[i] = from_old[i] == kFresh;
  std::vector<std::string>& made = out.made;
  made.resize(n);
  std::vector<char> failed(n, 0);
  parallel_batches(n, 16, [&](std::size_t begin, std::size_t end) {
    json::Writer w(json::Layout::Compact);
    for (std::size_t i = begin; i < end; ++i) {
      if (from_old[i] != kFresh) continue;
      const std::string* known = text_of ? text_of(i) : nullptr;
      pages[i] =
          known && text::is_valid_utf8(*known) ? page_terms(*known) : page_terms(read_page(vault_root, files[i].path));
      w.clear_text();
      write_doc(w, files[i].page_name, slugs[i], pages[i]);
      if (w.failed()) {
        failed[i] = 1;
        continue;
      }
      made[i].reserve(w.text().size());
      append_script_safe(made[i], w.text());
      // The sections are in the document now; the shards want the terms
      // alone, and a vault's sections together are as large as its prose.
      std::vector<SearchSection>().swap(pages[i].sections);
    }
  });
  for (std::size_t i = 0; i < n; ++i)
    if (failed[i]) return fail(Error("a page's terms cannot be written").context("serializing search-index.json"));

  if (old && !carry_counts(*old, old_text, old_by_key, from_old, keys, df)) {
    // The previous text is not what its layout says: made afresh.
    SearchIndexReuse fresh{.digest_of = reuse->digest_of, .salt = reuse->salt, .layout = reuse->layout};
    auto text = make_index(index, vault_root, text_of, &fresh);
    reuse->reused = 0;
    reuse->copied.clear();
    return text;
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (from_old[i] != kFresh) {
      total += old->docs[from_old[i]].dl;
      continue;
    }
    total += pages[i].length;
    for (const auto& [term, count] : pages[i].tf) {
      (void)count;
      ++df[term];
    }
  }

  json::Writer head(json::Layout::Compact);
  head.number(n == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(n));
  json::Writer counts(json::Layout::Compact);
  write_counts(counts, df);
  if (head.failed() || counts.failed())
    return fail(
        Error(head.failed() ? head.error_message() : counts.error_message()).context("serializing search-index.json"));

  out.head = "{\"avgDl\":";
  out.head += head.take();
  out.head += ",\"df\":";
  append_script_safe(out.counts, counts.take());
  out.counts += ",\"docs\":[";
  static constexpr std::string_view kComma = ",", kEnd = "]}";
  SearchIndexLayout layout;
  layout.df_offset = out.head.size();
  layout.df_length = out.counts.size() - std::string_view(",\"docs\":[").size();
  std::uint64_t at = out.head.size() + out.counts.size();
  out.pieces.reserve(2 * n + 3);
  out.pieces.push_back(out.head);
  out.pieces.push_back(out.counts);
  std::uint64_t reused = 0;
  std::vector<SameBytes> copied;
  if (keyed) layout.docs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      out.pieces.push_back(kComma);
      ++at;
    }
    std::string_view doc = made[i];
    std::uint64_t dl = pages[i].length;
    if (from_old[i] != kFresh) {
      const auto& d = old->docs[from_old[i]];
      doc = old_text.substr(d.offset, d.length);
      dl = d.dl;
      ++reused;
      if (out.copied.empty()) out.copied.resize(n);
      out.copied[i] = doc;
      // The comma before a document that followed the last one there too
      // joins the two runs.
      if (!copied.empty() && copied.back().at + copied.back().length + 1 == at &&
          copied.back().was + copied.back().length + 1 == d.offset && old_text[d.offset - 1] == ',')
        copied.back().length += 1 + d.length;
      else copied.push_back({.at = at, .was = d.offset, .length = d.length});
    }
    out.pieces.push_back(doc);
    if (keyed) layout.docs.push_back({.key = keys[i], .offset = at, .length = doc.size(), .dl = dl});
    at += doc.size();
  }
  out.pieces.push_back(kEnd);
  // The end too, when the last document ended the previous text.
  if (old && n > 0 && from_old[n - 1] + 1 == old->docs.size() && !copied.empty() &&
      copied.back().at + copied.back().length == at &&
      copied.back().was + copied.back().length + kEnd.size() == old_text.size() && old_text.ends_with(kEnd))
    copied.back().length += kEnd.size();
  if (keyed) {
    reuse->reused = reused;
    reuse->copied = std::move(copied);
    if (reuse->layout) *reuse->layout = std::move(layout);
  }
  return assembled;
}

}  // namespace

Result<std::string> search_index_json(const engine::VaultIndex& index, std::string_view vault_root,
                                      const TextOf& text_of) {
  auto made = make_index(index, vault_root, text_of, nullptr);
  if (!made) return fail(std::move(made.error()));
  return (*made)->joined();
}

Result<std::string> search_index_json(const engine::VaultIndex& index, std::string_view vault_root,
                                      const TextOf& text_of, SearchIndexReuse& reuse) {
  auto made = make_index(index, vault_root, text_of, &reuse);
  if (!made) return fail(std::move(made.error()));
  return (*made)->joined();
}

Status write_search_index_file(const engine::VaultIndex& index, std::string_view vault_root, OutputDir& out,
                               const TextOf& text_of, SearchIndexReuse* reuse) {
  auto made = make_index(index, vault_root, text_of, reuse);
  if (!made) return fail(std::move(made.error()));
  if (auto written = out.write_pieces(kSearchIndexFile, (*made)->pieces); !written)
    return fail(std::move(written.error()).context("writing search-index.json"));
  return {};
}

Result<std::string> write_search_index(const engine::VaultIndex& index, std::string_view vault_root, OutputDir& out,
                                       const TextOf& text_of) {
  if (Status s = write_search_index_file(index, vault_root, out, text_of); !s) return fail(std::move(s.error()));
  auto made = make_index(index, vault_root, text_of, nullptr);
  if (!made) return fail(std::move(made.error()));
  return (*made)->joined();
}

}  // namespace skav::site

// ---- the sharded index (search/shards.hpp) ----------------------------

namespace skav::site {

std::uint32_t search_term_hash(std::string_view term) {
  std::uint32_t h = 2166136261u;
  for (const char c : term) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

namespace {

// About this many bytes per shard: a query of a few words then loads a
// few small files, however big the vault.
constexpr std::uint64_t kShardBytes = 48 * 1024;

void append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
}

}  // namespace

namespace {

// With `known`, the pages whose `fresh` entry is set take their terms from
// it (moved out) instead of being read and cut into terms again.
// A copied document's counts and length, read from its text: "tf" is its
// last key, and `,"tf":` cannot stand inside one of its strings (a quote
// there is escaped).
bool copied_counts(std::string_view doc, StringMap<std::uint64_t>& tf, std::uint64_t& length) {
  static constexpr std::string_view kDl = "{\"dl\":", kTf = ",\"tf\":";
  const std::size_t at = doc.rfind(kTf);
  if (!doc.starts_with(kDl) || at == std::string_view::npos || !doc.ends_with('}')) return false;
  const std::string_view digits = doc.substr(kDl.size(), doc.find(',') - kDl.size());
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  return read_counts(doc.substr(at + kTf.size(), doc.size() - 1 - at - kTf.size()), tf);
}

// A file of the index as a script, for a site opened from disk, where
// pages may load scripts but not fetch: it hands its JSON to the page.
std::string as_script(std::string_view json_text) {
  std::string s = "skavSearchFile(";
  s += json_text;
  s += ");\n";
  return s;
}

// The text of _search/meta.json: the mean length, each page's name, slug,
// length and (when not Markdown) extension, and the number of shards.
Result<std::string> meta_text(const engine::VaultIndex& index, const std::vector<std::uint64_t>& length,
                              std::uint64_t total, std::uint32_t shards) {
  const auto& files = index.files();
  const std::size_t n = files.size();
  json::Writer meta(json::Layout::Compact);
  meta.begin_object();
  meta.key("avgDl");
  meta.number(n == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(n));
  meta.key("docs");
  meta.begin_array();
  const auto& slugs = index.file_slugs();
  for (std::size_t i = 0; i < n; ++i) {
    meta.begin_array();
    meta.string(files[i].page_name);
    meta.string(i < slugs.size() ? std::string_view(slugs[i]) : std::string_view(scanner::page_slug(files[i].path)));
    meta.unsigned_integer(length[i]);
    const std::size_t slash = files[i].path.rfind('/');
    const std::string_view name = std::string_view(files[i].path).substr(slash == std::string::npos ? 0 : slash + 1);
    const std::size_t dot = name.rfind('.');
    const std::string_view ext =
        dot == std::string_view::npos || dot == 0 ? std::string_view("md") : name.substr(dot + 1);
    if (ext != "md" && !ext.empty() && text::is_valid_utf8(ext)) meta.string(ext);
    meta.end_array();
  }
  meta.end_array();
  meta.key("shards");
  meta.unsigned_integer(shards);
  meta.key("v");
  meta.unsigned_integer(1);
  meta.end_object();
  if (meta.failed()) return fail(Error(meta.error_message()).context("serializing _search/meta.json"));
  return meta.take();
}

Result<SearchShardReport> write_shards(const engine::VaultIndex& index, std::string_view vault_root, OutputDir& out,
                                       const TextOf& text_of, std::vector<PageTerms>* known,
                                       const std::vector<char>* fresh,
                                       const std::vector<std::string_view>* copied = nullptr) {
  const auto& files = index.files();
  const std::size_t n = files.size();
  std::vector<StringMap<std::uint64_t>> tf(n);
  std::vector<std::uint64_t> length(n, 0);
  parallel_batches(n, 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (known && fresh && i < known->size() && i < fresh->size() && (*fresh)[i]) {
        tf[i] = std::move((*known)[i].tf);
        length[i] = (*known)[i].length;
        continue;
      }
      if (copied && i < copied->size() && !(*copied)[i].empty()) {
        if (copied_counts((*copied)[i], tf[i], length[i])) continue;
        tf[i].clear();
        length[i] = 0;
      }
      const std::string* known = text_of ? text_of(i) : nullptr;
      const std::string read =
          known && text::is_valid_utf8(*known) ? std::string() : read_page(vault_root, files[i].path);
      const std::string_view text = known && text::is_valid_utf8(*known) ? std::string_view(*known) : read;
      std::string prose;
      for (const auto& [b, e] : scanner::published_prose_ranges(text)) {
        if (!prose.empty()) prose += ' ';
        prose.append(text.substr(b, e - b));
      }
      for_each_search_token(prose, [&](std::string_view term) {
        ++length[i];
        auto it = tf[i].find(term);
        if (it == tf[i].end()) tf[i].emplace(std::string(term), 1);
        else ++it->second;
      });
    }
  });

  std::uint64_t postings = 0, total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    postings += tf[i].size();
    total += length[i];
  }
  // A posting is two numbers of a few digits, a term's name about as much.
  const std::uint32_t shards = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, postings * 8 / kShardBytes));

  // Each document's terms by shard, so that every shard is then made on
  // its own thread from the documents in order.
  struct Entry {
    std::uint32_t shard;
    const std::string* term;
    std::uint64_t count;
  };
  std::vector<std::vector<Entry>> by_doc(n);
  parallel_batches(n, 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto& list = by_doc[i];
      list.reserve(tf[i].size());
      for (const auto& [term, count] : tf[i]) list.push_back({search_term_hash(term) % shards, &term, count});
      std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.shard < b.shard; });
    }
  });

  std::vector<std::string> texts(shards);
  std::vector<std::uint64_t> terms_in(shards, 0);
  // The shards go in runs, each run's made in one walk over the documents:
  // the shards grow with the vault, and a walk for each would make the
  // whole quadratic. A fixed number of runs keeps every core busy.
  constexpr std::size_t kRuns = 64;
  const std::size_t run = std::max<std::size_t>(1, (shards + kRuns - 1) / kRuns);
  parallel_batches(shards, run, [&](std::size_t begin, std::size_t end) {
    struct List {
      std::string numbers;
      std::size_t last = 0;
    };
    std::vector<StringMap<List>> of_shard(end - begin);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& list = by_doc[i];
      auto it = std::lower_bound(list.begin(), list.end(), begin,
                                 [](const Entry& e, std::size_t shard) { return e.shard < shard; });
      for (; it != list.end() && it->shard < end; ++it) {
        auto [at, fresh] = of_shard[it->shard - begin].try_emplace(*it->term);
        List& l = at->second;
        if (!fresh) l.numbers += ',';
        append_number(l.numbers, fresh ? i : i - l.last);
        l.numbers += ',';
        append_number(l.numbers, it->count);
        l.last = i;
      }
    }
    for (std::size_t k = begin; k < end; ++k) {
      StringMap<List> lists = std::move(of_shard[k - begin]);
      std::vector<const std::pair<const std::string, List>*> sorted;
      sorted.reserve(lists.size());
      for (const auto& entry : lists) sorted.push_back(&entry);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      std::string& t = texts[k];
      t += '{';
      for (const auto* entry : sorted) {
        if (t.size() > 1) t += ',';
        json::append_quoted(t, entry->first);
        t += ":[";
        t += entry->second.numbers;
        t += ']';
      }
      t += '}';
      terms_in[k] = sorted.size();
    }
  });

  auto meta = meta_text(index, length, total, shards);
  if (!meta) return fail(std::move(meta.error()));
  SearchShardReport report;
  report.shards = shards;
  if (auto w = out.write_changed(std::string(kSearchShardDir) + "/meta.json", *meta); !w)
    return fail(std::move(w.error()).context("writing _search/meta.json"));
  if (auto w = out.write_changed(std::string(kSearchShardDir) + "/meta.js", as_script(*meta)); !w)
    return fail(std::move(w.error()).context("writing _search/meta.js"));
  report.bytes += meta->size();
  std::vector<std::optional<Error>> errors(shards);
  parallel_batches(shards, 8, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      std::string rel(kSearchShardDir);
      rel += '/';
      append_number(rel, k);
      rel += ".json";
      if (auto w = out.write_changed(rel, texts[k]); !w) errors[k] = std::move(w.error());
      rel.resize(rel.size() - 2);
      if (auto w = out.write_changed(rel, as_script(texts[k])); !w) errors[k] = std::move(w.error());
    }
  });
  for (auto& e : errors)
    if (e) return fail(std::move(*e).context("writing the search index"));
  for (std::size_t k = 0; k < shards; ++k) {
    report.bytes += texts[k].size();
    report.terms += terms_in[k];
  }
  return report;
}

}  // namespace

Result<SearchShardReport> write_search_shards(const engine::VaultIndex& index, std::string_view vault_root,
                                              OutputDir& out, const TextOf& text_of) {
  return write_shards(index, vault_root, out, text_of, nullptr, nullptr);
}

Status write_search_index_and_shards(const engine::VaultIndex& index, std::string_view vault_root, OutputDir& out,
                                     const TextOf& text_of, SearchIndexReuse* reuse, SearchShardReport* shards) {
  auto made = make_index(index, vault_root, text_of, reuse);
  if (!made) return fail(std::move(made.error()));
  if (auto written = out.write_pieces(kSearchIndexFile, (*made)->pieces); !written)
    return fail(std::move(written.error()).context("writing search-index.json"));
  auto report = write_shards(index, vault_root, out, text_of, &(*made)->pages, &(*made)->fresh, &(*made)->copied);
  if (!report) return fail(std::move(report.error()));
  if (shards) *shards = *report;
  return {};
}

}  // namespace skav::site
