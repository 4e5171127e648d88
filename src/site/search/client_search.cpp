#include "site/search/client_search.hpp"
#include "site/search/shards.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/fs/unique_fd.hpp"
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
bool read_counts(std::string_view text, StringMap<std::uint64_t>& out) {
  auto value = json::from_text<json::Value>(text);
  if (!value || !value->is_object()) return false;
  for (const auto& [term, count] : value->as_object()) {
    if (count.kind() != json::Value::Kind::U64) return false;
    out.emplace(term, count.as_u64());
  }
  return true;
}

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

// A page that holds a term, and how often. A count past 32 bits would need
// a page of more than 8 GB of words, more than a page read whole can be.
struct Posting {
  std::uint32_t term;
  std::uint32_t count;
};

// The vault's distinct terms, numbered as the pages hand theirs in from
// many threads, each with the number of pages that hold it. Held once for
// the vault, where a table of terms per page would hold each name again
// in every page that uses it.
class TermTable {
 public:
  static constexpr std::uint32_t kStripes = 64;

  // The page's terms as numbers, each counted once more in its pages.
  std::vector<Posting> take(const StringMap<std::uint64_t>& tf) {
    std::vector<Posting> out;
    out.reserve(tf.size());
    for (const auto& [term, count] : tf) {
      const std::uint32_t s = stripe_of(term);
      Stripe& stripe = stripes_[s];
      std::lock_guard held(stripe.lock);
      auto at = stripe.ids.find(std::string_view(term));
      if (at == stripe.ids.end()) {
        at = stripe.ids.emplace(term, static_cast<std::uint32_t>(stripe.names.size())).first;
        stripe.names.push_back(&at->first);
        stripe.pages.push_back(0);
      }
      ++stripe.pages[at->second];
      out.push_back(
          {at->second * kStripes + s, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX))});
    }
    return out;
  }

  // Once every page is in: the terms numbered 0.. without gaps.
  void close() {
    std::uint32_t base = 0;
    for (Stripe& s : stripes_) {
      s.base = base;
      base += static_cast<std::uint32_t>(s.names.size());
    }
    size_ = base;
  }
  std::uint32_t size() const { return size_; }
  std::uint32_t dense(std::uint32_t id) const { return stripes_[id % kStripes].base + id / kStripes; }
  // By dense number.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const Stripe& s : stripes_)
      for (std::size_t l = 0; l < s.names.size(); ++l)
        fn(s.base + static_cast<std::uint32_t>(l), *s.names[l], s.pages[l]);
  }

 private:
  static std::uint32_t stripe_of(std::string_view term) {
    return static_cast<std::uint32_t>((StringHash{}(term) >> 40) % kStripes);
  }
  struct Stripe {
    std::mutex lock;
    StringMap<std::uint32_t> ids;
    std::vector<const std::string*> names;  // by number in the stripe
    std::vector<std::uint64_t> pages;       // that hold the term
    std::uint32_t base = 0;
  };
  Stripe stripes_[kStripes];
  std::uint32_t size_ = 0;
};

// The documents' text as it is made, in an unnamed file of the output
// folder when one can be had (so the index is never held whole), in memory
// otherwise.
class Spool {
 public:
  explicit Spool(const std::string& dir) : fd_(fs::open_unnamed_file(dir)) {}
  Status append(std::string_view s) {
    buffer_.append(s);
    return fd_ && buffer_.size() >= kBlock ? flush() : Status{};
  }
  std::uint64_t size() const { return written_ + buffer_.size(); }
  // The whole text, to `sink` in pieces; may be called again.
  Status replay(const fs::PieceSink& sink) const {
    if (fd_ && written_ > 0) {
      std::string block(kBlock, '\0');
      for (std::uint64_t at = 0; at < written_;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, written_ - at));
        std::size_t got = 0;
        if (fs::read_full_at(fd_.get(), at, block.data(), want, got) != 0 || got != want)
          return fail(errno_error("reading back the search index's documents"));
        if (Status s = sink(std::string_view(block.data(), got)); !s) return s;
        at += got;
      }
    }
    return buffer_.empty() ? Status{} : sink(buffer_);
  }
  std::string take() { return std::move(buffer_); }

 private:
  static constexpr std::size_t kBlock = 1u << 20;
  static Error errno_error(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }
  Status flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n =
          ::pwrite(fd_.get(), buffer_.data() + done, buffer_.size() - done, static_cast<off_t>(written_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(errno_error("writing the search index's documents"));
      done += static_cast<std::size_t>(n);
    }
    written_ += buffer_.size();
    buffer_.clear();
    return {};
  }
  fs::UniqueFd fd_;
  std::string buffer_;
  std::uint64_t written_ = 0;
};

// A page whose document is made afresh, not copied from the previous text.
constexpr std::size_t kFresh = static_cast<std::size_t>(-1);

// Pages made at once, between the documents going out in order: what a
// build holds of the documents is this many pages' worth.
constexpr std::size_t kWindow = 1024;

// What the pass over the pages leaves for the shards: each page's length
// and its terms, as numbers of the vault's table.
struct PageTermLists {
  TermTable table;
  std::vector<std::uint64_t> length;
  std::vector<std::vector<Posting>> terms;
};

// search-index.json as made by one pass over the pages in order: its head
// and end, the documents between them in `docs`.
struct IndexText {
  std::string head;
  static constexpr std::string_view kEnd = "]}";
  std::uint64_t size(const Spool& docs) const { return head.size() + docs.size() + kEnd.size(); }
  Status produce(const Spool& docs, const fs::PieceSink& sink) const {
    if (Status s = sink(head); !s) return s;
    if (Status s = docs.replay(sink); !s) return s;
    return sink(kEnd);
  }
};

// Makes every page's document (copying those the previous text holds) into
// `docs` in index order, a window of pages at a time, and numbers their
// terms into `lists`; then the head, with the counts of every term.
Result<IndexText> make_index(const engine::VaultIndex& index, std::string_view vault_root, const TextOf& text_of,
                             SearchIndexReuse* reuse, Spool& docs, PageTermLists& lists) {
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
  if (old && !layout_fits(old_text, *old)) old = nullptr;
  std::vector<std::size_t> from_old(n, kFresh);
  if (old) {
    std::unordered_map<std::string_view, std::size_t> old_by_key;
    for (std::size_t j = 0; j < old->docs.size(); ++j) old_by_key.try_emplace(old->docs[j].key, j);
    for (std::size_t i = 0; i < n; ++i)
      if (auto it = old_by_key.find(keys[i]); it != old_by_key.end()) from_old[i] = it->second;
  }

  lists.length.assign(n, 0);
  lists.terms.assign(n, {});
  // Offsets are taken within the documents and moved past the head once
  // its length is known.
  SearchIndexLayout layout;
  if (keyed) layout.docs.reserve(n);
  std::vector<SameBytes> copied;
  std::uint64_t reused = 0, total = 0;
  std::vector<std::string> made;
  std::vector<char> failed;
  for (std::size_t w0 = 0; w0 < n; w0 += kWindow) {
    const std::size_t w1 = std::min(n, w0 + kWindow);
    made.assign(w1 - w0, {});
    failed.assign(w1 - w0, 0);
    parallel_batches(w1 - w0, 16, [&](std::size_t begin, std::size_t end) {
      json::Writer w(json::Layout::Compact);
      for (std::size_t j = begin; j < end; ++j) {
        const std::size_t i = w0 + j;
        if (from_old[i] != kFresh) {
          const auto& d = old->docs[from_old[i]];
          StringMap<std::uint64_t> tf;
          std::uint64_t length = 0;
          if (copied_counts(old_text.substr(d.offset, d.length), tf, length) && length == d.dl) {
            lists.length[i] = length;
            lists.terms[i] = lists.table.take(tf);
            continue;
          }
          from_old[i] = kFresh;  // not what its layout says: made afresh
        }
        const std::string* known = text_of ? text_of(i) : nullptr;
        PageTerms page = known && text::is_valid_utf8(*known) ? page_terms(*known)
                                                              : page_terms(read_page(vault_root, files[i].path));
        w.clear_text();
        write_doc(w, files[i].page_name, slugs[i], page);
        if (w.failed()) {
          failed[j] = 1;
          continue;
        }
        made[j].reserve(w.text().size());
        append_script_safe(made[j], w.text());
        lists.length[i] = page.length;
        lists.terms[i] = lists.table.take(page.tf);
      }
    });
    for (std::size_t j = 0; j < w1 - w0; ++j)
      if (failed[j]) return fail(Error("a page's terms cannot be written").context("serializing search-index.json"));
    for (std::size_t i = w0; i < w1; ++i) {
      if (i > 0)
        if (Status s = docs.append(","); !s) return fail(std::move(s.error()));
      const std::uint64_t at = docs.size();
      std::string_view doc = made[i - w0];
      if (from_old[i] != kFresh) {
        const auto& d = old->docs[from_old[i]];
        doc = old_text.substr(d.offset, d.length);
        ++reused;
        // The comma before a document that followed the last one there too
        // joins the two runs.
        if (!copied.empty() && copied.back().at + copied.back().length + 1 == at &&
            copied.back().was + copied.back().length + 1 == d.offset && old_text[d.offset - 1] == ',')
          copied.back().length += 1 + d.length;
        else copied.push_back({.at = at, .was = d.offset, .length = d.length});
      }
      if (Status s = docs.append(doc); !s) return fail(std::move(s.error()));
      if (keyed) layout.docs.push_back({.key = keys[i], .offset = at, .length = doc.size(), .dl = lists.length[i]});
      total += lists.length[i];
      std::string().swap(made[i - w0]);
    }
  }
  lists.table.close();

  // Every term with the number of pages that hold it, in byte order.
  std::vector<std::pair<const std::string*, std::uint64_t>> df(lists.table.size());
  lists.table.for_each([&](std::uint32_t id, const std::string& term, std::uint64_t pages) {
    df[id] = {&term, pages};
  });
  std::sort(df.begin(), df.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  json::Writer head(json::Layout::Compact);
  head.number(n == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(n));
  json::Writer counts(json::Layout::Compact);
  counts.begin_object();
  for (const auto& [term, pages] : df) {
    counts.key(*term);
    counts.unsigned_integer(pages);
  }
  counts.end_object();
  if (head.failed() || counts.failed())
    return fail(
        Error(head.failed() ? head.error_message() : counts.error_message()).context("serializing search-index.json"));
  IndexText out;
  out.head = "{\"avgDl\":";
  out.head += head.take();
  out.head += ",\"df\":";
  layout.df_offset = out.head.size();
  append_script_safe(out.head, counts.take());
  layout.df_length = out.head.size() - layout.df_offset;
  out.head += ",\"docs\":[";
  const std::uint64_t shift = out.head.size(), end = docs.size();
  for (auto& d : layout.docs) d.offset += shift;
  // The end too, when the last document ended the previous text.
  if (old && n > 0 && from_old[n - 1] + 1 == old->docs.size() && !copied.empty() &&
      copied.back().at + copied.back().length == end &&
      copied.back().was + copied.back().length + IndexText::kEnd.size() == old_text.size() &&
      old_text.ends_with(IndexText::kEnd))
    copied.back().length += IndexText::kEnd.size();
  for (auto& r : copied) r.at += shift;
  if (keyed) {
    reuse->reused = reused;
    reuse->copied = std::move(copied);
    if (reuse->layout) *reuse->layout = std::move(layout);
  }
  return out;
}

// The index as one text, made in memory.
Result<std::string> index_in_memory(const engine::VaultIndex& index, std::string_view vault_root, const TextOf& text_of,
                                    SearchIndexReuse* reuse) {
  Spool docs("");
  PageTermLists lists;
  auto made = make_index(index, vault_root, text_of, reuse, docs, lists);
  if (!made) return fail(std::move(made.error()));
  std::string text = std::move(made->head);
  text += docs.take();
  text += IndexText::kEnd;
  return text;
}

// search-index.json written into `out` from the documents spooled there.
Status write_index_file(const engine::VaultIndex& index, std::string_view vault_root, OutputDir& out,
                        const TextOf& text_of, SearchIndexReuse* reuse, PageTermLists& lists) {
  Spool docs(out.root());
  auto made = make_index(index, vault_root, text_of, reuse, docs, lists);
  if (!made) return fail(std::move(made.error()));
  if (Status s = out.write_produced(kSearchIndexFile, made->size(docs),
                                    [&](const fs::PieceSink& sink) { return made->produce(docs, sink); });
      !s)
    return fail(std::move(s.error()).context("writing search-index.json"));
  return {};
}

}  // namespace

Result<std::string> search_index_json(const engine::VaultIndex& index, std::string_view vault_root,
                                      const TextOf& text_of) {
  return index_in_memory(index, vault_root, text_of, nullptr);
}

Result<std::string> search_index_json(const engine::VaultIndex& index, std::string_view vault_root,
                                      const TextOf& text_of, SearchIndexReuse& reuse) {
  return index_in_memory(index, vault_root, text_of, &reuse);
}

Status write_search_index_file(const engine::VaultIndex& index, std::string_view vault_root, OutputDir& out,
                               const TextOf& text_of, SearchIndexReuse* reuse) {
  PageTermLists lists;
  return write_index_file(index, vault_root, out, text_of, reuse, lists);
}

Result<std::string> write_search_index(const engine::VaultIndex& index, std::string_view vault_root, OutputDir& out,
                                       const TextOf& text_of) {
  if (Status s = write_search_index_file(index, vault_root, out, text_of); !s) return fail(std::move(s.error()));
  return search_index_json(index, vault_root, text_of);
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

}  // namespace

namespace {

// Writes _search/ from the pages' term lists, which it takes: each term
// goes to the shard of its hash, the shards' terms in byte order, each
// shard written as soon as it is made.
Result<SearchShardReport> write_shards(const engine::VaultIndex& index, OutputDir& out, PageTermLists& lists) {
  const std::size_t n = index.files().size();
  std::uint64_t postings = 0, total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    postings += lists.terms[i].size();
    total += lists.length[i];
  }
  // A posting is two numbers of a few digits, a term's name about as much.
  const std::uint32_t shards = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, postings * 8 / kShardBytes));

  // The terms numbered anew in the order the shards list them: by shard,
  // then by their bytes.
  const TermTable& table = lists.table;
  std::vector<const std::string*> name(table.size());
  std::vector<std::uint32_t> shard_of(table.size());
  table.for_each([&](std::uint32_t id, const std::string& term, std::uint64_t) {
    name[id] = &term;
    shard_of[id] = search_term_hash(term) % shards;
  });
  std::vector<std::uint32_t> order(table.size());
  for (std::uint32_t t = 0; t < order.size(); ++t) order[t] = t;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return shard_of[a] != shard_of[b] ? shard_of[a] < shard_of[b] : *name[a] < *name[b];
  });
  std::vector<std::uint32_t> rank(table.size());
  std::vector<std::uint32_t> first(shards + 1, static_cast<std::uint32_t>(order.size()));
  for (std::uint32_t r = static_cast<std::uint32_t>(order.size()); r-- > 0;) {
    rank[order[r]] = r;
    first[shard_of[order[r]]] = r;
  }
  for (std::uint32_t k = shards; k-- > 0;) first[k] = std::min(first[k], first[k + 1]);
  std::vector<std::uint32_t>().swap(shard_of);
  parallel_batches(n, 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      for (Posting& p : lists.terms[i]) p.term = rank[table.dense(p.term)];
      std::sort(lists.terms[i].begin(), lists.terms[i].end(),
                [](const Posting& a, const Posting& b) { return a.term < b.term; });
    }
  });
  std::vector<std::uint32_t>().swap(rank);

  auto meta = meta_text(index, lists.length, total, shards);
  if (!meta) return fail(std::move(meta.error()));
  SearchShardReport report;
  report.shards = shards;
  if (auto w = out.write_changed(std::string(kSearchShardDir) + "/meta.json", *meta); !w)
    return fail(std::move(w.error()).context("writing _search/meta.json"));
  if (auto w = out.write_changed(std::string(kSearchShardDir) + "/meta.js", as_script(*meta)); !w)
    return fail(std::move(w.error()).context("writing _search/meta.js"));
  report.bytes += meta->size();

  // Runs of shards, each made in one walk over the pages' lists from the
  // run's first term; a shard's postings go once it is written.
  const std::size_t runs = std::min<std::size_t>(shards, 8 * std::size_t{usable_cores()});
  std::vector<std::optional<Error>> errors(runs);
  std::vector<std::uint64_t> bytes(runs, 0), terms(runs, 0);
  parallel_for(runs, usable_cores(), [&](std::size_t r) {
    const std::size_t k0 = r * shards / runs, k1 = (r + 1) * shards / runs;
    std::vector<std::uint32_t> at(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& list = lists.terms[i];
      at[i] =
          static_cast<std::uint32_t>(std::lower_bound(list.begin(), list.end(), first[k0],
                                                      [](const Posting& p, std::uint32_t t) { return p.term < t; }) -
                                     list.begin());
    }
    struct List {
      std::string numbers;
      std::size_t last = 0;
    };
    // One walk over the pages a run: the shards grow with the vault, and
    // a walk for each would make the whole quadratic.
    const std::uint32_t run_from = first[k0], run_to = first[k1];
    std::vector<List> postings_of(run_to - run_from);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& list = lists.terms[i];
      for (std::uint32_t& j = at[i]; j < list.size() && list[j].term < run_to; ++j) {
        List& l = postings_of[list[j].term - run_from];
        const bool fresh = l.numbers.empty();
        if (!fresh) l.numbers += ',';
        append_number(l.numbers, fresh ? i : i - l.last);
        l.numbers += ',';
        append_number(l.numbers, list[j].count);
        l.last = i;
      }
    }
    std::string text, rel;
    for (std::size_t k = k0; k < k1 && !errors[r]; ++k) {
      const std::uint32_t from = first[k], to = first[k + 1];
      text = "{";
      for (std::uint32_t t = from; t < to; ++t) {
        if (text.size() > 1) text += ',';
        json::append_quoted(text, *name[order[t]]);
        text += ":[";
        text += postings_of[t - run_from].numbers;
        std::string().swap(postings_of[t - run_from].numbers);
        text += ']';
      }
      text += '}';
      rel = kSearchShardDir;
      rel += '/';
      append_number(rel, k);
      rel += ".json";
      if (auto w = out.write_changed(rel, text); !w) errors[r] = std::move(w.error());
      rel.resize(rel.size() - 2);
      if (auto w = out.write_changed(rel, as_script(text)); !w) errors[r] = std::move(w.error());
      bytes[r] += text.size();
      terms[r] += to - from;
    }
  });
  for (auto& e : errors)
    if (e) return fail(std::move(*e).context("writing the search index"));
  for (std::size_t r = 0; r < runs; ++r) {
    report.bytes += bytes[r];
    report.terms += terms[r];
  }
  return report;
}

}  // namespace

Result<SearchShardReport> write_search_shards(const engine::VaultIndex& index, std::string_view vault_root,
                                              OutputDir& out, const TextOf& text_of) {
  Spool docs("");
  PageTermLists lists;
  auto made = make_index(index, vault_root, text_of, nullptr, docs, lists);
  if (!made) return fail(std::move(made.error()));
  return write_shards(index, out, lists);
}

Status write_search_index_and_shards(const engine::VaultIndex& index, std::string_view vault_root, OutputDir& out,
                                     const TextOf& text_of, SearchIndexReuse* reuse, SearchShardReport* shards) {
  PageTermLists lists;
  if (Status s = write_index_file(index, vault_root, out, text_of, reuse, lists); !s) return s;
  auto report = write_shards(index, out, lists);
  if (!report) return fail(std::move(report.error()));
  if (shards) *shards = *report;
  return {};
}

}  // namespace skav::site
