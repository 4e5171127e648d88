#include "search_index/analyzer.hpp"

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::search_index {

namespace {

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Lower-cases one word; most words are ASCII and never reach ICU.
std::string lower_word(std::string_view word, bool ascii) {
  if (!ascii) return text::to_lower(word);
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void for_each_token(std::string_view s, const std::function<void(std::string&&, std::uint32_t)>& emit) {
  std::uint32_t position = 0;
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
    // Take the word.
    bool ascii = true;
    while (i < n) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        if (!ascii_alnum(c)) break;
        ++i;
        continue;
      }
      const text::Decoded d = text::decode_at(s, i);
      if (!d.valid || !text::is_alphanumeric(d.code_point)) break;
      ascii = false;
      i += d.length;
    }
    const std::string_view word = s.substr(start, i - start);
    if (word.size() < kMaxWordBytes) emit(lower_word(word, ascii), position);
    ++position;
  }
}

std::vector<Token> analyze(std::string_view text) {
  std::vector<Token> out;
  for_each_token(text, [&](std::string&& term, std::uint32_t position) {
    out.push_back(Token{std::move(term), position});
  });
  return out;
}

}  // namespace skav::search_index
