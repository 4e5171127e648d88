/*
 * Lists the Markdown files of a git ref by running git ls-tree and filtering its output line by
 * line; a ref without any gives an empty list, not an error.
 */
#include "main/cap/git_tree.hpp"

#include "base/proc/proc.hpp"
#include "base/text/utf8.hpp"
#include "config/common.hpp"

namespace skav::main {

Result<std::vector<std::string>> git_ls_tree_names(const std::string& root, const std::string& ref) {
  // Refused before a process starts, as git could take such a ref for an option; --end-of-options
  // below guards the same point.
  if (!ref.empty() && ref.front() == '-') {
    return fail(ErrorKind::Usage, "refusing git ref " + config::quoted(ref) + ": a ref may not begin with \"-\"");
  }
  proc::Command c("git");
  c.args({"-C", text::is_valid_utf8(root) ? root : std::string("."), "ls-tree", "-r", "--name-only",
          "--end-of-options", ref});
  auto r = c.run();
  if (!r) return fail(Error(r.error().reason()).context("running git ls-tree"));
  if (!r->status.success()) return fail("git ls-tree failed for ref " + ref);
  std::string out = text::decode_lossy(r->out);
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 3 && line.substr(line.size() - 3) == ".md") names.emplace_back(line);
    // After a last line without a newline this is size + 1, which still ends the loop.
    start = end + 1;
  }
  return names;
}

}  // namespace skav::main
