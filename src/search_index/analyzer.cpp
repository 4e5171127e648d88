#include "search_index/analyzer.hpp"

#include <array>
#include <vector>

#include "base/ascii.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::search_index {

namespace {

// The ASCII letters and digits, by byte: one look-up a byte of prose.
constexpr std::array<bool, 256> kAsciiAlnum = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return t;
}();
inline bool ascii_alnum(unsigned char c) { return kAsciiAlnum[c]; }

// Emits the words of one alphanumeric run that holds text of a script
// written without spaces. The run is cut where it passes between such text
// and other scripts (marks and other script-neutral characters go with what
// comes before them); the unspaced parts are split by the dictionary rules,
// the others stay whole.
template <class Emit>
void split_unspaced(std::string_view run, std::size_t base, Emit&& emit) {
  std::size_t part_start = 0;
  int part_kind = -1;  // 0 spaced, 1 unspaced; -1 not yet known
  auto flush = [&](std::size_t end) {
    if (end <= part_start) return;
    const std::string_view part = run.substr(part_start, end - part_start);
    if (part_kind == 1) {
      for (const auto& [s, e] : text::dictionary_words(part)) emit(part.substr(s, e - s), base + part_start + s);
    } else {
      emit(part, base + part_start);
    }
  };
  std::size_t i = 0;
  while (i < run.size()) {
    const text::Decoded d = text::decode_at(run, i);
    const text::WordSpacing sp = text::word_spacing(d.code_point);
    if (sp != text::WordSpacing::Neutral) {
      const int kind = sp == text::WordSpacing::Unspaced ? 1 : 0;
      if (part_kind == -1) {
        part_kind = kind;
      } else if (kind != part_kind) {
        flush(i);
        part_start = i;
        part_kind = kind;
      }
    }
    i += d.length;
  }
  flush(run.size());
}

}  // namespace

std::string lower_term(std::string_view word) {
  std::string out;
  text::to_lower_into(word, out);
  return out;
}

namespace {

// The kept words of `s`, each given to `emit` with whether it is all ASCII.
// A template, so that the tokenizers below inline their per-word step.
template <class Emit>
void scan_words(std::string_view s, Emit&& emit) {
  std::uint32_t position = 0;
  auto take = [&](std::string_view word, std::size_t offset, bool ascii) {
    if (word.size() < kMaxWordBytes) emit(Word{word, offset, position}, ascii);
    ++position;
  };
  auto take_unspaced = [&](std::string_view word, std::size_t offset) { take(word, offset, false); };
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Skip separators.
    std::size_t start = std::string_view::npos;
    while (i < n) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        if (ascii_alnum(c)) {
          start = i;
          break;
        }
        ++i;
        continue;
      }
      const text::Decoded d = text::decode_at(s, i);
      if (d.valid && text::is_alphanumeric(d.code_point)) {
        start = i;
        break;
      }
      i += d.length;
    }
    if (start == std::string_view::npos) break;
    // Take the run.
    bool unspaced = false;
    bool ascii = true;
    while (i < n) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        if (!ascii_alnum(c)) break;
        ++i;
        continue;
      }
      const text::Decoded d = text::decode_at(s, i);
      if (!d.valid) break;
      // Vowel signs and tone marks of the unspaced scripts (Thai "่") are
      // no letters, but part of the word they sit in.
      const bool unspaced_char = text::word_spacing(d.code_point) == text::WordSpacing::Unspaced;
      if (!text::is_alphanumeric(d.code_point) && !(unspaced_char && text::is_grapheme_extend(d.code_point))) break;
      if (unspaced_char) unspaced = true;
      ascii = false;
      i += d.length;
    }
    const std::string_view run = s.substr(start, i - start);
    if (unspaced) split_unspaced(run, start, take_unspaced);
    else take(run, start, ascii);
  }
}

// The term of a word into `term`: an ASCII word lower-cased here, as
// to_lower_into would, without the call.
void lower_into(const Word& w, bool ascii, std::string& term) {
  if (!ascii) return text::to_lower_into(w.raw, term);
  term.resize(w.raw.size());
  char* to = term.data();
  for (std::size_t i = 0; i < w.raw.size(); ++i) {
    to[i] = ascii_lower_char(w.raw[i]);
  }
}

}  // namespace

void for_each_word(std::string_view s, FunctionRef<void(const Word&)> emit) {
  scan_words(s, [&](const Word& w, bool) { emit(w); });
}

void for_each_token(std::string_view s, FunctionRef<void(std::string&&, std::uint32_t)> emit) {
  std::string term;
  scan_words(s, [&](const Word& w, bool ascii) {
    lower_into(w, ascii, term);
    emit(std::move(term), w.position);
  });
}

namespace {

bool indent_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Whether the line (no line feed) opens a block of its own once its indent
// and quote markers are passed: a heading, a table row, a list item.
// Nothing for a blank line, which only ends the block before it.
enum class LineKind { Blank, Heading, Opens, Continues };
LineKind line_kind(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (indent_blank(line[i]) || line[i] == '>')) ++i;
  if (i == line.size()) return LineKind::Blank;
  const auto marked = [&](std::size_t after) { return after == line.size() || indent_blank(line[after]); };
  std::size_t h = i;
  while (h < line.size() && line[h] == '#') ++h;
  if (h > i && h - i <= 6 && marked(h)) return LineKind::Heading;
  const char c = line[i];
  if (c == '|') return LineKind::Opens;
  if ((c == '-' || c == '*' || c == '+') && marked(i + 1)) return LineKind::Opens;
  std::size_t d = i;
  while (d < line.size() && d - i < 9 && line[d] >= '0' && line[d] <= '9') ++d;
  if (d > i && d < line.size() && (line[d] == '.' || line[d] == ')') && marked(d + 1)) return LineKind::Opens;
  return LineKind::Continues;
}

std::size_t quote_depth(std::string_view line) {
  std::size_t depth = 0;
  for (char c : line) {
    if (c == '>') ++depth;
    else if (!indent_blank(c)) break;
  }
  return depth;
}

// The byte offsets of the lines of `text` that start a new block. A line
// that goes deeper into a quote starts one too; one that leaves it may
// still carry on the quote's paragraph, so it does not.
std::vector<std::size_t> block_starts(std::string_view text) {
  std::vector<std::size_t> out;
  bool after_break = false;  // a blank line or a heading came last
  std::size_t depth = 0;     // of the last line that was not blank
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    const LineKind kind = line_kind(line);
    if (kind == LineKind::Blank) {
      after_break = true;
    } else {
      const std::size_t d = quote_depth(line);
      if (kind != LineKind::Continues || after_break || d > depth) out.push_back(at);
      after_break = kind == LineKind::Heading;
      depth = d;
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

void for_each_block_token(std::string_view text, FunctionRef<void(std::string&& term, std::uint32_t position)> emit) {
  const std::vector<std::size_t> starts = block_starts(text);
  std::size_t next = 0;
  std::uint32_t shift = 0;
  bool any = false;
  std::string term;
  scan_words(text, [&](const Word& w, bool ascii) {
    bool opens = false;
    while (next < starts.size() && starts[next] <= w.offset) {
      opens = true;
      ++next;
    }
    if (opens && any) shift += kBlockGap;
    any = true;
    lower_into(w, ascii, term);
    emit(std::move(term), w.position + shift);
  });
}

}  // namespace skav::search_index
