// Page parsing: prose ranges, wikilinks, findings and the page record.
#include "scanner/page.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/text/find.hpp"
#include "base/text/utf8.hpp"
#include "markdown/text.hpp"
#include "merkle/merkle.hpp"
#include "scanner/sanitise.hpp"

namespace skav::scanner {

using markdown::Event;
using markdown::EventKind;
using markdown::Tag;

namespace {
std::vector<ByteRange> prose_between(std::string_view text, std::vector<ByteRange> excluded);
}  // namespace

std::vector<ByteRange> prose_ranges_of(std::string_view text, std::span<const Event> events) {
  if (text.empty()) return {};
  std::vector<ByteRange> excluded;
  auto exclude_block = [&](const Event& e) {
    std::size_t end = e.end;
    if (end < text.size() && text[end] == '\n') ++end;
    excluded.emplace_back(e.start, end);
  };
  for (const Event& e : events) {
    switch (e.kind) {
      case EventKind::Start:
        if (e.tag == Tag::CodeBlock || e.tag == Tag::MetadataBlock) exclude_block(e);
        break;
      case EventKind::Code: excluded.emplace_back(e.start, e.end); break;
      case EventKind::Html:
        if (e.text.find("<!--") != std::string_view::npos) excluded.emplace_back(e.start, e.end);
        break;
      case EventKind::InlineHtml:
        if (e.text.find("<!--") != std::string_view::npos || e.text.find("-->") != std::string_view::npos) {
          excluded.emplace_back(e.start, e.end);
        }
        break;
      default: break;
    }
  }
  for (const ByteRange& r : html_comment_ranges(text)) excluded.push_back(r);
  return prose_between(text, std::move(excluded));
}

namespace {

// The text outside the excluded ranges, in order, touching ranges joined.
std::vector<ByteRange> prose_between(std::string_view text, std::vector<ByteRange> excluded) {
  std::vector<ByteRange> out;
  std::stable_sort(excluded.begin(), excluded.end(),
                   [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : excluded) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  std::size_t cursor = 0;
  for (const ByteRange& r : merged) {
    if (cursor < r.first) out.emplace_back(cursor, r.first);
    cursor = std::max(cursor, r.second);
  }
  if (cursor < text.size()) out.emplace_back(cursor, text.size());
  return out;
}

// True when nothing in the text can open what prose leaves out: code needs
// a backtick, a "~~~" fence or an indent of four columns (a tab, or four
// spaces in a row, whatever containers stand before them); the metadata
// block opens the text with "---"; comments need "<!--" or "-->". Such a
// text is prose from end to end without a parse. Carriage returns, which
// the parser's line handling treats apart, always take the parse.
bool plainly_prose(std::string_view text) {
  if (text.starts_with("---") || text.starts_with("\xEF\xBB\xBF")) return false;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen places at a time, each with the three bytes after it. Most
  // blocks of prose hold none of the bytes that could begin a run and no
  // two spaces in a row: those are passed over on a first look.
  const auto at = [&](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + k)); };
  const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  for (; i + 19 <= text.size(); i += 16) {
    const __m128i c0 = at(i), c1 = at(i + 1);
    __m128i maybe = _mm_or_si128(_mm_or_si128(is(c0, '`'), is(c0, '\t')), _mm_or_si128(is(c0, '\r'), is(c0, '~')));
    maybe = _mm_or_si128(maybe,
                         _mm_or_si128(_mm_or_si128(is(c0, '<'), is(c0, '-')), _mm_and_si128(is(c0, ' '), is(c1, ' '))));
    if (_mm_movemask_epi8(maybe) == 0) continue;
    const __m128i c2 = at(i + 2), c3 = at(i + 3);
    __m128i bad = _mm_or_si128(_mm_or_si128(is(c0, '`'), is(c0, '\t')), is(c0, '\r'));
    bad = _mm_or_si128(bad,
                       _mm_and_si128(_mm_and_si128(is(c0, ' '), is(c1, ' ')), _mm_and_si128(is(c2, ' '), is(c3, ' '))));
    bad = _mm_or_si128(bad, _mm_and_si128(_mm_and_si128(is(c0, '~'), is(c1, '~')), is(c2, '~')));
    bad = _mm_or_si128(bad,
                       _mm_and_si128(_mm_and_si128(is(c0, '<'), is(c1, '!')), _mm_and_si128(is(c2, '-'), is(c3, '-'))));
    bad = _mm_or_si128(bad, _mm_and_si128(_mm_and_si128(is(c0, '-'), is(c1, '-')), is(c2, '>')));
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
#endif
  const std::string_view rest = text.substr(i);
  if (rest.find_first_of("`\t\r") != std::string_view::npos) return false;
  for (const std::string_view opener : {"    ", "~~~", "<!--", "-->"})
    if (text::find_bytes(rest, opener) != std::string_view::npos) return false;
  return true;
}

// The prose of a text whose only code is fenced with backticks from the
// start of a line, all else passing plainly_prose: each fence is left out
// from its opening line through its closing line and the line feed after
// it, or to the end of the text when it is never closed. Nothing when the
// text may hold anything else the parse would have to judge: a backtick
// outside a fence or not opening one at a line's start, a fence's info
// holding a backtick, a carriage return, a "<" anywhere (HTML, whose block
// would take a fence in) or a comment's closer (a comment runs on across
// code).
std::optional<std::vector<ByteRange>> fenced_only_prose(std::string_view text) {
  if (text.find('\r') != std::string_view::npos || text.find('<') != std::string_view::npos ||
      text::find_bytes(text, "-->") != std::string_view::npos)
    return std::nullopt;
  std::vector<ByteRange> excluded;
  std::size_t pos = 0;
  const auto line_end = [&](std::size_t at) { return std::min(text.find('\n', at), text.size()); };
  while (pos < text.size()) {
    const std::size_t open = text.find('`', pos);
    if (!plainly_prose(text.substr(pos, std::min(open, text.size()) - pos))) return std::nullopt;
    if (open == std::string_view::npos) break;
    if (open != 0 && text[open - 1] != '\n') return std::nullopt;
    std::size_t ticks = 0;
    while (open + ticks < text.size() && text[open + ticks] == '`') ++ticks;
    const std::size_t open_end = line_end(open);
    if (ticks < 3 || text.substr(open + ticks, open_end - open - ticks).find('`') != std::string_view::npos)
      return std::nullopt;
    // A closing line: up to three spaces, as many backticks or more, then
    // only spaces and tabs.
    std::size_t end = text.size();
    for (std::size_t line = open_end + 1; line < text.size();) {
      const std::size_t stop = line_end(line);
      std::size_t k = line;
      while (k < stop && k - line < 3 && text[k] == ' ') ++k;
      std::size_t run = 0;
      while (k + run < stop && text[k + run] == '`') ++run;
      std::size_t rest = k + run;
      while (rest < stop && (text[rest] == ' ' || text[rest] == '\t')) ++rest;
      if (run >= ticks && rest == stop) {
        end = stop < text.size() ? stop + 1 : stop;
        break;
      }
      line = stop + 1;
    }
    excluded.emplace_back(open, end);
    pos = end;
  }
  return prose_between(text, std::move(excluded));
}

}  // namespace

std::vector<ByteRange> prose_ranges(std::string_view text) {
  if (text.empty()) return {};
  // The parser reads a NUL byte as a space, which may make an indent or
  // end a fence: such a text always takes the parse.
  if (text.find('\0') == std::string_view::npos) {
    if (plainly_prose(text)) return {ByteRange{0, text.size()}};
    if (auto fenced = fenced_only_prose(text)) return std::move(*fenced);
  }
  markdown::Document doc = markdown::parse(text, structure_parse_options());
  return prose_ranges_of(text, doc.events());
}

std::vector<ByteRange> prose_ranges_at(std::string_view text, std::span<const std::size_t> offsets) {
  if (text.empty()) return {};
  if (text.find('\0') == std::string_view::npos) {
    if (plainly_prose(text)) return {ByteRange{0, text.size()}};
    if (auto fenced = fenced_only_prose(text)) return std::move(*fenced);
  }
  // The pieces that hold an offset, each parsed as in the whole text; the
  // ranges they leave out are those of prose_ranges_of.
  struct Reader final : markdown::PieceReader {
    std::string_view text;
    std::span<const std::size_t> at;
    std::vector<ByteRange> parsed;
    std::vector<Event> events;
    std::deque<std::string> texts;  // of the HTML events, which outlive their piece
    bool selective() const override { return true; }
    std::span<const std::size_t> wanted_at() const override { return at; }
    bool reads_references() const override { return false; }
    bool wants(std::size_t begin, std::size_t end) override {
      auto it = std::lower_bound(at.begin(), at.end(), begin);
      if (it == at.end() || *it >= end) return false;
      if (!parsed.empty() && parsed.back().first == begin) {
        parsed.back().second = end;  // the same piece, run on
      } else {
        parsed.emplace_back(begin, end);
      }
      return true;
    }
    bool piece(std::span<const Event> piece) override {
      for (const Event& e : piece) {
        const bool kept = (e.kind == EventKind::Start && (e.tag == Tag::CodeBlock || e.tag == Tag::MetadataBlock)) ||
                          e.kind == EventKind::Code || e.kind == EventKind::Html || e.kind == EventKind::InlineHtml;
        if (!kept) continue;
        events.push_back(e);
        if (e.kind == EventKind::Html || e.kind == EventKind::InlineHtml)
          events.back().text = texts.emplace_back(e.text);
      }
      return true;
    }
    void restart() override {
      parsed.clear();
      events.clear();
      texts.clear();
    }
  } reader;
  reader.text = text;
  reader.at = offsets;
  markdown::parse_pieces(text, structure_parse_options(), reader);
  std::vector<ByteRange> prose = prose_ranges_of(text, reader.events);
  std::vector<ByteRange> out;
  std::size_t k = 0;
  for (const ByteRange& p : reader.parsed) {
    while (k < prose.size() && prose[k].second <= p.first) ++k;
    for (std::size_t j = k; j < prose.size() && prose[j].first < p.second; ++j)
      out.emplace_back(std::max(prose[j].first, p.first), std::min(prose[j].second, p.second));
  }
  return out;
}

std::vector<ByteRange> table_ranges(std::string_view text) {
  std::vector<ByteRange> tables;
  if (text.find('|') == std::string_view::npos) return tables;
  const markdown::Document doc = markdown::parse(text, leaf_parse_options());
  if (!doc.has_table()) return tables;
  for (const Event& e : doc.events())
    if (e.kind == EventKind::Start && e.tag == Tag::Table) tables.emplace_back(e.start, e.end);
  return tables;
}

// Finds the next match at or after `from`, in time linear in the bytes
// passed over: a failed attempt resumes at the bracket that stopped it.
std::optional<WikilinkMatch> next_wikilink(std::string_view t, std::size_t from) {
  std::size_t p = from;
  while (p + 1 < t.size()) {
    std::size_t open = t.find("[[", p);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t q = open + 2;
    while (q < t.size() && t[q] != '[' && t[q] != ']') ++q;
    if (q > open + 2 && q + 1 < t.size() && t[q] == ']' && t[q + 1] == ']') {
      WikilinkMatch m;
      m.embed = open > from && t[open - 1] == '!';
      m.start = m.embed ? open - 1 : open;
      m.end = q + 2;
      m.inner = t.substr(open + 2, q - open - 2);
      return m;
    }
    // No match starts in (open, q): those bytes hold no "[".
    p = q > open + 2 ? q : open + 1;
  }
  return std::nullopt;
}

namespace {

using LinkMatch = WikilinkMatch;

// In a table row a bare "|" would end the cell, so a link there writes
// its alias separator escaped: "[[Page\|alias]]".
enum class LinkPlace : bool { Text, TableRow };

types::WikiLink make_link(const LinkMatch& m, std::uint32_t line, std::uint32_t column,
                          LinkPlace place = LinkPlace::Text) {
  types::WikiLink l;
  l.is_embed = m.embed;
  l.line = line;
  l.column = column;
  std::string_view target = m.inner;
  if (std::size_t pipe = m.inner.find('|'); pipe != std::string_view::npos) {
    target = m.inner.substr(0, pipe);
    if (place == LinkPlace::TableRow && target.ends_with('\\')) target.remove_suffix(1);
    l.alias = std::string(m.inner.substr(pipe + 1));
  }
  l.raw_target = std::string(target);
  std::size_t h = target.find('#'), c = target.find('^');
  if (h != std::string_view::npos && (c == std::string_view::npos || h < c)) {
    l.target_page = std::string(markdown::trim_white_space(target.substr(0, h)));
    l.heading = std::string(markdown::trim_white_space(target.substr(h + 1)));
  } else if (c != std::string_view::npos) {
    l.target_page = std::string(markdown::trim_white_space(target.substr(0, c)));
    l.block_ref = std::string(markdown::trim_white_space(target.substr(c + 1)));
  } else {
    l.target_page = std::string(markdown::trim_white_space(target));
  }
  return l;
}

// Wikilinks with their match start offsets.
template <class F>
void for_each_link(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (auto m = next_wikilink(text, pos)) {
    f(*m);
    pos = m->end;
  }
}

}  // namespace

std::vector<types::WikiLink> extract_wikilinks(std::string_view text) {
  std::vector<types::WikiLink> out;
  std::vector<std::size_t> starts = line_start_offsets(text);
  for_each_link(text, [&](const LinkMatch& m) {
    std::uint32_t line = line_of_offset(starts, m.start);
    out.push_back(make_link(m, line, static_cast<std::uint32_t>(m.start - starts[line - 1] + 1)));
  });
  return out;
}

namespace {

// Character columns of byte positions met in increasing order on one line.
class CharColumns {
 public:
  explicit CharColumns(std::string_view line) : line_(line) {}
  std::uint32_t column_of(std::size_t byte) {
    while (pos_ < byte && pos_ < line_.size()) {
      pos_ += text::decode_at(line_, pos_).length;
      ++chars_;
    }
    return static_cast<std::uint32_t>(chars_ + 1);
  }

 private:
  std::string_view line_;
  std::size_t pos_ = 0, chars_ = 0;
};

// Up to 40 characters of `s`, then "..." when more follow.
std::string link_excerpt(std::string_view s) {
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < 40) {
    i += text::decode_at(s, i).length;
    ++n;
  }
  std::string out(s.substr(0, i));
  if (i < s.size()) out += "...";
  return out;
}

types::Diagnostic finding(std::string_view path, std::uint32_t line, std::uint32_t column, std::string message) {
  types::Diagnostic d;
  d.level = types::DiagnosticLevel::Error;
  d.message = std::move(message);
  d.file = std::string(path);
  d.line = line;
  d.column = column;
  return d;
}

bool opens_fence(std::string_view line) {
  // A line that opens with a plain character other than a fence's opens none.
  if (!line.empty()) {
    const unsigned char c = static_cast<unsigned char>(line.front());
    if (c > 0x20 && c < 0x80 && c != '`' && c != '~') return false;
  }
  std::string_view rest = markdown::trim_white_space(line);
  return rest.starts_with("```") || rest.starts_with("~~~");
}

}  // namespace

std::vector<types::Diagnostic> wikilink_diagnostics(std::string_view path, std::string_view text) {
  std::vector<types::Diagnostic> out;
  bool in_fence = false;
  std::uint32_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_no;
    if (opens_fence(line)) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    // Every finding starts at a "[[". The scan goes from the next backtick
    // or "[[" at or after i to the next, where a byte-by-byte one would stop.
    std::size_t pair = line.find("[[");
    if (pair == std::string_view::npos) continue;
    std::size_t tick = line.find('`');
    CharColumns cols(line);
    std::size_t i = 0, n = line.size();
    while (i < n) {
      if (tick < i) tick = line.find('`', i);
      if (pair < i) pair = line.find("[[", i);
      if (tick == std::string_view::npos && pair == std::string_view::npos) break;
      if (tick < pair) {
        std::size_t close = line.find('`', tick + 1);
        if (close == std::string_view::npos) break;
        i = close + 1;
        continue;
      }
      i = pair;
      if (i + 3 < n && line[i + 2] == ']' && line[i + 3] == ']') {
        out.push_back(finding(path, line_no, cols.column_of(i), "Empty wikilink: '[[]]'"));
        i += 4;
        continue;
      }
      std::size_t j = i + 2;
      bool resolved = false;
      for (; j + 1 < n; ++j) {
        if (line[j] == ']' && line[j + 1] == ']') {
          i = j + 2;
          resolved = true;
          break;
        }
        if (line[j] == '[' && line[j + 1] == '[') {
          out.push_back(finding(path, line_no, cols.column_of(i), "Nested brackets in wikilink"));
          std::size_t k = j + 2;
          int depth = 2;
          while (k < n) {
            if (k + 1 < n && line[k] == '[' && line[k + 1] == '[') {
              ++depth;
              k += 2;
            } else if (k + 1 < n && line[k] == ']' && line[k + 1] == ']') {
              k += 2;
              if (--depth == 0) break;
            } else {
              ++k;
            }
          }
          i = k;
          resolved = true;
          break;
        }
      }
      if (!resolved) {
        out.push_back(finding(path, line_no, cols.column_of(i),
                              fmt::format("Unclosed wikilink: '{}'", link_excerpt(line.substr(i)))));
        break;
      }
    }
  }
  return out;
}

namespace {

// Line `number` (1-based, 0 read as 1) of the text, "\r" before "\n" removed.
std::optional<std::string_view> nth_line(std::string_view text, std::uint32_t number) {
  if (number == 0) number = 1;
  std::size_t pos = 0;
  for (std::uint32_t n = 1; n < number; ++n) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    pos = nl + 1;
  }
  if (pos >= text.size() && number > 1) return std::nullopt;
  std::size_t nl = text.find('\n', pos);
  std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string heading_text_of(std::string_view line) {
  if (line.starts_with("#")) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == '#') ++i;
    if (i < line.size() && line[i] == ' ') ++i;
    line = line.substr(i);
  }
  return std::string(markdown::trim_white_space(line));
}

// Whether a parse without extensions would leave out of the prose what
// the parse with tables does, so that the second parse can be spared. It
// would where it reads a table's lines otherwise, so each table must be
// one that parse takes as a single paragraph holding nothing it leaves
// out: at the top level, between blank lines (or the text's ends), its
// lines free of backticks and "<" (code spans pair across cells there,
// HTML), of "]:" (a link definition) and of lines of only "-", "=" and
// spaces (a heading's underline). Each of its rows is a line that opened
// no block beside a table, and beside a paragraph fewer blocks can open,
// so both parses go on alike after the blank line. NUL bytes and carriage
// returns, which the parser reads as other bytes, always take the parse.
bool tables_keep_prose(std::string_view text, std::span<const Event> events) {
  if (text.find('\0') != std::string_view::npos || text.find('\r') != std::string_view::npos) return false;
  const auto line_start = [&](std::size_t at) {
    const std::size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    return nl == std::string_view::npos ? std::size_t{0} : nl + 1;
  };
  const auto line_end = [&](std::size_t at) { return std::min(text.find('\n', at), text.size()); };
  const auto blank = [](std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; };
  int depth = 0;
  for (const Event& e : events) {
    if (e.kind == EventKind::End) --depth;
    if (e.kind != EventKind::Start) continue;
    if (e.tag != Tag::Table) {
      ++depth;
      continue;
    }
    ++depth;
    if (depth != 1 || e.end <= e.start) return false;
    const std::size_t first = line_start(e.start);
    if (first > 0 && !blank(text.substr(line_start(first - 1), first - 1 - line_start(first - 1)))) return false;
    // The lines up to the next blank one: the table's, and no more.
    std::size_t last = first;
    for (std::size_t at = first; at < text.size();) {
      const std::size_t stop = line_end(at);
      const std::string_view line = text.substr(at, stop - at);
      if (blank(line)) break;
      if (line.find_first_of("`<") != std::string_view::npos || line.find("]:") != std::string_view::npos ||
          line.find_first_not_of(" -=") == std::string_view::npos)
        return false;
      last = at;
      at = stop + 1;
    }
    if (e.end - 1 < last || e.end > line_end(last) + 1) return false;
  }
  return true;
}

}  // namespace

types::ParsedFile parse_page(std::string_view path, std::string_view text, std::string_view page_name) {
  return parse_page_with_prose(path, text, page_name, nullptr);
}

types::ParsedFile parse_page_with_prose(std::string_view path, std::string_view text, std::string_view page_name,
                                        std::vector<ByteRange>* prose_out) {
  types::ParsedFile rec;
  rec.path = std::string(path);
  rec.page_name = std::string(page_name);

  // The leaf parse also serves prose ranges and rule blocks unless a table
  // may have made them differ from a parse without extensions.
  // One pair of documents per thread: a walk parses page after page.
  thread_local markdown::Document leaf_doc, plain_doc;
  markdown::parse_into(leaf_doc, text, leaf_parse_options());
  const bool apart = leaf_doc.has_table() && !tables_keep_prose(text, leaf_doc.events());
  if (apart) markdown::parse_into(plain_doc, text, structure_parse_options());
  std::span<const Event> plain = apart ? plain_doc.events() : leaf_doc.events();

  std::vector<ByteRange> prose = prose_ranges_of(text, plain);
  std::vector<ByteRange> tables;
  if (leaf_doc.has_table())
    for (const Event& e : leaf_doc.events())
      if (e.kind == EventKind::Start && e.tag == Tag::Table) tables.emplace_back(e.start, e.end);
  std::vector<std::size_t> starts = line_start_offsets(text);
  std::size_t r = 0, t = 0;
  // Gathered in a buffer this thread keeps, then moved into a list of the
  // exact size.
  thread_local std::vector<types::WikiLink> links;
  links.clear();
  for_each_link(text, [&](const LinkMatch& m) {
    while (r < prose.size() && prose[r].second <= m.start) ++r;
    if (r == prose.size() || m.start < prose[r].first) return;
    while (t < tables.size() && tables[t].second <= m.start) ++t;
    const LinkPlace place = t < tables.size() && tables[t].first <= m.start ? LinkPlace::TableRow : LinkPlace::Text;
    std::uint32_t line = line_of_offset(starts, m.start);
    links.push_back(make_link(m, line, static_cast<std::uint32_t>(m.start - starts[line - 1] + 1), place));
  });
  rec.links.assign(std::make_move_iterator(links.begin()), std::make_move_iterator(links.end()));
  links.clear();

  for (types::TvlBlock& b : tvl_blocks_of(path, text, page_name, plain, starts)) {
    sanitize_page_tvl_block(b);
    if (!markdown::trim_white_space(b.content).empty()) rec.tvl_blocks.push_back(std::move(b));
  }

  rec.merkle_leaves = build_merkle_leaves(text, leaf_doc.events(), starts);
  // The events of a very long page are not kept for the pages after it.
  constexpr std::size_t kKeptEvents = std::size_t{1} << 20;
  if (leaf_doc.events().size() > kKeptEvents) leaf_doc = markdown::Document();
  if (plain_doc.events().size() > kKeptEvents) plain_doc = markdown::Document();
  types::FileMerkle fm;
  fm.root_hash = merkle::hash_leaf_list(rec.merkle_leaves);
  fm.sections = merkle::build_sections(rec.merkle_leaves);
  for (types::Section& s : fm.sections) {
    if (s.heading_level == 0) continue;
    if (auto line = nth_line(text, s.heading_line)) s.heading_text = heading_text_of(*line);
  }
  std::uint64_t rule_index = 0;
  for (const types::MerkleLeaf& leaf : rec.merkle_leaves) {
    if (!leaf.tvl_hashes) continue;
    types::TvlLeafCached c;
    c.start_line = leaf.start_line;
    c.content_hash = leaf.tvl_hashes->content_hash;
    c.ast_hash = leaf.tvl_hashes->ast_hash;
    for (std::size_t i = 0; i < fm.sections.size(); ++i) {
      const auto& range = fm.sections[i].leaf_range;
      if (range.first <= rule_index && rule_index < range.second) c.section_index = i;
    }
    fm.tvl_leaves.push_back(std::move(c));
    ++rule_index;
  }

  rec.diagnostics = wikilink_diagnostics(path, text);
  for (const types::MerkleLeaf& leaf : rec.merkle_leaves) {
    if (leaf.tvl_hashes && leaf.tvl_hashes->ast_hash.is_zero()) {
      types::Diagnostic d;
      d.level = types::DiagnosticLevel::Warning;
      d.message = "TVL parse failed; ast_hash set to sentinel [0u8; 32]";
      d.file = std::string(path);
      d.line = leaf.start_line;
      d.column = 0;
      rec.diagnostics.push_back(std::move(d));
    }
  }
  rec.file_merkle = std::move(fm);
  if (prose_out) *prose_out = std::move(prose);
  return rec;
}

}  // namespace skav::scanner
