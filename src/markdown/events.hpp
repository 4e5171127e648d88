// The Markdown event layer: one parse of a page into a flat list of start,
// end and content events, each with the byte range of the source it came
// from. It is the only reader of Markdown structure; the scanner, the hook
// AST, page rendering and the audit all work on its events.
//
// Ranges are byte offsets into the text given to parse(), start included,
// end excluded. Block starts are exact; a container's end is the end of its
// last content byte; an HTML block is reported one line per Html event; an
// inline code span's range includes its backticks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace skav::markdown {

enum class Tag : std::uint8_t {
  Paragraph,
  Heading,
  BlockQuote,
  CodeBlock,
  List,
  Item,
  Table,
  TableHead,
  TableRow,
  TableCell,
  Emphasis,
  Strong,
  Strikethrough,
  Link,
  Image,
  HtmlBlock,
  MetadataBlock,       // the YAML block at the very start of a page
  FootnoteDefinition,  // "[^label]: ..."; text is the label
  DefinitionList,
  DefinitionListTitle,       // the paragraph lines above the first ": " line
  DefinitionListDefinition,  // one ": " line and the lines that continue it
};

enum class EventKind : std::uint8_t {
  Start,
  End,
  Text,        // text; in a code block or metadata block its raw lines
  Code,        // an inline code span; text is the code
  Html,        // one line of an HTML block, its line feed included
  InlineHtml,  // an inline raw HTML element
  SoftBreak,
  HardBreak,
  Rule,               // a thematic break
  TaskMarker,         // the "[ ]" or "[x]" of a task list item
  FootnoteReference,  // "[^label]" of a defined footnote; text is its number, counted in reference order
  InlineMath,         // "$...$"; text is the math source
  DisplayMath,        // "$$...$$"; text is the math source
};

// The kind a block quote opened by a "[!KIND]" line gives itself (a
// callout). Other names of a kind ("hint", "faq", "error") map to it; a
// name the list does not hold is a Note.
enum class Alert : std::uint8_t {
  None,
  Note,
  Tip,
  Important,
  Warning,
  Caution,
  Abstract,
  Info,
  Todo,
  Success,
  Question,
  Failure,
  Danger,
  Bug,
  Example,
  Quote,
};

// Six million of these make a 50 MB page: the layout is kept to 48 bytes,
// the flags as bits and a title stored in the pool right after the text.
struct Event {
  std::size_t start = 0, end = 0;
  // Text, Code, Html, InlineHtml: the text. Start of a CodeBlock: its info
  // string. Start of a Link or Image: its destination. Start of a callout's
  // BlockQuote: the kind's name as written, lower-cased.
  std::string_view text;
  std::uint32_t list_start = 0;  // ordered List
  std::uint32_t title_size = 0;  // see title()
  EventKind kind = EventKind::Text;
  Tag tag = Tag::Paragraph;  // Start and End only
  std::uint8_t level = 0;    // Heading: 1 to 6
  // TableCell: its column's alignment, 'l', 'c' or 'r'; 0 when none.
  char align = 0;
  // BlockQuote: a callout's kind. Paragraph: the callout's title line,
  // the first child of its quote.
  Alert alert = Alert::None;
  bool ordered : 1 = false;  // List
  bool tight : 1 = false;    // List
  bool fenced : 1 = false;   // CodeBlock
  bool checked : 1 = false;  // TaskMarker
  bool titled : 1 = false;   // callout BlockQuote: its title paragraph follows
  bool folds : 1 = false;    // callout BlockQuote: "+" or "-" after the kind
  bool folded : 1 = false;   // callout BlockQuote: "-", shut at first

  // Start of a Link or Image: its title. Start of a Heading: the inner
  // text of the attribute block taken off its end ("#id .class").
  std::string_view title() const { return {text.data() + text.size(), title_size}; }
};

struct Options {
  bool tables = false;
  bool strikethrough = false;
  bool tasklists = false;
  bool autolinks = false;
  // A block opened by a line "---" on the first line of the text and closed
  // by a line "---" or "..." becomes a MetadataBlock, not Markdown.
  bool metadata_blocks = false;
  // "[^label]" references and their definitions. The parser moves every
  // referenced definition to the end of the text and drops the others, so
  // their events come last.
  bool footnotes = false;
  // A trailing "{#id .class key=value}" on a heading is taken off its text.
  bool heading_attributes = false;
  // "$x$" (no white space inside either dollar, the closing one not
  // followed by a digit) and "$$x$$", with their source kept raw.
  bool math = false;
  // A block quote whose first line opens with "[!kind]" (any case; letters,
  // digits, "-" and "_") is a callout of that kind: "+" or "-" right after
  // the marker make it fold, the rest of the line is its title paragraph,
  // and the marker goes.
  bool alerts = false;
  // A paragraph whose later lines start with ": " becomes a definition list.
  bool definition_lists = false;
  // Curly quotes, dashes and ellipses in text.
  bool smart_punctuation = false;
};

// The events of one parse. Texts are views into storage the Document owns;
// they stay valid when it is moved.
class Document {
 public:
  std::span<const Event> events() const { return events_; }
  // True when the tables option turned some lines into a table.
  bool has_table() const { return has_table_; }

  // The texts' storage: blocks that never move once written, so a view
  // handed out while parsing stays valid as more text is added.
  class Pool {
   public:
    // Room for `n` bytes, valid until rewind() or clear().
    char* take(std::size_t n);
    struct Mark {
      std::size_t block = 0, used = 0;
    };
    Mark mark() const { return {current_, blocks_.empty() ? 0 : blocks_[current_].used}; }
    void rewind(Mark m);
    // Forgets every text; keeps the largest block for the next parse.
    void clear();
    void reserve_first(std::size_t n);

   private:
    struct Block {
      std::unique_ptr<char[]> data;
      std::size_t size = 0, used = 0;
    };
    std::vector<Block> blocks_;
    std::size_t current_ = 0;
  };

 private:
  friend void parse_into(Document& doc, std::string_view text, const Options& options);
  std::vector<Event> events_;
  Pool pool_;
  bool has_table_ = false;
};

// Parses Markdown text. Never fails: any byte string yields events, in time
// linear in practice (the parser guards its own pathological cases; a text
// whose tables would pad out to far more cells than its size is parsed
// without tables).
Document parse(std::string_view text, const Options& options);
// The same into `doc`, replacing its events but keeping its storage: a
// caller that parses text after text on one thread reuses one Document.
void parse_into(Document& doc, std::string_view text, const Options& options);

// The same events a stretch at a time, for a reader that keeps none of
// them: memory stays that of one piece, not of the whole text. Each call
// of piece() gets the events of whole top-level blocks, in order, except
// that a long table may run on over several pieces: its Start event then
// ends where the first piece's rows end. They and their texts are gone
// when it returns, and it returns false to stop the parse. Rarely a text
// cannot be cut after all: restart() is then called and the events come
// again from the start of the text.
//
// When the whole text came as one piece, again() is asked after it: true
// hands the same events to piece() once more, sparing a reader that wants
// a second pass the second parse.
class PieceReader {
 public:
  virtual bool piece(std::span<const Event> events) = 0;
  virtual void restart() = 0;
  virtual bool again() { return false; }
  // A selective reader is asked before each piece whether it wants it; a
  // piece it does not want is not parsed, and the text is then cut where
  // its block structure alone allows. A piece that cannot end where it was
  // asked about is asked about again with a later end.
  virtual bool selective() const { return false; }
  virtual bool wants(std::size_t /*begin*/, std::size_t /*end*/) { return true; }
  // The offsets, ascending, of a selective reader that wants the pieces
  // holding them and no other: the text past the last one's piece is then
  // not read, not even for where it may be cut.
  virtual std::span<const std::size_t> wanted_at() const { return {}; }
  // Whether the reader reads what a reference link resolves to. One that
  // reads only code, raw HTML and the blocks (no link, image or note) and
  // names its offsets is given only the definitions that could move those.
  virtual bool reads_references() const { return true; }

 protected:
  ~PieceReader() = default;
};
void parse_pieces(std::string_view text, const Options& options, PieceReader& reader);

// Whether `text` may hold a link reference definition: some "]:" that
// does not end a footnote label "[^label]:" on its line. False means no
// reference link or image can resolve, footnotes on.
bool may_hold_link_definition(std::string_view text);

// The byte range of a metadata block at the start of `text`, and of the
// YAML lines inside it; nothing when the text does not open with one.
struct MetadataRange {
  std::size_t end = 0;  // just after the closing delimiter (its line feed not included)
  std::size_t content_start = 0, content_end = 0;
};
std::optional<MetadataRange> find_metadata_block(std::string_view text);

}  // namespace skav::markdown
