/*
 * Looks through Markdown pages for links and HTML that deserve attention, using a set of baseline
 * pages to decide which web hosts are already known. audit_pages collects the baseline hosts with
 * seen_domains, then runs audit_page on each page; both gather URIs through uris_of, so the two
 * sides are read alike. audit_page also takes HTML fragments and compares each with what
 * render::clean_html leaves of it. Findings are sorted with finding_less, and format_report turns
 * them into text, reading first and second according to the kind.
 */
#include "cap/audit_diff.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "cap/audit_host.hpp"
#include "markdown/events.hpp"
#include "render/sanitise.hpp"

namespace skav::cap::audit_diff {

namespace {

// Any one of these inside a URI makes it dynamic, even without its matching partner.
constexpr std::array<std::string_view, 5> kTemplateMarkers = {"{{", "}}", "${", "<%", "%>"};
// Each scheme here must also be in kBareUriSchemes, or it would be noticed only in links and
// images and not in running text.
constexpr std::array<std::string_view, 5> kDangerousSchemes = {"data", "file", "about", "vbscript", "javascript"};
constexpr std::array<std::string_view, 7> kBareUriSchemes = {"data",  "file",     "http",      "about",
                                                             "https", "vbscript", "javascript"};
// These are matched against a lower-cased line, so they must be lower case themselves. The
// trailing space in some keeps them from matching the start of a longer name, as "<link " would
// otherwise match "<linked".
constexpr std::array<std::string_view, 16> kRawHtmlNeedles = {
    "<script", "<iframe", "<object", "<embed",  "<svg",   "<math",     "<base ",    "<meta ",
    "<link ",  "<style",  "<form ",  "<button", "<frame", "<frameset", "<noscript", "<xmp"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

markdown::Options audit_options() {
  markdown::Options o;
  o.tables = true;
  o.strikethrough = true;
  o.tasklists = true;
  o.metadata_blocks = true;
  o.footnotes = true;
  o.heading_attributes = true;
  o.math = true;
  o.alerts = true;
  o.definition_lists = true;
  o.smart_punctuation = true;
  return o;
}

// The lines of a text: split at LF, a trailing CR removed; a final line
// feed does not open another line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::uint64_t number = 1;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t stop = end == std::string_view::npos ? text.size() : end;
    std::string_view line = text.substr(start, stop - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line, number++);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// Brackets split tokens as white space does, so the target in [text](target) comes out without its
// parentheses.
bool is_token_separator(char32_t c) {
  return text::is_white_space(c) || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']';
}

bool is_trailing_punctuation(char c) {
  return c == '!' || c == '"' || c == '\'' || c == ')' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?';
}

// Cuts each line into tokens and keeps those whose part before the first colon is a listed scheme,
// in any letter case. Closing punctuation is dropped afterwards, so the full stop of a sentence is
// not part of the URI. The plain word "data:" therefore comes out as "data", which audit_page
// passes over because it has no colon left.
void scan_bare_uris(std::string_view text, std::vector<std::pair<std::string, std::uint64_t>>& out) {
  for_each_line(text, [&](std::string_view line, std::uint64_t number) {
    auto take = [&](std::string_view token) {
      if (token.empty()) return;
      std::size_t colon = token.find(':');
      if (colon == std::string_view::npos || colon == 0) return;
      if (!listed(kBareUriSchemes, text::ascii_lower(token.substr(0, colon)))) return;
      while (!token.empty() && is_trailing_punctuation(token.back())) token.remove_suffix(1);
      if (!token.empty()) out.emplace_back(std::string(token), number);
    };
    std::size_t start = 0;
    auto codes = text::code_points(line);
    for (auto it = codes.begin(); it != codes.end(); ++it) {
      // A code point that is not valid never separates, so stray bytes stay inside their token.
      if (it.valid() && is_token_separator(*it)) {
        take(line.substr(start, it.offset() - start));
        start = it.offset() + it.length();
      }
    }
    // The last token has no separator after it, so it is taken here.
    take(line.substr(start));
  });
}

// Events supply link and image targets without a listed scheme, such as relative or templated
// ones; the line scan supplies URIs in text the parser does not report as links. A target found
// both ways on one line is kept once, while the same URI on two lines gives two entries.
std::vector<std::pair<std::string, std::uint64_t>> uris_of(std::string_view text, const markdown::Document& doc) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const markdown::Event& e : doc.events()) {
    if (e.kind == markdown::EventKind::Start && (e.tag == markdown::Tag::Link || e.tag == markdown::Tag::Image) &&
        !e.text.empty()) {
      out.emplace_back(std::string(e.text), line_of_offset(text, e.start));
    }
  }
  scan_bare_uris(text, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Gives the lower-case name after the first "<", with one leading slash dropped: "</Script >"
// gives "script" and "<svg/x>" gives "svg". Without a "<", or with no name after it, the result is
// "fragment".
std::string tag_of(std::string_view fragment) {
  std::size_t lt = fragment.find('<');
  if (lt == std::string_view::npos) return "fragment";
  std::string_view rest = fragment.substr(lt + 1);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::size_t end = rest.size();
  auto codes = text::code_points(rest);
  for (auto it = codes.begin(); it != codes.end(); ++it) {
    if ((it.valid() && text::is_white_space(*it)) || *it == '>' || *it == '/') {
      end = it.offset();
      break;
    }
  }
  std::string name = text::ascii_lower(rest.substr(0, end));
  return name.empty() ? "fragment" : name;
}

void add(std::vector<AuditFinding>& out, FindingKind kind, std::string first, std::string second, const AuditPage& page,
         std::uint64_t line, std::string_view offending) {
  out.push_back(AuditFinding{kind, std::move(first), std::move(second), page.path, line,
                             truncate_with_ellipsis(offending, kExcerptBytes)});
}

// Combines the HTML the parser reports with a plain search of every line, which also finds tags
// the parser treats as ordinary text or code. The search takes only the first match of each needle
// in a line.
std::vector<std::pair<std::string, std::uint64_t>> html_fragments(std::string_view text,
                                                                  const markdown::Document& doc) {
  std::vector<std::pair<std::string, std::uint64_t>> pairs;
  auto keep = [&](std::string_view fragment, std::uint64_t line) {
    // Trimming comes before the comparison, so an HTML event that ends in a line feed equals the
    // same tag found by the line search.
    fragment = text::trim_white_space(fragment);
    if (fragment.empty()) return;
    std::pair<std::string, std::uint64_t> p(std::string(fragment), line);
    if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) pairs.push_back(std::move(p));
  };
  for (const markdown::Event& e : doc.events()) {
    if (e.kind == markdown::EventKind::Html || e.kind == markdown::EventKind::InlineHtml) {
      keep(e.text, line_of_offset(text, e.start));
    }
  }
  for_each_line(text, [&](std::string_view line, std::uint64_t number) {
    std::string lowered = text::ascii_lower(line);
    for (std::string_view needle : kRawHtmlNeedles) {
      // The offset found in the lowered copy is used on the original line, which relies on
      // lower-casing leaving every byte in its place. A "<frameset>" tag matches "<frame" as well;
      // both give the same fragment and keep drops the second.
      std::size_t at = lowered.find(needle);
      if (at == std::string::npos) continue;
      // A tag that is not closed on its line runs to the end of that line.
      std::size_t gt = line.find('>', at);
      keep(line.substr(at, gt == std::string_view::npos ? std::string_view::npos : gt - at + 1), number);
    }
  });
  return pairs;
}

markdown::Document parse(std::string_view text) { return markdown::parse(text, audit_options()); }

}  // namespace

std::string_view kind_name(FindingKind kind) {
  switch (kind) {
    case FindingKind::UnseenDomain: return "unseen-domain";
    case FindingKind::RawHtml: return "raw-html";
    case FindingKind::SanitiserStripped: return "sanitiser-stripped";
    case FindingKind::DangerousScheme: return "dangerous-scheme";
    case FindingKind::DynamicUri: return "dynamic-uri";
  }
  return {};
}

// Compares part by part, with both slashes as separators, so a directory's files stay together:
// "a/x" comes before "a-b/x", although "-" sorts before "/" as a byte. A path that is the
// beginning of another comes first, and "/a//b" equals "a/b".
int compare_paths(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) {
    std::size_t cut = s.find_first_of("/\\");
    std::string_view part = s.substr(0, cut);
    s = cut == std::string_view::npos ? std::string_view() : s.substr(cut + 1);
    return part;
  };
  // Empty components (a doubled or leading separator) are not components.
  auto skip_empty = [&](std::string_view& s) {
    while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  };
  skip_empty(a);
  skip_empty(b);
  while (!a.empty() && !b.empty()) {
    std::string_view pa = next(a), pb = next(b);
    if (int c = pa.compare(pb); c != 0) return c < 0 ? -1 : 1;
    skip_empty(a);
    skip_empty(b);
  }
  if (a.empty() && b.empty()) return 0;
  return a.empty() ? -1 : 1;
}

// Kind comes first, so a report groups findings by kind across pages, then by first and second.
// Path and line only order findings that agree on those.
bool finding_less(const AuditFinding& a, const AuditFinding& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  if (int c = a.first.compare(b.first); c != 0) return c < 0;
  if (int c = a.second.compare(b.second); c != 0) return c < 0;
  if (int c = compare_paths(a.path, b.path); c != 0) return c < 0;
  if (a.line != b.line) return a.line < b.line;
  return a.excerpt < b.excerpt;
}

// Counts the line feeds before the offset. At or past the end it gives the last line instead: for
// "a\nb\n", offset 4 gives 2, where counting line feeds would give 3. An empty text gives 1.
std::uint64_t line_of_offset(std::string_view text, std::size_t offset) {
  if (offset < text.size()) {
    return 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + offset, '\n'));
  }
  std::uint64_t lines = 0;
  for_each_line(text, [&](std::string_view, std::uint64_t) { ++lines; });
  return std::max<std::uint64_t>(lines, 1);
}

// Joins the words of a text with single spaces and lower-cases it, so that audit_page does not
// take a change of spacing or letter case for something stripped. While start is npos the scan
// stands between words, which also drops white space at both ends.
std::string normalise_markup(std::string_view s) {
  std::string out;
  std::size_t start = std::string_view::npos;
  auto flush = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    if (!out.empty()) out.push_back(' ');
    out.append(s.substr(start, end - start));
    start = std::string_view::npos;
  };
  auto codes = text::code_points(s);
  for (auto it = codes.begin(); it != codes.end(); ++it) {
    if (it.valid() && text::is_white_space(*it)) flush(it.offset());
    else if (start == std::string_view::npos) start = it.offset();
  }
  flush(s.size());
  return text::ascii_lower(out);
}

// The cut moves back while it stands on a UTF-8 continuation byte, so no character is split: "aé"
// has 3 bytes, and with n = 2 it becomes "a…". The ellipsis comes on top of n.
std::string truncate_with_ellipsis(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t cut = n;
  while (cut > 0 && text::is_continuation(static_cast<unsigned char>(s[cut]))) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

std::optional<std::string> host_of(std::string_view uri) {
  auto host = url_host(uri);
  if (!host) return std::nullopt;
  std::string h = text::ascii_lower(*host);
  if (h.starts_with("www.")) h.erase(0, 4);
  return h;
}

std::vector<std::pair<std::string, std::uint64_t>> extract_uris(std::string_view text) {
  return uris_of(text, parse(text));
}

std::set<std::string, std::less<>> seen_domains(std::span<const AuditPage> pages) {
  std::set<std::string, std::less<>> seen;
  for (const AuditPage& page : pages) {
    for (const auto& [uri, line] : extract_uris(page.text)) {
      if (auto h = host_of(uri)) seen.insert(std::move(*h));
    }
  }
  return seen;
}

std::vector<AuditFinding> audit_page(const AuditPage& page, const std::set<std::string, std::less<>>& seen) {
  std::vector<AuditFinding> out;
  markdown::Document doc = parse(page.text);
  for (const auto& [uri, line] : uris_of(page.text, doc)) {
    // Checked first and ends the work on this URI, because a placeholder may stand where the
    // scheme or host should be, and neither could then be judged.
    bool dynamic = std::any_of(kTemplateMarkers.begin(), kTemplateMarkers.end(),
                               [&](std::string_view m) { return uri.find(m) != std::string::npos; });
    if (dynamic) {
      add(out, FindingKind::DynamicUri, uri, {}, page, line, uri);
      continue;
    }
    std::size_t colon = uri.find(':');
    // Relative targets and fragments have no scheme, so there is nothing more to check.
    if (colon == std::string::npos || colon == 0) continue;
    std::string scheme = text::ascii_lower(std::string_view(uri).substr(0, colon));
    // These are reported whether or not the baseline uses them; seen matters only for the http and
    // https branch below.
    if (listed(kDangerousSchemes, scheme)) {
      add(out, FindingKind::DangerousScheme, scheme, uri, page, line, uri);
    } else if (scheme == "http" || scheme == "https") {
      auto host = host_of(uri);
      if (host && !seen.contains(*host)) add(out, FindingKind::UnseenDomain, *host, uri, page, line, uri);
    }
  }
  for (const auto& [fragment, line] : html_fragments(page.text, doc)) {
    std::string cleaned = render::clean_html(fragment);
    std::string tag = tag_of(fragment);
    std::string snippet = truncate_with_ellipsis(fragment, kExcerptBytes);
    // The two tests are independent. A fragment removed whole gives only SanitiserStripped, one
    // left as it was gives only RawHtml, and one that is changed but not emptied gives both.
    if (normalise_markup(fragment) != normalise_markup(cleaned)) {
      add(out, FindingKind::SanitiserStripped, tag, snippet, page, line, fragment);
    }
    if (!text::trim_white_space(cleaned).empty()) {
      add(out, FindingKind::RawHtml, tag, snippet, page, line, fragment);
    }
  }
  std::sort(out.begin(), out.end(), finding_less);
  return out;
}

std::vector<AuditFinding> audit_pages(std::span<const AuditPage> baseline, std::span<const AuditPage> pages) {
  auto seen = seen_domains(baseline);
  std::vector<AuditFinding> out;
  // Hosts found here are not added to seen, so a new host is reported at each place it occurs
  // rather than once.
  for (const AuditPage& page : pages) {
    auto found = audit_page(page, seen);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  // Each page's findings are already sorted, but by kind first, so the joined list has to be
  // sorted again.
  std::sort(out.begin(), out.end(), finding_less);
  return out;
}

std::string format_report(std::span<const AuditFinding> findings) {
  if (findings.empty()) return "[skav cap audit-diff] no findings\n";
  std::string out = fmt::format("[skav cap audit-diff] {} finding(s)\n", findings.size());
  for (const AuditFinding& f : findings) {
    std::string detail;
    switch (f.kind) {
      case FindingKind::UnseenDomain:
        detail = f.first + " (" + truncate_with_ellipsis(f.second, kDetailBytes) + ")";
        break;
      case FindingKind::RawHtml:
      case FindingKind::SanitiserStripped: detail = "<" + f.first + ">"; break;
      case FindingKind::DangerousScheme:
        detail = f.first + ": " + truncate_with_ellipsis(f.second, kDetailBytes);
        break;
      case FindingKind::DynamicUri: detail = truncate_with_ellipsis(f.first, kDetailBytes); break;
    }
    // Page paths and texts may hold control characters; none reaches the
    // terminal as such.
    out += fmt::format("  {}:{} {} {}\n", text::for_terminal(f.path), f.line, kind_name(f.kind),
                       text::for_terminal(detail));
  }
  return out;
}

}  // namespace skav::cap::audit_diff
