// The numbered page picker: the pages closest to a name that matched
// nothing, as a numbered list on the normal screen, chosen by one key.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tui/terminal.hpp"

namespace skav::view {

inline constexpr std::size_t kPickerChoices = 5;
inline constexpr std::uint32_t kPickerDistance = 64;

struct PickerConsole {
  tui::Backend& io;
  std::function<Status()> raw_on;
  std::function<Status()> raw_off;
};

// Lists the closest names as "1. <name>  2. <name> ..." with the prompt
// "Select [1-N] or q to quit: ", then waits in raw mode for a digit from 1
// to N (the page) or q or Esc (nothing); every other key is ignored and a
// failed read counts as q. Nothing chosen, and nothing written, without
// candidates. `candidates` are (page name, path) pairs in page order.
Result<std::optional<std::string>> pick_page(std::string_view query,
                                             const std::vector<std::pair<std::string, std::string>>& candidates,
                                             PickerConsole& console);

// The same on a tty: the list on `out_fd`, keys from `in_fd`.
Result<std::optional<std::string>> pick_page(std::string_view query,
                                             const std::vector<std::pair<std::string, std::string>>& candidates,
                                             int in_fd, int out_fd);

}  // namespace skav::view
