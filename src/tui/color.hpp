// How many colours to use: from the --no-color flag and the environment.
#pragma once

#include <optional>
#include <string>

#include "tui/style.hpp"

namespace skav::tui {

struct ColorEnv {
  bool no_color_flag = false;                                  // --no-color
  std::optional<std::string> no_color{}, term{}, colorterm{};  // NO_COLOR, TERM, COLORTERM
};

// The first rule that applies: --no-color or a non-empty NO_COLOR, then TERM
// "dumb", give no colour; COLORTERM "truecolor" or "24bit" gives 24-bit
// colour; a TERM holding "256color" gives 256 colours; otherwise the 16
// named ones. A value that is not valid UTF-8 counts as unset.
ColorLevel detect_color_level(const ColorEnv& env);
// The environment of this process.
ColorEnv process_color_env(bool no_color_flag);

}  // namespace skav::tui
