/*
 * Ranks the candidates against the query, writes the best as a numbered list and reads keys until
 * one chooses or gives up. The first pick_page does this through a PickerConsole; the second
 * builds one over a tty and calls it. The list is written before raw mode goes on, and the closing
 * newline after it is off.
 */
#include "view/picker.hpp"

#include <memory>

#include <fmt/format.h>

#include "base/fuzzy/fuzzy.hpp"
#include "base/text/text.hpp"

namespace skav::view {

Result<std::optional<std::string>> pick_page(std::string_view query,
                                             const std::vector<std::pair<std::string, std::string>>& candidates,
                                             PickerConsole& console) {
  if (candidates.empty()) return std::nullopt;
  const auto matches =
      fuzzy::rank_matches(fuzzy::collect_name_signatures(candidates), query, kPickerDistance, kPickerChoices);
  if (matches.empty()) return std::nullopt;
  std::string list;
  // Only the text shown goes through for_terminal; the name returned is the candidate's own.
  for (std::size_t i = 0; i < matches.size(); ++i)
    list += fmt::format("{}{}. {}", i == 0 ? "" : "  ", i + 1, text::for_terminal(matches[i].name));
  list += fmt::format("\nSelect [1-{}] or q to quit: ", matches.size());
  if (auto w = console.io.write(list); !w) return fail(std::move(w.error()));
  if (auto raw = console.raw_on(); !raw) return fail(std::move(raw.error()));

  tui::Terminal keys(console.io, tui::ColorLevel::None);
  std::optional<std::string> chosen;
  for (;;) {
    auto key = keys.read_key(-1);
    if (!key) break;  // a failed read gives up, as q does
    // No key is not yet the end: the loop reads on unless the input has ended.
    if (!*key) {
      if (console.io.at_end()) break;
      continue;
    }
    const tui::Key& k = **key;
    if (k.alt) continue;
    if (k.code == tui::KeyCode::Esc || (k.code == tui::KeyCode::Char && !k.ctrl && k.ch == 'q')) break;
    // With 2 matches "3" is ignored; "2" takes index 1.
    if (k.code == tui::KeyCode::Char && !k.ctrl && k.ch >= '1' && k.ch <= '9' &&
        static_cast<std::size_t>(k.ch - '0') <= matches.size()) {
      chosen = matches[k.ch - '1'].name;
      break;
    }
  }
  // The loop is left by break alone, so whichever way it ends, raw mode is turned off here.
  if (auto off = console.raw_off(); !off) return fail(std::move(off.error()));
  if (auto w = console.io.write("\n"); !w) return fail(std::move(w.error()));
  return chosen;
}

Result<std::optional<std::string>> pick_page(std::string_view query,
                                             const std::vector<std::pair<std::string, std::string>>& candidates,
                                             int in_fd, int out_fd) {
  tui::TtyBackend tty(in_fd, out_fd);
  // Lives outside the two callbacks because raw_on fills it and raw_off restores through it;
  // without a guard raw_off does nothing.
  std::unique_ptr<tui::TerminalGuard> guard;
  PickerConsole console{
      .io = tty,
      .raw_on = [&]() -> Status {
        auto g = tui::TerminalGuard::enter(in_fd, out_fd, {.alternate_screen = false});
        if (!g) return fail(std::move(g.error()));
        guard = std::move(*g);
        return {};
      },
      .raw_off = [&]() -> Status { return guard ? guard->restore() : Status{}; },
  };
  return pick_page(query, candidates, console);
}

}  // namespace skav::view
