#include "render/render.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/html/html.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "markdown/events.hpp"
#include "render/comments.hpp"
#include "render/frontmatter.hpp"
#include "render/place_ids.hpp"
#include "render/sanitise.hpp"
#include "render/writer.hpp"
#include "scanner/page.hpp"

namespace skav::render {

using skav::markdown::Event;
using skav::markdown::EventKind;
using skav::markdown::Tag;

// ---- heading ids

std::string heading_base_id(std::string_view s) {
  std::string out, run;
  auto flush = [&] {
    if (run.empty()) return;
    out += text::to_lower(run);
    run.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_at(s, i);
    if (d.valid && text::is_alphanumeric(d.code_point)) {
      run.append(s.substr(i, d.length));
    } else {
      flush();
      if (!out.empty() && out.back() != '-') out += '-';
    }
    i += d.length;
  }
  flush();
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

void HeadingIds::reserve(std::string_view id) {
  if (!counts_.contains(id)) counts_.emplace(std::string(id), 1);
  used_.emplace(id);
}

namespace {

// "line-<digits>" belongs to the line anchors.
bool is_line_anchor_id(std::string_view id) {
  if (!id.starts_with("line-") || id.size() == 5) return false;
  return std::all_of(id.begin() + 5, id.end(), ascii_digit);
}

}  // namespace

std::string HeadingIds::next(std::string_view heading_text) {
  std::string base = heading_base_id(heading_text);
  if (base.empty()) return base;
  return numbered(std::move(base));
}

std::string HeadingIds::claim(std::string_view id) { return id.empty() ? std::string() : numbered(std::string(id)); }

std::string HeadingIds::numbered(std::string base) {
  auto it = counts_.find(base);
  std::size_t n = it == counts_.end() ? 0 : it->second;
  std::string id;
  // Skip numbers another element or a line anchor already holds, so no two
  // elements of a page share an id.
  for (;; ++n) {
    id = n == 0 ? base : fmt::format("{}-{}", base, n);
    if (!used_.contains(id) && !is_line_anchor_id(id)) break;
  }
  if (it == counts_.end()) {
    counts_.emplace(std::move(base), n + 1);
  } else {
    it->second = n + 1;
  }
  used_.insert(id);
  return id;
}

// ---- placeholders

namespace {

// A wikilink whose bytes could change how a code span, fence, math or raw
// HTML is parsed if the link were taken out before parsing. A backslash
// matters only in a table row, whose "\|" turns into "|" in a code span,
// math or inline HTML of its cell as well, where a link comes back as
// written: such a span lies on the link's own line, beside one of its
// openers.
bool may_change_structure(std::string_view body, const scanner::WikilinkMatch& m) {
  constexpr std::size_t npos = std::string_view::npos;
  bool backslash = false;
  for (const char c : m.inner) {
    if (c == '`' || c == '~' || c == '<' || c == '>' || c == '$' || c == '\n') return true;
    backslash = backslash || c == '\\';
  }
  if (!backslash) return false;
  const std::size_t nl = m.start == 0 ? npos : body.rfind('\n', m.start - 1);
  const std::size_t from = nl == npos ? 0 : nl + 1;
  const std::string_view line = body.substr(from, body.find('\n', m.end) - from);
  return std::any_of(line.begin(), line.end(), [](char c) { return c == '`' || c == '$' || c == '<'; });
}

void append_marker(std::string& out, char32_t c) { text::append_utf8(out, c); }

// The wikilinks of a page's body, and whether one needs the scanner's
// prose to be placed (may_change_structure).
struct BodyLinks {
  std::vector<scanner::WikilinkMatch> matches;
  bool exact = false;
};

BodyLinks find_links(std::string_view body) {
  BodyLinks found;
  if (body.find("[[") == std::string_view::npos) return found;
  // The match is not read in a for's increment: GCC 12 ends the life of a
  // variable declared in the condition before the increment runs.
  std::size_t pos = 0;
  while (auto m = scanner::next_wikilink(body, pos)) {
    found.exact = found.exact || may_change_structure(body, *m);
    found.matches.push_back(*m);
    pos = m->end;
  }
  return found;
}

// Where the scanner's prose is read for the links: their starts in the page.
void link_starts(const BodyLinks& found, std::size_t body_start, std::vector<std::size_t>& at) {
  for (const scanner::WikilinkMatch& m : found.matches) at.push_back(body_start + m.start);
}

// The body with its links replaced; `page_prose` (the page's prose ranges
// around the links' starts) is read only when a link needs it.
Substituted substitute_found(std::string_view page, std::size_t body_start, const BodyLinks& found,
                             std::span<const scanner::ByteRange> page_prose) {
  Substituted sub;
  const std::string_view body = page.substr(body_start);
  const std::vector<scanner::WikilinkMatch>& matches = found.matches;
  const bool exact = found.exact;
  if (body.find("[[") == std::string_view::npos) {
    sub.body.assign(body);
    return sub;
  }
  // Usually every link can go: one inside code comes back as written when
  // the code is written. A link whose text could move a code boundary is
  // replaced only where the scanner finds prose, so the page parses as it
  // did when its links were recorded.
  std::vector<scanner::ByteRange> prose;
  if (exact) {
    for (scanner::ByteRange r : page_prose) {
      if (r.second <= body_start) continue;
      prose.emplace_back(std::max(r.first, body_start) - body_start, r.second - body_start);
    }
  }
  // Markers from the private use area that the page does not hold.
  char32_t open = 0xE000;
  for (; open < 0xF8FE; open += 2) {
    std::string a, b;
    append_marker(a, open);
    append_marker(b, open + 1);
    if (body.find(a) == std::string_view::npos && body.find(b) == std::string_view::npos) {
      sub.open = std::move(a);
      sub.close = std::move(b);
      break;
    }
  }
  if (sub.open.empty()) {
    sub.body.assign(body);
    return sub;
  }
  sub.body.reserve(body.size() + 16);
  std::size_t copied = 0, r = 0;
  for (const scanner::WikilinkMatch& m : matches) {
    // An embed's "!" goes into the placeholder: an image embed becomes an
    // <img>, anything else gets it back before its link.
    const std::size_t brackets = m.start;
    if (exact) {
      while (r < prose.size() && prose[r].second <= brackets) ++r;
      if (r == prose.size() || brackets < prose[r].first) continue;
    }
    sub.body.append(body.substr(copied, brackets - copied));
    sub.body += sub.open;
    sub.body += std::to_string(sub.links.size());
    // Line ends stay, so every line keeps its number.
    for (char c : m.inner)
      if (c == '\n') sub.body += '\n';
    sub.body += sub.close;
    copied = m.end;
    sub.links.push_back({body.substr(brackets, m.end - brackets), split_wikilink(m.inner), m.embed});
  }
  sub.body.append(body.substr(copied));
  return sub;
}

}  // namespace

Substituted substitute_wikilinks(std::string_view page, std::size_t body_start) {
  const BodyLinks found = find_links(page.substr(body_start));
  std::vector<scanner::ByteRange> prose;
  if (found.exact) {
    // Only the parts of the page around its links are parsed.
    std::vector<std::size_t> at;
    at.reserve(found.matches.size());
    link_starts(found, body_start, at);
    prose = scanner::prose_ranges_at(page, at);
  }
  return substitute_found(page, body_start, found, prose);
}

skav::markdown::Options render_options() {
  skav::markdown::Options o;
  o.tables = true;
  o.strikethrough = true;
  o.tasklists = true;
  o.footnotes = true;
  o.heading_attributes = true;
  o.math = true;
  o.alerts = true;
  o.definition_lists = true;
  o.smart_punctuation = true;
  return o;
}

// ---- entry points

namespace {

// HTML nesting a page may have before its author HTML is shown as text:
// the HTML parser's cost grows with the depth of what it holds open.
constexpr std::size_t kMaxHtmlNesting = 512;

skav::markdown::Document parse_body(std::string_view body) { return skav::markdown::parse(body, render_options()); }

// Pages are rendered from valid UTF-8: ill-formed bytes become U+FFFD.
// The author's comments are never published. The scanner's prose, which
// tells a comment from code and places a link that could move a code
// boundary, is read once for both.
struct PageText {
  std::string repaired;
  std::string_view text;
  LineShifts shifts;
  std::size_t body = 0;
  Substituted sub;
  explicit PageText(std::string_view s) : text(s) {
    if (!text::is_valid_utf8(s)) {
      repaired = text::decode_lossy(s);
      text = repaired;
    }
    body = body_offset(text);
    const BodyLinks found = find_links(text.substr(body));
    std::vector<std::size_t> marks;
    if (text.find("%%") != std::string_view::npos) marks = scanner::comment_marks(text);
    if (marks.size() < 2) marks.clear();
    std::vector<scanner::ByteRange> prose;
    if (!marks.empty() || found.exact) {
      std::vector<std::size_t> at = marks;
      if (found.exact) {
        link_starts(found, body, at);
        std::inplace_merge(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(marks.size()), at.end());
      }
      prose = scanner::prose_ranges_at(text, at);
    }
    if (auto published = without_comments(text, scanner::comment_ranges(marks, prose))) {
      repaired = std::move(published->text);
      shifts = std::move(published->shifts);
      text = repaired;
      // The text changed: its links are found and placed in it again.
      body = body_offset(text);
      sub = substitute_wikilinks(text, body);
    } else {
      sub = substitute_found(text, body, found, prose);
    }
  }
  PageText(const PageText&) = delete;
  PageText& operator=(const PageText&) = delete;
};

std::size_t newlines_before(std::string_view s, std::size_t end) {
  return static_cast<std::size_t>(std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
}

// The vault files the links and images of a page name, each once, in the
// order the parse meets them.
class FileCollector {
 public:
  FileCollector() = default;
  FileCollector(std::vector<std::string>* out, const PageLinks& links, std::string_view page_dir)
      : out_(out), links_(&links), page_dir_(page_dir) {}
  bool active() const { return out_ != nullptr; }
  void add(std::span<const Event> events) {
    if (!active()) return;
    for (const Event& e : events) {
      if (e.kind != EventKind::Start || (e.tag != Tag::Link && e.tag != Tag::Image)) continue;
      if (auto file = links_->local_file(e.text, page_dir_); file && seen_.insert(*file).second)
        out_->push_back(std::move(*file));
    }
  }
  void restart() {
    if (!active()) return;
    out_->clear();
    seen_.clear();
  }

 private:
  std::vector<std::string>* out_ = nullptr;
  const PageLinks* links_ = nullptr;
  std::string_view page_dir_;
  StringSet seen_;
};

// Writers over one parse, fed as it goes: no page's events are ever held
// whole. The parse stops once every writer is complete and no file list
// is being collected. When the page came as one piece, a writer whose
// author HTML nests too deep to clean writes it again as text from the
// same events; a page in pieces is then parsed again (render_each), which
// costs only such pages.
class Writers final : public skav::markdown::PieceReader {
 public:
  Writers(const Substituted& sub, std::span<const LinkContext> contexts, const WriterConfig& cfg, FileCollector files)
      : sub_(sub), contexts_(contexts), cfg_(cfg), files_(std::move(files)) {
    as_text_ = cfg_;
    as_text_.raw_html_as_text = true;
    as_text_.give_up_past_nesting = 0;
    restart();
  }
  bool piece(std::span<const Event> events) override {
    if (!second_) files_.add(events);
    bool more = files_.active() && !second_;
    for (std::size_t i = 0; i < writers_.size(); ++i)
      if (!second_ || again_[i]) more = writers_[i].feed(events) || more;
    return more;
  }
  void restart() override {
    files_.restart();
    writers_.clear();
    writers_.reserve(contexts_.size());
    for (const LinkContext& ctx : contexts_) writers_.emplace_back(sub_, ctx, cfg_);
  }
  bool again() override {
    if (cfg_.raw_html_as_text) return false;
    done_.clear();
    again_.assign(writers_.size(), false);
    for (std::size_t i = 0; i < writers_.size(); ++i) {
      done_.push_back(writers_[i].finish());
      if (done_[i].raw_html && done_[i].too_deep) {
        done_[i] = {};
        writers_[i] = HtmlStream(sub_, contexts_[i], as_text_);
        again_[i] = true;
        second_ = true;
      }
    }
    finished_ = true;
    return second_;
  }
  // A result written again as text comes with raw_html false: it wants no
  // cleaning.
  std::vector<WriterResult> finish() {
    if (finished_) {
      for (std::size_t i = 0; i < writers_.size(); ++i)
        if (again_[i]) done_[i] = writers_[i].finish();
      return std::move(done_);
    }
    std::vector<WriterResult> out;
    out.reserve(writers_.size());
    for (HtmlStream& w : writers_) out.push_back(w.finish());
    return out;
  }

 private:
  const Substituted& sub_;
  std::span<const LinkContext> contexts_;
  const WriterConfig& cfg_;
  WriterConfig as_text_;
  FileCollector files_;
  std::vector<HtmlStream> writers_;
  std::vector<WriterResult> done_;
  std::vector<bool> again_;
  bool finished_ = false, second_ = false;
};

std::vector<WriterResult> write_each(const Substituted& sub, std::span<const LinkContext> contexts,
                                     const WriterConfig& cfg, FileCollector files = {}) {
  // A writer whose author HTML nests too deep to clean stops early: its
  // page is written again as text.
  WriterConfig first = cfg;
  if (!cfg.raw_html_as_text) first.give_up_past_nesting = kMaxHtmlNesting;
  Writers writers(sub, contexts, first, std::move(files));
  skav::markdown::parse_pieces(sub.body, render_options(), writers);
  return writers.finish();
}

// The ids a page's headings and blocks get, as the writer gives them.
class AnchorReader final : public skav::markdown::PieceReader {
 public:
  explicit AnchorReader(const Substituted& sub) : sub_(sub) {}
  bool piece(std::span<const Event> events) override {
    places_.next_piece();
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].kind == EventKind::Start) places_.at(events, i);
    return true;
  }
  void restart() override {
    anchors_ = {};
    places_ = PlaceIds(sub_, true, &anchors_);
  }
  PageAnchors take() { return std::move(anchors_); }

 private:
  const Substituted& sub_;
  PageAnchors anchors_;
  PlaceIds places_{sub_, true, &anchors_};
};

PageAnchors anchors_of(const Substituted& sub) {
  AnchorReader reader(sub);
  skav::markdown::parse_pieces(sub.body, render_options(), reader);
  return reader.take();
}

bool links_to_own_place(const Substituted& sub) {
  return std::any_of(sub.links.begin(), sub.links.end(),
                     [](const Substituted::Link& l) { return l.target.page_part.empty() && !l.target.place.empty(); });
}

// One parse, written once for each link context, in their order; with
// `files`, the vault files the page names too, from the same parse.
std::vector<std::string> render_each(std::string_view markdown, std::span<const LinkContext> given, WriterConfig cfg,
                                     std::vector<std::string>* files = nullptr,
                                     std::optional<PageAnchors>* places = nullptr) {
  const PageText page(markdown);
  const std::size_t body = page.body;
  const Substituted& sub = page.sub;
  cfg.line_offset = newlines_before(page.text, body);
  if (!page.shifts.empty()) cfg.line_shifts = &page.shifts;
  // Links to a place on the page itself need its ids: a writer that sees
  // the whole page writes them at its end, an excerpt takes them from a
  // parse of the page.
  PageAnchors own;
  std::vector<LinkContext> with_own(given.begin(), given.end());
  if (links_to_own_place(sub)) {
    if (cfg.block_limit == 0 && cfg.generated_ids) {
      cfg.own_places = true;
    } else {
      own = anchors_of(sub);
      for (LinkContext& ctx : with_own) ctx.own = &own;
    }
  }
  const std::span<const LinkContext> contexts(with_own);
  if (places) cfg.record_places = true;
  std::vector<WriterResult> written =
      write_each(sub, contexts, cfg,
                 files && !contexts.empty() ? FileCollector(files, contexts.front().links, contexts.front().page_dir)
                                            : FileCollector());
  if (places && !written.empty() && !written.front().too_deep) *places = std::move(written.front().places);
  std::vector<std::string> out;
  out.reserve(contexts.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (!written[i].raw_html) {
      out.push_back(std::move(written[i].html));
    } else if (!written[i].too_deep) {
      out.push_back(clean_author_blocks(written[i].html, written[i].author_blocks, written[i].unknown_tags,
                                        !written[i].foreign_urls));
    } else {
      // Too deep to clean: written again, the author HTML as text.
      WriterConfig as_text = cfg;
      as_text.raw_html_as_text = true;
      out.push_back(std::move(write_each(sub, contexts.subspan(i, 1), as_text).front().html));
    }
  }
  return out;
}

std::string render_with(std::string_view markdown, const LinkContext& ctx, WriterConfig cfg,
                        std::vector<std::string>* files = nullptr, std::optional<PageAnchors>* places = nullptr) {
  return std::move(render_each(markdown, std::span(&ctx, 1), cfg, files, places).front());
}

WriterConfig transclusion_config() {
  WriterConfig cfg;
  cfg.line_anchors = false;
  cfg.generated_ids = false;
  cfg.heading_shift = 2;
  cfg.block_limit = 12;
  cfg.drop_rule_blocks = true;
  return cfg;
}

}  // namespace

std::string render_page_html(std::string_view markdown, const PageLinks& links, std::string_view link_prefix,
                             std::string_view link_suffix, std::string_view page_dir, std::vector<std::string>* files,
                             std::optional<PageAnchors>* places) {
  const LinkContext ctx{
      .links = links, .denied = nullptr, .prefix = link_prefix, .suffix = link_suffix, .page_dir = page_dir};
  return render_with(markdown, ctx, WriterConfig{}, files, places);
}

std::string render_page_html_for_viewer(std::string_view markdown, const PageLinks& links, const DeniedPages& denied,
                                        std::string_view link_prefix, std::string_view link_suffix,
                                        std::string_view page_dir) {
  const LinkContext ctx{
      .links = links, .denied = &denied, .prefix = link_prefix, .suffix = link_suffix, .page_dir = page_dir};
  return render_with(markdown, ctx, WriterConfig{});
}

std::string render_transclusion_html(std::string_view markdown, const PageLinks& links, std::string_view link_prefix,
                                     std::string_view link_suffix, const DeniedPages* denied, ExcerptAccess access,
                                     std::string_view page_dir, std::string_view self_slug) {
  if (access == ExcerptAccess::Hidden) return "<p>(page does not exist)</p>\n";
  if (access == ExcerptAccess::TitleOnly) return "";
  const LinkContext ctx{.links = links,
                        .denied = denied,
                        .prefix = link_prefix,
                        .suffix = link_suffix,
                        .style = LinkStyle::Transclusion,
                        .page_dir = page_dir,
                        .self_slug = self_slug};
  return render_with(markdown, ctx, transclusion_config());
}

std::vector<std::string> render_transclusion_htmls(std::string_view markdown, const PageLinks& links,
                                                   std::span<const std::string_view> link_prefixes,
                                                   std::string_view link_suffix, std::string_view page_dir,
                                                   std::string_view self_slug) {
  std::vector<LinkContext> contexts;
  contexts.reserve(link_prefixes.size());
  for (std::string_view prefix : link_prefixes)
    contexts.push_back({.links = links,
                        .prefix = prefix,
                        .suffix = link_suffix,
                        .style = LinkStyle::Transclusion,
                        .page_dir = page_dir,
                        .self_slug = self_slug});
  return render_each(markdown, contexts, transclusion_config());
}

PageAnchors page_anchors(std::string_view markdown) {
  const PageText page(markdown);
  return anchors_of(page.sub);
}

std::vector<std::string> linked_files(std::string_view markdown, const PageLinks& links, std::string_view page_dir) {
  std::vector<std::string> out;
  // Only inline links and reference definitions name files; footnotes
  // alone ("[^n]: ...") do not.
  if (markdown.find("](") == std::string_view::npos && !skav::markdown::may_hold_link_definition(markdown)) return out;
  const PageText page(markdown);
  const Substituted& sub = page.sub;
  const skav::markdown::Document doc = parse_body(sub.body);
  FileCollector(&out, links, page_dir).add(doc.events());
  return out;
}

std::string render_preview_html(std::string_view markdown) {
  constexpr std::size_t kGather = 1200, kCut = 1000;
  const PageText page(markdown);
  const Substituted& sub = page.sub;
  const skav::markdown::Document doc = parse_body(sub.body);
  std::string excerpt;
  bool in_code = false;
  for (const Event& e : doc.events()) {
    if (e.kind == EventKind::Start && e.tag == Tag::CodeBlock) in_code = true;
    if (e.kind == EventKind::End && e.tag == Tag::CodeBlock) in_code = false;
    if (e.kind != EventKind::Text || in_code) continue;
    if (!excerpt.empty()) excerpt += ' ';
    append_display_text(excerpt, sub, e.text);
    if (excerpt.size() > kGather) break;
  }
  if (excerpt.size() > kCut) {
    std::size_t end = kCut;
    while (end > 0 && text::is_continuation(excerpt[end])) --end;
    std::string_view head(excerpt.data(), end);
    if (const std::size_t space = head.rfind(' '); space != std::string_view::npos) head = head.substr(0, space);
    excerpt = std::string(head) + "...";
  }
  return html::html_escape(excerpt);
}

}  // namespace skav::render
