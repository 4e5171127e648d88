/*
 * Turns an absolute http or https URL into one canonical spelling of its host, or nothing where
 * the input is refused. url_host trims the text, cuts out the authority, checks the port and hands
 * the bare host to parse_host. A bracketed host goes on to ipv6; any other is decoded, lower-cased
 * or mapped, checked for forbidden characters, and read by ipv4 when its last label is numeric.
 * The helpers share no state, and a refusal in one ends the whole parse.
 */
#include "cap/audit_host.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"

namespace skav::cap::audit_diff {

namespace {

int hex_value(char c) { return hex_digit_value(c); }
char lower(char c) { return ascii_lower_char(c); }

// Applied after percent-decoding and mapping, so a delimiter written as "%2F" is caught here, as
// is a "%" that decoding left behind. The unsigned type keeps bytes from 0x80 up from comparing as
// negative, and so as control characters.
bool is_forbidden_domain_char(unsigned char c) {
  if (c <= 0x1f || c == 0x7f) return true;
  switch (c) {
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%': return true;
    default: return false;
  }
}

// One part of an IPv4 address: decimal, "0x" hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : s) {
    // The digit must fit the radix: "010" gives 8, while "08" is refused.
    int d;
    if (radix == 16 && ascii_hex_digit(c)) d = hex_value(c);
    else if (ascii_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    n = n * radix + d;
    // Anything this large is refused below; stop before overflowing.
    if (n > (1ull << 40)) n = 1ull << 40;
  }
  return n;
}

// Returns at least one part even for empty input, so callers may use back() unchecked; "a." gives
// "a" and an empty part. The parts are views into s and must not outlive its text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host has to be an address; one trailing dot is ignored. The all-digits test
// stands beside ipv4_number because "08" is no valid number, yet a host ending in it must be
// refused by ipv4 rather than kept as a name.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && ascii_digit(c);
  return digits || ipv4_number(last).has_value();
}

// Nothing for a failure; the dotted serialisation otherwise.
std::optional<std::string> ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes the earlier ones leave: with two parts its limit is 1 << 24.
  // So "127.1" gives 1 + (127 << 24), written as 127.0.0.1.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// Takes the text between the brackets. index is the next piece to fill; compress is the piece
// where the text after "::" starts, or -1 while no "::" has been seen.
std::optional<std::string> ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end yields a zero byte, which is no digit, colon or dot, so the look-aheads
  // below need no bounds checks.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++index;
  }
  while (p < in.size()) {
    // Guards the array: a ninth piece is refused before it is written.
    if (index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++index;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && ascii_hex_digit(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read were the first decimal part of an embedded IPv4 address, so step back
      // and read them again as decimal. The address takes two pieces, hence the limit of 6 on
      // index.
      p -= length;
      if (index > 6) return std::nullopt;
      int seen = 0;
      while (p < in.size()) {
        int piece = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (!ascii_digit(at(p))) return std::nullopt;
        while (ascii_digit(at(p))) {
          int n = at(p) - '0';
          if (piece == -1) piece = n;
          else if (piece == 0) return std::nullopt;
          else piece = piece * 10 + n;
          if (piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one piece: 1.2 becomes 1 * 0x100 + 2 = 0x0102.
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + piece);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    pieces[index] = static_cast<std::uint16_t>(value);
    ++index;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, leaving zeros in the gap. For "::1", compress
    // is 1 and index is 2, so one swap takes the 1 from piece 1 to piece 7.
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return std::nullopt;
  }
  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // An earlier piece has already written its own ":", so one more completes the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = text::percent_decode(input);
  if (!text::is_valid_utf8(domain)) return std::nullopt;
  std::string ascii;
  bool plain = true;
  for (unsigned char c : domain) plain = plain && c < 0x80;
  if (plain) {
    // ASCII without punycode labels needs no mapping beyond lower case.
    for (char c : domain) ascii.push_back(lower(c));
    for (std::string_view label : split_dots(ascii)) {
      if (label.substr(0, 4) == "xn--") plain = false;
    }
  }
  if (!plain) {
    auto mapped = text::idna_to_ascii(domain);
    if (!mapped) return std::nullopt;
    ascii = *mapped;
  }
  if (ascii.empty()) return std::nullopt;
  for (unsigned char c : ascii) {
    if (is_forbidden_domain_char(c)) return std::nullopt;
  }
  // A numeric last label commits the host to IPv4: "a.1" fails instead of passing as a name.
  if (ends_in_a_number(ascii)) return ipv4(ascii);
  return ascii;
}

}  // namespace

std::optional<std::string> url_host(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, then every tab and
  // line break.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string url;
  for (char c : raw.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') url.push_back(c);
  }
  if (url.empty() || !ascii_letter(url[0])) return std::nullopt;
  std::size_t colon = 0;
  while (colon < url.size() && (ascii_letter(url[colon]) || ascii_digit(url[colon]) || url[colon] == '+' ||
                                url[colon] == '-' || url[colon] == '.')) {
    ++colon;
  }
  if (colon == url.size() || url[colon] != ':') return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) scheme.push_back(lower(url[i]));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // Any number of slashes is skipped, even none, so "http:example.org" has the host example.org.
  std::size_t p = colon + 1;
  while (p < url.size() && (url[p] == '/' || url[p] == '\\')) ++p;
  std::size_t end = p;
  while (end < url.size() && url[end] != '/' && url[end] != '\\' && url[end] != '?' && url[end] != '#') ++end;
  std::string_view authority(url.data() + p, end - p);
  // The last "@" ends the userinfo, so "a@b@c" gives the host c.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }
  // The port starts at the first ":" outside brackets.
  std::size_t port = std::string_view::npos;
  bool bracket = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') bracket = true;
    else if (authority[i] == ']') bracket = false;
    else if (authority[i] == ':' && !bracket) {
      port = i;
      break;
    }
  }
  std::string_view host = authority.substr(0, port);
  if (host.empty()) return std::nullopt;
  if (port != std::string_view::npos) {
    std::string_view digits = authority.substr(port + 1);
    std::uint64_t n = 0;
    for (char c : digits) {
      if (!ascii_digit(c)) return std::nullopt;
      n = n * 10 + (c - '0');
      // Tested at each digit, so a long port cannot overflow n. An empty port passes, and a valid
      // one does not appear in the result.
      if (n > 65535) return std::nullopt;
    }
  }
  return parse_host(host);
}

}  // namespace skav::cap::audit_diff
