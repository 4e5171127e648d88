/*
 * Builds capability URLs out of parts that have each been checked, and splits the site URL that
 * supplies the scheme and host. The three public render functions differ only in the fragment
 * prefix they pass to the shared render, which runs the checks and stops at the first failure
 * before any text is joined. Splitting a site URL only finds its two halves; their characters are
 * checked when a URL is rendered from them.
 */
#include "cap/url.hpp"

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "cap/crockford.hpp"
#include "config/common.hpp"

namespace skav::cap::url {

namespace {

using K = CapUrlError::Kind;

constexpr std::string_view kSiteUrlRequired =
    "skav cap invite requires a canonical site URL: pass --site-url <URL> or set SKAV_CAP_SITE_URL=<URL> in the "
    "environment";
constexpr std::string_view kSiteUrlForm = "--site-url must be of the form <scheme>://<host>";

// For the kinds whose message needs no detail; length, character and prefix keep their defaults.
tl::unexpected<CapUrlError> err(K kind) { return tl::unexpected(CapUrlError{kind}); }

// Takes a code point, not a byte: in UTF-8 "À" is C3 80, and a test on bytes would refuse its
// second byte as a C1 control.
bool is_c1_or_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_base64url_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An empty fragment_prefix means a URL without a key. When several parts are bad, the order of the
// checks decides which error the caller sees: scheme, host, path-cap, slug, then key.
UrlResult<std::string> render(std::string_view scheme, std::string_view host, std::string_view path_cap,
                              std::string_view slug, std::string_view fragment_prefix, std::string_view key) {
  if (auto ok = check_scheme(scheme); !ok) return tl::unexpected(ok.error());
  if (auto ok = check_host(host); !ok) return tl::unexpected(ok.error());
  if (auto ok = check_path_cap(path_cap); !ok) return tl::unexpected(ok.error());
  auto placed = normalise_slug(slug);
  if (!placed) return tl::unexpected(placed.error());
  // Without a prefix the key is empty too and would fail the length check, so it is neither
  // checked nor appended.
  if (!fragment_prefix.empty()) {
    if (auto ok = check_fragment_key(key); !ok) return tl::unexpected(ok.error());
  }
  std::string out;
  // The 16 covers the fixed text at its longest: "://" 3, "/c/" 3, "/" 1, ".html" 5 and "#k1=" 4.
  out.reserve(scheme.size() + host.size() + path_cap.size() + placed->size() + key.size() + 16);
  out.append(scheme).append("://").append(host).append("/c/").append(path_cap);
  out.append("/").append(*placed).append(".html");
  if (!fragment_prefix.empty()) out.append(fragment_prefix).append(key);
  return out;
}

}  // namespace

std::string CapUrlError::display() const {
  switch (kind) {
    case K::MissingAuthority: return "URL has no scheme://host authority";
    case K::MissingCapPrefix: return "path does not start with `/c/`";
    case K::PathTooShort: return "path has fewer segments than `/c/<path-cap>/<slug>.html`";
    case K::PathCapEmpty: return "path-cap segment is empty";
    case K::PathCapLength:
      return fmt::format("path-cap length {} chars is outside the [{}, {}] range", length, kPathCapMinChars,
                         kPathCapMaxChars);
    case K::PathCapCharset: return "path-cap contains non-Crockford character " + config::quoted_char(character);
    case K::SlugMissingSuffix: return "slug does not end in `.html`";
    case K::SlugEmpty: return "slug is empty";
    case K::SlugContainsReserved: return "slug contains `?`, `#`, or control chars";
    case K::QueryNotAllowed: return "query strings are not allowed on capability URLs";
    case K::FragmentPrefix: return fmt::format("fragment prefix `{}` is not one of `k=` / `k1=`", prefix);
    case K::FragmentKeyLength:
      return fmt::format("fragment key is {} chars, expected exactly {}", length, kFragmentKeyChars);
    case K::FragmentKeyCharset: return "fragment contains non-base64url character " + config::quoted_char(character);
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new kind lacks its message.
  return {};
}

// Goes byte by byte, which is enough here: every byte of a non-ASCII character falls outside the
// allowed ranges.
UrlResult<void> check_scheme(std::string_view scheme) {
  if (scheme.empty()) return err(K::MissingAuthority);
  for (char c : scheme) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return err(K::MissingAuthority);
  }
  return {};
}

UrlResult<void> check_host(std::string_view host) {
  if (host.empty()) return err(K::MissingAuthority);
  for (char32_t c : text::code_points(host)) {
    if (c == ' ' || is_c1_or_control(c)) return err(K::MissingAuthority);
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return err(K::MissingAuthority);
  }
  return {};
}

UrlResult<void> check_path_cap(std::string_view path_cap) {
  // Counts code points, so the length in the message is in characters as a reader sees them in the
  // text, not in bytes. Length is checked before the alphabet, so a short path-cap with a bad
  // character reports its length.
  std::size_t n = text::count_code_points(path_cap);
  if (n < kPathCapMinChars || n > kPathCapMaxChars) return tl::unexpected(CapUrlError{K::PathCapLength, n});
  for (char32_t c : text::code_points(path_cap)) {
    if (!is_crockford_char(c)) return tl::unexpected(CapUrlError{K::PathCapCharset, 0, c});
  }
  return {};
}

// The result is a view into the caller's text and must not outlive it.
UrlResult<std::string_view> normalise_slug(std::string_view slug) {
  if (slug.empty()) return err(K::SlugEmpty);
  if (slug.find_first_of("#?") != std::string_view::npos) return err(K::SlugContainsReserved);
  for (char32_t c : text::code_points(slug)) {
    if (is_c1_or_control(c)) return err(K::SlugContainsReserved);
  }
  // Inner slashes are allowed, so "a/b" passes, while "/a", "a/" and "a//b" would put an empty
  // segment in the path or an empty file name before ".html".
  if (slug.front() == '/' || slug.back() == '/' || slug.find("//") != std::string_view::npos) {
    return err(K::SlugContainsReserved);
  }
  static constexpr std::string_view kSuffix = ".html";
  // Lets "notes" and "notes.html" render the same URL, since render appends the suffix itself. One
  // suffix is removed: "a.html.html" becomes "a.html".
  if (slug.size() >= kSuffix.size() && slug.substr(slug.size() - kSuffix.size()) == kSuffix) {
    slug.remove_suffix(kSuffix.size());
  }
  return slug;
}

// The error carries the length or the one offending character, not the key, so showing it does not
// reveal the whole secret.
UrlResult<void> check_fragment_key(std::string_view key) {
  std::size_t n = text::count_code_points(key);
  if (n != kFragmentKeyChars) return tl::unexpected(CapUrlError{K::FragmentKeyLength, n});
  for (char32_t c : text::code_points(key)) {
    if (!is_base64url_char(c)) return tl::unexpected(CapUrlError{K::FragmentKeyCharset, 0, c});
  }
  return {};
}

UrlResult<std::string> render_cap_url(std::string_view scheme, std::string_view host, std::string_view path_cap,
                                      std::string_view slug) {
  return render(scheme, host, path_cap, slug, {}, {});
}

UrlResult<std::string> render_delegated_url(std::string_view scheme, std::string_view host, std::string_view path_cap,
                                            std::string_view slug, std::string_view key) {
  return render(scheme, host, path_cap, slug, "#k=", key);
}

UrlResult<std::string> render_split_key_url(std::string_view scheme, std::string_view host, std::string_view path_cap,
                                            std::string_view slug, std::string_view key_part) {
  return render(scheme, host, path_cap, slug, "#k1=", key_part);
}

Result<SiteUrl> parse_site_url(std::string_view value) {
  std::string_view s = text::trim_white_space(value);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // A blank value, or one of slashes alone, gets the message that asks for a site URL, not the one
  // about its form.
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

}  // namespace skav::cap::url
