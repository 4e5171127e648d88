/*
 * Answers whether a user may read or edit a page by building a TVL theory and reasoning over it.
 * assemble_theory stacks the built-in defaults, the vault's policy file, the filtered page blocks
 * and a last block of runtime facts; evaluate runs the reasoner, looks for the conclusion that
 * spells the question, and lets a proven prohibition overrule it. check_permission and
 * title_visibility draw their answers from that evaluation. User and page names enter rule text
 * through an escape and are looked up in conclusions through the matching symbol form, so both
 * forms must drop and mark the same characters. Scopes and the visibility mode are read from the
 * policy text line by line, without the reasoner.
 */
#include "acl/acl.hpp"

#include <re2/re2.h>

#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/fs/fs.hpp"
#include "base/log.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "scanner/names.hpp"
#include "scanner/sanitise.hpp"

namespace skav::acl {

namespace {

// Relative to the vault root; it also serves as the policy block's source_file, so warnings show
// this short path.
constexpr std::string_view kPolicyRel = ".skav/collab/access.tvl";

// A last line without a newline counts too: "a\nb" and "a\nb\n" both give 2, and empty text gives
// 0.
std::uint32_t line_count(std::string_view text) {
  std::uint32_t n = 0;
  for (char c : text)
    if (c == '\n') ++n;
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

// Lines of a text: a "\r" before the "\n" belongs to the break.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // "a\n\nb" yields "a", "" and "b", while "a\n" yields just "a". The lines are views into the
  // text, so a callback that keeps them depends on the text staying unchanged.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// Compiled once, on first use. The pattern is tried on one line at a time and tied to its start,
// so (given (owner "ann")) matches after leading blanks, but a rule with (owner ...) in its body
// does not.
const RE2& owner_fact_pattern() {
  static const RE2 re(R"(^\s*\(given\s+\(owner\s[^)]*\)\s*\))");
  return re;
}
// Captures the window name, start and end from text like (given (during (launch) 100 200)). Bounds
// have to be plain digits, so windows with -inf, a variable or a moment form are passed over.
const RE2& during_pattern() {
  static const RE2 re(R"(\(given\s+\(during\s+\((\S+)\)\s+(\d+)\s+(\d+)\s*\)\s*\))");
  return re;
}

// A window name is written bare into the runtime facts, so only a name
// that reads back as one plain symbol is taken: anything else could close
// the fact and open another.
bool is_plain_window_name(std::string_view name) {
  if (name.empty() || name[0] == '?' || name == "_") return false;
  // The index moves by the decoded length, so a multi-byte letter is tested as one code point;
  // invalid UTF-8 rejects the whole name.
  for (std::size_t i = 0; i < name.size();) {
    auto d = text::decode_at(name, i);
    if (!d.valid) return false;
    char32_t c = d.code_point;
    if (!(text::is_alphanumeric(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == '_' || c == '~'))
      return false;
    i += d.length;
  }
  return true;
}

// Whether the reader takes the text as something other than a plain symbol:
// a variable, the wildcard, or a number (every number form begins with a
// digit, after an optional "-").
bool reads_as_non_symbol(std::string_view t) {
  if (t.empty()) return false;
  if (t[0] == '?' || t == "_") return true;
  if (ascii_digit(t[0])) return true;
  // "-5" counts as a number, while "-" alone and "-a" remain symbols.
  return t.size() >= 2 && t[0] == '-' && ascii_digit(t[1]);
}

// The value with what the escape drops removed.
std::string kept_characters(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 1);
  for (char c : value) {
    // Dropped rather than escaped: "a(b)" becomes "ab".
    if (c == '\r' || c == '\n' || c == '(' || c == ')') continue;
    out += c;
  }
  // The test runs on the stripped text, since "(7" has become "7" by now. The added parenthesis
  // turns "007" into "(007", which reads as a symbol and cannot clash with another value, because
  // the value's own parentheses were dropped above.
  if (reads_as_non_symbol(out)) out.insert(out.begin(), '(');
  return out;
}

// Every quoted value of a block's text written so that it reads back as the
// symbol it spells: a quoted "?" (a scope glob) or "007" (a page) would
// otherwise be a variable or a number, which either fails the whole
// question as an unsafe rule or never meets the question's own values.
// Comments and bare atoms are left alone.
std::string values_as_symbols(std::string_view content) {
  std::string out;
  // copied is the first byte of content not yet moved to out; text is copied over only when a
  // value needs its mark.
  std::size_t i = 0, copied = 0;
  while (i < content.size()) {
    char c = content[i];
    // Comments are skipped whole so that a quote inside one does not open a string.
    if (c == ';') {
      std::size_t nl = content.find('\n', i);
      if (nl == std::string_view::npos) break;
      i = nl + 1;
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    // Holds the value without its backslashes, for the test below only; the output keeps the
    // original spelling.
    std::string value;
    std::size_t j = i + 1;
    bool closed = false;
    while (j < content.size()) {
      if (content[j] == '\\' && j + 1 < content.size()) {
        value += content[j + 1];
        j += 2;
      } else if (content[j] == '"') {
        closed = true;
        break;
      } else {
        value += content[j++];
      }
    }
    // A quote that never closes ends the scan, and the rest of the text is kept as it stands.
    if (!closed) break;
    // Uses the same mark as kept_characters, so policy values and query values meet. For (p "007")
    // the text up to and including the quote is copied, then "(", and copied becomes 4; the tail
    // 007") follows, giving (p "(007"). A second pass would change nothing, as "(007" no longer
    // reads as a number.
    if (reads_as_non_symbol(value)) {
      out.append(content.substr(copied, i + 1 - copied));
      out += '(';
      copied = i + 1;
    }
    i = j + 1;
  }
  // Marking a value sets copied to at least 1, so 0 means that nothing changed.
  if (copied == 0) return std::string(content);
  out.append(content.substr(copied));
  return out;
}

// Strict and defeasible proofs both count as a yes; any other conclusion type is a no.
bool is_positive(ConclusionType t) {
  return t == ConclusionType::DefinitelyProvable || t == ConclusionType::DefeasiblyProvable;
}

std::string_view trim(std::string_view s) { return text::trim_white_space(s); }

// The text between the n-th pair of double quotes (0-based) of a line.
std::optional<std::string_view> quoted(std::string_view line, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0;; ++i) {
    std::size_t a = line.find('"', pos);
    if (a == std::string_view::npos) return std::nullopt;
    std::size_t b = line.find('"', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    if (i == n) return line.substr(a + 1, b - a - 1);
    pos = b + 1;
  }
}

}  // namespace

// These words also serve as the predicate names that deontic_conclusions compares with, as in
// "[F]edit(...)".
std::string_view permission_text(Permission p) { return p == Permission::read ? "read" : "edit"; }

std::string_view visibility_mode_text(VisibilityMode m) {
  switch (m) {
    case VisibilityMode::transparent: return "transparent";
    case VisibilityMode::mixed: return "mixed";
    case VisibilityMode::hidden: return "hidden";
  }
  return "mixed";
}

// Exact lower-case spellings only; for anything else the caller keeps the mode it already has.
std::optional<VisibilityMode> parse_visibility_mode(std::string_view text) {
  if (text == "transparent") return VisibilityMode::transparent;
  if (text == "mixed") return VisibilityMode::mixed;
  if (text == "hidden") return VisibilityMode::hidden;
  return std::nullopt;
}

// Written bare into the role fact, so the spelling must equal the one in the default rules, such
// as (role "ann" editor).
std::string_view role_text(Role r) {
  switch (r) {
    case Role::reader: return "reader";
    case Role::editor: return "editor";
    case Role::admin: return "admin";
  }
  return "reader";
}

// Query pages are compared as exact text in scope facts and conclusions, so a caller needs this
// form before asking.
std::string canonical_page(std::string_view resolved_path_or_request_slug) {
  return scanner::page_slug(resolved_path_or_request_slug);
}

// For use between double quotes in rule text: a quote or backslash gets a backslash in front,
// after kept_characters has dropped and marked what it must.
std::string escape_tvl_string(std::string_view value) {
  std::string kept = kept_characters(value);
  std::string out;
  out.reserve(kept.size() + 4);
  for (char c : kept) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The same characters without backslashes, because conclusions spell a symbol's value and not its
// quoted source.
std::string tvl_symbol_text(std::string_view value) { return kept_characters(value); }

// Writes the rules out for one user ({0}) and one page ({1}), with no variables. Owner rules are
// strict (always) and the other grants are defeasible (normally), so contrary rules can defeat
// them. Since assemble_theory states (authenticated ...) for every question, r-default-read
// applies each time. The agent exception names the page "access" literally, so it meets
// r-admin-edit only when the question is about that page. The text is an fmt template: a literal
// brace added here has to be doubled.
std::string default_policy_text(std::string_view user, std::string_view page) {
  const std::string u = escape_tvl_string(user), p = escape_tvl_string(page);
  return fmt::format(
      "; Built-in access defaults\n"
      "; Every signed-in user may read\n"
      "(normally r-default-read\n"
      "  (authenticated \"{0}\")\n"
      "  (can-read \"{0}\" \"{1}\"))\n"
      "\n"
      "; The owner may do everything\n"
      "(always s-owner-read (owner \"{0}\") (can-read \"{0}\" \"{1}\"))\n"
      "(always s-owner-edit (owner \"{0}\") (can-edit \"{0}\" \"{1}\"))\n"
      "(always s-owner-invite (owner \"{0}\") (can-invite \"{0}\"))\n"
      "\n"
      "; Administrators may edit\n"
      "(normally r-admin-edit\n"
      "  (admin \"{0}\")\n"
      "  (can-edit \"{0}\" \"{1}\"))\n"
      "\n"
      "; Administrators may invite\n"
      "(normally r-admin-invite\n"
      "  (admin \"{0}\")\n"
      "  (can-invite \"{0}\"))\n"
      "\n"
      "; Agents never edit the access policy page\n"
      "(except d-agent-no-acl\n"
      "  (is-agent \"{0}\")\n"
      "  (not (can-edit \"{0}\" \"access\")))\n"
      "(prefer d-agent-no-acl r-admin-edit)\n"
      "\n"
      "; Readers read inside their scopes\n"
      "(normally r-scoped-read\n"
      "  (and (role \"{0}\" reader) (in-scope \"{1}\" \"{0}\"))\n"
      "  (can-read \"{0}\" \"{1}\"))\n"
      "\n"
      "; Editors edit and read inside their scopes\n"
      "(normally r-scoped-edit\n"
      "  (and (role \"{0}\" editor) (in-scope \"{1}\" \"{0}\"))\n"
      "  (can-edit \"{0}\" \"{1}\"))\n"
      "\n"
      "(normally r-scoped-edit-read\n"
      "  (and (role \"{0}\" editor) (in-scope \"{1}\" \"{0}\"))\n"
      "  (can-read \"{0}\" \"{1}\"))\n"
      "\n"
      "; Default visibility mode\n"
      "(given (visibility-mode mixed))\n",
      u, p);
}

std::string policy_path(const std::string& vault_root) { return fs::join_path(vault_root, kPolicyRel); }

namespace {

// The policy file's text: nothing when missing, an error when unreadable.
Result<std::optional<std::string>> read_policy(const std::string& vault_root) {
  std::string path = policy_path(vault_root);
  auto text = fs::read_file_if_exists(path);
  if (!text) return fail(std::move(text.error()).context(fmt::format("failed to read {}", path)));
  return std::move(*text);
}

// Takes the text by value so that it can be moved into the block. The line count has to be taken
// before that move, and blank text gives no block at all.
std::optional<types::TvlBlock> policy_block_of(std::optional<std::string> text) {
  if (!text || trim(*text).empty()) return std::nullopt;
  types::TvlBlock b;
  b.source_file = std::string(kPolicyRel);
  b.source_page = "<access-policy>";
  b.start_line = 1;
  b.end_line = std::max<std::uint32_t>(1, line_count(*text));
  b.content = std::move(*text);
  return b;
}

}  // namespace

void strip_owner_facts(types::TvlBlock& block) {
  // Views into block.content, so the content may be replaced only after the new text is complete.
  std::vector<std::string_view> kept;
  bool removed = false;
  std::uint32_t index = 0;
  for_each_line(block.content, [&](std::string_view line) {
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), owner_fact_pattern())) {
      removed = true;
      log_line(fmt::format("warning: stripped owner fact from {} line {}: {} (owner is set via profile.json only)",
                           text::for_terminal(block.source_file), block.start_line + index,
                           text::for_terminal(trim(line))));
    } else {
      kept.push_back(line);
    }
    // Counts removed lines as well, so the warning gives the line's position in the incoming
    // block.
    ++index;
  });
  // Untouched text keeps its exact bytes; a rebuilt one has each "\r\n" turned into "\n".
  if (!removed) return;
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out.append(kept[i]);
  }
  if (!out.empty()) out += '\n';
  block.content = std::move(out);
}

void sanitize_page_tvl_block(types::TvlBlock& block, std::string_view page) {
  // The filter compares conclusions with the block's page; a question
  // names its page canonically, so that is the name it checks against.
  std::string own = std::move(block.source_page);
  block.source_page = std::string(page);
  scanner::sanitize_page_tvl_block(block);
  // The block goes on under its own page name; the canonical one was borrowed for the filter call
  // only.
  block.source_page = std::move(own);
}

std::vector<std::string> user_scopes_in(std::string_view policy_text, std::string_view user) {
  std::vector<std::string> out;
  for_each_line(policy_text, [&](std::string_view raw) {
    std::string_view line = trim(raw);
    // Only facts written on one line with this exact spacing are picked up; a return inside the
    // callback skips that line, not the scan.
    if (!line.starts_with("(given (scope ")) return;
    auto id = quoted(line, 0);
    if (!id || *id != user) return;
    auto g = quoted(line, 1);
    if (!g) return;
    // Repeated patterns are dropped and the order of first appearance is kept.
    for (const std::string& s : out)
      if (s == *g) return;
    out.emplace_back(*g);
  });
  return out;
}

std::optional<glob::Glob> compile_scope_glob(std::string_view pattern) {
  auto g = glob::Glob::compile(pattern);
  // A bad pattern costs only itself: it is logged, and the user's other scopes still apply.
  if (!g) {
    log_line(fmt::format("warning: invalid scope glob pattern {}: {} \u2014 skipping", text::for_terminal(pattern),
                         text::for_terminal(g.error().fault())));
    return std::nullopt;
  }
  return std::move(*g);
}

std::string temporal_facts(const std::vector<types::TvlBlock>& blocks, std::int64_t now, bool* found) {
  std::string out;
  bool any = false;
  for (const types::TvlBlock& b : blocks) {
    re2::StringPiece input(b.content);
    re2::StringPiece name, start_text, end_text;
    // Each match moves input past itself, so one block can yield several windows; the captures
    // point into b.content.
    while (RE2::FindAndConsume(&input, during_pattern(), &name, &start_text, &end_text)) {
      std::int64_t start = 0, end = 0;
      auto parse = [](re2::StringPiece s, std::int64_t& v) {
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        return r.ec == std::errc() && r.ptr == s.data() + s.size();
      };
      // from_chars reports an error for digits beyond 64 bits, and such a window is skipped.
      if (!parse(start_text, start) || !parse(end_text, end)) continue;
      std::string_view n(name.data(), name.size());
      if (!is_plain_window_name(n)) continue;
      // Set before the clock is compared, so a window that is over or still to come also marks the
      // theory as time bound.
      any = true;
      auto fact = [&](std::string_view predicate) { out += fmt::format("(given ({} {}))\n", predicate, n); };
      // For a window from 100 to 200: 50 gives now-before, 100 gives now-meets, 150 lies inside,
      // 200 gives now-finishes and 201 gives now-after. Both ends count as active. The start is
      // tested first, so a window of zero length reports now-meets.
      if (now < start) {
        fact("now-before");
      } else if (now == start) {
        fact("now-meets"), fact("active"), fact("now-within");
      } else if (now < end) {
        fact("now-within"), fact("active");
      } else if (now == end) {
        fact("now-finishes"), fact("active"), fact("now-within");
      } else {
        fact("now-after");
      }
    }
  }
  if (found) *found = any;
  return out;
}

namespace {

// "<predicate>(<user>, <page>)" in symbol form: the text a matching
// conclusion has.
std::string conclusion_text(std::string_view predicate, std::string_view user, std::string_view page) {
  // Builds text such as "can-read(ann, docs)". Lookups compare it byte for byte, so the comma, the
  // space and the parentheses must match how the reasoner prints a literal.
  std::string t;
  t.reserve(predicate.size() + user.size() + page.size() + 8);
  t.append(predicate).append("(").append(tvl_symbol_text(user)).append(", ").append(tvl_symbol_text(page));
  t += ')';
  return t;
}

}  // namespace

bool conclusion_matches(std::string_view literal, std::string_view predicate, std::string_view user,
                        std::string_view page) {
  // The explicit "~" test refuses a negated literal even when the predicate passed in starts with
  // "~" itself.
  return !literal.starts_with("~") && literal == conclusion_text(predicate, user, page);
}

DeonticLists deontic_conclusions(const std::vector<reason::SourcedConclusion>& conclusions, std::string_view user,
                                 std::string_view page, Permission permission) {
  DeonticLists out;
  // The arguments compared whole, so a value holding ", " cannot pose as
  // two arguments.
  const std::string args = tvl_symbol_text(user) + ", " + tvl_symbol_text(page);
  for (const reason::SourcedConclusion& c : conclusions) {
    std::string_view t = c.literal;
    if (t.size() < 3) continue;
    Modality m;
    if (t.starts_with("[P]")) m = Modality::permission;
    else if (t.starts_with("[F]")) m = Modality::prohibition;
    else if (t.starts_with("[O]")) m = Modality::obligation;
    else continue;
    // For "[F]edit(ann, docs)" the rest is "edit(ann, docs)", 15 long with the parenthesis at 4,
    // so inner starts at 5 and runs for 9 characters: "ann, docs". The check on the last character
    // keeps that length from going below zero.
    std::string_view rest = t.substr(3);
    std::size_t open = rest.find('(');
    if (open == std::string_view::npos || rest.back() != ')') continue;
    std::string_view predicate = rest.substr(0, open);
    std::string_view inner = rest.substr(open + 1, rest.size() - open - 2);
    if (inner != args) continue;
    // Permissions and prohibitions must concern the permission asked about; obligations are kept
    // whatever their predicate.
    if (m != Modality::obligation && predicate != permission_text(permission)) continue;
    // Conclusions that were not proven are listed too, so a caller has to look at the basis before
    // acting on one.
    DeonticConclusion d{std::string(predicate), c.proof_sources, m, c.conclusion_type};
    (m == Modality::prohibition  ? out.prohibitions
     : m == Modality::permission ? out.permissions
                                 : out.obligations)
        .push_back(std::move(d));
  }
  return out;
}

Result<AclTheory> assemble_theory(const AclContext& ctx, const AclQuery& query,
                                  const std::vector<types::TvlBlock>& page_blocks,
                                  const std::vector<std::string>& page_names) {
  AclTheory theory;
  std::vector<types::TvlBlock>& blocks = theory.blocks;
  // Room for the three blocks added here: defaults, policy and runtime facts.
  blocks.reserve(page_blocks.size() + 3);

  types::TvlBlock defaults;
  defaults.source_file = "<built-in>";
  defaults.source_page = "<acl-defaults>";
  defaults.start_line = 1;
  defaults.content = default_policy_text(query.user, query.page);
  defaults.end_line = line_count(defaults.content);
  blocks.push_back(std::move(defaults));

  auto policy_text = read_policy(ctx.vault_root);
  // An unreadable policy fails the whole question instead of answering from the defaults alone; a
  // missing one is no error.
  if (!policy_text) return fail(std::move(policy_text.error()));
  // Scopes are read from this unmarked copy. In the block, values_as_symbols turns a glob "?" into
  // "(?", which would no longer match as a pattern.
  const std::string policy = policy_text->value_or(std::string());
  if (auto b = policy_block_of(*policy_text)) {
    strip_owner_facts(*b);
    b->content = values_as_symbols(b->content);
    // Tested after stripping, since a policy made up of owner facts alone is blank by now.
    if (!trim(b->content).empty()) blocks.push_back(std::move(*b));
  }

  for (const types::TvlBlock& pb : page_blocks) {
    // Works on a copy because the caller's blocks are const. Unlike the policy, page text also
    // goes through the scanner's filter.
    types::TvlBlock b = pb;
    strip_owner_facts(b);
    sanitize_page_tvl_block(b, query.page);
    b.content = values_as_symbols(b.content);
    if (!trim(b.content).empty()) blocks.push_back(std::move(b));
  }

  const std::string u = escape_tvl_string(query.user), p = escape_tvl_string(query.page);
  std::string facts;
  facts += fmt::format("(given (authenticated \"{}\"))\n", u);
  facts += fmt::format("(given (requesting \"{}\" \"{}\" \"{}\"))\n", u, p, permission_text(query.permission));
  facts += fmt::format("(given (now {}))\n", query.now);
  if (query.is_agent) facts += fmt::format("(given (is-agent \"{}\"))\n", u);
  // Without a lookup function, or for a user without a profile, no owner, admin or role fact is
  // stated; a failing lookup fails the question.
  if (ctx.profiles) {
    auto profile = ctx.profiles(query.user);
    if (!profile) return fail(std::move(profile.error()));
    if (*profile) {
      if ((*profile)->owner) {
        facts += fmt::format("(given (owner \"{}\"))\n", u);
        facts += fmt::format("(given (admin \"{}\"))\n", u);
      }
      // An owner acts as admin whatever role the profile gives.
      Role role = (*profile)->owner ? Role::admin : (*profile)->role;
      facts += fmt::format("(given (role \"{}\" {}))\n", u, role_text(role));
      if (role == Role::admin) facts += fmt::format("(given (admin \"{}\"))\n", u);
    }
  }

  std::vector<std::string> scopes = user_scopes_in(policy, query.user);
  if (!scopes.empty()) {
    std::vector<glob::Glob> globs;
    for (const std::string& s : scopes)
      if (auto g = compile_scope_glob(s)) globs.push_back(std::move(*g));
    auto in_scope = [&](std::string_view name) {
      for (const glob::Glob& g : globs)
        if (g.matches(name)) return true;
      return false;
    };
    if (in_scope(query.page)) facts += fmt::format("(given (in-scope \"{}\" \"{}\"))\n", p, u);
    for (const std::string& name : page_names) {
      // The page asked about has its fact already; the other names let rules refer to scopes on
      // other pages.
      if (name == query.page || !in_scope(name)) continue;
      facts.append("(given (in-scope \"").append(escape_tvl_string(name)).append("\" \"").append(u).append("\"))\n");
    }
  }

  // Has to run while blocks holds the filtered text and before the runtime block is added, so
  // windows that were filtered out yield no facts.
  facts += temporal_facts(blocks, query.now, &theory.time_bound);

  types::TvlBlock runtime;
  runtime.source_file = "<runtime>";
  runtime.source_page = "<acl-runtime>";
  runtime.start_line = 1;
  runtime.end_line = line_count(facts);
  runtime.content = std::move(facts);
  blocks.push_back(std::move(runtime));
  return theory;
}

Result<AclEvaluation> evaluate(const AclContext& ctx, const AclQuery& query,
                               const std::vector<types::TvlBlock>& page_blocks,
                               const std::vector<std::string>& page_names) {
  auto theory = assemble_theory(ctx, query, page_blocks, page_names);
  if (!theory) return fail(std::move(theory.error()));
  auto reasoning = reason::reason_over_blocks(theory->blocks);
  if (!reasoning)
    return fail(std::move(reasoning.error()).context("ACL pipeline: failed to build and reason over access theory"));

  AclEvaluation ev;
  ev.time_bound = theory->time_bound;
  ev.reasoning = std::move(*reasoning);
  const std::string expected =
      conclusion_text(query.permission == Permission::read ? "can-read" : "can-edit", query.user, query.page);
  for (const reason::SourcedConclusion& c : ev.reasoning.conclusions) {
    // The first conclusion with exactly this text decides. If there is none, the decision keeps
    // its initial values.
    if (c.literal != expected) continue;
    ev.decision.allowed = is_positive(c.conclusion_type);
    ev.decision.basis = c.conclusion_type;
    ev.decision.proof = c.proof_sources;
    break;
  }
  DeonticLists d = deontic_conclusions(ev.reasoning.conclusions, query.user, query.page, query.permission);
  // Prohibitions only take away: with can-edit provable and "[F]edit(ann, docs)" provable as well,
  // the answer turns to no and carries the prohibition's basis and proof. A "[P]" conclusion is
  // reported but grants nothing here.
  if (ev.decision.allowed) {
    for (const DeonticConclusion& f : d.prohibitions) {
      if (!is_positive(f.basis)) continue;
      ev.decision = AclDecision{false, f.basis, f.proof};
      break;
    }
  }
  // Moved out only now, because the loop above still reads the list.
  ev.prohibitions = std::move(d.prohibitions);
  ev.permissions = std::move(d.permissions);
  ev.obligations = std::move(d.obligations);
  return ev;
}

Result<AclDecision> check_permission(const AclContext& ctx, const AclQuery& query,
                                     const std::vector<types::TvlBlock>& page_blocks,
                                     const std::vector<std::string>& page_names) {
  auto ev = evaluate(ctx, query, page_blocks, page_names);
  if (!ev) return fail(std::move(ev.error()));
  return std::move(ev->decision);
}

std::int64_t now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives 0 instead of a negative time.
  return ms.count() < 0 ? 0 : static_cast<std::int64_t>(ms.count());
}

TitleVisibility title_visibility_of(const AclEvaluation& evaluation, std::string_view user, std::string_view page) {
  const std::string hidden = conclusion_text("hidden-from", user, page);
  const std::string visible = conclusion_text("visible-title", user, page);
  for (const reason::SourcedConclusion& c : evaluation.reasoning.conclusions) {
    // Unproven conclusions are passed over. If both literals are proven, the one that comes first
    // in the reasoner's list wins.
    if (!is_positive(c.conclusion_type)) continue;
    if (c.literal == hidden) return TitleVisibility::title_hidden;
    if (c.literal == visible) return TitleVisibility::title_visible;
  }
  return TitleVisibility::title_default;
}

TitleVisibility title_visibility(const AclContext& ctx, std::string_view user, std::string_view page,
                                 const std::vector<types::TvlBlock>& page_blocks,
                                 const std::vector<std::string>& page_names, std::optional<std::int64_t> now) {
  // Asked as a read question by a non-agent, at the current time unless the caller gives one. If
  // evaluation fails, the answer is title_default.
  AclQuery q{std::string(user), std::string(page), now.value_or(now_millis()), Permission::read, false};
  auto ev = evaluate(ctx, q, page_blocks, page_names);
  if (!ev) return TitleVisibility::title_default;
  return title_visibility_of(*ev, user, page);
}

VisibilityMode visibility_mode_in(std::string_view policy_text) {
  VisibilityMode mode = VisibilityMode::mixed;
  constexpr std::string_view prefix = "(given (visibility-mode ";
  for_each_line(policy_text, [&](std::string_view raw) {
    std::string_view line = trim(raw);
    // 24 is the length of the prefix.
    if (line.size() < 24 || !line.starts_with(prefix)) return;
    std::string_view rest = line.substr(prefix.size());
    // From "hidden))" the value is "hidden". Without the closing "))" it is empty, which is no
    // mode, so the line has no effect.
    std::size_t close = rest.find("))");
    std::string_view value = close == std::string_view::npos ? std::string_view() : trim(rest.substr(0, close));
    // The last line with a known mode wins.
    if (auto m = parse_visibility_mode(value)) mode = *m;
  });
  return mode;
}

VisibilityMode visibility_mode(const std::string& vault_root) {
  // The built-in block says mixed, which is where the mode starts.
  auto text = read_policy(vault_root);
  // Unlike assemble_theory, which fails on an unreadable policy, this falls back to mixed.
  if (!text || !*text) return VisibilityMode::mixed;
  return visibility_mode_in(**text);
}

}  // namespace skav::acl
