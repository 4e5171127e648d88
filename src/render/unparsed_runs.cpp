#include "render/unparsed_runs.hpp"

#include <algorithm>
#include <utility>

namespace skav::render {

void UnparsedRuns::block_begins() {
  block_.clear();
  plain_ = true;
  opens_unknown_ = false;
  comment_from_ = kNowhere;
  open_.clear();
}

void UnparsedRuns::refuse() {
  plain_ = false;
  block_.clear();
  comment_from_ = kNowhere;
  open_.clear();
}

void UnparsedRuns::block_ends(std::vector<HtmlRange>& noted) {
  // A comment its HTML block left unclosed runs on past it, as does an
  // element the author left open.
  if (plain_ && comment_from_ == kNowhere && open_.empty()) noted.insert(noted.end(), block_.begin(), block_.end());
  refuse();
}

void UnparsedRuns::frame_closed(std::size_t frames) {
  // An author's element left open as the writer closes one of its own.
  if (!open_.empty() && frames < open_.back().frames) refuse();
}

// A block's author HTML that is only tags of unknown elements (start tags,
// and end tags before any start tag, which close nothing), lone comments
// and tags of phrasing elements nested within the writer's is noted.
void UnparsedRuns::note(std::string_view s, bool inline_run, bool plain, const At& at) {
  if (!plain_) return;
  // An HTML block's lines come one at a time: a comment it opens on one
  // line is lone only if its lines follow each other to the one that
  // ends it (the first "-->", where the block ends too).
  if (comment_from_ != kNowhere) {
    if (inline_run || !plain || at.out.size() != comment_to_) return refuse();
    if (s.find("-->") == std::string_view::npos) {
      comment_to_ += s.size();
      return;
    }
    std::string whole(at.out.substr(comment_from_));
    whole += s;
    const std::size_t size = lone_comment(whole);
    const std::size_t from = std::exchange(comment_from_, kNowhere);
    if (size == 0) return refuse();
    block_.push_back({from, from + size});
    return;
  }
  if (!inline_run && plain && s.starts_with("<!--") && s.find("-->", 2) == std::string_view::npos) {
    comment_from_ = at.out.size();
    comment_to_ = at.out.size() + s.size();
    return;
  }
  const UnknownTag tag = inline_run && plain ? unknown_element_tag(s) : UnknownTag::None;
  const std::size_t comment = tag == UnknownTag::None && plain ? lone_comment(s) : 0;
  if (inline_run && plain && tag == UnknownTag::None && comment == 0 && note_phrasing(s, at)) return;
  if ((tag == UnknownTag::None && comment == 0) || (tag == UnknownTag::End && opens_unknown_) ||
      (inline_run && comment != 0 && comment != s.size()))
    return refuse();
  opens_unknown_ = opens_unknown_ || tag == UnknownTag::Start;
  block_.push_back({at.out.size(), at.out.size() + (comment ? comment : s.size())});
}

namespace {

// Whether the writer put an a of its own (a link, a line's anchor, a
// note's mark) after `from`, or keeps a place there for one.
bool writes_a(const UnparsedRuns::At& at, std::size_t from) {
  if (at.own_link != UnparsedRuns::kNowhere && at.own_link >= from) return true;
  const std::string_view out = at.out;
  for (std::size_t p = out.find("<a", from); p != std::string_view::npos; p = out.find("<a", p + 2))
    if (p + 2 < out.size() && (out[p + 2] == ' ' || out[p + 2] == '>')) return true;
  return false;
}

}  // namespace

// A phrasing element's tag is noted when the element nests within the
// writer's own: it ends inside the element it began in, no a inside an a,
// no writer's element left open across its end.
bool UnparsedRuns::note_phrasing(std::string_view s, const At& at) {
  const PhrasingTag kind = phrasing_tag(s, name_);
  if (kind == PhrasingTag::None) return false;
  if (kind == PhrasingTag::Start) {
    if (name_ == "a" &&
        (at.in_link || std::any_of(open_.begin(), open_.end(), [](const Element& e) { return e.name == "a"; })))
      return false;
    open_.push_back({name_, at.frames, at.out.size() + s.size()});
  } else if (kind == PhrasingTag::End) {
    if (open_.empty() || open_.back().name != name_ || open_.back().frames != at.frames) return false;
    if (name_ == "a" && writes_a(at, open_.back().after)) return false;
    open_.pop_back();
  }
  block_.push_back({at.out.size(), at.out.size() + s.size()});
  return true;
}

}  // namespace skav::render
