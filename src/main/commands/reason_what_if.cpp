// `reason what-if`: hypothetical TVL statements added to a copy of the
// vault theory, and the conclusions gained, changed and lost. Nothing of
// the hypothesis is stored.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/text/text.hpp"

#include "base/fs/fs.hpp"
#include "base/output.hpp"
#include "main/commands/common.hpp"
#include "main/commands/reason_common.hpp"
#include "main/commands/reason_handlers.hpp"
#include "main/commands/reason_require.hpp"
#include "query/reason_analyses.hpp"

namespace skav::main {

namespace {

// A hypothesis file larger than this is refused rather than read.
constexpr off_t kMaxHypothesisBytes = 16 * 1024 * 1024;

// Returns the text of the file, or an error that names the path. The checks run from cheap to
// costly: existence, file type, size, and only then the read.
Result<std::string> read_hypothesis(const std::string& path) {
  // Gives every failure below the same context, "Cannot read file: " and the path, so each caller
  // supplies only the cause.
  auto refuse = [&](Error cause) { return fail(std::move(cause).context(fmt::format("Cannot read file: {}", path))); };
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted. errno is read at once,
  // before another call can change it.
  if (::stat(path.c_str(), &st) != 0) return refuse(Error::from_errno(errno));
  // Directories, pipes and devices stop here. Their st_size does not tell how much a read would
  // yield, and reading a pipe could block, so this comes before the size check.
  if (!S_ISREG(st.st_mode)) return refuse(Error("not a regular file"));
  // The limit itself is allowed: 16 * 1024 * 1024 = 16777216 bytes pass, one byte more is refused.
  if (st.st_size > kMaxHypothesisBytes) return refuse(Error("file is larger than 16 MiB"));
  auto text = fs::read_text_file(path);
  // Keeps just the last entry of the error's chain, because refuse adds its own context with the
  // path.
  if (!text) return refuse(Error(text.error().chain().back()));
  return text;
}

// Repeats the hypothesis, then prints a section for each kind of change that occurred; empty
// sections are left out together with their headings.
std::string table_text(const reason::WhatIf& w) {
  std::string out = "What-if analysis: hypothetically adding:\n";
  // Trimmed so that a newline at the end of a hypothesis file does not widen the gap before the
  // results.
  out += fmt::format("  {}\n\n", text::trim_ascii_space(w.hypothetical_tvl));
  if (!w.new_conclusions.empty()) {
    out += "New conclusions:\n";
    for (const auto& c : w.new_conclusions) out += fmt::format("  {} {}\n", c.conclusion_type, c.literal);
    out += "\n";
  }
  if (!w.changed_conclusions.empty()) {
    out += "Changed conclusions:\n";
    for (const auto& c : w.changed_conclusions) out += fmt::format("  {} : was {} , now {}\n", c.literal, c.was, c.now);
    out += "\n";
  }
  if (!w.removed_conclusions.empty()) {
    out += "Removed conclusions:\n";
    for (const auto& c : w.removed_conclusions)
      out += fmt::format("  {} {} (no longer derived)\n", c.conclusion_type, c.literal);
    out += "\n";
  }
  // Covers the case where all three sections were skipped. The unchanged count follows either way.
  if (w.new_conclusions.empty() && w.changed_conclusions.empty() && w.removed_conclusions.empty())
    out += "No changes to conclusions.\n";
  out += fmt::format("Unchanged: {}\n", w.unchanged_count);
  return out;
}

}  // namespace

// Gets the hypothesis from the argument or the file, parses it, and only then loads and reasons
// over the vault, so a bad hypothesis fails without the cost of that work.
Status cmd_reason_what_if(const GlobalOptions& cli, OutputMode mode, const cmd::reason::WhatIf& args) {
  // The hypothesis is checked before the vault is touched.
  if (args.tvl && args.file) return fail(input_error("Provide either inline TVL or --file, not both"));
  // Together with the check above this leaves exactly one of the two set, which is what allows the
  // else branch below to dereference args.file without a test.
  if (!args.tvl && !args.file) return fail(input_error("Provide inline TVL argument or --file <PATH>"));
  std::string text;
  if (args.tvl) {
    text = *args.tvl;
  } else {
    auto read = read_hypothesis(*args.file);
    if (!read) return tl::unexpected(std::move(read.error()));
    text = std::move(*read);
  }
  auto hypothesis = query::parse_hypothesis(std::move(text));
  if (!hypothesis) return tl::unexpected(std::move(hypothesis.error()));

  auto vault = load_and_reason(cli);
  if (!vault) return tl::unexpected(std::move(vault.error()));
  // The goal is handed on as given, and the query returns the differences ready for printing.
  auto changes = query::what_if(vault->loaded, vault->build, {.hypothesis = *hypothesis, .goal = args.goal});
  if (!changes) return tl::unexpected(std::move(changes.error()));

  const query::WhatIfOutput& out = *changes;
  if (mode == OutputMode::Json) return print_json_result(out);
  write_stdout(table_text(out));
  return {};
}

}  // namespace skav::main
