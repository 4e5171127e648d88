/*
 * Separates a page's frontmatter from its body and builds the short page description. The block's
 * position comes from the scanner, and body_offset is the one place that decides where the body
 * begins. extract_description prefers the frontmatter's own text; otherwise it passes the body
 * through comment removal, gather_prose, strip_markers and collapse, in that order, because
 * gather_prose needs the line structure that later steps no longer have. Both ways end in
 * truncate_description.
 */
#include "render/frontmatter.hpp"

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "render/comments.hpp"
#include "scanner/frontmatter.hpp"

namespace skav::render {

json::Value parse_frontmatter(std::string_view text) { return scanner::parse_frontmatter(text); }

std::size_t body_offset(std::string_view text) {
  const auto block = scanner::find_frontmatter(text);
  if (!block) return 0;
  std::size_t at = block->block_end;
  // Just one line feed belongs to the block, so further blank lines stay part of the body.
  if (at < text.size() && text[at] == '\n') ++at;
  return at;
}

std::string strip_frontmatter(std::string_view text) { return std::string(text.substr(body_offset(text))); }

std::size_t frontmatter_line_count(std::string_view text) {
  const auto block = scanner::find_frontmatter(text);
  if (!block) return 0;
  // Starts at 1 because the closing line's own line feed lies outside the block: "---\na: 1\n---"
  // holds two line feeds and takes three lines.
  std::size_t lines = 1;
  for (std::size_t i = block->block_start; i < block->block_end; ++i) lines += text[i] == '\n';
  return lines;
}

namespace {

bool starts_with_any(std::string_view line, std::initializer_list<std::string_view> heads) {
  for (std::string_view h : heads)
    if (line.starts_with(h)) return true;
  return false;
}

// The first run of prose lines outside fences, headings, quotes and tables.
std::string gather_prose(std::string_view body) {
  std::string out;
  bool in_code = false;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, (nl == std::string_view::npos ? body.size() : nl) - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (starts_with_any(line, {"```", "~~~"})) {
      // A fence does not end the run, so prose directly before and after a code block is joined
      // with a space.
      in_code = !in_code;
    } else if (!in_code) {
      if (line.empty() || starts_with_any(line, {"#", ">", "|"})) {
        // Blank lines, headings, quotes and tables are skipped until prose has been found; after
        // that the first of them ends the run.
        if (!out.empty()) break;
      } else {
        if (!out.empty()) out += ' ';
        out += line;
        // Counts bytes and is tested after a whole line is added, so the result can be longer than
        // 400 bytes but no character is split.
        if (out.size() > 399) break;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Reduces inline Markdown to its visible text: "[[Page|Alias]]" gives "Alias" and "[text](url)"
// gives "text". A link or code span without its closing part falls through to the end of the loop
// and is kept as plain text.
std::string strip_markers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '!' && i + 1 < s.size() && s[i + 1] == '[') {
      const std::size_t close = s.find(')', i);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    } else if (c == '*' || c == '_') {
      ++i;
      continue;
    } else if (c == '[' && i + 1 < s.size() && s[i + 1] == '[') {
      const std::size_t close = s.find("]]", i + 2);
      if (close != std::string_view::npos) {
        std::string_view inner = s.substr(i + 2, close - i - 2);
        const std::size_t bar = inner.rfind('|');
        out += bar == std::string_view::npos ? inner : inner.substr(bar + 1);
        i = close + 2;
        continue;
      }
    }
    if (c == '[') {
      const std::size_t close = s.find(']', i + 1);
      if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == '(') {
        const std::size_t paren = s.find(')', close + 2);
        if (paren != std::string_view::npos) {
          out += s.substr(i + 1, close - i - 1);
          i = paren + 1;
          continue;
        }
      }
    } else if (c == '`') {
      const std::size_t close = s.find('`', i + 1);
      if (close != std::string_view::npos) {
        // Copied as it stands, so "*" and "_" inside code survive.
        out += s.substr(i + 1, close - i - 1);
        i = close + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::string collapse(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  bool pending = false;
  while (i < s.size()) {
    const text::Decoded d = text::decode_at(s, i);
    if (text::is_white_space(d.code_point)) {
      // Set just when something has been written, which drops leading white space; a trailing run
      // never reaches the append that would write its space.
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace

std::string extract_description(const json::Value& frontmatter, std::string_view text) {
  if (frontmatter.is_object()) {
    if (const json::Value* d = frontmatter.find("description"); d && d->is_string()) {
      // An empty description string also counts as given, while a value of another type falls back
      // to the prose.
      return truncate_description(d->as_string());
    }
  }
  std::string_view body = text.substr(body_offset(text));
  const std::optional<PublishedText> published = without_comments(body);
  // `body` now views the string inside `published`, which therefore has to live until the return.
  if (published) body = published->text;
  return truncate_description(collapse(strip_markers(gather_prose(body))));
}

std::string truncate_description(std::string_view s) {
  constexpr std::size_t kLimit = 160;
  s = text::trim_white_space(s);
  std::size_t pos = 0, chars = 0;
  // Counts decoded characters, not bytes, so the cut cannot fall inside a UTF-8 sequence.
  while (pos < s.size() && chars < kLimit) {
    pos += text::decode_at(s, pos).length;
    ++chars;
  }
  if (pos >= s.size()) return std::string(s);
  std::string_view cut = s.substr(0, pos);
  // Without a space the 160 characters stay whole, and the ellipsis makes 161.
  if (const std::size_t space = cut.rfind(' '); space != std::string_view::npos) cut = cut.substr(0, space);
  cut = text::trim_white_space(cut);
  return std::string(cut) + "\u2026";
}

}  // namespace skav::render
