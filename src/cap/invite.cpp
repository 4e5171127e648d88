#include "cap/invite.hpp"

#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "cap/crockford.hpp"
#include "config/common.hpp"

namespace skav::cap::invite {

namespace {

constexpr std::string_view kSiteUrlRequired =
    "skav cap invite requires a canonical site URL: pass --site-url <URL> or set SKAV_CAP_SITE_URL=<URL> in the "
    "environment";
constexpr std::string_view kSiteUrlForm = "--site-url must be of the form <scheme>://<host>";

// Moves a text into a wiped buffer, wiping the text.
crypto::SecretBytes into_secret(std::string& text) {
  crypto::SecretBytes out(text);
  crypto::memzero(text.data(), text.size());
  text.clear();
  return out;
}

}  // namespace

Status system_random(std::span<std::uint8_t> out) { return crypto::random_bytes(out); }

Result<std::string> new_grant_id(const RandomSource& random) {
  std::array<std::uint8_t, kGrantIdRandomChars> bytes{};
  if (auto ok = random(bytes); !ok) return tl::unexpected(ok.error());
  std::string id = "g_";
  for (std::uint8_t b : bytes) id += kCrockford[b & 31];
  return id;
}

Result<RecipientKeypair> generate_recipient_keypair(const RandomSource& random) {
  RecipientKeypair pair;
  pair.private_key = crypto::SecretBytes(crypto::x25519_key_size);
  if (auto ok = random(pair.private_key.span()); !ok) return tl::unexpected(ok.error());
  auto pub = crypto::x25519_public_from_secret(pair.private_key);
  if (!pub) return tl::unexpected(pub.error());
  pair.public_key = *pub;
  return pair;
}

std::string recipient_string(const crypto::X25519PublicKey& public_key) {
  return std::string(kRecipientPrefix) + crypto::base64url_encode(crypto::View(public_key), crypto::Padding::Without);
}

crypto::SecretBytes encode_private_key(crypto::SecretBytes& private_key) {
  std::string text = crypto::base64url_encode(private_key, crypto::Padding::Without);
  private_key.clear();
  return into_secret(text);
}

Result<SplitKey> split_private_key(crypto::SecretBytes& private_key, const RandomSource& random) {
  crypto::SecretBytes pad(private_key.size());
  if (auto ok = random(pad.span()); !ok) {
    private_key.clear();
    return tl::unexpected(ok.error());
  }
  crypto::SecretBytes masked(private_key.size());
  for (std::size_t i = 0; i < masked.size(); ++i) masked.data()[i] = private_key.data()[i] ^ pad.data()[i];
  private_key.clear();
  std::string h1 = crypto::base64url_encode(masked, crypto::Padding::Without);
  std::string h2 = crypto::base64url_encode(pad, crypto::Padding::Without);
  return SplitKey{into_secret(h1), into_secret(h2)};
}

Result<std::string> new_cohort_salt(const RandomSource& random) {
  std::array<std::uint8_t, 32> bytes{};
  if (auto ok = random(bytes); !ok) return tl::unexpected(ok.error());
  return crypto::base64url_encode(crypto::View(bytes), crypto::Padding::Without);
}

std::string DurationError::display() const {
  switch (kind) {
    case Kind::Invalid: return fmt::format("invalid --expires value {}: {}", config::quoted(text), reason);
    case Kind::BelowMinimum:
      return fmt::format("--expires {} is below the minimum of {}s", config::quoted(text), kMinExpirySeconds);
    case Kind::AboveMaximum: return fmt::format("--expires {} exceeds the maximum of 90 days", config::quoted(text));
  }
  return {};
}

tl::expected<std::uint64_t, DurationError> parse_expiry_duration(std::string_view typed) {
  using K = DurationError::Kind;
  auto invalid = [&](std::string reason) {
    return tl::unexpected(DurationError{K::Invalid, std::string(typed), std::move(reason)});
  };
  std::string_view s = text::trim_white_space(typed);
  if (s.empty()) return invalid("empty duration");
  std::uint64_t unit = 3600;
  switch (s.back()) {
    case 's':
      unit = 1;
      s.remove_suffix(1);
      break;
    case 'm':
      unit = 60;
      s.remove_suffix(1);
      break;
    case 'h':
      unit = 3600;
      s.remove_suffix(1);
      break;
    case 'd':
      unit = 86400;
      s.remove_suffix(1);
      break;
    default: break;
  }
  s = text::trim_white_space(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t number = 0;
  if (s.empty() || s.front() < '0' || s.front() > '9') return invalid("non-numeric quantity");
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
  if (ec != std::errc() || end != s.data() + s.size()) return invalid("non-numeric quantity");
  if (number > UINT64_MAX / unit) return invalid("duration overflow");
  std::uint64_t seconds = number * unit;
  if (seconds < kMinExpirySeconds) return tl::unexpected(DurationError{K::BelowMinimum, std::string(typed)});
  if (seconds > kMaxExpirySeconds) return tl::unexpected(DurationError{K::AboveMaximum, std::string(typed)});
  return seconds;
}

Result<std::int64_t> unix_now() {
  auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (since.count() < 0) return fail("system clock is before UNIX epoch");
  return static_cast<std::int64_t>(since.count());
}

std::string format_utc_timestamp(std::int64_t unix_seconds) { return time::utc_timestamp(unix_seconds); }

Result<SiteUrl> parse_site_url(std::string_view value) {
  std::string_view s = text::trim_white_space(value);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return fail(std::string(kSiteUrlRequired));
  auto parts = split_site_url(s);
  if (!parts) return fail(std::string(kSiteUrlForm));
  return std::move(*parts);
}

std::optional<SiteUrl> split_site_url(std::string_view value) {
  std::size_t at = value.find("://");
  if (at == std::string_view::npos || at == 0 || at + 3 == value.size()) return std::nullopt;
  return SiteUrl{std::string(value.substr(0, at)), std::string(value.substr(at + 3))};
}

std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace skav::cap::invite
