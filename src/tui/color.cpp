/*
 * Reads three environment variables into a ColorEnv and picks a colour level from it; the choice
 * depends on nothing but its argument, so made-up values can be passed in.
 */
#include "tui/color.hpp"

#include <cstdlib>

#include "base/text/utf8.hpp"

namespace skav::tui {

namespace {

// The value is copied at once, because a later change to the environment may invalidate what
// getenv returned.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool is(const std::optional<std::string>& v) { return v && text::is_valid_utf8(*v); }

}  // namespace

ColorLevel detect_color_level(const ColorEnv& e) {
  if (e.no_color_flag || (e.no_color && !e.no_color->empty())) return ColorLevel::None;
  if (is(e.term) && *e.term == "dumb") return ColorLevel::None;
  if (is(e.colorterm) && (*e.colorterm == "truecolor" || *e.colorterm == "24bit")) return ColorLevel::True;
  if (is(e.term) && e.term->find("256color") != std::string::npos) return ColorLevel::Indexed;
  return ColorLevel::Named;
}

ColorEnv process_color_env(bool no_color_flag) {
  return {
      .no_color_flag = no_color_flag, .no_color = env("NO_COLOR"), .term = env("TERM"), .colorterm = env("COLORTERM")};
}

}  // namespace skav::tui
