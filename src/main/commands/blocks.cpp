/*
 * Lists the blocks of one page, or finds where a block with a given hash sits. cmd_blocks makes
 * sure that exactly one of page and `--resolve` was given, then calls forward_mode or
 * resolve_mode, each of which loads the vault, runs one query and prints JSON or text. The type
 * filter passes through selected into the page query and has no effect on a hash lookup. An
 * unmatched or ambiguous hash is printed here and returned as already reported, while load and
 * query errors are returned unprinted.
 */
#include "main/commands/blocks.hpp"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/table.hpp"
#include "base/text/utf8.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "query/blocks.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

Command blocks_command() {
  Command c("blocks");
  // Page and --resolve are not declared exclusive: the blocks command
  // itself refuses both or neither.
  c.arg(positional("page", "PAGE", "Page name (case-insensitive). Omit when using --resolve")
            .value_parser(cli::ValueParser::string().with_hint(cli::ValueParser::Hint::PageName)));
  // The default must be a word of the value set, because blocks_from_matches reads this option as
  // required.
  c.arg(option("block_type", "type", "TYPE", "Filter by block type")
            .value_parser(value_set_parser<BlockTypeFilter>())
            .default_value("all"));
  c.arg(option("resolve", "resolve", "HASH",
               "Look up a block by its BLAKE3 hash (hex prefix or full). Mutually exclusive with "
               "page"));
  c.about("List Merkle blocks for a page (forward mode) or resolve a block by hash");
  return c;
}

// Page and hash stay optional in the record so that cmd_blocks can tell which of them was given.
mapping::Mapped<Blocks> blocks_from_matches(const cli::ArgMatches& m) {
  auto page = mapping::optional_string(m, "page");
  SKAV_MAP_TRY(block_type, mapping::required_value<BlockTypeFilter>(m, "block_type"));
  auto resolve = mapping::optional_string(m, "resolve");
  return Blocks{.page = std::move(page), .block_type = block_type, .resolve = std::move(resolve)};
}

}  // namespace cmd

namespace {

using query::ErrorOut;

// Tests a block's type against the filter. A new BlockTypeFilter variant needs its own case, since
// without one it would select nothing.
bool selected(BlockTypeFilter filter, const types::LeafType& t) {
  using F = BlockTypeFilter;
  namespace l = types::leaf;
  switch (filter) {
    case F::All: return true;
    case F::Heading: return std::holds_alternative<l::Heading>(t);
    case F::Paragraph: return std::holds_alternative<l::Paragraph>(t);
    case F::Tvl: return std::holds_alternative<l::TvlBlock>(t);
    case F::Code: return std::holds_alternative<l::CodeBlock>(t);
    case F::Table: return std::holds_alternative<l::Table>(t);
    case F::List: return std::holds_alternative<l::List>(t);
    case F::Blockquote: return std::holds_alternative<l::BlockQuote>(t);
    case F::Frontmatter: return std::holds_alternative<l::Frontmatter>(t);
  }
  return false;
}

// Shortens a text for the table, counting bytes rather than characters. Up to 60 bytes pass
// unchanged, so past the first check index 60 exists.
std::string excerpt_cell(const std::string& excerpt) {
  if (excerpt.size() <= 60) return excerpt;
  // Moves back from byte 60 to the start of a character so that none is split. If a two-byte
  // character fills bytes 59 and 60, the cut goes from 60 to 59 and the whole character is
  // dropped.
  std::size_t cut = 60;
  while (cut > 0 && text::is_continuation(excerpt[cut])) --cut;
  return excerpt.substr(0, cut) + "\u2026";
}

Status forward_mode(const GlobalOptions& cli, OutputMode mode, const std::string& page_arg, BlockTypeFilter filter) {
  auto vault = vault::load(open_options(cli));
  if (!vault) return fail(std::move(vault.error()));
  auto listed = query::blocks(
      *vault, {.page = page_arg, .keep = [filter](const types::LeafType& t) { return selected(filter, t); }});
  if (!listed) return fail(std::move(listed.error()));
  // Refers into `listed`, which must outlive the uses of the report below.
  const query::BlocksReport& report = *listed;
  if (mode == OutputMode::Json) return print_json_result(report);

  std::string out = fmt::format("Blocks for '{}' ({} blocks):\n", shown(report.page), report.block_count);
  // A page with nothing to list is still a success; the table and the file hash are then left out.
  if (report.blocks.empty()) {
    write_stdout(out + "  (no blocks match filter)\n");
    return {};
  }
  // The hash column holds 8 characters, the shortest prefix cmd_blocks accepts, so a printed
  // prefix is long enough to give to `--resolve`.
  Table table({"#", "Type", "Lines", "Hash (prefix)", "Text"});
  for (const auto& r : report.blocks)
    table.add_row({std::to_string(r.index), r.type, fmt::format("{}-{}", r.lines.first, r.lines.second),
                   r.hash.substr(0, 8), shown(excerpt_cell(r.text))});
  out += table.render();
  if (report.file_hash) out += "File hash: " + *report.file_hash + "\n";
  write_stdout(out);
  return {};
}

// A hash message: "Error: ..." on standard error in table mode, {"error"}
// on standard output in JSON mode; status 1.
Error hash_failure(OutputMode mode, ErrorKind kind, const std::string& message) {
  // If the message cannot be turned into JSON, nothing is printed, but the reported error is still
  // returned and the command fails.
  if (mode == OutputMode::Json) {
    auto text = json::to_pretty(ErrorOut{message});
    if (text) write_stdout(*text + "\n");
  } else {
    write_stderr("Error: " + shown(message) + "\n");
  }
  return Error::reported(kind);
}

// Handles the query's outcomes in turn: no block, several different blocks sharing the prefix, one
// place, or the same block in several places. The first two fail as NotFound and Conflict; the
// others succeed.
Status resolve_mode(const GlobalOptions& cli, OutputMode mode, const std::string& hash) {
  auto vault = vault::load(open_options(cli));
  if (!vault) return fail(std::move(vault.error()));
  auto resolved = query::resolve_block(*vault, {.hash = hash});
  if (!resolved) return fail(std::move(resolved.error()));

  if (const auto* nothing = std::get_if<query::NoBlock>(&*resolved))
    return fail(hash_failure(mode, ErrorKind::NotFound, nothing->message));

  // The candidates are listed in both modes, on standard output as JSON or on standard error as
  // text, so the user can pick a longer prefix.
  if (const auto* ambiguous = std::get_if<query::AmbiguousOut>(&*resolved)) {
    const query::AmbiguousOut& out = *ambiguous;
    if (mode == OutputMode::Json) {
      auto text = json::to_pretty(out);
      if (text) write_stdout(*text + "\n");
    } else {
      std::string msg = "Error: " + shown(out.error) + "\n";
      for (const auto& m : out.matches)
        msg += fmt::format("  {} {}:{}-{}\n", m.hash, shown(m.file), m.lines.first, m.lines.second);
      msg += "Hint: use a longer prefix to disambiguate\n";
      write_stderr(msg);
    }
    return fail(Error::reported(ErrorKind::Conflict));
  }

  if (const auto* single = std::get_if<query::SinglePlace>(&*resolved)) {
    const query::SinglePlace& p = *single;
    if (mode == OutputMode::Json) return print_json_result(p);
    write_stdout(fmt::format("{}  {}:{}-{}  {}\n{}\n", p.hash, shown(p.file), p.lines.first, p.lines.second, p.type,
                             shown(p.text)));
    return {};
  }
  // Only this alternative should be left. If the query gained another one without a branch above,
  // std::get would throw here.
  const auto& out = std::get<query::SeveralPlaces>(*resolved);
  if (mode == OutputMode::Json) return print_json_result(out);
  std::string text =
      fmt::format("Block {} found at {} location(s) (identical content):\n", out.hash, out.locations.size());
  for (const auto& p : out.locations)
    text += fmt::format("  {} (lines {}-{})\n", shown(p.page), p.lines.first, p.lines.second);
  write_stdout(text);
  return {};
}

}  // namespace

// Checks the arguments before any vault is loaded, so a usage mistake or a short prefix is refused
// without that work.
Status cmd_blocks(const GlobalOptions& cli, OutputMode mode, const cmd::Blocks& args) {
  if (args.page && args.resolve) return fail(ErrorKind::Usage, "--resolve and page are mutually exclusive");
  if (!args.page && !args.resolve) return fail(ErrorKind::Usage, "Either a page name or --resolve <HASH> is required");
  if (args.resolve) {
    // Only the length is checked here: 7 characters are refused and 8 go on to the lookup.
    if (args.resolve->size() < 8)
      return fail(hash_failure(mode, ErrorKind::Failure, "hash prefix too short (minimum 8 hex characters)"));
    return resolve_mode(cli, mode, *args.resolve);
  }
  // The page holds a value at this point, because the checks above rule out both being absent and
  // the `--resolve` branch has returned.
  return forward_mode(cli, mode, *args.page, args.block_type);
}

}  // namespace skav::main
