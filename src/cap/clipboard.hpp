// Putting an invitation URL on the clipboard: "pbcopy" first, then
// "xclip -selection clipboard", each found on PATH and fed the text on
// standard input. A missing program or any failure is a failed copy,
// never an error.
#pragma once

#include <string_view>

namespace skav::cap {

// True at once when `already_copied`; otherwise tries xclip.
bool copy_to_clipboard(bool already_copied, std::string_view text);
// Tries pbcopy, then xclip.
bool copy_to_clipboard(std::string_view text);

}  // namespace skav::cap
