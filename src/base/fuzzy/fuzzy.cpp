/*
 * Turns names into 64-bit signatures and ranks them by how many bits differ from a query's. Text
 * is split into lower-cased words, and hashes of the words and their pieces set bits that are ORed
 * together, so word order and repeated words make no difference. Candidates carry a signature
 * computed beforehand, while closest_names signs its names on each call; both go through the same
 * ranking. nearest_match scans on its own, because it adds a bound that depends on the two
 * signatures.
 */
#include "base/fuzzy/fuzzy.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::fuzzy {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// FNV-1a, 64 bits wide, over the prefix and then the body. The prefix keeps the kinds of feature
// apart: "cat" as a word hashes "w:cat" and as a three-character run "t:cat", so the two usually
// set different bits.
std::uint64_t fnv1a(std::string_view prefix, std::string_view body) {
  std::uint64_t h = kFnvOffset;
  for (unsigned char c : prefix) h = (h ^ c) * kFnvPrime;
  for (unsigned char c : body) h = (h ^ c) * kFnvPrime;
  return h;
}

void set_bit(std::uint64_t& sig, std::uint64_t h) { sig |= std::uint64_t{1} << (h % 64); }

// The first code point of the character's full lower-case mapping.
char32_t lower_first(char32_t c) {
  if (c < 0x80) return static_cast<unsigned char>(ascii_lower_char(static_cast<char>(c)));
  const std::string lowered = text::to_lower(text::to_utf8(c));
  if (lowered.empty()) return c;
  // A mapping may be longer than one character: U+0130 lower-cases to "i" and a combining dot, of
  // which "i" is kept.
  return text::decode_at(lowered, 0).code_point;
}

// Letters and digits lower-cased, white space, "-" and "_" as one blank,
// everything else dropped; then split at the blanks.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    // A moved-from string has no specified content, so it is emptied before the next word.
    cur.clear();
  };
  for (char32_t c : text::code_points(text)) {
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        cur.push_back(static_cast<char>(c));
      } else if (c >= 'A' && c <= 'Z') {
        cur.push_back(ascii_lower_char(static_cast<char>(c)));
      } else if (c == ' ' || c == '-' || c == '_' || (c >= 0x09 && c <= 0x0d)) {
        flush();
      }
      // Other ASCII characters vanish without ending the word: "Don't-Stop" gives "dont" and
      // "stop".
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

// A word sets at most three bits for itself, two for its prefix and one for each three-character
// run, fewer where hashes collide. "cat" sets up to 4 (no prefix, one run); "page" up to 7 (3 + 2
// + "pag" and "age").
std::uint64_t text_signature(std::string_view text) {
  std::uint64_t sig = 0;
  for (const std::string& w : words_of(text)) {
    const std::uint64_t h1 = fnv1a("w:", w);
    set_bit(sig, h1);
    set_bit(sig, h1 >> 8);
    set_bit(sig, h1 >> 16);

    // Byte offsets of each character start, plus the end.
    std::vector<std::size_t> starts;
    for (auto it = text::code_points(w).begin(); it != text::code_points(w).end(); ++it) starts.push_back(it.offset());
    starts.push_back(w.size());
    const std::size_t chars = starts.size() - 1;

    // The test counts bytes but the cut counts characters: "éé" is 4 bytes and 2 characters, so
    // the minimum keeps the index inside `starts` and the prefix is the whole word.
    if (w.size() > 3) {
      const std::size_t end = starts[std::min<std::size_t>(4, chars)];
      const std::uint64_t h2 = fnv1a("s:", std::string_view(w).substr(0, end));
      set_bit(sig, h2);
      set_bit(sig, h2 >> 8);
    }
    // Written as a sum because `chars - 3` would wrap around for words shorter than three
    // characters. The end offset in `starts` closes the last run.
    for (std::size_t i = 0; i + 3 <= chars; ++i) {
      const std::string_view run = std::string_view(w).substr(starts[i], starts[i + 3] - starts[i]);
      set_bit(sig, fnv1a("t:", run));
    }
  }
  return sig;
}

std::vector<FuzzyCandidate> collect_name_signatures(const std::vector<std::pair<std::string, std::string>>& names) {
  std::vector<FuzzyCandidate> out;
  out.reserve(names.size());
  for (const auto& [name, path] : names) out.push_back({name, path, text_signature(name)});
  return out;
}

namespace {

// (distance, place) of each signature within `max_distance` bits of the
// query's, nearest first with ties in place order, at most `limit`.
template <class SignatureOf>
std::vector<std::pair<std::uint32_t, std::size_t>> ranked(std::size_t count, SignatureOf signature_of,
                                                          std::string_view query, std::uint32_t max_distance,
                                                          std::size_t limit) {
  const std::uint64_t q = text_signature(query);
  std::vector<std::pair<std::uint32_t, std::size_t>> kept;
  for (std::size_t i = 0; i < count; ++i) {
    // XOR leaves the bits set in just one of the two: 1011 against 0110 gives 1101, a distance of
    // 3.
    const auto d = static_cast<std::uint32_t>(std::popcount(signature_of(i) ^ q));
    if (d <= max_distance) kept.emplace_back(d, i);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

}  // namespace

std::vector<FuzzyMatch> rank_matches(const std::vector<FuzzyCandidate>& candidates, std::string_view query,
                                     std::uint32_t max_distance, std::size_t limit) {
  const auto kept = ranked(
      candidates.size(), [&](std::size_t i) { return candidates[i].signature; }, query, max_distance, limit);
  std::vector<FuzzyMatch> out;
  out.reserve(kept.size());
  for (const auto& [d, i] : kept) out.push_back({candidates[i].name, candidates[i].path, d});
  return out;
}

std::optional<FuzzyMatch> nearest_match(const std::vector<FuzzyCandidate>& candidates, std::string_view query,
                                        std::uint32_t max_distance) {
  const std::uint64_t q = text_signature(query);
  // A zero query would otherwise match, at distance 0, a candidate that has no letters or digits
  // either.
  if (q == 0) return std::nullopt;
  const auto bits = [](std::uint64_t s) { return static_cast<std::uint32_t>(std::popcount(s)); };
  const FuzzyCandidate* best = nullptr;
  std::uint32_t best_distance = 0;
  for (const FuzzyCandidate& c : candidates) {
    const std::uint32_t d = bits(c.signature ^ q);
    // The distance is both bit counts less twice the shared bits. With 6 and 10 bits, sharing 5
    // gives 6 and passes, while sharing 4 gives 8, above the smaller count of 6, and fails.
    if (d > max_distance || d > std::min(bits(q), bits(c.signature))) continue;
    if (!best || d < best_distance) {
      best = &c;
      best_distance = d;
    }
  }
  if (!best) return std::nullopt;
  return FuzzyMatch{best->name, best->path, best_distance};
}

std::vector<std::string> closest_names(std::string_view query, const std::vector<std::string>& names,
                                       std::uint32_t max_distance, std::size_t limit) {
  const auto kept = ranked(
      names.size(), [&](std::size_t i) { return text_signature(names[i]); }, query, max_distance, limit);
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const auto& [d, i] : kept) out.push_back(names[i]);
  return out;
}

// An empty string is found in any string, so an empty query overlaps every name and an empty name
// overlaps every query.
bool overlaps(std::string_view lowered_query, std::string_view name) {
  const std::string l = text::to_lower(name);
  return l.find(lowered_query) != std::string::npos || lowered_query.find(l) != std::string_view::npos;
}

// Sorting comes before the cut, so the lowest names are kept whatever the input order. Bytes
// compare as unsigned, so "Zeta" precedes "alpha" and non-ASCII letters follow both.
std::vector<std::string> first_in_byte_order(std::vector<std::string> names, std::size_t limit) {
  std::sort(names.begin(), names.end());
  if (names.size() > limit) names.resize(limit);
  return names;
}

std::string page_not_found_text(std::string_view page, const std::vector<std::string>& suggestions) {
  if (suggestions.empty()) return fmt::format("Page not found: '{}'", page);
  return fmt::format("Page not found: '{}'. Did you mean: {}", page, fmt::join(suggestions, ", "));
}

}  // namespace skav::fuzzy
