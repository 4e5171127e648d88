/*
 * Converts between entropy and mnemonic phrases and turns a checked phrase into a seed. check
 * normalises the text, looks up each word and compares the checksum; its result, with single
 * spaces and lower-case letters, is what seed expects, since any other spacing or case would give
 * another seed. phrase_of goes the opposite way, from entropy to words.
 */
#include "user/bip39.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/output.hpp"
#include "base/text/text.hpp"

namespace skav::user::bip39 {

namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The binary search needs the list in byte order. Gives -1 for a word not in the list.
int word_index(std::string_view word) {
  const auto& words = english_words();
  auto it = std::lower_bound(words.begin(), words.end(), word);
  if (it == words.end() || *it != word) return -1;
  return static_cast<int>(it - words.begin());
}

}  // namespace

Result<crypto::SecretBytes> check(std::string_view phrase) {
  // NFKD leaves ASCII as it is; only other text needs the copy.
  std::string normalized;
  // Points at the caller's phrase until a changed copy is needed, then at normalized.
  std::string_view text = phrase;
  if (!is_ascii(phrase)) {
    normalized = text::nfkd(phrase);
    text = normalized;
  }
  struct Wipe {
    // A reference, so the destructor wipes what normalized holds at the end, on every return path,
    // even if it was filled after this point.
    std::string& s;
    ~Wipe() { crypto::memzero(s.data(), s.size()); }
  } wipe{normalized};
  // The word list is lower case: words typed in capitals are the same
  // words, and make the same seed.
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    // Empty means the phrase was plain ASCII and text still views the caller's buffer, which must
    // not be altered.
    if (normalized.empty()) normalized.assign(text);
    for (char& c : normalized) c = ascii_lower_char(c);
    text = normalized;
  }

  crypto::SecretBytes joined;
  std::vector<int> indices;
  indices.reserve(24);
  std::size_t i = 0;
  std::size_t count = 0;
  std::optional<std::size_t> unknown;
  while (i < text.size()) {
    while (i < text.size() && is_blank(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) break;
    std::size_t j = i;
    while (j < text.size() && !is_blank(static_cast<unsigned char>(text[j]))) ++j;
    const std::string_view word = text.substr(i, j - i);
    const int idx = word_index(word);
    // Keeps the first unknown word only, counted from 0. The scan goes on, so a wrong word count
    // is reported ahead of an unknown word.
    if (idx < 0 && !unknown) unknown = count;
    indices.push_back(idx);
    if (!joined.empty()) joined.append(" ");
    joined.append(word);
    ++count;
    i = j;
  }
  if (count != 12 && count != 15 && count != 18 && count != 21 && count != 24)
    return fail(ErrorKind::Usage, fmt::format("mnemonic has an invalid word count: {}. Word count must be 12, "
                                              "15, 18, 21, or 24",
                                              count));
  if (unknown) return fail(ErrorKind::Usage, fmt::format("mnemonic contains an unknown word (word {})", *unknown));

  // 11 bits per word: the entropy, then its checksum (one bit per 32).
  const std::size_t total_bits = count * 11;
  // 12 words give 132 bits: 4 of checksum and 128 of entropy, or 16 bytes. 24 words give 264, 8
  // and 32 bytes.
  const std::size_t checksum_bits = total_bits / 33;
  const std::size_t entropy_bytes = (total_bits - checksum_bits) / 8;
  crypto::SecretBytes bits((total_bits + 7) / 8);
  for (std::size_t w = 0; w < count; ++w)
    for (int b = 0; b < 11; ++b)
      if ((indices[w] >> (10 - b)) & 1) {
        // Bits run from the highest down: the first bit of the second word is bit 11, which is
        // mask 0x10 in byte 1.
        const std::size_t at = w * 11 + static_cast<std::size_t>(b);
        bits.data()[at / 8] |= static_cast<std::uint8_t>(0x80 >> (at % 8));
      }
  const auto digest = crypto::sha256(crypto::View(bits.data(), entropy_bytes));
  const std::uint8_t stored = bits.data()[entropy_bytes];
  // Keeps the top checksum bits: 4 of them give 0xf0, 8 give 0xff.
  const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - checksum_bits));
  if ((stored & mask) != (digest[0] & mask)) return fail(ErrorKind::Usage, "the mnemonic has an invalid checksum");
  return joined;
}

crypto::SecretBytes seed(const crypto::SecretBytes& checked_phrase, std::string_view passphrase) {
  std::string salt = "mnemonic";
  salt += is_ascii(passphrase) ? std::string(passphrase) : text::nfkd(passphrase);
  auto out = crypto::pbkdf2_hmac_sha512(checked_phrase, salt, 2048, 64);
  crypto::memzero(salt.data(), salt.size());
  // Fixed parameters leave no user error to report, so a failure counts as a fault of the program.
  if (!out) internal_fault("BIP-39 seed");
  return std::move(*out);
}

Result<crypto::SecretBytes> phrase_of(crypto::View entropy) {
  const std::size_t n = entropy.size();
  if (n < 16 || n > 32 || n % 4 != 0)
    return fail(ErrorKind::Usage, fmt::format("entropy of {} bytes cannot make a mnemonic", n));
  const std::size_t checksum_bits = n * 8 / 32;
  const std::size_t words = (n * 8 + checksum_bits) / 11;
  crypto::SecretBytes bits(n + 1);
  std::copy(entropy.data(), entropy.data() + n, bits.data());
  // The whole first digest byte is stored, but the loop reads only what the words need: for 16
  // bytes of entropy, 12 words take 132 bits and leave its low four unread.
  bits.data()[n] = crypto::sha256(entropy)[0];
  crypto::SecretBytes out;
  for (std::size_t w = 0; w < words; ++w) {
    unsigned idx = 0;
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t at = w * 11 + b;
      // Shifts in one bit at a time, highest first, mirroring the packing in check; 11 bits keep
      // idx below 2048.
      idx = idx << 1 | ((bits.data()[at / 8] >> (7 - at % 8)) & 1u);
    }
    if (w > 0) out.append(" ");
    out.append(english_words()[idx]);
  }
  return out;
}

}  // namespace skav::user::bip39
