#include "cap/clipboard.hpp"

#include <string>
#include <vector>

#include "base/proc/proc.hpp"

namespace skav::cap {

namespace {

// Starts the program with a piped standard input and the other streams
// inherited, writes the text, closes the pipe and waits; its exit status
// is not looked at.
bool feed(const std::string& program, const std::vector<std::string>& args, std::string_view text) {
  proc::Command c(program);
  c.args(args);
  c.stdin_mode(proc::Stdio::Pipe);
  auto child = c.spawn();
  if (!child) return false;
  bool wrote = static_cast<bool>(proc::write_pipe(child->stdin_pipe().get(), text));
  child->stdin_pipe().reset();
  child->wait();
  return wrote;
}

}  // namespace

bool copy_to_clipboard(bool already_copied, std::string_view text) {
  if (already_copied) return true;
  return feed("xclip", {"-selection", "clipboard"}, text);
}

bool copy_to_clipboard(std::string_view text) { return copy_to_clipboard(feed("pbcopy", {}, text), text); }

}  // namespace skav::cap
