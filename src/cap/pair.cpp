/*
 * Pairs two devices through a short word phrase and then authenticates a public key between them.
 * A phrase is generated on one side and parsed on the other; each side calls start, sends its
 * message, and passes the peer's message to finish, which yields an HMAC key. compute_tag and
 * verify_tag use that key on the pubkey, and the base64 helpers carry the bytes as text. finish
 * needs the same Spake2 state that start returned, because the secret scalar lives there.
 */
#include "cap/pair.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/output.hpp"
#include "base/text/text.hpp"
#include "config/common.hpp"
#include "user/bip39.hpp"

namespace skav::cap::pair {

namespace group = crypto::ed25519_group;

// index counts from 0 and the message from 1, so index 0 is shown as word #1.
std::string PhraseError::display() const {
  if (kind == Kind::WordCount) return fmt::format("pairing phrase must be {} words, got {}", kPhraseWords, got);
  return fmt::format("pairing phrase word #{} ({}) is not in the BIP39 English wordlist", index + 1,
                     config::quoted(word));
}

// `got` is printed only by the two length errors; the other kinds leave it out.
std::string PairError::display() const {
  switch (kind) {
    case Kind::PeerBase64: return "peer message is not valid base64";
    case Kind::Spake2: return "SPAKE2 protocol error — phrase mismatch or malformed peer message";
    case Kind::PubkeyLength: return fmt::format("pubkey must be {} bytes, got {}", kKeySize, got);
    case Kind::TagMismatch: return "HMAC tag does not authenticate pubkey — abort pairing";
    case Kind::TagLength: return fmt::format("HMAC tag must be {} bytes, got {}", kKeySize, got);
  }
  return {};
}

PhraseResult<Phrase> parse_phrase(std::string_view text) {
  // The words may be secret: lower-case into a wiped buffer.
  crypto::SecretBytes lowered(text);
  // Lower-casing touches ASCII letters only and keeps the length. It must finish before splitting,
  // since the pieces are views into this buffer.
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    std::uint8_t& c = lowered.data()[i];
    c = static_cast<std::uint8_t>(ascii_lower_char(static_cast<char>(c)));
  }
  std::string_view s = lowered.text();
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  auto codes = text::code_points(s);
  // Splits on runs of white space without making empty words: " abandon  ability" starts a word at
  // offset 1, ends it at 8, starts the next at 10, and the line after the loop adds that last one.
  // An invalid byte counts as part of a word, so the word list lookup then rejects it.
  for (auto it = codes.begin(); it != codes.end(); ++it) {
    bool blank = it.valid() && text::is_white_space(*it);
    if (blank && start != std::string_view::npos) {
      pieces.push_back(s.substr(start, it.offset() - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = it.offset();
    }
  }
  if (start != std::string_view::npos) pieces.push_back(s.substr(start));
  if (pieces.size() != kPhraseWords)
    return tl::unexpected(PhraseError{PhraseError::Kind::WordCount, pieces.size(), 0, {}});
  const auto& words = user::bip39::english_words();
  Phrase phrase;
  for (std::size_t i = 0; i < kPhraseWords; ++i) {
    // The binary search needs the list sorted. It finds the first entry not less than the piece,
    // so equality must be tested as well, and the end test comes before the dereference.
    auto it = std::lower_bound(words.begin(), words.end(), pieces[i]);
    if (it == words.end() || *it != pieces[i]) {
      return tl::unexpected(PhraseError{PhraseError::Kind::WordNotInList, 0, i, std::string(pieces[i])});
    }
    phrase.words[i] = static_cast<std::uint16_t>(it - words.begin());
  }
  return phrase;
}

Phrase generate_phrase() {
  Phrase phrase;
  for (std::uint16_t& w : phrase.words) {
    std::array<std::uint8_t, 4> b{};
    // The system's random source failing is not a state to go on in.
    if (!crypto::random_bytes(b)) std::abort();
    // The cast on b[3] keeps the shift by 24 out of the sign bit of an int. The BIP39 list has
    // 2048 words, so the low 11 bits pick each index with equal chance: bytes ff 0f 00 00 give
    // 0x0fff, masked to 2047.
    std::uint32_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    w = static_cast<std::uint16_t>(n & 0x7ff);
    crypto::memzero(b.data(), b.size());
  }
  return phrase;
}

// Gives the one canonical spelling, lower-case words joined by single spaces, so phrases typed
// with different case or spacing hash alike. The mask keeps an index inside the 2048-word list.
crypto::SecretBytes phrase_text(const Phrase& phrase) {
  const auto& words = user::bip39::english_words();
  crypto::SecretBytes out;
  for (std::size_t i = 0; i < kPhraseWords; ++i) {
    if (i > 0) out.append(" ");
    out.append(words[phrase.words[i] & 0x7ff]);
  }
  return out;
}

// The zero byte marks where the label ends and the phrase begins.
crypto::Digest32 phrase_hash(const Phrase& phrase) {
  crypto::Sha256 h;
  h.update(kStoreHashLabel);
  const std::uint8_t zero = 0;
  h.update(crypto::View(&zero, 1));
  h.update(phrase_text(phrase));
  return h.finish();
}

group::Point generator_s() {
  // Derived by hashing a fixed seed, so no one is known to hold a scalar linking S to the base
  // point, which SPAKE2 relies on. Both sides need the same seed; the point is computed once and
  // reused.
  static const group::Point s = group::from_uniform(crypto::sha256(kGeneratorSeed));
  return s;
}

namespace {

crypto::SecretBytes password_scalar(const crypto::SecretBytes& text) {
  // Reducing 64 bytes of hash, not 32, keeps the scalar very close to uniform. The hash is wiped
  // because it determines the scalar.
  crypto::Digest64 wide = crypto::sha512(text);
  crypto::SecretBytes w = group::scalar_reduce(wide);
  crypto::memzero(wide.data(), wide.size());
  return w;
}

[[noreturn]] void internal_fault(const char* what) { skav::internal_fault(what); }

}  // namespace

// Builds the message as the side byte followed by x*G + w*S, where w comes from the phrase. The
// same phrase and scalar give the same message, so start supplies a fresh random scalar for each
// run.
Spake2 start_with_scalar(const Phrase& phrase, crypto::SecretBytes scalar) {
  Spake2 st;
  st.phrase_text_ = phrase_text(phrase);
  st.w_ = password_scalar(st.phrase_text_);
  st.x_ = std::move(scalar);
  // x*G and w*S fail only for a zero scalar, which neither a random scalar
  // nor a reduced SHA-512 output is but with negligible chance.
  auto xg = group::scalarmult_base(st.x_);
  auto ws = group::scalarmult(st.w_, generator_s());
  if (!xg || !ws) internal_fault("SPAKE2 scalar is zero");
  auto m = group::add(*xg, *ws);
  if (!m) internal_fault("SPAKE2 message is not a group element");
  st.message_[0] = kSideByte;
  std::copy(m->begin(), m->end(), st.message_.begin() + 1);
  return st;
}

Spake2 start(const Phrase& phrase) { return start_with_scalar(phrase, group::scalar_random()); }

// Removes w*S from the peer's point and multiplies by our scalar. With x = 2, y = 3 and w = 5, we
// send 2G + 5S and receive 3G + 5S; subtracting leaves 3G, and both sides reach 6G. A different
// phrase usually causes no error here: the keys just differ, and verify_tag reports it.
PairResult<crypto::SecretBytes> finish(const Spake2& state, crypto::View peer_message) {
  const auto refuse = tl::unexpected(PairError{PairError::Kind::Spake2});
  // The length is tested first, because the side byte and the views below read at fixed offsets.
  if (peer_message.size() != kMessageSize || peer_message.data()[0] != kSideByte) return refuse;
  crypto::View ours(state.message_.data() + 1, group::kPointSize);
  crypto::View theirs(peer_message.data() + 1, group::kPointSize);
  // An echo of our own message would let a relay agree with us on its own.
  if (crypto::constant_time_eq(ours, theirs)) return refuse;
  if (!group::is_valid_point(theirs)) return refuse;
  auto ws = group::scalarmult(state.w_, generator_s());
  if (!ws) return refuse;
  auto unblinded = group::sub(theirs, *ws);
  if (!unblinded) return refuse;
  // Refuses an identity or small-order result.
  auto k = group::scalarmult(state.x_, *unblinded);
  if (!k) return refuse;

  crypto::Sha256 transcript;
  transcript.update(crypto::sha256(state.phrase_text_));
  transcript.update(crypto::sha256(kSpake2Identity));
  // Neither side has a role, so the two points are hashed in byte order: each device then builds
  // the same transcript, whichever message it calls its own.
  bool ours_first = std::lexicographical_compare(ours.data(), ours.data() + ours.size(), theirs.data(),
                                                 theirs.data() + theirs.size());
  transcript.update(ours_first ? ours : theirs);
  transcript.update(ours_first ? theirs : ours);
  transcript.update(*k);
  crypto::Digest32 shared = transcript.finish();
  crypto::memzero(k->data(), k->size());

  const std::array<std::uint8_t, 32> no_salt{};
  auto key = crypto::hkdf_sha256(shared, no_salt, kHmacKeyLabel, kKeySize);
  crypto::memzero(shared.data(), shared.size());
  if (!key) internal_fault("HKDF of the pairing key failed");
  return std::move(*key);
}

PairResult<crypto::Digest32> compute_tag(crypto::View hmac_key, crypto::View pubkey) {
  if (pubkey.size() != kKeySize) return tl::unexpected(PairError{PairError::Kind::PubkeyLength, pubkey.size()});
  return crypto::hmac_sha256(hmac_key, pubkey);
}

// Recomputes the tag from the received pubkey. A wrong phrase, a changed pubkey and a changed tag
// all end as TagMismatch, and the constant-time comparison does not reveal how many bytes matched.
PairResult<void> verify_tag(crypto::View hmac_key, crypto::View pubkey, crypto::View tag) {
  if (pubkey.size() != kKeySize) return tl::unexpected(PairError{PairError::Kind::PubkeyLength, pubkey.size()});
  if (tag.size() != kKeySize) return tl::unexpected(PairError{PairError::Kind::TagLength, tag.size()});
  crypto::Digest32 want = crypto::hmac_sha256(hmac_key, pubkey);
  if (!crypto::constant_time_eq(want, tag)) return tl::unexpected(PairError{PairError::Kind::TagMismatch});
  return {};
}

std::string encode_b64(crypto::View bytes) { return crypto::base64_encode(bytes, crypto::Padding::Without); }

// White space around the pasted text is dropped before decoding. The length is not checked here;
// finish and verify_tag test it.
PairResult<crypto::Bytes> decode_b64(std::string_view text) {
  auto r = crypto::base64_decode(text::trim_white_space(text), crypto::Padding::Without);
  if (!r) return tl::unexpected(PairError{PairError::Kind::PeerBase64});
  return std::move(*r);
}

}  // namespace skav::cap::pair
