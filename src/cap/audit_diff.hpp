// The vault-diff audit: what in a revision's pages could hurt a capability-
// URL reader. Links to domains the baseline never linked to, raw HTML that
// survives the page renderer's sanitiser, raw HTML that the sanitiser
// changes, links whose scheme runs or embeds content, and links that still
// carry template placeholders. Pure: reading the pages (from git or a
// corpus directory) and printing are the front's (src/main/commands/cap/audit_diff.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skav::cap::audit_diff {

struct AuditPage {
  std::string path;  // "/"-separated, relative to the vault or fixture side
  std::string text;
};

// In their order of listing.
enum class FindingKind : std::uint8_t { UnseenDomain, RawHtml, SanitiserStripped, DangerousScheme, DynamicUri };

// "unseen-domain", "raw-html", "sanitiser-stripped", "dangerous-scheme",
// "dynamic-uri".
std::string_view kind_name(FindingKind kind);

struct AuditFinding {
  FindingKind kind = FindingKind::UnseenDomain;
  // UnseenDomain: domain, URI. RawHtml and SanitiserStripped: tag, snippet.
  // DangerousScheme: scheme, URI. DynamicUri: URI, nothing.
  std::string first, second;
  std::string path;
  std::uint64_t line = 0;
  std::string excerpt;  // the URI or fragment cut to kExcerptBytes
  friend bool operator==(const AuditFinding&, const AuditFinding&) = default;
};

inline constexpr std::size_t kExcerptBytes = 200;
inline constexpr std::size_t kDetailBytes = 80;

// Paths compare component by component ("/" and "\" both separate them),
// each component byte-wise.
int compare_paths(std::string_view a, std::string_view b);
// Kind, its texts, path, line, excerpt.
bool finding_less(const AuditFinding& a, const AuditFinding& b);

// Every new page audited in full against the link domains of the baseline.
std::vector<AuditFinding> audit_pages(std::span<const AuditPage> baseline, std::span<const AuditPage> pages);
// One page's findings, sorted.
std::vector<AuditFinding> audit_page(const AuditPage& page, const std::set<std::string, std::less<>>& seen);
std::set<std::string, std::less<>> seen_domains(std::span<const AuditPage> pages);

// Link and image destinations of the Markdown, and bare URIs of the listed
// schemes found in every line (code blocks and front matter included);
// sorted by URI then line, duplicates dropped.
std::vector<std::pair<std::string, std::uint64_t>> extract_uris(std::string_view text);

// The URL's host for http and https, lower-cased, a leading "www." dropped.
std::optional<std::string> host_of(std::string_view uri);

// 1 + the line feeds before `offset`; past the end, the number of lines
// (at least 1).
std::uint64_t line_of_offset(std::string_view text, std::size_t offset);
// White-space runs as single spaces, ends trimmed, ASCII lower-cased.
std::string normalise_markup(std::string_view text);
// At most `n` bytes, cut at a character boundary, with "…" when cut.
std::string truncate_with_ellipsis(std::string_view text, std::size_t n);

// "[skav cap audit-diff] no findings", or the count and one line per finding.
std::string format_report(std::span<const AuditFinding> findings);

}  // namespace skav::cap::audit_diff
