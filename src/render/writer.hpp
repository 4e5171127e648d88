// The renderer's inner parts: wikilinks taken out of the page before
// parsing, and our HTML writer over the event list. Exposed for the tests
// and the benchmark, which compare the writer with cmark-gfm's own.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "markdown/events.hpp"
#include "render/comments.hpp"
#include "render/links.hpp"
#include "render/sanitise.hpp"

namespace skav::render {

// The page body with each wikilink "[[...]]" replaced by a placeholder:
// an opening private-use character the page does not hold, the link's
// number, the line feeds the link spanned, a closing one. The parser sees
// plain text there, so no entity, smart quote or emphasis can change a
// target, and the writer puts back an anchor, the display text, or in
// code the link as written.
struct Substituted {
  struct Link {
    std::string_view written;  // "[[...]]" as in the page, an embed's "!" included
    WikiTarget target;
    bool embed = false;
  };
  std::string body;
  std::string open, close;
  std::vector<Link> links;
};
// `page` must outlive the result; the body starts at `body_start`.
Substituted substitute_wikilinks(std::string_view page, std::size_t body_start);

// The parser options of every rendering.
skav::markdown::Options render_options();

// How deep HTML nests, counted as start tags minus end tags (void and
// unclosed elements count as open, which only errs on the safe side).
// Fed a text that only grows, it reads each byte once.
class HtmlNesting {
 public:
  explicit HtmlNesting(std::size_t limit) : limit_(limit) {}
  // Whether the depth stayed within the limit over all of `html` so far.
  bool within(std::string_view html);
  // The same, read only once some more of it is there: for a writer that
  // asks after every event. A page too deep for the limit stays too deep,
  // so what is left is read at the latest by within().
  bool within_lately(std::string_view html) { return html.size() < read_ + 1024 ? !over_ : within(html); }
  // `n` bytes holding no "<" went in at `at` of the text read so far.
  void inserted(std::size_t at, std::size_t n) {
    if (at < read_) read_ += n;
  }

 private:
  std::size_t limit_, depth_ = 0, read_ = 0;
  bool over_ = false;
};

struct WriterConfig {
  bool line_anchors = true;
  bool generated_ids = true;
  bool wikilinks = true;                    // false: placeholders come back as written (the cmark comparison)
  int heading_shift = 0;                    // levels added to every heading, capped at 6
  std::size_t block_limit = 0;              // block ends counted before the cut; 0 none
  std::size_t line_offset = 0;              // lines of the file before the body
  const LineShifts* line_shifts = nullptr;  // the file's lines left out of the text written
  bool raw_html_as_text = false;            // author HTML escaped, not copied
  // With author HTML: the writer stops once its HTML nests deeper than
  // this, as such a page is written again as text. 0: never.
  std::size_t give_up_past_nesting = 0;
  // Links to places on the page itself ("[[#Heading]]") are written once
  // the page is, with the ids it gave (the context's `own` unused).
  bool own_places = false;
  // The page's ids come back with the result (WriterResult::places), as
  // links to its places from other pages land on them.
  bool record_places = false;
  // Fenced rule blocks ("tvl", "torvane") left out: a card is for reading.
  bool drop_rule_blocks = false;
};

struct WriterResult {
  std::string html;
  bool raw_html = false;  // the page holds author HTML, which wants sanitising
  // The top-level blocks holding it (the footnote section counts as one),
  // in order; the rest of `html` is the writer's own.
  std::vector<HtmlRange> author_blocks;
  // In those blocks whose author HTML the sanitiser may write unparsed
  // (tags of elements the HTML parser does not know, lone comments, nested
  // phrasing tags; render/unparsed_runs.hpp), those runs
  // (clean_author_blocks).
  std::vector<HtmlRange> unknown_tags;
  bool foreign_urls = false;  // a link or image URL with a scheme the policy drops
  // Its author HTML nests deeper than the writer's give_up_past_nesting
  // (the writer stopped there); false when that is 0.
  bool too_deep = false;
  // With record_places: the ids of the page's headings and blocks.
  PageAnchors places;
};

WriterResult write_html(const Substituted& sub, std::span<const skav::markdown::Event> events, const LinkContext& ctx,
                        const WriterConfig& cfg);

class HtmlWriter;
// The same writer fed the events a piece at a time (markdown::parse_pieces),
// so that no page's whole event list is ever held. `sub`, `ctx` and `cfg`
// must outlive it.
class HtmlStream {
 public:
  HtmlStream(const Substituted& sub, const LinkContext& ctx, const WriterConfig& cfg);
  ~HtmlStream();
  HtmlStream(HtmlStream&&) noexcept;
  HtmlStream& operator=(HtmlStream&&) noexcept;
  // false: the excerpt is complete and wants no more events.
  bool feed(std::span<const skav::markdown::Event> events);
  WriterResult finish();

 private:
  std::unique_ptr<HtmlWriter> writer_;
};

// The text of the heading whose start event is events[start], as its
// generated id is made from it.
std::string heading_text(const Substituted& sub, std::span<const skav::markdown::Event> events, std::size_t start);
// The id a heading's attribute block ("#id .class") sets; empty when none.
std::string explicit_heading_id(std::string_view attributes);

// A block id ("^b1": ASCII letters, digits and "-") ending the paragraph
// whose start event is events[start], after a blank or alone on its last
// line. Its text runs from `keep` bytes into event `cut_event` (a text, or
// the line break before it) to the paragraph's end event `end_event`.
struct BlockId {
  std::string id;
  std::size_t cut_event = 0, keep = 0, end_event = 0;
};
std::optional<BlockId> trailing_block_id(std::span<const skav::markdown::Event> events, std::size_t start);

// Appends `text` with each placeholder replaced by its link's display text.
void append_display_text(std::string& out, const Substituted& sub, std::string_view text);

}  // namespace skav::render
