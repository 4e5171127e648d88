#pragma once
// BIP-39 mnemonics with the English word list: checking a phrase, its seed,
// and the phrase of some entropy. Phrases are secrets: they live in wiped
// buffers, and no error text quotes one.
#include <array>
#include <string_view>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"

namespace skav::user::bip39 {

// The 2048 words in list order (which is byte order).
const std::array<std::string_view, 2048>& english_words();

// The phrase normalised to NFKD and checked (12, 15, 18, 21 or 24 known
// words, valid checksum): its words joined by single spaces. The error is
// the checker's reason alone, e.g. "the mnemonic has an invalid checksum".
Result<crypto::SecretBytes> check(std::string_view phrase);
// PBKDF2-HMAC-SHA512 over a checked phrase, 2048 rounds, salt "mnemonic"
// + passphrase: 64 bytes.
crypto::SecretBytes seed(const crypto::SecretBytes& checked_phrase, std::string_view passphrase = {});
// The phrase of 16, 20, 24, 28 or 32 bytes of entropy.
Result<crypto::SecretBytes> phrase_of(crypto::View entropy);

}  // namespace skav::user::bip39
