/*
 * Cuts a snippet of text around a line's first wikilink, and keeps what each read gave by path, so
 * later lookups in the same page only repeat the search.
 */
#include "graph/link_context.hpp"

#include "base/text/utf8.hpp"

namespace skav::graph {

std::optional<std::string> link_context_line(std::string_view text, std::uint32_t line, std::uint64_t width) {
  std::size_t start = 0;
  const std::uint32_t wanted = line == 0 ? 1 : line;
  for (std::uint32_t n = 1; n < wanted; ++n) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    start = nl + 1;
  }
  // After a final newline `start` equals the text's size, which `substr` still accepts as an empty
  // line.
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view l = text.substr(start, end - start);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);

  const std::size_t open = l.find("[[");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = l.find("]]", open + 2);
  if (close == std::string_view::npos) return std::nullopt;
  // Compared before subtracting, as unsigned values would wrap: a link at 3 with width 10 starts
  // from 0.
  std::size_t from = open > width ? open - static_cast<std::size_t>(width) : 0;
  while (from > 0 && text::is_continuation(l[from])) --from;
  const std::size_t after = close + 2;
  // Measures the bytes left instead of adding first, so a huge width cannot overflow: size 20,
  // `after` 12, width 5 gives 17.
  std::size_t to = l.size() - after > width ? after + static_cast<std::size_t>(width) : l.size();
  while (to < l.size() && text::is_continuation(l[to])) ++to;
  return std::string(l.substr(from, to - from));
}

std::optional<std::string> LinkContexts::at(const std::string& path, std::uint32_t line) {
  auto it = texts_.find(path);
  if (it == texts_.end()) {
    // An empty result is stored too, so a failed read is not tried again.
    it = texts_.emplace(path, read_(path)).first;
  }
  if (!it->second) return std::nullopt;
  return link_context_line(*it->second, line, width_);
}

}  // namespace skav::graph
