// Capability URLs: <scheme>://<host>/c/<path-cap>/<slug>.html, optionally
// with the reader's key in the fragment ("#k=" or "#k1="). Every part is
// checked before the text is built, so a URL that carries a key never
// carries anything that could send it elsewhere. Also the site URL they
// are built on, as the verbs read it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "base/error.hpp"

namespace skav::cap::url {

inline constexpr std::size_t kPathCapMinChars = 10;
inline constexpr std::size_t kPathCapMaxChars = 26;
inline constexpr std::size_t kFragmentKeyChars = 43;

struct CapUrlError {
  enum class Kind {
    MissingAuthority,
    MissingCapPrefix,
    PathTooShort,
    PathCapEmpty,
    PathCapLength,
    PathCapCharset,
    SlugMissingSuffix,
    SlugEmpty,
    SlugContainsReserved,
    QueryNotAllowed,
    FragmentPrefix,
    FragmentKeyLength,
    FragmentKeyCharset,
  };
  explicit CapUrlError(Kind k, std::size_t len = 0, char32_t c = 0, std::string p = {})
      : kind(k), length(len), character(c), prefix(std::move(p)) {}
  Kind kind;
  std::size_t length;  // PathCapLength, FragmentKeyLength
  char32_t character;  // PathCapCharset, FragmentKeyCharset
  std::string prefix;  // FragmentPrefix
  std::string display() const;
  // The URL (or the site it is built on) was given in a form that is not one.
  Error to_error() const { return Error(display()).with_kind(ErrorKind::Usage); }
  friend bool operator==(const CapUrlError&, const CapUrlError&) = default;
};

template <class T>
using UrlResult = tl::expected<T, CapUrlError>;

// A scheme of ASCII letters, digits, "+", "-" and ".".
UrlResult<void> check_scheme(std::string_view scheme);
// A non-empty host (a port after ":" is fine) without "/", controls,
// blanks, or any of "?", "#", "@" and "\": each of those would end the
// authority early or move it (`https://wiki@evil` sends the reader, and
// the key in the fragment, to `evil`).
UrlResult<void> check_host(std::string_view host);
// 10 to 26 characters of the upper-case Crockford alphabet.
UrlResult<void> check_path_cap(std::string_view path_cap);
// The slug checked, without one trailing ".html".
UrlResult<std::string_view> normalise_slug(std::string_view slug);
// 43 characters of base64url: 32 bytes without padding.
UrlResult<void> check_fragment_key(std::string_view key);

UrlResult<std::string> render_cap_url(std::string_view scheme, std::string_view host, std::string_view path_cap,
                                      std::string_view slug);
UrlResult<std::string> render_delegated_url(std::string_view scheme, std::string_view host, std::string_view path_cap,
                                            std::string_view slug, std::string_view key);
UrlResult<std::string> render_split_key_url(std::string_view scheme, std::string_view host, std::string_view path_cap,
                                            std::string_view slug, std::string_view key_part);

struct SiteUrl {
  std::string scheme;
  std::string host;
};
// `--site-url` / SKAV_CAP_SITE_URL as invite reads it: trimmed, trailing
// slashes removed, split at the first "://". Fails with the message to
// show.
Result<SiteUrl> parse_site_url(std::string_view value);
// SKAV_CAP_SITE_URL as `finalise --rotate-grant` reads it: split at the
// first "://" as it stands. Empty optional on a value of the wrong form.
std::optional<SiteUrl> split_site_url(std::string_view value);

}  // namespace skav::cap::url
