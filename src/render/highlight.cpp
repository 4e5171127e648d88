#include "render/highlight.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace skav::render {

using skav::markdown::Event;
using skav::markdown::EventKind;
using skav::markdown::Tag;

namespace {

bool highlight_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::size_t plan_highlights(std::span<const Event> events, std::size_t from, std::vector<HighlightMark>& marks) {
  marks.clear();
  // The open run at each depth, cleared when its element closes unpaired.
  std::vector<std::optional<HighlightMark>> open(1);
  std::size_t depth = 0, image = 0, j = from;
  for (; j < events.size(); ++j) {
    const Event& e = events[j];
    if (e.kind == EventKind::Start) {
      if (e.tag == Tag::Image) ++image;
      open.resize(++depth + 1);
      open[depth].reset();
      continue;
    }
    if (e.kind == EventKind::End) {
      if (depth == 0) break;
      if (e.tag == Tag::Image) --image;
      --depth;
      continue;
    }
    if (e.kind != EventKind::Text || image > 0) continue;
    const std::string_view t = e.text;
    for (std::size_t p = t.find("=="); p != std::string_view::npos; p = t.find("==", p)) {
      std::size_t run = p;
      while (run < t.size() && t[run] == '=') ++run;
      const bool two = run - p == 2 && (p == 0 || t[p - 1] != '=');
      if (two) {
        // A run at the text's edge borders an element or a link: it may
        // open or close there.
        const bool can_close = p == 0 || !highlight_blank(t[p - 1]);
        const bool can_open = run == t.size() || !highlight_blank(t[run]);
        if (can_close && open[depth]) {
          marks.push_back(*open[depth]);
          marks.push_back({j, p, false});
          open[depth].reset();
        } else if (can_open && !open[depth]) {
          open[depth] = HighlightMark{j, p, true};
        }
      }
      p = run;
    }
  }
  // Pairs were found closer by closer; the writer wants them in text order.
  std::sort(marks.begin(), marks.end(), [](const HighlightMark& x, const HighlightMark& y) {
    return x.event != y.event ? x.event < y.event : x.at < y.at;
  });
  return j;
}

}  // namespace skav::render
