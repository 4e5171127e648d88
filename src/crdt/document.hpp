// A page open for live editing: its text log and its marks log, and the
// framed blob they travel in (text log length as u32 LE, text log, marks
// log). The text is the page's Markdown byte for byte, line ends made LF.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crdt/marks.hpp"
#include "crdt/oplog.hpp"

namespace skav::crdt {

// The operations of both logs of a document.
struct DocVersion {
  Version text;
  Version marks;
  friend bool operator==(const DocVersion&, const DocVersion&) = default;
};

class CrdtBackend {
 public:
  virtual ~CrdtBackend() = default;
  virtual std::string text() const = 0;
  virtual std::vector<MarkSpan> marks() const = 0;
  virtual Status splice_text(std::uint64_t pos, std::int64_t del, std::string_view text) = 0;
  virtual Status add_mark(const MarkKind& kind, std::uint64_t start, std::uint64_t end) = 0;
  virtual Status remove_mark(const MarkKind& kind, std::uint64_t start, std::uint64_t end) = 0;
  virtual std::string to_markdown() const = 0;
  virtual Result<std::string> encode() const = 0;
  virtual std::unique_ptr<CrdtBackend> fork() const = 0;
  virtual Status merge(const CrdtBackend& other) = 0;
  virtual const CrdtBackend& as_any() const = 0;
  // For merging an outside edit: the document's operations now.
  virtual DocVersion version() const = 0;
};

// "{base}.{tag}" with a random tag drawn once per process, so that names
// the server makes never repeat across restarts.
std::string process_agent(std::string_view base);
// The next fork's agent: "skav-fork-{n}.{tag}", n counting from 0.
std::string next_fork_agent();

class TextCrdtBackend final : public CrdtBackend {
 public:
  static constexpr std::string_view kAgent = "skav";

  explicit TextCrdtBackend(std::string agent = std::string(kAgent));
  static Result<std::unique_ptr<TextCrdtBackend>> from_framed(std::string_view blob);
  // The page's Markdown as the live text, with CRLF and lone CR made LF.
  static Result<std::unique_ptr<TextCrdtBackend>> from_markdown(std::string_view markdown);

  std::string text() const override { return text_.text(); }
  const std::string& text_ref() const { return text_.text(); }
  std::uint64_t length() const { return text_.length(); }
  std::vector<MarkSpan> marks() const override { return marks_.spans(); }
  Status splice_text(std::uint64_t pos, std::int64_t del, std::string_view text) override;
  Status add_mark(const MarkKind& kind, std::uint64_t start, std::uint64_t end) override;
  Status remove_mark(const MarkKind& kind, std::uint64_t start, std::uint64_t end) override;
  std::string to_markdown() const override;
  Result<std::string> encode() const override;
  std::unique_ptr<CrdtBackend> fork() const override { return fork_as(next_fork_agent()); }
  Status merge(const CrdtBackend& other) override;
  const CrdtBackend& as_any() const override { return *this; }
  DocVersion version() const override { return {text_.version(), marks_.version()}; }

  std::unique_ptr<TextCrdtBackend> fork_as(std::string agent) const;
  Result<std::unique_ptr<CrdtBackend>> fork_at_as(const DocVersion& v, std::string agent) const;
  const std::string& agent_name() const { return agent_; }
  const MarksLog& marks_log() const { return marks_; }
  const TextLog& text_log() const { return text_; }

 private:
  TextLog text_;
  MarksLog marks_;
  std::string agent_;
  std::optional<std::uint16_t> text_agent_;
};

// The page as Markdown: the text with each kind's delimiters around its
// spans (spans of unknown kinds are left out).
std::string render_markdown(std::string_view text, const std::vector<MarkSpan>& spans);
// CRLF and lone CR as LF.
std::string lf_line_ends(std::string_view text);

}  // namespace skav::crdt
