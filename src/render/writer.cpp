/*
 * Turns Markdown events into page HTML in one forward pass, appending to a single string while a
 * stack of open frames remembers which closing tag each End event owes. Link numbers planted in
 * the text between two markers become an anchor, display text or the source spelling, depending on
 * what surrounds them. Events may arrive in several pieces: frames, footnote counts and a
 * half-read link carry over from one feed to the next, while event indexes hold for one piece.
 * Finishing closes what is open, puts in the links that had to wait for the page's ids, and hands
 * over the string with the ranges of author HTML noted on the way.
 */
#include "render/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/html/html.hpp"
#include "base/string_map.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "render/highlight.hpp"
#include "render/place_ids.hpp"
#include "render/render.hpp"
#include "render/unparsed_runs.hpp"

namespace skav::render {

using skav::markdown::Alert;
using skav::markdown::Event;
using skav::markdown::EventKind;
using skav::markdown::Tag;

namespace {

// What a placeholder becomes where it stands.
enum class LinkForm { Anchor, Display, Written };

// Walks `text`, handing plain pieces to `plain` and link numbers to `link`.
// A link that spans lines leaves `skipping` set until its closing marker.
template <class Plain, class Link>
void for_each_piece(const Substituted& sub, std::string_view text, bool& skipping, Plain&& plain, Link&& link) {
  // An empty marker means there are no placeholders to look for; find would match it at every
  // position, so this case leaves before the search.
  if (sub.open.empty()) {
    plain(text);
    return;
  }
  std::size_t pos = 0;
  // The start of this text may be the tail of a link already handed over in an earlier call. It is
  // dropped up to the closing marker, or whole, with the flag left set, when the marker is not
  // here either.
  if (skipping) {
    const std::size_t c = text.find(sub.close);
    if (c == std::string_view::npos) return;
    pos = c + sub.close.size();
    skipping = false;
  }
  while (pos < text.size()) {
    const std::size_t o = text.find(sub.open, pos);
    if (o == std::string_view::npos) break;
    plain(text.substr(pos, o - pos));
    std::size_t p = o + sub.open.size();
    std::size_t idx = 0;
    // When no digit follows the marker, `end` stays at `p`, so the marker alone goes out as plain
    // text and the loop still moves on. A number at or past the size of `links` is treated the
    // same way, with its digits.
    const auto [end, ec] = std::from_chars(text.data() + p, text.data() + text.size(), idx);
    const std::size_t digits_end = static_cast<std::size_t>(end - text.data());
    if (ec != std::errc{} || idx >= sub.links.size()) {
      plain(text.substr(o, digits_end - o));
      pos = digits_end;
      continue;
    }
    link(idx);
    // The link has been handed over already, so what lies between its number and the closing
    // marker is dropped, not shown.
    const std::size_t c = text.find(sub.close, digits_end);
    if (c == std::string_view::npos) {
      skipping = true;
      return;
    }
    pos = c + sub.close.size();
  }
  if (pos < text.size()) plain(text.substr(pos));
}

// cmark-gfm's href escaping: the URL-safe bytes stay, & and ' become
// entities, everything else is percent-encoded.
bool href_safe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '+':
    case '!':
    case '*':
    case '(':
    case ')':
    case ',':
    case '%':
    case '#':
    case '@':
    case '?':
    case '=':
    case ';':
    case ':':
    case '/':
    case '$':
    case '~':
    case '&':
    case '\'': return true;
    default: return false;
  }
}

// Example: "a b&c" becomes "a%20b&amp;c". A "%" counts as safe, so "%20" already in the URL is not
// encoded twice. Bytes above 127 are encoded one by one, a two-byte UTF-8 character giving two
// "%XX" groups.
void append_href_escaped(std::string& out, std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Runs of bytes that go as they are, appended whole.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    // href_safe accepts & and ' as well, so both are tested first; otherwise they would stay in
    // the plain run and miss their entities.
    if (c != '&' && c != '\'' && href_safe(c)) continue;
    out.append(url.substr(plain, i - plain));
    plain = i + 1;
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\'') {
      out += "&#x27;";
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // The run after the last escaped byte, or the whole URL when nothing needed escaping.
  out.append(url.substr(plain));
}

// A callout kind's class name.
const char* alert_name(Alert a) {
  switch (a) {
    case Alert::Note: return "note";
    case Alert::Tip: return "tip";
    case Alert::Important: return "important";
    case Alert::Warning: return "warning";
    case Alert::Caution: return "caution";
    case Alert::Abstract: return "abstract";
    case Alert::Info: return "info";
    case Alert::Todo: return "todo";
    case Alert::Success: return "success";
    case Alert::Question: return "question";
    case Alert::Failure: return "failure";
    case Alert::Danger: return "danger";
    case Alert::Bug: return "bug";
    case Alert::Example: return "example";
    case Alert::Quote: return "quote";
    case Alert::None: break;
  }
  return "";
}

// The attributes a heading's "{...}" block may set: the allow-list's
// generic ones, so nothing set there can run script or restyle the page.
bool heading_attribute_allowed(std::string_view key) {
  // The comparison is exact, so a key in another case, such as "Title", is refused.
  for (std::string_view ok :
       {"title", "lang", "dir", "role", "aria-label", "aria-hidden", "aria-describedby", "aria-labelledby"})
    if (key == ok) return true;
  return false;
}

// A later "#id" replaces an earlier one, classes are joined with blanks in the order written, and
// `others` keeps allowed pairs in order with their values still unescaped.
struct HeadingAttributes {
  std::string id;
  std::string classes;
  std::vector<std::pair<std::string, std::string>> others;
};

// Splits on blanks outside quotes. For `#intro .big title="A B"` the id is "intro", the classes
// "big", and `others` holds title with the value A B. Tokens of no known shape, such as a lone "#"
// or a word without "=", are dropped.
HeadingAttributes parse_heading_attributes(std::string_view s) {
  HeadingAttributes a;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::size_t start = i;
    bool quoted = false;
    // A blank inside quotes does not end the token. A straight quote toggles the state, while
    // curled ones set or clear it. They take three bytes in UTF-8, and stepping one byte at a time
    // is fine because their later bytes match none of these tests. A quote left open runs to the
    // end of the text.
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      if (s[i] == '"') quoted = !quoted;
      if (s.compare(i, 3, "\u201C") == 0) quoted = true;
      if (s.compare(i, 3, "\u201D") == 0) quoted = false;
      ++i;
    }
    std::string_view tok = s.substr(start, i - start);
    if (tok.starts_with('#') && tok.size() > 1) {
      a.id = std::string(tok.substr(1));
    } else if (tok.starts_with('.') && tok.size() > 1) {
      if (!a.classes.empty()) a.classes += ' ';
      a.classes += tok.substr(1);
    } else if (const std::size_t eq = tok.find('='); eq != std::string_view::npos && eq > 0) {
      // Quotes come off only as a pair. A single '"' is both front and back of its value, hence
      // the size of at least two; the curled pair takes three bytes at each end, six in all.
      std::string_view key = tok.substr(0, eq), value = tok.substr(eq + 1);
      // Smart punctuation has already curled the quotes of the heading text.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      } else if (value.starts_with("\u201C") && value.ends_with("\u201D") && value.size() >= 6) {
        value = value.substr(3, value.size() - 6);
      }
      if (heading_attribute_allowed(key)) a.others.emplace_back(std::string(key), std::string(value));
    }
  }
  return a;
}

}  // namespace

// `start` is the index of the heading's Start event. Markup inside the heading adds nothing of its
// own, a line break counts as one blank, and placeholders go back to the link as written, so the
// result is plain, unescaped text.
std::string heading_text(const Substituted& sub, std::span<const Event> events, std::size_t start) {
  std::string s;
  for (std::size_t j = start + 1; j < events.size(); ++j) {
    const Event& e = events[j];
    if (e.kind == EventKind::End && e.tag == Tag::Heading) break;
    if (e.kind == EventKind::Text || e.kind == EventKind::Code) {
      bool skip = false;
      for_each_piece(
          sub, e.text, skip, [&](std::string_view plain) { s += plain; },
          [&](std::size_t idx) { s += sub.links[idx].written; });
    } else if (e.kind == EventKind::SoftBreak || e.kind == EventKind::HardBreak) {
      s += ' ';
    }
  }
  return s;
}

// Runs the same parser that open_heading uses, so both read the "{...}" block alike; the result is
// empty when no "#id" is set.
std::string explicit_heading_id(std::string_view attributes) {
  return attributes.empty() ? std::string() : parse_heading_attributes(attributes).id;
}

namespace {

bool line_break(const Event& e) { return e.kind == EventKind::SoftBreak || e.kind == EventKind::HardBreak; }

// The caret is not among these, which is what stops the backward scan in trailing_block_id right
// after it.
bool block_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// `events[start]` must be a Start event: the depth count begins there, and an End met first would
// wrap it below zero. The result says which events to leave out and how much of the first one to
// keep.
std::optional<BlockId> trailing_block_id(std::span<const Event> events, std::size_t start) {
  std::size_t depth = 0, end = events.size();
  for (std::size_t j = start; j < events.size(); ++j) {
    if (events[j].kind == EventKind::Start) ++depth;
    if (events[j].kind == EventKind::End && --depth == 0) {
      end = j;
      break;
    }
  }
  // The block's End is not among these events, so its last text can't be known.
  if (end == events.size()) return std::nullopt;
  // The run of text events that ends the block, which smart punctuation
  // may have cut ("abc-1" as "abc", "-1").
  std::size_t first = end;
  while (first > start + 1 && events[first - 1].kind == EventKind::Text) --first;
  // The block ends in something other than text, such as a closing emphasis, so it has no id.
  if (first == end) return std::nullopt;
  std::size_t id_size = 0;
  // Walks back from the last text piece, `k` being where its trailing run of id characters begins.
  // For "Text ^abc" and "-1", the second piece is all id characters and the walk goes on; in the
  // first, `k` is 6, right after the caret, and `id_size` has reached 5.
  for (std::size_t j = end; j-- > first;) {
    const std::string_view t = events[j].text;
    std::size_t k = t.size();
    while (k > 0 && block_id_char(t[k - 1])) --k;
    id_size += t.size() - k;
    if (k == 0) continue;
    // The character before the id must be the caret, with at least one id character after it; a
    // text that merely ends in a word leaves here.
    if (t[k - 1] != '^' || id_size == 0) return std::nullopt;
    // " ^id" ends the text, or "^id" stands alone on the block's last line.
    const std::string_view before = t.substr(0, k - 1);
    BlockId b;
    b.end_event = end;
    // With `j > first` the event before is a text too, so a caret that begins its piece can look
    // there for its blank.
    if (!before.empty() || j > first) {
      // A blank before the caret, in this text or the one before it.
      const std::string_view prior = before.empty() ? events[j - 1].text : before;
      if (prior.empty() || (prior.back() != ' ' && prior.back() != '\t')) return std::nullopt;
      // The blanks before the caret go with the id: "Text ^abc" keeps 4 bytes, "Text". A piece of
      // nothing but blanks keeps 0.
      const std::size_t keep = before.find_last_not_of(" \t");
      b.cut_event = j;
      b.keep = keep == std::string_view::npos ? 0 : keep + 1;
    } else if (j > start + 1 && line_break(events[j - 1])) {
      // The cut begins at the line break before the id, or the page would show an empty last line.
      b.cut_event = j - 1;  // alone on the block's last line
      b.keep = 0;
    } else {
      // The caret begins the block's content or follows directly on something that is no break,
      // such as inline markup; neither makes an id.
      return std::nullopt;
    }
    b.id.reserve(id_size);
    // The tail of this piece comes first, then the later pieces, which the walk has shown to hold
    // id characters alone.
    b.id.append(t.substr(k));
    for (std::size_t m = j + 1; m < end; ++m) b.id.append(events[m].text);
    return b;
  }
  return std::nullopt;
}

// Holds references to the text, link context and configuration, so all three must outlive it.
// Events are looked at only during the feed that brings them, but an image's title is kept as a
// view until the image closes.
class HtmlWriter {
 public:
  HtmlWriter(const Substituted& sub, const LinkContext& ctx, const WriterConfig& cfg)
      : sub_(sub),
        ctx_(ctx),
        cfg_(cfg),
        places_(sub, cfg.generated_ids, cfg.own_places || cfg.record_places ? &own_ : nullptr) {
    // `starts_[n - 1]` is where line n begins in the body. Without line anchors the table stays
    // empty, and `lines` below counts as 0.
    if (cfg_.line_anchors) {
      starts_.push_back(0);
      for (std::size_t p = sub.body.find('\n'); p != std::string::npos; p = sub.body.find('\n', p + 1))
        starts_.push_back(p + 1);
      // Lines count from 1, so one slot more is needed and slot 0 goes unused.
      anchored_.assign(starts_.size() + 1, false);
    }
    // Room for all of it at once: a page's HTML copied on every regrowth
    // costs more than the writing. Tags add about half the text, and each
    // line its anchor; an excerpt is short whatever the page.
    const std::size_t lines = starts_.size();
    // A body of 10,000 bytes and 200 anchored lines gives 10,000 + 5,000 + 9,600 + 256 = 24,856
    // bytes; with a block limit the reserve is capped at 16,384.
    const std::size_t expect = sub.body.size() + sub.body.size() / 2 + 48 * lines + 256;
    out_.reserve(cfg_.block_limit ? std::min<std::size_t>(expect, 16 * 1024) : expect);
  }

  // false: the excerpt is complete and wants no more events.
  bool feed(std::span<const Event> events) {
    if (done_) return false;
    // The cut and the highlight plan hold indexes into the events, so they are reset for each
    // piece; left as they were, they would hide or mark unrelated events of the new one.
    ev_ = events;
    cut_end_ = 0;
    highlight_end_ = 0;
    places_.next_piece();
    // Definitions are listed ahead of the pass, because a reference in the same piece needs its
    // note's label before the definition is reached.
    for (const Event& e : ev_)
      if (e.kind == EventKind::Start && e.tag == Tag::FootnoteDefinition) {
        // A page in pieces meets its references, with their labels,
        // before the definitions, which come last.
        if (defs_listed_ == footnotes_.size()) footnotes_.push_back({std::string(e.text), 0});
        // Counts definitions whether or not they were added. If references have already listed two
        // notes, the first two definitions only raise this to 2, and a third is then appended.
        ++defs_listed_;
      }
    // The position is a member because place, in_cut, highlighted_text and close_frame all look at
    // the events around the current one.
    for (i_ = 0; i_ < ev_.size(); ++i_) {
      if (!step(ev_[i_])) {
        // An excerpt stops in the middle of the events, so the elements still open are closed
        // here.
        close_all();
        done_ = true;
        break;
      }
      // Giving up leaves the frames open: `done_` is set without close_all, and finish then closes
      // nothing either. This check is made only once author HTML has been copied and a nesting
      // limit is set.
      if (raw_html_ && cfg_.give_up_past_nesting > 0 && !nesting_.within_lately(out_)) {
        done_ = true;
        break;
      }
    }
    // The events belong to the caller and may be gone by the next call. With the span empty,
    // close_frame's look at the next event finds none when finish closes the frames.
    ev_ = {};
    i_ = 0;
    return !done_;
  }

  // To be called once, as it moves the output and the lists out of the writer.
  WriterResult finish() {
    if (!done_) close_all();
    done_ = true;
    const bool watched = raw_html_ && cfg_.give_up_past_nesting > 0;
    bool deep = watched && !nesting_.within(out_);
    const bool put_back = !own_links_.empty();
    // Must come before the results are moved out: it rewrites the output and shifts the author
    // blocks and tag ranges to match.
    own_links();
    // Links put back in place went in behind what the depth count read.
    if (watched && put_back && !deep) deep = !HtmlNesting(cfg_.give_up_past_nesting).within(out_);
    return {std::move(out_),
            raw_html_,
            std::move(author_blocks_),
            std::move(unknown_tags_),
            foreign_urls_,
            deep,
            cfg_.record_places ? std::move(own_) : PageAnchors()};
  }

 private:
  // What the closing tag depends on, kept because the End event is not consulted for it. The
  // fields change meaning with the tag: a list uses `tight` for ordered and `level` for tightness,
  // a block quote has `level` 0 for a plain quote, 1 for a callout box and 2 for a folding one,
  // and a paragraph has 1 when it is a summary.
  struct Frame {
    Tag tag;
    bool tight = false;      // a paragraph written without <p>
    std::uint8_t level = 0;  // heading level as written
    // The note's number, counted from 1; 0 for other frames, and for a note whose back links are
    // written.
    std::size_t footnote = 0;
  };
  // `refs` counts the references written so far. It numbers their ids, and tells the definition
  // how many back links to write.
  struct Footnote {
    std::string label;
    std::size_t refs = 0;
  };

  void close_all() {
    while (!frames_.empty()) close_frame();
    if (footnote_section_) out_ += "</ol>\n</section>\n";
    // Cleared before top_level_end, which does nothing while the section counts as open; author
    // HTML inside a footnote would otherwise go unrecorded.
    footnote_section_ = false;
    top_level_end();
  }

  // Where each top-level block holding author HTML begins and ends: the
  // sanitiser reads only those.
  bool at_top_level() const { return frames_.empty() && !footnote_section_; }
  void top_level_start() {
    // The footnote section counts as one block, from its first definition until close_all. While a
    // block with author HTML is still pending, its start is kept, so the range grows instead of
    // losing its beginning.
    if (at_top_level() && !block_has_html_) block_begin_ = out_.size();
  }
  void top_level_end() {
    if (!at_top_level() || !block_has_html_) return;
    // The range is taken after the closing tag is written, so it covers the whole element.
    author_blocks_.push_back({block_begin_, out_.size()});
    block_has_html_ = false;
    unparsed_.block_ends(unknown_tags_);
  }

  void cr() {
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
  }
  std::size_t line_of(std::size_t offset) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
  }
  void anchor_at(std::size_t offset) {
    // An anchor can't stand inside another link, nor markup inside alt text. The line is not
    // marked as done here, so a later element on it can still bring its anchor.
    if (!cfg_.line_anchors || link_depth_ > 0 || image_depth_ > 0) return;
    const std::size_t line = line_of(offset);
    if (line >= anchored_.size() || anchored_[line]) return;
    anchored_[line] = true;
    // The offset is added first, and the shifts are then looked up with the sum, not with the
    // line's number in this body.
    std::size_t number = line + cfg_.line_offset;
    if (cfg_.line_shifts) number += lines_left_out(*cfg_.line_shifts, number);
    // Every line has one: the digits are written by hand, not formatted.
    char digits[24];
    // 24 bytes hold every 64-bit number, which has at most 20 digits, so the conversion can't run
    // out of room.
    const char* end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
    out_ += "<a id=\"line-";
    out_.append(digits, static_cast<std::size_t>(end - digits));
    out_ += "\" class=\"line-anchor\"></a>";
  }

  void link_markup(std::size_t idx, LinkForm form) {
    const Substituted::Link& link = sub_.links[idx];
    // With wikilinks off, the source spelling is used whatever the form asked for.
    if (form == LinkForm::Written || !cfg_.wikilinks) {
      html::append_html_escaped(out_, link.written);
      return;
    }
    // A copy, because the table case below edits the target while the recorded link stays as it
    // is.
    WikiTarget t = link.target;
    // A table row writes the alias bar as "\|", and the scanner records
    // the target without the backslash.
    if (in_cell_ && t.raw.size() < link.written.size() - 4 && t.raw.ends_with('\\')) {
      // For "[[Page\|alias]]" the raw target "Page\" has 5 characters, fewer than 15 - 4 = 11, so
      // an alias follows and the backslash belongs to its bar. In "[[Page\]]" both sides are 5 and
      // it stays. The parts are split anew from the shortened target; the display text is
      // unaffected.
      t.raw.remove_suffix(1);
      const WikiTarget cut = split_wikilink(t.raw);
      t.page_part = cut.page_part;
      t.heading = cut.heading;
      t.place = cut.place;
    }
    // Inside a link or alt text the wikilink shrinks to its text, since an anchor there would nest
    // or break the attribute.
    if (form == LinkForm::Display || link_depth_ > 0 || image_depth_ > 0) {
      if (link.embed) out_ += '!';
      html::append_html_escaped(out_, t.display);
      return;
    }
    wikilink(t, link.embed);
  }

  // A link to a place on the page itself waits for the page's end when
  // its ids are not known before.
  void wikilink(const WikiTarget& t, bool embed) {
    if (cfg_.own_places && t.page_part.empty() && !t.place.empty()) {
      // Nothing is written now: the entry remembers the offset, and own_links inserts the markup
      // there. Entries are added as the output grows, so they stand in order of offset.
      own_links_.push_back({out_.size(), t, embed});
      return;
    }
    append_wikilink(out_, ctx_, t, embed);
  }

  // The links that waited, each put where it stood.
  void own_links() {
    if (own_links_.empty()) return;
    // The copy sees the page's own ids, which are complete by now; the context passed in is not
    // changed.
    LinkContext ctx = ctx_;
    ctx.own = &own_;
    std::string out;
    out.reserve(out_.size() + 96 * own_links_.size());
    std::size_t copied = 0, l = 0;
    // Copies the output up to link `l` and then writes the link. The caller steps `l`.
    auto put = [&] {
      out.append(out_, copied, own_links_[l].at - copied);
      append_wikilink(out, ctx, own_links_[l].target, own_links_[l].embed);
      copied = own_links_[l].at;
    };
    // The blocks holding author HTML, and the tags in them, move by what
    // went in before them.
    auto moved = [&](std::size_t& at) {
      // Links before `at` go in first. A link exactly at `at` does not, so one at a block's start
      // lands inside the block and one at its end lands after it.
      for (; l < own_links_.size() && own_links_[l].at < at; ++l) put();
      // If one link of 80 bytes went in at offset 100, `copied` is 100 and the new string has 180
      // bytes, so offset 150 becomes 150 - 100 + 180 = 230.
      at = at - copied + out.size();
    };
    std::size_t tag = 0;
    for (HtmlRange& r : author_blocks_) {
      // Offsets have to be visited in rising order, because `l` and `copied` only move forward:
      // the block's start, then the tags within it, then its end.
      moved(r.begin);
      for (; tag < unknown_tags_.size() && unknown_tags_[tag].begin < r.end; ++tag) {
        moved(unknown_tags_[tag].begin);
        moved(unknown_tags_[tag].end);
      }
      moved(r.end);
    }
    // Links after the last author block, or all of them when there is none.
    for (; l < own_links_.size(); ++l) put();
    out.append(out_, copied);
    out_ = std::move(out);
    own_links_.clear();
  }

  // Text content: escaped, placeholders as `form`.
  void text(std::string_view s, LinkForm form) {
    for_each_piece(
        sub_, s, skipping_, [&](std::string_view plain) { html::append_html_escaped(out_, plain); },
        [&](std::size_t idx) { link_markup(idx, form); });
  }

  // A text whose runs of "==" may open or close a <mark>: the rest of its
  // inline block is planned at its first one.
  void highlighted_text(std::string_view s) {
    // One plan covers events up to `highlight_end_`. Later texts before that point come here even
    // without "==" of their own, and reuse it.
    if (i_ >= highlight_end_) {
      highlight_end_ = plan_highlights(ev_, i_, highlights_);
      next_highlight_ = 0;
    }
    std::size_t pos = 0;
    while (next_highlight_ < highlights_.size() && highlights_[next_highlight_].event < i_) ++next_highlight_;
    // For "a ==b== c" the marks lie at 2 and 5, giving "a <mark>b</mark> c". Each mark takes the
    // two "=" with it, hence the step of 2.
    for (; next_highlight_ < highlights_.size() && highlights_[next_highlight_].event == i_; ++next_highlight_) {
      const HighlightMark& m = highlights_[next_highlight_];
      text(s.substr(pos, m.at - pos), LinkForm::Anchor);
      out_ += m.open ? "<mark>" : "</mark>";
      pos = m.at + 2;
    }
    text(s.substr(pos), LinkForm::Anchor);
  }

  // Author HTML: copied; a placeholder between tags becomes an anchor,
  // inside a tag its display text, inside a comment the link as written.
  void raw(std::string_view s, bool inline_run = false) {
    // Shown as text, the HTML is escaped and the page does not count as holding any: no block is
    // recorded for the sanitiser.
    if (cfg_.raw_html_as_text) {
      text(s, LinkForm::Written);
      return;
    }
    raw_html_ = true;
    if (!block_has_html_) {
      // HTML outside every frame had no Start event to set the block's beginning, so it begins
      // right here.
      if (at_top_level()) block_begin_ = out_.size();
      block_has_html_ = true;
      unparsed_.block_begins();
    }
    // Has to come before the run is appended, because the noted ranges start at the present end of
    // the output. The last waiting link is passed on since its <a> is not in the output yet.
    unparsed_.note(
        s, inline_run, sub_.open.empty() || s.find(sub_.open) == std::string_view::npos,
        {out_, frames_.size(), link_depth_ > 0, own_links_.empty() ? UnparsedRuns::kNowhere : own_links_.back().at});
    if (sub_.open.empty() || s.find(sub_.open) == std::string_view::npos) {
      out_ += s;
      return;
    }
    std::size_t i = 0;
    while (i < s.size()) {
      if (s.compare(i, sub_.open.size(), sub_.open) == 0) {
        std::size_t p = i + sub_.open.size();
        std::size_t idx = 0;
        const auto [end, ec] = std::from_chars(s.data() + p, s.data() + s.size(), idx);
        std::size_t q = static_cast<std::size_t>(end - s.data());
        // A marker without a usable number falls through and is copied byte by byte like other
        // text.
        if (ec == std::errc{} && idx < sub_.links.size()) {
          // A comment is asked about before a tag.
          const LinkForm form = html_comment_ ? LinkForm::Written : html_tag_ ? LinkForm::Display : LinkForm::Anchor;
          const Substituted::Link& link = sub_.links[idx];
          if (form == LinkForm::Anchor && cfg_.wikilinks) {
            wikilink(link.target, link.embed);
          } else if (form == LinkForm::Display && cfg_.wikilinks) {
            if (link.embed) out_ += '!';
            html::append_html_escaped(out_, link.target.display);
          } else {
            out_ += sub_.links[idx].written;
          }
          const std::size_t c = s.find(sub_.close, q);
          // Without a closing marker in this run, the rest of the run is dropped.
          i = c == std::string_view::npos ? s.size() : c + sub_.close.size();
          continue;
        }
      }
      const char c = s[i];
      if (html_comment_) {
        if (s.compare(i, 3, "-->") == 0) {
          html_comment_ = false;
          out_ += "-->";
          i += 3;
          continue;
        }
      } else if (html_tag_) {
        if (c == '>') html_tag_ = false;
      } else if (s.compare(i, 4, "<!--") == 0) {
        // Tested before the plain "<" below, which would take the comment for a tag and turn a
        // link in it into its display text.
        html_comment_ = true;
        out_ += "<!--";
        i += 4;
        continue;
      } else if (c == '<') {
        html_tag_ = true;
      }
      out_ += c;
      ++i;
    }
  }

  // Takes the string to write to, so that a table's id can be built apart and inserted into output
  // already written.
  static void append_id(std::string& out, std::string_view id) {
    out += " id=\"";
    html::append_html_escaped(out, id);
    out += '"';
  }
  void id_attribute(std::string_view id) { append_id(out_, id); }

  void empty_span(std::string_view id) {
    out_ += "<span";
    id_attribute(id);
    out_ += "></span>";
  }

  // The ids of the element starting at event i_; a block id's text is
  // then left out.
  PlaceIds::Place place() {
    // Has to be called while `i_` is still at the element's Start event and before its content is
    // written; in_cut then uses the range stored here to hide the id's text.
    PlaceIds::Place p = places_.at(ev_, i_);
    if (p.text) {
      cut_event_ = p.text->cut_event;
      cut_keep_ = p.text->keep;
      cut_end_ = p.text->end_event;
    }
    return p;
  }

  // Whether event `i_` is part of a block id's text, which is not shown.
  bool in_cut(const Event& e) {
    // The cut runs from `cut_event_` up to, but not including, the block's End event; a `cut_end_`
    // of 0 means there is none.
    if (cut_end_ == 0 || i_ < cut_event_ || i_ >= cut_end_) return false;
    // The first event of the cut may hold text before the id: of "Text ^abc" the first 4 bytes are
    // still shown. When the cut begins at a line break, nothing is kept.
    if (i_ == cut_event_ && e.kind == EventKind::Text && cut_keep_ > 0) {
      after_break(e);
      text(e.text.substr(0, cut_keep_), LinkForm::Anchor);
    }
    return true;
  }

  void open_heading(const Event& e) {
    // A level 5 heading with a shift of 2 is written as h6, not h7. The shifted level goes into
    // the frame, so the closing tag matches.
    const int level = std::min(6, e.level + cfg_.heading_shift);
    cr();
    fmt::format_to(std::back_inserter(out_), "<h{}", level);
    HeadingAttributes attrs;
    if (!e.title().empty()) attrs = parse_heading_attributes(e.title());
    // The id is taken from place(), not from `attrs.id`, so ids of all elements come from one
    // source.
    const PlaceIds::Place p = place();
    if (!p.id.empty()) id_attribute(p.id);
    if (!attrs.classes.empty()) {
      out_ += " class=\"";
      html::append_html_escaped(out_, attrs.classes);
      out_ += '"';
    }
    for (const auto& [k, v] : attrs.others) {
      out_ += ' ';
      // The key is one of the allowed names and needs no escaping; the value is the author's text
      // and does.
      out_ += k;
      out_ += "=\"";
      html::append_html_escaped(out_, v);
      out_ += '"';
    }
    out_ += '>';
    // An element can carry one id, so the block id gets an empty span of its own inside the
    // heading.
    if (!p.block.empty()) empty_span(p.block);
    frames_.push_back({Tag::Heading, false, static_cast<std::uint8_t>(level)});
  }

  void footnote_backrefs(Frame& def) {
    if (def.footnote == 0) return;
    Footnote& f = footnotes_[def.footnote - 1];
    // A note that was never referred to still gets one link. With two references the links lead to
    // "#fnref-x" and "#fnref-x-2", the ids written at the references, and the second shows a small
    // 2.
    for (std::size_t r = 1; r <= std::max<std::size_t>(f.refs, 1); ++r) {
      out_ += " <a href=\"#fnref-";
      append_href_escaped(out_, f.label);
      if (r > 1) fmt::format_to(std::back_inserter(out_), "-{}", r);
      out_ += "\" class=\"footnote-backref\" data-footnote-backref aria-label=\"Back to content\">\u21A9";
      if (r > 1) fmt::format_to(std::back_inserter(out_), "<sup class=\"footnote-ref\">{}</sup>", r);
      out_ += "</a>";
    }
    // Clears the number so that closing the definition does not write the links a second time.
    def.footnote = 0;  // written
  }

  void close_frame() {
    // A copy, since the frame is popped before its closing tag is written; the code below then
    // sees the enclosing element on top.
    Frame f = frames_.back();
    frames_.pop_back();
    unparsed_.frame_closed(frames_.size());
    // Frames opened inside alt text wrote no opening tag. Images go on, because the depth has to
    // be counted down.
    if (image_depth_ > 0 && f.tag != Tag::Image) return;  // alt text holds no markup
    switch (f.tag) {
      // When the note ends right after this paragraph, the back links go inside it, before its
      // closing tag, instead of onto a line of their own. The enclosing frame is passed by
      // reference, so its number is cleared on the stack.
      case Tag::Paragraph:
        if (frames_.size() >= 1 && frames_.back().tag == Tag::FootnoteDefinition && i_ + 1 < ev_.size() &&
            ev_[i_ + 1].kind == EventKind::End && ev_[i_ + 1].tag == Tag::FootnoteDefinition) {
          footnote_backrefs(frames_.back());
        }
        if (!f.tight) out_ += f.level ? "</summary>\n" : "</p>\n";
        break;
      case Tag::Heading: fmt::format_to(std::back_inserter(out_), "</h{}>\n", f.level); break;
      case Tag::BlockQuote:
        cr();
        // The `level` set by open_block_quote picks the closing tag: 2 for a folding callout, 1
        // for a box, 0 for a plain quote.
        out_ += f.level == 2 ? "</details>\n" : f.level ? "</div>\n" : "</blockquote>\n";
        break;
      case Tag::CodeBlock: out_ += "</code></pre>\n"; break;
      case Tag::HtmlBlock:
        // A tag or comment the author left open in this block must not decide the form of links in
        // the next one.
        html_tag_ = html_comment_ = false;
        cr();
        break;
      // For a list `tight` means ordered.
      case Tag::List: out_ += f.tight ? "</ol>\n" : "</ul>\n"; break;
      case Tag::Item: out_ += "</li>\n"; break;
      case Tag::Table:
        // The body is opened by the first row after the head, so a table with a head alone has
        // none to close.
        if (table_body_) out_ += "</tbody>\n";
        table_body_ = false;
        out_ += "</table>\n";
        break;
      case Tag::TableHead: out_ += "</tr>\n</thead>\n"; break;
      case Tag::TableRow: out_ += "</tr>\n"; break;
      case Tag::TableCell:
        in_cell_ = false;
        out_ += table_head_ ? "</th>\n" : "</td>\n";
        break;
      case Tag::Emphasis: out_ += "</em>"; break;
      case Tag::Strong: out_ += "</strong>"; break;
      case Tag::Strikethrough: out_ += "</del>"; break;
      case Tag::Link:
        --link_depth_;
        out_ += "</a>";
        break;
      case Tag::Image:
        // Only the outermost image ends the attribute. A nested one just lowers the depth, as its
        // text belongs to the same alt.
        if (--image_depth_ == 0) {
          out_ += '"';
          if (!image_title_.empty()) {
            out_ += " title=\"";
            text(image_title_, LinkForm::Display);
          }
          if (!image_title_.empty()) out_ += '"';
          out_ += " />";
        }
        break;
      case Tag::FootnoteDefinition:
        // Still set only when no last paragraph took the back links, for example when the note
        // ends in a list or a code block.
        if (f.footnote) {
          footnote_backrefs(f);
          out_ += '\n';
        }
        out_ += "</li>\n";
        break;
      case Tag::DefinitionList: out_ += "</dl>\n"; break;
      case Tag::DefinitionListTitle: out_ += "</dt>\n"; break;
      case Tag::DefinitionListDefinition: out_ += "</dd>\n"; break;
      case Tag::MetadataBlock: break;
    }
  }

  bool tight_paragraph() const {
    const std::size_t n = frames_.size();
    // Only a paragraph directly inside an item of a tight list qualifies; one within a quote in
    // that item keeps its <p>.
    return n >= 2 && frames_[n - 1].tag == Tag::Item && frames_[n - 2].tag == Tag::List && frames_[n - 2].level;
  }

  // A callout is a box of its kind, a <details> when it folds; with no
  // title line of its own it is titled by its kind as written.
  void open_block_quote(const Event& e) {
    cr();
    const PlaceIds::Place p = place();
    if (e.alert != Alert::None) {
      fmt::format_to(std::back_inserter(out_), "<{} class=\"markdown-alert markdown-alert-{}\"",
                     e.folds ? "details" : "div", alert_name(e.alert));
      if (!p.id.empty()) id_attribute(p.id);
      if (e.folds && !e.folded) out_ += " open";
      out_ += ">\n";
      anchor_at(e.start);
      if (!e.titled) {
        out_ += e.folds ? "<summary class=\"markdown-alert-title\">" : "<p class=\"markdown-alert-title\">";
        // The kind's own name stands in when the callout carries no text, and only an ASCII first
        // letter is raised: "note" becomes "Note".
        std::string name(e.text.empty() ? std::string_view(alert_name(e.alert)) : e.text);
        if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 32);
        html::append_html_escaped(out_, name);
        out_ += e.folds ? "</summary>\n" : "</p>\n";
      }
    } else {
      out_ += "<blockquote";
      if (!p.id.empty()) id_attribute(p.id);
      out_ += ">\n";
      anchor_at(e.start);
    }
    // Read again by close_frame for the closing tag and by open_callout_title to choose between a
    // summary and a paragraph.
    const std::uint8_t form = e.alert == Alert::None ? 0 : e.folds ? 2 : 1;
    frames_.push_back({Tag::BlockQuote, false, form});
  }

  // A callout's title line, its summary when it folds.
  void open_callout_title(const Event& e) {
    // Asked before the title's own frame is pushed, while the callout is still on top.
    const bool summary = frames_.size() >= 1 && frames_.back().tag == Tag::BlockQuote && frames_.back().level == 2;
    cr();
    out_ += summary ? "<summary class=\"markdown-alert-title\"" : "<p class=\"markdown-alert-title\"";
    const PlaceIds::Place p = place();
    if (!p.id.empty()) id_attribute(p.id);
    out_ += '>';
    frames_.push_back({Tag::Paragraph, false, static_cast<std::uint8_t>(summary ? 1 : 0)});
    anchor_at(e.start);
  }

  void open_code_block(const Event& e) {
    cr();
    out_ += "<pre><code";
    std::string_view info = e.text;
    // Only the first word names the language: "cpp numbers" gives "language-cpp". Without a blank,
    // find_first_of returns npos and the whole text stays.
    info = info.substr(0, info.find_first_of(" \t\r\n"));
    if (!info.empty()) {
      out_ += " class=\"language-";
      text(info, LinkForm::Written);
      out_ += '"';
    }
    out_ += '>';
    frames_.push_back({Tag::CodeBlock});
  }

  void open_list(const Event& e) {
    cr();
    if (!e.ordered) {
      out_ += "<ul>\n";
    } else if (e.list_start != 1) {
      fmt::format_to(std::back_inserter(out_), "<ol start=\"{}\">\n", e.list_start);
    } else {
      out_ += "<ol>\n";
    }
    // `tight` marks the closing tag's kind; `level` the list's tightness.
    frames_.push_back({Tag::List, e.ordered, static_cast<std::uint8_t>(e.tight)});
  }

  void open_footnote_definition(const Event& e) {
    // The first definition opens the section, which the later ones share and close_all ends.
    if (!footnote_section_) {
      cr();
      out_ += "<section class=\"footnotes\" data-footnotes>\n<ol>\n";
      footnote_section_ = true;
    }
    // Definitions are numbered in the order they come, which is how feed lists them, so the number
    // finds the matching label and reference count.
    ++footnote_index_;
    out_ += "<li id=\"fn-";
    // Escaped exactly as in the references' href, or the links would not find the note.
    append_href_escaped(out_, e.text);
    out_ += "\">\n";
    frames_.push_back({Tag::FootnoteDefinition, false, 0, footnote_index_});
  }

  void open(const Event& e) {
    if (image_depth_ > 0) {
      // Inside alt text only text counts; nested images add to it.
      if (e.tag == Tag::Image) ++image_depth_;
      // Pushed although nothing is written, so that each End event still has a frame to pop.
      frames_.push_back({e.tag});
      return;
    }
    switch (e.tag) {
      case Tag::Paragraph: {
        // A paragraph with a callout kind on it is that callout's title line.
        if (e.alert != Alert::None) {
          open_callout_title(e);
          return;
        }
        // Worked out before the push, since it expects the item on top of the stack.
        const bool tight = tight_paragraph();
        const PlaceIds::Place p = place();
        if (!tight) {
          cr();
          out_ += "<p";
          if (!p.id.empty()) id_attribute(p.id);
          out_ += '>';
        } else if (!p.id.empty()) {
          // A tight paragraph has no tag that could carry the id.
          empty_span(p.id);
        }
        frames_.push_back({Tag::Paragraph, tight});
        anchor_at(e.start);
        return;
      }
      case Tag::Heading:
        open_heading(e);
        anchor_at(e.start);
        return;
      case Tag::BlockQuote: open_block_quote(e); return;
      case Tag::CodeBlock: open_code_block(e); return;
      case Tag::HtmlBlock:
        cr();
        frames_.push_back({Tag::HtmlBlock});
        return;
      case Tag::List: open_list(e); return;
      case Tag::Item: {
        cr();
        out_ += "<li";
        if (const PlaceIds::Place p = place(); !p.id.empty()) id_attribute(p.id);
        out_ += '>';
        frames_.push_back({Tag::Item});
        anchor_at(e.start);
        return;
      }
      case Tag::Table:
        cr();
        out_ += "<table";
        // The offset right after "<table", where an id may be inserted once the last cell is
        // reached.
        table_open_ = out_.size();
        out_ += ">\n";
        table_body_ = false;
        frames_.push_back({Tag::Table});
        return;
      case Tag::TableHead:
        table_head_ = true;
        out_ += "<thead>\n<tr>\n";
        frames_.push_back({Tag::TableHead});
        return;
      case Tag::TableRow:
        table_head_ = false;
        if (!table_body_) out_ += "<tbody>\n";
        table_body_ = true;
        out_ += "<tr>\n";
        frames_.push_back({Tag::TableRow});
        return;
      case Tag::TableCell: {
        // The table's block id ends its last cell.
        if (const PlaceIds::Place p = place(); !p.id.empty()) {
          std::string attribute;
          append_id(attribute, p.id);
          // Goes into output already written, so what follows moves: with ` id="t1"`, 8 bytes
          // long, a link waiting at 300 then belongs at 308. The nesting count is told of the
          // insertion as well.
          out_.insert(table_open_, attribute);
          nesting_.inserted(table_open_, attribute.size());
          for (OwnLink& l : own_links_)
            if (l.at >= table_open_) l.at += attribute.size();
        }
        in_cell_ = true;
        out_ += table_head_ ? "<th" : "<td";
        if (e.align == 'l') out_ += " align=\"left\"";
        if (e.align == 'c') out_ += " align=\"center\"";
        if (e.align == 'r') out_ += " align=\"right\"";
        out_ += '>';
        frames_.push_back({Tag::TableCell});
        anchor_at(e.start);
        return;
      }
      case Tag::Emphasis:
        out_ += "<em>";
        frames_.push_back({e.tag});
        return;
      case Tag::Strong:
        out_ += "<strong>";
        frames_.push_back({e.tag});
        return;
      case Tag::Strikethrough:
        out_ += "<del>";
        frames_.push_back({e.tag});
        return;
      case Tag::Link: {
        out_ += "<a href=\"";
        url(e.text);
        out_ += '"';
        if (!e.title().empty()) {
          out_ += " title=\"";
          text(e.title(), LinkForm::Display);
          out_ += '"';
        }
        out_ += '>';
        // Raised after the attributes are written and lowered before the closing tag; in between,
        // wikilinks give only their text and lines get no anchor.
        ++link_depth_;
        frames_.push_back({e.tag});
        return;
      }
      case Tag::Image:
        out_ += "<img src=\"";
        url(e.text);
        out_ += "\" alt=\"";
        // The alt attribute is left open here: the text events that follow fill it, and
        // close_frame adds the quote and then the title.
        image_title_ = e.title();
        ++image_depth_;
        frames_.push_back({e.tag});
        return;
      case Tag::FootnoteDefinition: open_footnote_definition(e); return;
      case Tag::DefinitionList:
        cr();
        out_ += "<dl>\n";
        frames_.push_back({e.tag});
        return;
      case Tag::DefinitionListTitle:
      case Tag::DefinitionListDefinition:
        cr();
        out_ += e.tag == Tag::DefinitionListTitle ? "<dt>" : "<dd>";
        frames_.push_back({e.tag});
        anchor_at(e.start);
        return;
      case Tag::MetadataBlock: frames_.push_back({e.tag}); return;
    }
  }

  void written_fragment(std::string_view fragment) {
    if (fragment.empty()) return;
    out_ += '#';
    append_href_escaped(out_, fragment);
  }

  // A URL the sanitiser's policy would drop is noted: outside the blocks
  // holding author HTML the sanitiser then looks for it.
  void url(std::string_view u) {
    // What gets judged is the URL as it came out, after prefixes and escaping, not the one the
    // author wrote.
    const std::size_t start = out_.size();
    url_written(u);
    if (!url_allowed(std::string_view(out_).substr(start))) foreign_urls_ = true;
  }
  void url_written(std::string_view u) {
    // Placeholders are turned back into source text first, so that the checks and lookups below
    // see the whole URL.
    std::string restored;
    for_each_piece(
        sub_, u, skipping_, [&](std::string_view plain) { restored += plain; },
        [&](std::size_t idx) { restored += sub_.links[idx].written; });
    // Nothing is written for such a URL, which leaves the attribute empty.
    if (html::dangerous_url(restored)) return;
    // A file of the vault named from the page's folder is published at
    // its vault path.
    const std::size_t hash = restored.find('#');
    // A view into `restored`, which must therefore stay unchanged until the fragment is written.
    const std::string_view fragment =
        hash == std::string::npos ? std::string_view() : std::string_view(restored).substr(hash + 1);
    if (auto file = ctx_.links.local_file(restored, ctx_.page_dir)) {
      out_ += ctx_.prefix;
      out_ += html::encode_slug(*file);
      written_fragment(fragment);
      return;
    }
    // A page file ("Example.md") leads to the page, as a wikilink would,
    // and its fragment to the place a wikilink's would.
    if (const LinkTarget* page = ctx_.links.local_page(restored, ctx_.page_dir)) {
      out_ += ctx_.prefix;
      out_ += html::encode_slug(page->slug);
      out_ += '/';
      out_ += ctx_.suffix;
      // The decoded fragment is tried as a place on the target page; if that writes none, it is
      // appended as the author gave it.
      if (!fragment.empty() && !append_place_fragment(out_, ctx_.links, *page, text::percent_decode(fragment)))
        written_fragment(fragment);
      return;
    }
    append_href_escaped(out_, restored);
  }

  // Whether an inline-level event starts a new source line after a break.
  void after_break(const Event& e) {
    // The break only sets the flag; the anchor is written when something follows, so it stands at
    // the start of the new line's content.
    if (!pending_line_) return;
    pending_line_ = false;
    anchor_at(e.start);
  }

  // Whether `e` lies in a rule block being left out.
  bool drop_rule_block(const Event& e) {
    // Everything up to and including the block's End is swallowed. Its Start was dropped too, so
    // no frame is left without its partner.
    if (in_rule_block_) {
      if (e.kind == EventKind::End && e.tag == Tag::CodeBlock) in_rule_block_ = false;
      return true;
    }
    if (e.kind != EventKind::Start || e.tag != Tag::CodeBlock) return false;
    const std::string_view info = e.text;
    // The word also ends at "{", so "tvl{x}" counts as "tvl".
    const std::string_view word = info.substr(0, info.find_first_of(" \t\r\n{"));
    in_rule_block_ = word == "tvl" || word == "torvane";
    return in_rule_block_;
  }

  bool in_code_block() const { return !frames_.empty() && frames_.back().tag == Tag::CodeBlock; }

  // false: the excerpt is complete.
  bool step(const Event& e) {
    // Comes first, so that a dropped block has no effect on frames, block counts or anchors.
    if (cfg_.drop_rule_blocks && drop_rule_block(e)) return true;
    if ((e.kind == EventKind::Text || e.kind == EventKind::SoftBreak || e.kind == EventKind::HardBreak) && in_cut(e))
      return true;
    switch (e.kind) {
      case EventKind::Start:
        if (e.tag == Tag::Emphasis || e.tag == Tag::Strong || e.tag == Tag::Strikethrough || e.tag == Tag::Link ||
            e.tag == Tag::Image) {
          // The line's anchor has to be written before a link or image opens, as anchor_at does
          // nothing inside one.
          after_break(e);
        }
        top_level_start();
        open(e);
        return true;
      case EventKind::End: {
        // An End with nothing open is ignored, since close_frame reads the top of the stack.
        if (frames_.empty()) return true;
        const Tag tag = frames_.back().tag;
        if (tag == Tag::Paragraph || tag == Tag::Heading || tag == Tag::TableCell || tag == Tag::DefinitionListTitle ||
            tag == Tag::DefinitionListDefinition) {
          // A link whose closing marker never came stops swallowing text at the end of its block,
          // and a break at the end leaves no anchor due in the next one.
          skipping_ = false;
          pending_line_ = false;
        }
        close_frame();
        top_level_end();
        // Blocks count as they close, at every depth: a quote holding one paragraph counts as 2. A
        // limit of 0 means none, and false makes feed close whatever is open.
        if (cfg_.block_limit && image_depth_ == 0 &&
            (tag == Tag::Paragraph || tag == Tag::Heading || tag == Tag::BlockQuote || tag == Tag::CodeBlock ||
             tag == Tag::List)) {
          if (++blocks_ >= cfg_.block_limit) return false;
        }
        return true;
      }
      case EventKind::Text:
        // Code keeps its text: no highlights, no line anchors, and links as the author typed them.
        if (in_code_block()) {
          text(e.text, LinkForm::Written);
          return true;
        }
        after_break(e);
        if (image_depth_ == 0 && (i_ < highlight_end_ || e.text.find("==") != std::string_view::npos)) {
          highlighted_text(e.text);
          return true;
        }
        text(e.text, LinkForm::Anchor);
        return true;
      case EventKind::Code:
        after_break(e);
        // In alt text the code's content counts, without its tags.
        if (image_depth_ > 0) {
          text(e.text, LinkForm::Written);
          return true;
        }
        out_ += "<code>";
        text(e.text, LinkForm::Written);
        out_ += "</code>";
        return true;
      case EventKind::InlineMath:
      case EventKind::DisplayMath:
        after_break(e);
        if (image_depth_ == 0)
          out_ += e.kind == EventKind::InlineMath ? "<span class=\"math math-inline\">"
                                                  : "<span class=\"math math-display\">";
        text(e.text, LinkForm::Written);
        if (image_depth_ == 0) out_ += "</span>";
        return true;
      case EventKind::Html: raw(e.text); return true;
      case EventKind::InlineHtml:
        after_break(e);
        if (image_depth_ > 0) {
          text(e.text, LinkForm::Written);
          return true;
        }
        raw(e.text, true);
        // Each inline run stands alone: a tag or comment it leaves open has no say over the next
        // one.
        html_tag_ = html_comment_ = false;
        return true;
      case EventKind::SoftBreak:
      case EventKind::HardBreak:
        // The break lies inside a link that spans lines and is already written, so it goes with
        // the rest of the link's source.
        if (skipping_) return true;
        if (image_depth_ > 0) {
          out_ += ' ';
          return true;
        }
        out_ += e.kind == EventKind::SoftBreak ? "\n" : "<br />\n";
        pending_line_ = true;
        return true;
      case EventKind::Rule:
        cr();
        out_ += "<hr />\n";
        return true;
      case EventKind::TaskMarker:
        out_ += e.checked ? "<input type=\"checkbox\" checked=\"\" disabled=\"\" /> "
                          : "<input type=\"checkbox\" disabled=\"\" /> ";
        return true;
      case EventKind::FootnoteReference: {
        after_break(e);
        std::size_t n = 0;
        // On failure `n` stays 0, and the text is shown as it came, escaped.
        std::from_chars(e.text.data(), e.text.data() + e.text.size(), n);
        // A label is taken only for the next number in turn. With two notes listed, number 3 is
        // added, while number 5 would leave a gap and is shown as text.
        if (n == footnotes_.size() + 1 && !e.title().empty()) footnotes_.push_back({std::string(e.title()), 0});
        if (n == 0 || n > footnotes_.size()) {
          html::append_html_escaped(out_, e.text);
          return true;
        }
        Footnote& f = footnotes_[n - 1];
        // Counted before the id is written, so the first reference gets "fnref-x" and the second
        // "fnref-x-2", matching footnote_backrefs.
        ++f.refs;
        out_ += "<sup class=\"footnote-ref\"><a href=\"#fn-";
        append_href_escaped(out_, f.label);
        out_ += "\" id=\"fnref-";
        append_href_escaped(out_, f.label);
        if (f.refs > 1) fmt::format_to(std::back_inserter(out_), "-{}", f.refs);
        fmt::format_to(std::back_inserter(out_), "\" data-footnote-ref>{}</a></sup>", n);
        return true;
      }
    }
    return true;
  }

  const Substituted& sub_;
  std::span<const Event> ev_;
  const LinkContext& ctx_;
  const WriterConfig& cfg_;
  std::string out_;
  std::vector<std::size_t> starts_;
  std::vector<bool> anchored_;
  std::vector<Frame> frames_;
  std::vector<Footnote> footnotes_;
  std::size_t defs_listed_ = 0;
  // Declared before `places_`, whose constructor is handed a pointer to it.
  PageAnchors own_;  // with own_places or record_places: the ids written so far
  PlaceIds places_;
  struct OwnLink {
    // An offset into the output, moved along when a table's id is inserted before it.
    std::size_t at;
    WikiTarget target;
    bool embed;
  };
  std::vector<OwnLink> own_links_;
  // A view of the title in the image's Start event, whose text has to stay alive until the image
  // closes.
  std::string_view image_title_;
  std::size_t i_ = 0, blocks_ = 0, footnote_index_ = 0;
  bool in_rule_block_ = false;
  // The highlights planned for this piece's events up to highlight_end_.
  std::vector<HighlightMark> highlights_;
  std::size_t highlight_end_ = 0, next_highlight_ = 0;
  // The events of a block id's text in this piece; where the open table's
  // attributes go.
  std::size_t cut_event_ = 0, cut_keep_ = 0, cut_end_ = 0, table_open_ = 0;
  int link_depth_ = 0, image_depth_ = 0;
  bool skipping_ = false, pending_line_ = false, raw_html_ = false, done_ = false;
  // Built from `cfg_`, which is declared, and so set, before it.
  HtmlNesting nesting_{cfg_.give_up_past_nesting};
  bool html_tag_ = false, html_comment_ = false;
  bool table_head_ = false, table_body_ = false, in_cell_ = false, footnote_section_ = false;
  std::vector<HtmlRange> author_blocks_, unknown_tags_;
  std::size_t block_begin_ = 0;
  bool block_has_html_ = false, foreign_urls_ = false;
  UnparsedRuns unparsed_;
};

WriterResult write_html(const Substituted& sub, std::span<const Event> events, const LinkContext& ctx,
                        const WriterConfig& cfg) {
  // The whole page as a single piece.
  HtmlWriter w(sub, ctx, cfg);
  w.feed(events);
  return w.finish();
}

HtmlStream::HtmlStream(const Substituted& sub, const LinkContext& ctx, const WriterConfig& cfg)
    : writer_(std::make_unique<HtmlWriter>(sub, ctx, cfg)) {}
// The destructor and the moves are defined here, where HtmlWriter is complete, because unique_ptr
// needs the full type to delete it.
HtmlStream::~HtmlStream() = default;
HtmlStream::HtmlStream(HtmlStream&&) noexcept = default;
HtmlStream& HtmlStream::operator=(HtmlStream&&) noexcept = default;
bool HtmlStream::feed(std::span<const Event> events) { return writer_->feed(events); }
WriterResult HtmlStream::finish() { return writer_->finish(); }

void append_display_text(std::string& out, const Substituted& sub, std::string_view text) {
  // Local to this call, so a link left without its closing marker drops the rest of this text and
  // nothing after it.
  bool skipping = false;
  for_each_piece(
      sub, text, skipping, [&](std::string_view plain) { out += plain; },
      [&](std::size_t idx) {
        // Written without escaping: the caller gets plain text, with "!" kept before an embed.
        if (sub.links[idx].embed) out += '!';
        out += sub.links[idx].target.display;
      });
}

}  // namespace skav::render
