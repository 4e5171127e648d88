/*
 * Reduces names to 64-bit signatures and ranks them by how many bits differ from the query's. A
 * text is split into normalised words; hashes of each word, of its opening characters and of its
 * three-character runs switch on bits of one integer. Candidates are signed ahead of the search
 * and the query during it, both through the same function, so a change to the hashing or word
 * splitting makes signatures computed earlier incomparable.
 */
#include "main/fuzzy.hpp"

#include <algorithm>
#include <bit>

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::main::fuzzy {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// The prefix is hashed ahead of the body so that equal bytes serving as whole word, word start or
// run give different hashes.
std::uint64_t fnv1a(std::string_view prefix, std::string_view body) {
  std::uint64_t h = kFnvOffset;
  for (unsigned char c : prefix) h = (h ^ c) * kFnvPrime;
  for (unsigned char c : body) h = (h ^ c) * kFnvPrime;
  return h;
}

// Only the low six bits of the hash choose the position, so callers shift it by 8 or 16 to draw
// further bits from one hash.
void set_bit(std::uint64_t& sig, std::uint64_t h) { sig |= std::uint64_t{1} << (h % 64); }

// The first code point of the character's full lower-case mapping.
char32_t lower_first(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const std::string lowered = text::to_lower(text::to_utf8(c));
  if (lowered.empty()) return c;
  return text::decode_at(lowered, 0).code_point;
}

// Letters and digits lower-cased, white space, "-" and "_" as one blank,
// everything else dropped; then split at the blanks.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    cur.clear();
  };
  for (char32_t c : text::code_points(text)) {
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        cur.push_back(static_cast<char>(c));
      } else if (c >= 'A' && c <= 'Z') {
        cur.push_back(static_cast<char>(c + 32));
      } else if (c == ' ' || c == '-' || c == '_' || (c >= 0x09 && c <= 0x0d)) {
        flush();
      }
      continue;
    }
    if (text::is_alphanumeric(c)) {
      text::append_utf8(cur, lower_first(c));
    } else if (text::is_white_space(c)) {
      flush();
    }
  }
  flush();
  return words;
}

}  // namespace

// Bits are only ever added, so word order and repeats leave no trace; text without letters or
// digits gives 0.
std::uint64_t text_signature(std::string_view text) {
  std::uint64_t sig = 0;
  for (const std::string& w : words_of(text)) {
    const std::uint64_t h1 = fnv1a("w:", w);
    set_bit(sig, h1);
    set_bit(sig, h1 >> 8);
    set_bit(sig, h1 >> 16);

    // Byte offsets of each character start, plus the end.
    std::vector<std::size_t> starts;
    for (auto it = text::code_points(w).begin(); it != text::code_points(w).end(); ++it)
      starts.push_back(it.offset());
    starts.push_back(w.size());
    const std::size_t chars = starts.size() - 1;

    // This counts bytes while the cut counts characters: "été" has five bytes but three
    // characters, so the minimum keeps the index inside `starts`.
    if (w.size() > 3) {
      const std::size_t end = starts[std::min<std::size_t>(4, chars)];
      const std::uint64_t h2 = fnv1a("s:", std::string_view(w).substr(0, end));
      set_bit(sig, h2);
      set_bit(sig, h2 >> 8);
    }
    // Adding to `i` avoids unsigned wrap-around when a word has under three characters; "note"
    // yields "not" and "ote".
    for (std::size_t i = 0; i + 3 <= chars; ++i) {
      const std::string_view run = std::string_view(w).substr(starts[i], starts[i + 3] - starts[i]);
      set_bit(sig, fnv1a("t:", run));
    }
  }
  return sig;
}

std::vector<FuzzyCandidate> collect_name_signatures(
    const std::vector<std::pair<std::string, std::string>>& names) {
  std::vector<FuzzyCandidate> out;
  out.reserve(names.size());
  for (const auto& [name, path] : names) out.push_back({name, path, text_signature(name)});
  return out;
}

std::vector<FuzzyMatch> rank_matches(const std::vector<FuzzyCandidate>& candidates,
                                     std::string_view query, std::uint32_t max_distance,
                                     std::size_t limit) {
  const std::uint64_t q = text_signature(query);
  std::vector<FuzzyMatch> kept;
  for (const FuzzyCandidate& c : candidates) {
    // Counts the bits set in just one signature, 0 to 64: 1011 against 0110 differs in three.
    const auto d = static_cast<std::uint32_t>(std::popcount(c.signature ^ q));
    if (d <= max_distance) kept.push_back({c.name, c.path, d});
  }
  // Sorting precedes the cut so the limit keeps the nearest; ties stay in candidate order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const FuzzyMatch& a, const FuzzyMatch& b) { return a.distance < b.distance; });
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

}  // namespace skav::main::fuzzy
