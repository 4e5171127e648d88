// Which of a top-level block's author HTML the sanitiser may write without
// the HTML parser (clean_author_blocks): tags of unknown elements, lone
// comments and tags of phrasing elements nested within the writer's own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "render/sanitise.hpp"

namespace skav::render {

class UnparsedRuns {
 public:
  static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);
  // Where the writer stands as a run of author HTML is written.
  struct At {
    std::string_view out;             // the output so far, the run not yet in it
    std::size_t frames = 0;           // the writer's elements open
    bool in_link = false;             // inside a link of the writer's
    std::size_t own_link = kNowhere;  // the last place kept for a link written at the page's end
  };

  // The first author HTML of a top-level block.
  void block_begins();
  // `plain`: the run holds no wikilink.
  void note(std::string_view s, bool inline_run, bool plain, const At& at);
  // The writer closed one of its elements, `frames` left open.
  void frame_closed(std::size_t frames);
  // The block's runs go to `noted` when every one of them may.
  void block_ends(std::vector<HtmlRange>& noted);

 private:
  void refuse();
  bool note_phrasing(std::string_view s, const At& at);

  std::vector<HtmlRange> block_;
  bool plain_ = false, opens_unknown_ = false;
  // Where a comment an HTML block opened begins, and where its lines so
  // far end.
  std::size_t comment_from_ = kNowhere, comment_to_ = 0;
  // The phrasing elements the block's author HTML holds open.
  struct Element {
    std::string name;
    std::size_t frames = 0, after = 0;  // the writer's depth, where the start tag ends
  };
  std::vector<Element> open_;
  std::string name_;
};

}  // namespace skav::render
