// Pairing a reader's public key over a spoken phrase: four BIP-39 words as
// the password of a symmetric SPAKE2 exchange over the Ed25519 group, an
// HMAC key derived from its shared key, and the tag with which the grantee
// vouches for its public key. Pure: the phrase store is cap/pairing.hpp's,
// the terminal the front's (src/main/commands/cap/pair.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/crypto/crypto.hpp"
#include "base/crypto/ed25519_group.hpp"

namespace skav::cap::pair {

inline constexpr std::size_t kPhraseWords = 4;
inline constexpr std::size_t kKeySize = 32;      // public keys, tags, HMAC keys
inline constexpr std::size_t kMessageSize = 33;  // side byte + group element
inline constexpr std::uint8_t kSideByte = 0x53;  // "S", the symmetric side

// The fixed labels. Changing one makes this build disagree with every other
// and forget the phrases its stores hold, so a golden test pins them.
inline constexpr std::string_view kSpake2Identity = "skav-cap-pair-v1";        // 16 bytes
inline constexpr std::string_view kHmacKeyLabel = "skav-cap-pair-hmac-v1";     // 21 bytes
inline constexpr std::string_view kStoreHashLabel = "skav-cap-pair-nonce-v1";  // 22 bytes
inline constexpr std::string_view kGeneratorSeed = "skav-cap-pair-spake2-generator-S-v1";
static_assert(kSpake2Identity.size() == 16 && kHmacKeyLabel.size() == 21 && kStoreHashLabel.size() == 22);

// Four word indices into the BIP-39 English list.
struct Phrase {
  std::array<std::uint16_t, kPhraseWords> words{};
  friend bool operator==(const Phrase&, const Phrase&) = default;
};

struct PhraseError {
  enum class Kind { WordCount, WordNotInList };
  Kind kind;
  std::size_t got = 0;    // WordCount
  std::size_t index = 0;  // WordNotInList, 0-based
  std::string word;       // WordNotInList, lower-cased
  std::string display() const;
};

struct PairError {
  enum class Kind { PeerBase64, Spake2, PubkeyLength, TagMismatch, TagLength };
  Kind kind;
  std::size_t got = 0;  // the two length kinds
  std::string display() const;
};

template <class T>
using PhraseResult = tl::expected<T, PhraseError>;
template <class T>
using PairResult = tl::expected<T, PairError>;

// ASCII letters lower-cased, split at runs of Unicode white space, exactly
// four words of the list.
PhraseResult<Phrase> parse_phrase(std::string_view text);
// Four words, 11 random bits each.
Phrase generate_phrase();
// The words joined by single spaces; a secret, so in a wiped buffer.
crypto::SecretBytes phrase_text(const Phrase& phrase);
// SHA-256 of the store-hash label, one zero byte and the text form.
crypto::Digest32 phrase_hash(const Phrase& phrase);

// One side's half of the exchange, held in memory until the peer answers.
class Spake2 {
 public:
  Spake2(Spake2&&) noexcept = default;
  Spake2& operator=(Spake2&&) noexcept = default;
  const std::array<std::uint8_t, kMessageSize>& message() const { return message_; }

 private:
  friend Spake2 start(const Phrase& phrase);
  friend Spake2 start_with_scalar(const Phrase& phrase, crypto::SecretBytes scalar);
  friend PairResult<crypto::SecretBytes> finish(const Spake2& state, crypto::View peer_message);
  Spake2() = default;
  crypto::SecretBytes phrase_text_;
  crypto::SecretBytes w_;  // the password scalar
  crypto::SecretBytes x_;  // our secret scalar
  std::array<std::uint8_t, kMessageSize> message_{};
};

// The generator S of the password term: from_uniform(SHA-256(seed)).
crypto::ed25519_group::Point generator_s();

// message = side byte || x*G + w*S with a fresh random x.
Spake2 start(const Phrase& phrase);
// The same with a chosen x (test vectors).
Spake2 start_with_scalar(const Phrase& phrase, crypto::SecretBytes scalar);
// The 32-byte HMAC key of the exchange (HKDF-SHA256 of the SPAKE2 key under
// the HMAC-key label). Spake2 for a peer message of the wrong length or side
// byte, an invalid or small-order element, our own message echoed back, or
// an identity result.
PairResult<crypto::SecretBytes> finish(const Spake2& state, crypto::View peer_message);

PairResult<crypto::Digest32> compute_tag(crypto::View hmac_key, crypto::View pubkey);
// Lengths first (PubkeyLength, TagLength), then a constant-time compare.
PairResult<void> verify_tag(crypto::View hmac_key, crypto::View pubkey, crypto::View tag);

// Standard alphabet, no padding.
std::string encode_b64(crypto::View bytes);
// The same after trimming white space at both ends; PeerBase64 otherwise.
PairResult<crypto::Bytes> decode_b64(std::string_view text);

}  // namespace skav::cap::pair
