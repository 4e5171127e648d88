#include "search/search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/fs/confined.hpp"
#include "base/fs/fs.hpp"
#include "base/log.hpp"
#include "base/parallel.hpp"
#include "base/text/find.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "scanner/comments.hpp"
#include "scanner/page.hpp"
#include "search_index/analyzer.hpp"
#include "search_index/plain_text.hpp"
#include "search_index/query_parser.hpp"

namespace skav::search {

namespace {

// A page's text with its comments blanked, so that no snippet quotes them
// while every offset and line stays where it was.
void blank_comments_in(std::string& text) {
  if (auto blanked = scanner::blank_comments(text)) text = std::move(*blanked);
}

Result<std::string> read_published(const fs::ConfinedRoot& within, std::string_view path) {
  auto text = within.read_text(path);
  if (text) blank_comments_in(*text);
  return text;
}

using types::SearchHit;
using types::SearchResponse;

// Below this many candidates one thread scans them all.
constexpr std::size_t kPagesPerThread = 64;
// Each thread opens and closes files in a descriptor table of its own, so
// the scan goes on gaining from threads up to about this many.
constexpr unsigned kMaxScanThreads = 16;

// True when `pos` lies in one of the sorted, disjoint ranges.
bool in_ranges(const std::vector<ByteRange>& ranges, std::size_t pos) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), pos,
                             [](std::size_t p, const ByteRange& r) { return p < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return it->first <= pos && pos < it->second;
}

// The snippet as a byte range of the text.
std::optional<ByteRange> snippet_bounds(std::string_view text, std::size_t offset, std::size_t match_length,
                                        std::size_t context) {
  if (context == 0) return std::nullopt;
  offset = std::min(offset, text.size());
  const std::size_t lf_before = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  const std::size_t line_start = lf_before == std::string_view::npos ? 0 : lf_before + 1;
  std::size_t line_end = text.find('\n', offset);
  if (line_end == std::string_view::npos) line_end = text.size();
  const std::size_t line_len = line_end - line_start;
  const std::size_t rel = offset - line_start;

  std::size_t start = rel > context ? rel - context : 0;
  while (start > 0 && text::is_continuation(text[line_start + start])) --start;
  // rel + match_length + context, saturating, cut to the line.
  std::size_t end = rel;
  end = match_length > line_len - std::min(end, line_len) ? line_len : end + match_length;
  end = context > line_len - end ? line_len : end + context;
  while (end < line_len && text::is_continuation(text[line_start + end])) ++end;
  return ByteRange{line_start + start, line_start + end};
}

// A lower-cased copy of a page text with the way back from its offsets to
// the page's. Most characters keep their byte length and only shift the
// offsets after them; those that change length (or become several
// characters) are recorded, and only their first byte is a valid place for
// a match to start.
class LoweredText {
 public:
  explicit LoweredText(std::string_view src) {
    lowered_.reserve(src.size());
    std::unordered_map<char32_t, std::string> cache;
    std::size_t i = 0;
    while (i < src.size()) {
      // A run of ASCII lowers eight bytes at a time.
      if (const std::size_t run = lower_ascii_run(src, i); run > i) {
        i = run;
        continue;
      }
      const text::Decoded d = text::decode_at(src, i);
      std::string_view low;
      std::string sigma;
      if (d.code_point == 0x03A3) {
        sigma = final_sigma(src, i, d.length) ? "\u03C2" : "\u03C3";
        low = sigma;
      } else {
        auto it = cache.find(d.code_point);
        if (it == cache.end()) it = cache.emplace(d.code_point, text::to_lower(src.substr(i, d.length))).first;
        low = it->second;
      }
      const bool single = !low.empty() && text::decode_at(low, 0).length == low.size();
      if (low.size() != d.length || !single) {
        changed_.push_back(Changed{lowered_.size(), i, low.size(), d.length});
      }
      lowered_ += low;
      i += d.length;
    }
  }

  const std::string& text() const { return lowered_; }

 private:
  // Appends the text's ASCII from `i` on, lowered, up to the first byte
  // above 0x7F or the end; returns where it stopped.
  std::size_t lower_ascii_run(std::string_view src, std::size_t i) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL, kOnes = 0x0101010101010101ULL;
    std::size_t end = i;
    while (end + 8 <= src.size()) {
      std::uint64_t w;
      std::memcpy(&w, src.data() + end, 8);
      if ((w & kHigh) != 0) break;
      end += 8;
    }
    while (end < src.size() && static_cast<unsigned char>(src[end]) < 0x80) ++end;
    if (end == i) return i;
    const std::size_t at = lowered_.size();
    lowered_.append(src.data() + i, end - i);
    char* out = lowered_.data() + at;
    const std::size_t n = end - i;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
      std::uint64_t w;
      std::memcpy(&w, out + k, 8);
      // Bytes below 0x80: the high bit of (b + 0x80 - 'A') says b >= 'A',
      // that of (b + 0x7F - 'Z') says b > 'Z'; no sum carries into the next
      // byte.
      const std::uint64_t upper = (w + kOnes * (0x80 - 'A')) & ~(w + kOnes * (0x7F - 'Z')) & kHigh;
      w |= upper >> 2;
      std::memcpy(out + k, &w, 8);
    }
    for (; k < n; ++k)
      if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] - 'A' + 'a');
    return end;
  }

 public:
  // The page offset of a lowered offset, or nothing when it falls inside
  // the lowered form of one page character.
  std::optional<std::size_t> start_of(std::size_t pos) const {
    const Changed* c = last_at_or_before(pos);
    if (c == nullptr) return pos;
    if (pos < c->low + c->low_len) {
      if (pos == c->low) return c->src;
      return std::nullopt;
    }
    return pos - (c->low + c->low_len) + (c->src + c->src_len);
  }

  // The page offset of a lowered end offset, rounded up to the end of the
  // page character it falls in.
  std::size_t end_of(std::size_t pos) const {
    const Changed* c = last_at_or_before(pos);
    if (c == nullptr) return pos;
    if (pos == c->low) return c->src;
    if (pos < c->low + c->low_len) return c->src + c->src_len;
    return pos - (c->low + c->low_len) + (c->src + c->src_len);
  }

 private:
  struct Changed {
    std::size_t low, src, low_len, src_len;
  };

  const Changed* last_at_or_before(std::size_t pos) const {
    auto it = std::upper_bound(changed_.begin(), changed_.end(), pos,
                               [](std::size_t p, const Changed& c) { return p < c.low; });
    if (it == changed_.begin()) return nullptr;
    return &*(it - 1);
  }

  // A capital sigma ends a word when a letter comes before it and none after
  // it (combining marks skipped): it then lowers to the final form.
  static bool final_sigma(std::string_view s, std::size_t at, std::size_t len) {
    bool before = false;
    std::size_t j = at;
    while (j > 0) {
      std::size_t k = j - 1;
      while (k > 0 && text::is_continuation(s[k])) --k;
      const text::Decoded d = text::decode_at(s, k);
      j = k;
      if (text::is_grapheme_extend(d.code_point)) continue;
      before = text::is_alphabetic(d.code_point);
      break;
    }
    if (!before) return false;
    std::size_t k = at + len;
    while (k < s.size()) {
      const text::Decoded d = text::decode_at(s, k);
      k += d.length;
      if (text::is_grapheme_extend(d.code_point)) continue;
      return !text::is_alphabetic(d.code_point);
    }
    return true;
  }

  std::string lowered_;
  std::vector<Changed> changed_;
};

// What the line scan looks for, from the parsed query: each word as a
// literal substring (as typed, without its operator or field), each quoted
// phrase as its words in order by the index's own analysis, and a page
// named by a page_name clause. Excluded clauses give no hits.
struct ScanPlan {
  struct Phrase {
    std::vector<std::string> words;   // lower-cased unless case-sensitive
    std::vector<std::uint32_t> gaps;  // position of each word after the first
  };
  struct Item {
    enum class Kind : std::uint8_t { Literal, Phrase, PageName } kind = Kind::Literal;
    std::string literal;  // Literal: the text; PageName: the exact name
    Phrase phrase;
  };
  std::vector<Item> items;
  bool has_phrase = false;
  bool has_page_name = false;
};

ScanPlan plan_scan(const search_index::ParsedQuery& parsed, bool case_sensitive) {
  using search_index::QueryClause;
  ScanPlan plan;
  for (const QueryClause& c : parsed.clauses) {
    if (c.occur == search_index::Occur::MustNot) continue;
    ScanPlan::Item item;
    if (c.field == QueryClause::Field::PageName) {
      item.kind = ScanPlan::Item::Kind::PageName;
      item.literal = c.text;
      plan.has_page_name = true;
    } else if (c.quoted) {
      item.kind = ScanPlan::Item::Kind::Phrase;
      std::uint32_t first = 0;
      search_index::for_each_word(c.text, [&](const search_index::Word& w) {
        if (item.phrase.words.empty()) first = w.position;
        item.phrase.words.push_back(case_sensitive ? std::string(w.raw) : search_index::lower_term(w.raw));
        item.phrase.gaps.push_back(w.position - first);
      });
      if (item.phrase.words.empty()) continue;
      plan.has_phrase = true;
    } else {
      item.literal = case_sensitive ? c.text : text::to_lower(c.text);
    }
    plan.items.push_back(std::move(item));
  }
  return plan;
}

// The words of a page's prose as the index analyses them: the prose
// slices joined, so a phrase runs on across an excluded span exactly as it
// does in the index, with each word's place in the page text.
class ProseWords {
 public:
  ProseWords(std::string_view text, const std::vector<ByteRange>& prose, bool case_sensitive) {
    std::string joined;
    for (const auto& [start, end] : prose) {
      if (start >= text.size() || end <= start) continue;
      pieces_.push_back(Piece{joined.size(), start});
      joined.append(text.substr(start, std::min(end, text.size()) - start));
    }
    search_index::for_each_word(joined, [&](const search_index::Word& w) {
      if (w.position >= at_position_.size()) at_position_.resize(w.position + 1, kNone);
      at_position_[w.position] = words_.size();
      words_.push_back(Entry{case_sensitive ? std::string(w.raw) : search_index::lower_term(w.raw),
                             page_offset(w.offset), page_offset(w.offset + w.raw.size() - 1) + 1, w.position});
    });
  }

  // Calls `found(offset, length)` in the page text for each place where
  // the phrase's words stand at their positions.
  template <class Found>
  void find(const ScanPlan::Phrase& phrase, Found&& found) const {
    for (const Entry& e : words_) {
      if (e.term != phrase.words.front()) continue;
      std::size_t last = 0;
      bool all = true;
      for (std::size_t k = 1; k < phrase.words.size() && all; ++k) {
        const std::size_t p = e.position + phrase.gaps[k];
        all = p < at_position_.size() && at_position_[p] != kNone && words_[at_position_[p]].term == phrase.words[k];
        if (all) last = at_position_[p];
      }
      if (!all) continue;
      const std::size_t end = phrase.words.size() > 1 ? words_[last].end : e.end;
      found(e.start, end - e.start);
    }
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Piece {
    std::size_t joined, page;
  };
  struct Entry {
    std::string term;
    std::size_t start, end;  // in the page text
    std::uint32_t position;
  };

  std::size_t page_offset(std::size_t joined) const {
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), joined,
                               [](std::size_t j, const Piece& p) { return j < p.joined; });
    --it;
    return it->page + (joined - it->joined);
  }

  std::vector<Piece> pieces_;
  std::vector<Entry> words_;
  std::vector<std::size_t> at_position_;
};

// The places where the plan's items occur in a page's prose, handed to
// `occurrence(offset, length)` item by item; a literal's places left to
// right.
template <class Occurrence>
void for_each_occurrence(const search_index::IndexMatch& match, std::string_view text,
                         const std::vector<ByteRange>& prose, const ScanPlan& plan, bool case_sensitive,
                         Occurrence&& occurrence) {
  // An ASCII page lowers to itself with every offset kept: it is searched
  // as it stands, read with its letters lowered.
  std::optional<LoweredText> lowered;
  const bool ascii_fold = !case_sensitive && !prose.empty() && text::is_ascii(text);
  const std::string_view hay = [&]() -> std::string_view {
    if (case_sensitive || prose.empty() || ascii_fold) return text;
    lowered.emplace(text);
    return lowered->text();
  }();
  std::optional<ProseWords> words;
  if (plan.has_phrase && !prose.empty()) words.emplace(text, prose, case_sensitive);

  for (const ScanPlan::Item& item : plan.items) {
    if (item.kind == ScanPlan::Item::Kind::PageName) {
      // The page itself is the match: its first prose, or its start.
      if (match.page_name == item.literal) occurrence(prose.empty() ? 0 : prose.front().first, 0);
      continue;
    }
    if (prose.empty()) continue;
    if (item.kind == ScanPlan::Item::Kind::Phrase) {
      words->find(item.phrase, [&](std::size_t pos, std::size_t len) {
        if (in_ranges(prose, pos)) occurrence(pos, len);
      });
      continue;
    }
    const std::string& term = item.literal;
    if (term.empty() || term.size() > hay.size()) continue;
    const std::size_t step = text::decode_at(term, 0).length;
    std::size_t from = 0;
    while (from <= hay.size() - term.size()) {
      const std::size_t at = ascii_fold ? text::find_ascii_lowered(hay, term, from) : text::find_bytes(hay, term, from);
      if (at == std::string_view::npos) break;
      from = at + step;
      std::size_t pos = at;
      std::size_t len = term.size();
      if (lowered) {
        const auto start = lowered->start_of(at);
        if (!start) continue;
        pos = *start;
        len = lowered->end_of(at + term.size()) - pos;
      }
      if (!in_ranges(prose, pos)) continue;
      occurrence(pos, len);
    }
  }
}

std::vector<ByteRange> prose_of(std::string_view text, const search_index::ProseRangesFn& prose_fn) {
  if (prose_fn) return prose_fn(text);
  if (text.empty()) return {};
  return {ByteRange{0, text.size()}};
}

// The snippet of an occurrence in the form asked for.
std::optional<std::string> snippet_of(std::string_view text, std::size_t pos, std::size_t len,
                                      const SearchOptions& options) {
  if (options.snippets == SnippetForm::Plain) return search_index::plain_snippet(text, pos, len, options.context);
  const auto bounds = snippet_bounds(text, pos, len, options.context);
  if (!bounds) return std::nullopt;
  return std::string(text.substr(bounds->first, bounds->second - bounds->first));
}

// The hits of one candidate page, one per line, in line order. Within a
// line the first occurrence (term order, then position) gives the column
// and heading, and the longest snippet (the earliest on a tie) is kept.
void scan_page(const search_index::IndexMatch& match, std::string_view text, const ScanPlan& plan,
               const SearchOptions& options, const search_index::ProseRangesFn& prose_fn, std::vector<SearchHit>& out) {
  const std::vector<ByteRange> prose = prose_of(text, prose_fn);
  const std::vector<std::size_t> starts = scanner::line_start_offsets(text);
  const std::vector<HeadingEntry> headings = extract_headings(text, prose);

  struct Slot {
    bool used = false;
    std::size_t first = 0;
    std::optional<std::string> snippet;
  };
  std::vector<Slot> slots;
  for_each_occurrence(match, text, prose, plan, options.case_sensitive, [&](std::size_t pos, std::size_t len) {
    const auto line =
        static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin() - 1);
    if (slots.empty()) slots.resize(starts.size());
    Slot& slot = slots[line];
    auto snippet = snippet_of(text, pos, len, options);
    if (!slot.used) {
      slot.used = true;
      slot.first = pos;
      slot.snippet = std::move(snippet);
      return;
    }
    const std::size_t kept = slot.snippet ? slot.snippet->size() : 0;
    const std::size_t later = snippet ? snippet->size() : 0;
    if (later > kept) slot.snippet = std::move(snippet);
  });

  for (Slot& slot : slots) {
    if (!slot.used) continue;
    SearchHit hit;
    hit.page = match.page_name;
    hit.path = match.path;
    const LineColumn lc = line_and_column(starts, slot.first);
    hit.line = lc.line;
    hit.column = lc.column;
    hit.context = std::move(slot.snippet);
    if (const HeadingEntry* h = heading_for_offset(headings, slot.first)) {
      // A plain snippet comes with its heading cleaned the same way.
      hit.heading = options.snippets == SnippetForm::Plain ? search_index::plain_text(h->text) : h->text;
      hit.heading_level = h->level;
    }
    hit.score = match.score;
    out.push_back(std::move(hit));
  }
}

// How many hits scan_page gives the page: the lines its occurrences lie
// on, found without the hits' columns, snippets and headings.
std::size_t count_hit_lines(const search_index::IndexMatch& match, std::string_view text, const ScanPlan& plan,
                            const SearchOptions& options, const search_index::ProseRangesFn& prose_fn) {
  const std::vector<ByteRange> prose = prose_of(text, prose_fn);
  std::vector<std::size_t> at;
  bool ordered = true;
  for_each_occurrence(match, text, prose, plan, options.case_sensitive, [&](std::size_t pos, std::size_t) {
    if (!at.empty() && pos < at.back()) ordered = false;
    at.push_back(pos);
  });
  if (!ordered) std::sort(at.begin(), at.end());
  std::size_t lines = 0;
  std::size_t line_end = 0;  // the line feed ending the line last counted
  for (std::size_t i = 0; i < at.size(); ++i) {
    if (i != 0 && at[i] <= line_end) continue;
    ++lines;
    line_end = std::min(text.find('\n', at[i]), text.size());
  }
  return lines;
}

// Scores that do not compare (NaN) would break the sort's ordering; they
// rank below every number.
double sort_score(double s) { return std::isnan(s) ? -std::numeric_limits<double>::infinity() : s; }

// Later hits of a (path, line) already seen merge into the first one. Only
// needed when two documents share a path; within one page the scan merged
// its lines already.
void merge_lines(std::vector<SearchHit>& hits) {
  std::unordered_map<std::string, std::unordered_map<std::uint32_t, std::size_t>> seen;
  std::vector<SearchHit> kept;
  kept.reserve(hits.size());
  for (SearchHit& hit : hits) {
    auto& lines = seen[hit.path];
    auto [it, fresh] = lines.emplace(hit.line, kept.size());
    if (fresh) {
      kept.push_back(std::move(hit));
      continue;
    }
    SearchHit& first = kept[it->second];
    if (hit.context &&
        ((first.context && hit.context->size() > first.context->size()) || (!first.context && !hit.context->empty()))) {
      first.context = std::move(hit.context);
    }
  }
  hits = std::move(kept);
}

// The first hit of each path, in the order they stand.
void keep_first_of_each_path(std::vector<SearchHit>& hits) {
  std::unordered_set<std::string> seen;
  std::erase_if(hits, [&](const SearchHit& hit) { return !seen.insert(hit.path).second; });
}

// True when two of the picked matches name one path: an open-addressing
// set of the paths' hashes, the strings compared only when hashes meet.
bool shares_a_path(const std::vector<search_index::IndexMatch>& matches, const std::vector<std::size_t>& picked) {
  std::size_t size = 16;
  while (size < picked.size() * 2) size *= 2;
  struct Slot {
    std::size_t hash = 0;
    std::size_t index = static_cast<std::size_t>(-1);
  };
  std::vector<Slot> table(size);
  const std::hash<std::string_view> hasher;
  for (std::size_t i : picked) {
    const std::string_view path = matches[i].path;
    const std::size_t hash = hasher(path);
    for (std::size_t at = hash & (size - 1);; at = (at + 1) & (size - 1)) {
      Slot& slot = table[at];
      if (slot.index == static_cast<std::size_t>(-1)) {
        slot = Slot{hash, i};
        break;
      }
      if (slot.hash == hash && matches[slot.index].path == path) return true;
    }
  }
  return false;
}

// Higher score first, then path, then line; equal hits keep their order.
void rank_hits(std::vector<SearchHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    const double sa = sort_score(a.score), sb = sort_score(b.score);
    if (sa != sb) return sa > sb;
    if (a.path != b.path) return a.path < b.path;
    return a.line < b.line;
  });
}

}  // namespace

std::vector<HeadingEntry> extract_headings(std::string_view text, const std::vector<ByteRange>& prose) {
  std::vector<HeadingEntry> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    std::size_t hashes = 0;
    while (hashes < piece.size() && piece[hashes] == '#') ++hashes;
    if (hashes >= 1 && hashes <= 6 && hashes < piece.size() && (piece[hashes] == ' ' || piece[hashes] == '\t') &&
        in_ranges(prose, start)) {
      std::string_view rest = piece.substr(hashes + 1);
      // Trailing white space goes, a carriage return included.
      while (!rest.empty()) {
        std::size_t k = rest.size() - 1;
        while (k > 0 && text::is_continuation(rest[k])) --k;
        const text::Decoded d = text::decode_at(rest, k);
        if (!(d.valid && text::is_white_space(d.code_point))) break;
        rest = rest.substr(0, k);
      }
      out.push_back(HeadingEntry{std::string(rest), start, static_cast<std::uint8_t>(hashes)});
    }
    if (last) break;
    start = end + 1;
  }
  return out;
}

const HeadingEntry* heading_for_offset(const std::vector<HeadingEntry>& headings, std::size_t offset) {
  auto it = std::upper_bound(headings.begin(), headings.end(), offset,
                             [](std::size_t o, const HeadingEntry& h) { return o < h.offset; });
  if (it == headings.begin()) return nullptr;
  return &*(it - 1);
}

LineColumn line_and_column(const std::vector<std::size_t>& starts, std::size_t offset) {
  const auto after = std::upper_bound(starts.begin(), starts.end(), offset);
  if (after == starts.begin()) return LineColumn{1, static_cast<std::uint32_t>(offset + 1)};
  const auto index = static_cast<std::size_t>(after - starts.begin() - 1);
  return LineColumn{static_cast<std::uint32_t>(index + 1), static_cast<std::uint32_t>(offset - starts[index] + 1)};
}

std::optional<std::string> context_snippet(std::string_view text, std::size_t offset, std::size_t match_length,
                                           std::size_t context) {
  const auto bounds = snippet_bounds(text, offset, match_length, context);
  if (!bounds) return std::nullopt;
  return std::string(text.substr(bounds->first, bounds->second - bounds->first));
}

Error invalid_glob_error(const glob::GlobError& error) {
  // The pattern is the request's own.
  return Error(fmt::format("Invalid path glob: {}", error.display())).with_kind(ErrorKind::Usage);
}

void mark_neighbourhood(SearchResponse& response, std::string near, std::uint64_t depth, std::uint64_t size) {
  response.near = std::move(near);
  response.depth = depth;
  response.neighbourhood_size = size;
}

Error failure_error(const Error& error) {
  std::string message = error.one_line();
  const ErrorKind kind = exit_status_for(error) == 2 ? ErrorKind::Usage : ErrorKind::Failure;
  const std::string& outer = error.message();
  const bool unreadable = outer.rfind("opening search index at ", 0) == 0 || outer == "creating index reader" ||
                          outer.rfind("searching for ", 0) == 0 ||
                          outer.rfind("retrieving document for query ", 0) == 0;
  if (!unreadable) {
    Error e = Error::problem(kind, std::move(message));
    return error.hint().empty() ? e : std::move(e).with_hint(error.hint());
  }
  return Error::problem(kind, fmt::format("{}. {}", message, kDamagedIndexHint))
      .with_hint(std::string(kDamagedIndexHint));
}

int exit_status_for(const Error& error) { return error.message().find(kEmptyQuery) != std::string::npos ? 2 : 1; }

std::string no_matches_message(std::string_view query) {
  return fmt::format(
      "No matches found for '{}'.\n\nHint: try different search terms, or use --near <page> to search within a "
      "neighbourhood.\n",
      query);
}

Result<SearchResponse> search_vault(std::string_view vault_root, const SearchOptions& options,
                                    const scanner::ScanOptions& scan) {
  VaultAccess vault;
  const std::string root(vault_root);
  vault.scan = [&]() { return scanner::walk_vault_with(root, scan, scanner::parse_page); };
  vault.prose_ranges = [](std::string_view text) { return scanner::published_prose_ranges(text); };
  return search_vault(vault_root, options, vault);
}

namespace {

bool is_blank(std::string_view query) {
  for (auto it = text::code_points(query).begin(); it != text::code_points(query).end(); ++it) {
    if (!(it.valid() && text::is_white_space(*it))) return false;
  }
  return true;
}

// 2. The index, built first when its directory is missing.
Result<search_index::SearchIndex> open_or_build(std::string_view vault_root, const VaultAccess& vault) {
  auto opened = search_index::open_existing(vault_root);
  if (!opened) return fail(std::move(opened.error()));
  if (*opened) return std::move(**opened);
  log_line(vault.notice, kBuildingNotice);
  if (!vault.scan) return fail("no vault scan available to build the search index");
  auto files = vault.scan();
  if (!files) return fail(std::move(files.error()));
  return search_index::rebuild(vault_root, *files, vault.prose_ranges);
}

// 3. A directory pattern matches everything below it.
Result<std::optional<glob::Glob>> path_filter(const std::optional<std::string>& path) {
  if (!path) return std::optional<glob::Glob>();
  std::string pattern = *path;
  if (!pattern.empty() && pattern.back() == '/') pattern += "**";
  auto compiled = glob::Glob::compile(pattern);
  if (!compiled) return fail(invalid_glob_error(compiled.error()));
  return std::optional<glob::Glob>(std::move(*compiled));
}

}  // namespace

Result<SearchResponse> search_vault(std::string_view vault_root, const SearchOptions& options,
                                    const VaultAccess& vault) {
  // 1. A blank query opens and builds nothing.
  if (is_blank(options.query)) return fail(std::string(kEmptyQuery));
  // 2.
  auto opened = open_or_build(vault_root, vault);
  if (!opened) return fail(std::move(opened.error()));
  return search_open_index(*opened, vault_root, options, vault.prose_ranges);
}

Result<SearchResponse> search_open_index(const search_index::SearchIndex& index, std::string_view vault_root,
                                         const SearchOptions& options,
                                         const search_index::ProseRangesFn& prose_ranges) {
  if (is_blank(options.query)) return fail(std::string(kEmptyQuery));
  // 3.
  auto filter = path_filter(options.path);
  if (!filter) return fail(std::move(filter.error()));

  // The query parses here as it does in the index query, which fails the
  // same way on the same text.
  auto parsed = search_index::parse_query(options.query);
  if (!parsed) return fail(std::move(parsed.error()).context(fmt::format("parsing query {}", options.query)));
  const ScanPlan plan = plan_scan(*parsed, options.case_sensitive);

  // A page swapped for a link out of the vault since it was indexed is
  // treated like a missing file.
  const fs::ConfinedRoot within{std::string(vault_root)};

  const auto threads_for = [](std::size_t n) {
    return n < kPagesPerThread ? 1u : std::min(kMaxScanThreads, usable_cores());
  };
  // The threads that read and count the candidates of a large index start
  // now, while the index is asked.
  std::optional<Crew> crew;
  if (index.documents >= kPagesPerThread) crew.emplace(threads_for(index.documents) - 1);
  const auto on_crew = [&](std::size_t n, auto&& fn) {
    if (crew) crew->parallel_for(n, threads_for(n), fn, true);
    else parallel_for_opening_files(n, threads_for(n), fn);
  };

  // 4-5.
  auto matches = search_index::query(index, options.query, kCandidateLimit, options.unseen, crew ? &*crew : nullptr);
  if (!matches) return fail(std::move(matches.error()));
  const std::vector<search_index::IndexMatch>& found = *matches;

  // 6. The candidates to scan are those the path pattern and the
  // neighbourhood let through, at paths that stay inside the vault (the
  // index is a cache: a stored path that would lead outside is treated
  // like a missing file). Each is judged and its hits counted on several
  // threads; only the pages that reach the cut are made into hits.
  std::vector<std::uint8_t> scanned(found.size(), 0);
  std::vector<std::size_t> counts(found.size(), 0);
  on_crew(found.size(), [&](std::size_t i) {
    const search_index::IndexMatch& match = found[i];
    if (*filter && !(*filter)->matches(match.path)) return;
    if (options.pages && options.pages->count(match.page_name) == 0) return;
    if (options.hidden && options.hidden(match.page_name)) return;
    if (!fs::is_safe_relative_path(match.path)) return;
    scanned[i] = 1;
    // One buffer a thread, its storage kept from page to page.
    thread_local std::string text;
    if (!within.read_text_into(match.path, text)) return;
    blank_comments_in(text);
    counts[i] = count_hit_lines(match, text, plan, options, prose_ranges);
  });
  std::vector<std::size_t> pages;  // in rank order
  for (std::size_t i = 0; i < found.size(); ++i)
    if (scanned[i] != 0) pages.push_back(i);

  std::vector<SearchHit> hits;
  std::size_t total = 0;
  if (shares_a_path(found, pages)) {
    // Hits of documents that share a path merge by line, so every hit is
    // made before the cut; each page's hits stay in its own slot, so the
    // order is that of one thread.
    std::vector<std::vector<SearchHit>> per_page(pages.size());
    on_crew(pages.size(), [&](std::size_t k) {
      const search_index::IndexMatch& match = found[pages[k]];
      auto text = read_published(within, match.path);
      if (!text) return;
      scan_page(match, *text, plan, options, prose_ranges, per_page[k]);
    });
    for (const auto& v : per_page) total += v.size();
    hits.reserve(total);
    for (auto& v : per_page) std::move(v.begin(), v.end(), std::back_inserter(hits));
    // 7. Higher score first, then path, then line; hits of one line keep
    // their order.
    rank_hits(hits);
    // 8.
    merge_lines(hits);
    total = hits.size();
    if (options.first_hit_per_page) keep_first_of_each_path(hits);
  } else {
    // Each path is one page, whose hits stay together in line order once
    // ranked: the pages in rank order give the hits in rank order.
    std::vector<std::size_t> order;
    order.reserve(pages.size());
    for (std::size_t i : pages) {
      total += counts[i];
      if (counts[i] != 0) order.push_back(i);
    }
    const auto score_of = [&](std::size_t i) { return sort_score(found[i].score); };
    const auto by_path = [&](std::size_t a, std::size_t b) { return found[a].path < found[b].path; };
    // The index gives its matches best first: only pages of equal score
    // need ordering, and only as far as the cut.
    const bool ranked = std::is_sorted(order.begin(), order.end(),
                                       [&](std::size_t a, std::size_t b) { return score_of(a) > score_of(b); });
    if (!ranked)
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (score_of(a) != score_of(b)) return score_of(a) > score_of(b);
        return by_path(a, b);
      });
    for (std::size_t g = 0; g < order.size() && hits.size() < options.limit;) {
      std::size_t h = g + 1;
      while (h < order.size() && score_of(order[h]) == score_of(order[g])) ++h;
      if (ranked)
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(g), order.begin() + static_cast<std::ptrdiff_t>(h),
                  by_path);
      for (; g < h && hits.size() < options.limit; ++g) {
        const search_index::IndexMatch& match = found[order[g]];
        // The page is read again; should it have changed meanwhile, its
        // hits as read now are the ones counted.
        std::vector<SearchHit> made;
        if (auto text = read_published(within, match.path)) scan_page(match, *text, plan, options, prose_ranges, made);
        total = total - counts[order[g]] + made.size();
        if (options.first_hit_per_page && made.size() > 1) made.resize(1);
        std::move(made.begin(), made.end(), std::back_inserter(hits));
      }
      g = h;
    }
  }

  // 9-11.
  SearchResponse response;
  response.query = options.query;
  response.total_matches = total;
  if (hits.size() > options.limit) hits.resize(options.limit);
  response.results = std::move(hits);
  return response;
}

}  // namespace skav::search
