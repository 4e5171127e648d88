/*
 * Makes, checks and prints the two operator secrets of capability mode. generate joins version,
 * random bytes and checksum into the 48-byte secret, encodes it and adds an Ed25519 pair;
 * render_text and render_json turn that key set into output that still holds both secrets, so
 * their caller has to wipe it. In the other direction, secret_from_env hands the variable to
 * parse_cap_secret, which decodes it and recomputes the checksum with the same secret_checksum.
 * The byte layout is spelled out in both generate and parse_cap_secret, so the two must change
 * together.
 */
#include "cap/genkey.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::cap::genkey {

namespace {

// The design references of the JSON output: fixed texts for readers of
// the JSON, not read back by anything.
constexpr std::string_view kSpecText = "skav capability-URL mode: operator secrets, printed once and never stored";
constexpr std::string_view kRotationWorkflow =
    "man skav — capability mode, rotation workflow (cap rotate, cap rotate-signing-key)";

// The result is an ordinary string that does not wipe itself; inside the JSON value it is
// wipe_strings that overwrites it.
std::string wiped_copy_text(const crypto::SecretBytes& b) { return std::string(b.text()); }

}  // namespace

std::string CapSecretError::display() const {
  switch (kind) {
    case Kind::Base64:
      return fmt::format("{} does not parse as base64 ({}) — re-run `skav cap genkey` and paste the output verbatim",
                         kSecretEnv, detail);
    case Kind::Length:
      return fmt::format("{} decodes to {} bytes but {} are required ({}) — re-run `skav cap genkey`", kSecretEnv, got,
                         kSecretBytes, kSecretLayout);
    // For this kind got is the first decoded byte, so a secret starting with 2 is reported as
    // 0x02.
    case Kind::Version:
      return fmt::format(
          "{} has version byte 0x{:02x}; this binary only understands 0x{:02x} — upgrade skav or re-run `skav cap "
          "genkey`",
          kSecretEnv, got, kSecretVersion);
    case Kind::Checksum:
      return fmt::format(
          "{} checksum mismatch — the secret appears corrupted (paste truncation, extra whitespace, or substitution); "
          "re-run `skav cap genkey` and paste the output verbatim.",
          kSecretEnv);
  }
  return {};
}

// The version is part of the authenticated message, so a damaged version byte would not match the
// checksum either. The message sits in a SecretBytes because it contains the whole random part.
Checksum secret_checksum(std::uint8_t version, crypto::View random) {
  crypto::SecretBytes message(1);
  message.data()[0] = version;
  message.append(random.data(), random.size());
  crypto::Digest32 mac = crypto::hmac_sha256(crypto::View(kChecksumLabel), message);
  Checksum out{};
  // Keeps the first 15 of the 32 MAC bytes; the full MAC is then zeroed, since it was computed
  // from the secret.
  std::copy_n(mac.begin(), out.size(), out.begin());
  crypto::memzero(mac.data(), mac.size());
  return out;
}

tl::expected<CapSecret, CapSecretError> parse_cap_secret(std::string_view text) {
  using K = CapSecretError::Kind;
  std::string_view trimmed = text::trim_white_space(text);
  // 48 bytes are exactly 16 groups of three, so a well-formed secret is 64 characters with no "="
  // at its end.
  auto raw = crypto::base64_decode_secret(trimmed, crypto::Padding::With);
  if (!raw) return tl::unexpected(CapSecretError{K::Base64, raw.error().message()});
  // This has to come before any indexing: the reads below reach up to byte 1 + 32 + 15 = 48.
  if (raw->size() != kSecretBytes) return tl::unexpected(CapSecretError{K::Length, {}, raw->size()});
  // Tested before the checksum, so that a secret of another version is reported as such and not as
  // a damaged paste.
  if (raw->data()[0] != kSecretVersion) return tl::unexpected(CapSecretError{K::Version, {}, raw->data()[0]});
  CapSecret out;
  out.version = raw->data()[0];
  out.random = crypto::SecretBytes(raw->data() + 1, kSecretRandomBytes);
  // The checksum starts at offset 33, after the version byte and the 32 random bytes.
  std::copy_n(raw->data() + 1 + kSecretRandomBytes, kSecretChecksumBytes, out.checksum.begin());
  Checksum expected = secret_checksum(out.version, out.random);
  // The comparison takes the same time wherever the first difference lies, so timing does not show
  // how much of a checksum matched.
  if (!crypto::constant_time_eq(crypto::View(expected), crypto::View(out.checksum))) {
    return tl::unexpected(CapSecretError{K::Checksum});
  }
  return out;
}

std::string signing_pubkey_string(const crypto::Ed25519PublicKey& public_key) {
  return "ed25519:" + crypto::base64url_encode(crypto::View(public_key), crypto::Padding::Without);
}

Result<CapKeys> generate() {
  CapKeys keys;
  crypto::SecretBytes random(kSecretRandomBytes);
  if (auto ok = crypto::random_bytes(random.span()); !ok) return tl::unexpected(ok.error());
  Checksum checksum = secret_checksum(kSecretVersion, random);
  keys.secret_bytes = crypto::SecretBytes(1);
  keys.secret_bytes.data()[0] = kSecretVersion;
  keys.secret_bytes.append(random.data(), random.size());
  keys.secret_bytes.append(checksum.data(), checksum.size());
  // The random part now lives on in secret_bytes, so this working copy is cleared at once.
  random.clear();
  std::string text = crypto::base64_encode(keys.secret_bytes, crypto::Padding::With);
  keys.secret = crypto::SecretBytes(text);
  // text is an ordinary string; it may be wiped only after keys.secret has taken its copy.
  wipe(text);

  auto pair = crypto::ed25519_generate();
  if (!pair) return tl::unexpected(pair.error());
  keys.public_key_bytes = pair->public_key;
  keys.public_key = crypto::base64_encode(crypto::View(pair->public_key), crypto::Padding::With);
  // The 32-byte seed gives 44 characters: ten groups of three bytes, and two left over that add
  // one "=".
  std::string seed = crypto::base64_encode(pair->seed(), crypto::Padding::With);
  keys.signing_key = crypto::SecretBytes(seed);
  wipe(seed);
  pair->secret_key.clear();
  return keys;
}

// Every line outside the two exports is blank or starts with "#", so a shell can read the whole
// output as a script. The values need no escaping, because the base64 alphabet has no single
// quote.
crypto::SecretBytes render_text(const CapKeys& keys) {
  crypto::SecretBytes out;
  auto line = [&](std::string_view s) {
    out.append(s);
    out.append("\n");
  };
  line("# skav cap genkey — capability-mode secrets");
  line("#");
  line("# Store BOTH values in a password manager (1Password, Bitwarden,");
  line("# macOS Keychain, pass, etc). They are printed to this terminal");
  line("# exactly once; skav does not write them to any file and does not");
  line("# log them. If you lose them, you will need to rotate the cohort");
  line("# (see rotation workflow).");
  line("#");
  line("# The 15-byte checksum embedded in SKAV_CAP_SECRET is a UX safeguard");
  line("# against paste-corruption — NOT a security control. An attacker who");
  line("# compromises the env var can produce a valid checksum. Protect the");
  line("# secret itself, not the checksum.");
  line("");
  // Appended piece by piece, because joining the line as a std::string would leave a copy of the
  // secret in memory that is not wiped.
  out.append("export SKAV_CAP_SECRET='");
  out.append(keys.secret.text());
  line("'");
  out.append("export SKAV_CAP_SIGNING_KEY='");
  out.append(keys.signing_key.text());
  line("'");
  line("");
  line("# Vault-signing PUBLIC key (not a secret — embed in recipients.toml");
  line("# under [vault].signing_pubkey; the build will verify on first run):");
  line("#   signing_pubkey = \"" + signing_pubkey_string(keys.public_key_bytes) + "\"");
  return out;
}

json::Value render_json(const CapKeys& keys) {
  json::Value::Object secret;
  secret["checksum_framing"] = "UX safeguard (paste-corruption detection), not a security control";
  secret["env"] = kSecretEnv;
  secret["layout"] = "version:1 || random:32 || checksum:15 (HMAC-SHA256, truncated)";
  secret["value"] = wiped_copy_text(keys.secret);
  secret["version"] = kSecretVersion;
  json::Value::Object signing;
  signing["algorithm"] = "Ed25519 (RFC 8032)";
  signing["env"] = kSigningKeyEnv;
  signing["public_key"] = keys.public_key;
  signing["value"] = wiped_copy_text(keys.signing_key);
  json::Value::Object storage;
  storage["instructions"] =
      "Store both values in a password manager; skav prints them once and never writes them to disk.";
  storage["rotation_workflow"] = kRotationWorkflow;
  json::Value::Object root;
  root["command"] = "skav cap genkey";
  // Moved, since a copied object would leave a second set of secret strings that wipe_strings on
  // the returned value cannot reach.
  root["secret"] = std::move(secret);
  root["signing_key"] = std::move(signing);
  root["spec"] = kSpecText;
  root["storage"] = std::move(storage);
  return root;
}

// The order matters: clear sets the size to 0, after which memzero would have nothing to
// overwrite.
void wipe(std::string& s) {
  crypto::memzero(s.data(), s.size());
  s.clear();
}

// Walks arrays and objects recursively. Object keys are left alone, and each string keeps its
// length but holds NUL bytes, so the value must be written out before this call.
void wipe_strings(json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::String: {
      // The value itself is not const; only the accessor is.
      auto& s = const_cast<std::string&>(v.as_string());
      crypto::memzero(s.data(), s.size());
      break;
    }
    case json::Value::Kind::Array:
      for (json::Value& item : v.as_array()) wipe_strings(item);
      break;
    case json::Value::Kind::Object:
      for (auto& [key, item] : v.as_object()) wipe_strings(item);
      break;
    default: break;
  }
}

Result<CapSecret> secret_from_env(std::string_view unset_message) {
  // data() serves as a C string only because kSecretEnv views a whole literal, which ends in a
  // NUL.
  const char* raw = std::getenv(kSecretEnv.data());
  // A variable that is set but empty passes this test and is rejected by parse_cap_secret instead.
  if (!raw || !text::is_valid_utf8(raw)) return fail(std::string(unset_message));
  auto secret = parse_cap_secret(raw);
  if (!secret) return fail(secret.error().to_error().context("SKAV_CAP_SECRET is invalid"));
  return std::move(*secret);
}

}  // namespace skav::cap::genkey
