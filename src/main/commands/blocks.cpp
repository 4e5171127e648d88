// `blocks PAGE` lists a page's Merkle blocks; `blocks --resolve HASH` finds
// where a block's content lives.
#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/fuzzy/fuzzy.hpp"
#include "base/table.hpp"
#include "base/text/utf8.hpp"
#include "graph/pages.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "scanner/block_lookup.hpp"
#include "vault/page_files.hpp"

namespace skav::main {

namespace {

using Lines = std::pair<std::uint32_t, std::uint32_t>;

struct TvlHashesOut {
  std::string content_hash;
  std::string ast_hash;
};
constexpr auto json_shape(json::Of<TvlHashesOut>) {
  return json::record<TvlHashesOut>("TvlLeafHash", json::field("content_hash", &TvlHashesOut::content_hash),
                                    json::field("ast_hash", &TvlHashesOut::ast_hash));
}

struct BlockRow {
  std::uint64_t index = 0;
  std::string type;
  Lines lines;
  std::string hash;
  std::string text;
  std::optional<TvlHashesOut> tvl_hashes;
};
constexpr auto json_shape(json::Of<BlockRow>) {
  return json::record<BlockRow>("BlockRow", json::field("index", &BlockRow::index),
                                json::field("type", &BlockRow::type), json::field("lines", &BlockRow::lines),
                                json::field("hash", &BlockRow::hash), json::field("text", &BlockRow::text),
                                json::field("tvl_hashes", &BlockRow::tvl_hashes).omit_if_none());
}

struct BlocksReport {
  std::string page;
  std::optional<std::string> file_hash;
  std::uint64_t block_count = 0;
  std::vector<BlockRow> blocks;
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<BlocksReport>) {
  return json::record<BlocksReport>(
      "BlocksReport", json::field("page", &BlocksReport::page), json::field("file_hash", &BlocksReport::file_hash),
      json::field("block_count", &BlocksReport::block_count), json::field("blocks", &BlocksReport::blocks),
      json::field("snapshot", &BlocksReport::snapshot).omit_if_none());
}

struct PlaceOut {
  std::string file;
  std::string page;
  Lines lines;
  std::string type;
  std::string text;
};
constexpr auto json_shape(json::Of<PlaceOut>) {
  return json::record<PlaceOut>("BlockLocation", json::field("file", &PlaceOut::file),
                                json::field("page", &PlaceOut::page), json::field("lines", &PlaceOut::lines),
                                json::field("type", &PlaceOut::type), json::field("text", &PlaceOut::text));
}

struct SinglePlace {
  std::string hash;
  std::string file;
  std::string page;
  std::string type;
  Lines lines;
  std::string text;
};
constexpr auto json_shape(json::Of<SinglePlace>) {
  return json::record<SinglePlace>("SinglePlace", json::field("hash", &SinglePlace::hash),
                                   json::field("file", &SinglePlace::file), json::field("page", &SinglePlace::page),
                                   json::field("type", &SinglePlace::type), json::field("lines", &SinglePlace::lines),
                                   json::field("text", &SinglePlace::text));
}

struct SeveralPlaces {
  std::string hash;
  std::vector<PlaceOut> locations;
  std::string note;
};
constexpr auto json_shape(json::Of<SeveralPlaces>) {
  return json::record<SeveralPlaces>("SeveralPlaces", json::field("hash", &SeveralPlaces::hash),
                                     json::field("locations", &SeveralPlaces::locations),
                                     json::field("note", &SeveralPlaces::note));
}

struct BlockMatch {
  std::string file;
  Lines lines;
  std::string hash;
};
constexpr auto json_shape(json::Of<BlockMatch>) {
  return json::record<BlockMatch>("BlockMatch", json::field("file", &BlockMatch::file),
                                  json::field("lines", &BlockMatch::lines), json::field("hash", &BlockMatch::hash));
}

struct AmbiguousOut {
  std::string error;
  std::vector<BlockMatch> matches;
  std::string suggestion;
};
constexpr auto json_shape(json::Of<AmbiguousOut>) {
  return json::record<AmbiguousOut>("AmbiguousHash", json::field("error", &AmbiguousOut::error),
                                    json::field("matches", &AmbiguousOut::matches),
                                    json::field("suggestion", &AmbiguousOut::suggestion));
}

struct ErrorOut {
  std::string error;
};
constexpr auto json_shape(json::Of<ErrorOut>) {
  return json::record<ErrorOut>("ErrorOut", json::field("error", &ErrorOut::error));
}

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

std::string excerpt_cell(const std::string& excerpt) {
  if (excerpt.size() <= 60) return excerpt;
  std::size_t cut = 60;
  while (cut > 0 && text::is_continuation(excerpt[cut])) --cut;
  return excerpt.substr(0, cut) + "\u2026";
}

Lines lines_of(const types::MerkleLeaf& leaf) { return {leaf.start_line, leaf.end_line}; }

Status forward_mode(const GlobalOptions& cli, OutputMode mode, const std::string& page_arg, BlockTypeFilter filter) {
  auto vault = vault::load(open_options(cli));
  if (!vault) return fail(std::move(vault.error()));
  const auto name = graph::resolve_page(page_arg, vault->page_index);
  if (!name) return fail(page_not_found(name.error()));
  const auto page = std::find_if(vault->files.begin(), vault->files.end(),
                                 [&](const types::ParsedFile& f) { return f.page_name == *name; });
  if (page == vault->files.end()) return fail(page_not_found(fuzzy::page_not_found_text(page_arg, {})));

  scanner::PageTexts texts(vault::page_reader(*vault));
  BlocksReport report;
  report.page = page->page_name;
  if (page->file_merkle) report.file_hash = page->file_merkle->root_hash.to_hex();
  report.blocks.reserve(page->merkle_leaves.size());
  for (const auto& leaf : page->merkle_leaves) {
    if (!selected(filter, leaf.node_type)) continue;
    BlockRow row;
    row.index = report.blocks.size();
    row.type = scanner::leaf_type_name(leaf.node_type);
    row.lines = lines_of(leaf);
    row.hash = leaf.hash.to_hex();
    row.text = scanner::block_excerpt(texts.get(page->path), leaf.start_line, leaf.end_line);
    if (leaf.tvl_hashes) row.tvl_hashes = TvlHashesOut{leaf.tvl_hashes->content_hash.to_hex(), leaf.tvl_hashes->ast_hash.to_hex()};
    report.blocks.push_back(std::move(row));
  }
  report.block_count = report.blocks.size();
  report.snapshot = vault->snapshot;
  if (mode == OutputMode::Json) return print_json_result(report);

  std::string out = fmt::format("Blocks for '{}' ({} blocks):\n", shown(report.page), report.block_count);
  if (report.blocks.empty()) {
    write_stdout(out + "  (no blocks match filter)\n");
    return {};
  }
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
  if (mode == OutputMode::Json) {
    auto text = json::to_pretty(ErrorOut{message});
    if (text) write_stdout(*text + "\n");
  } else {
    write_stderr("Error: " + shown(message) + "\n");
  }
  return Error::reported(kind);
}

Status resolve_mode(const GlobalOptions& cli, OutputMode mode, const std::string& hash) {
  auto vault = vault::load(open_options(cli));
  if (!vault) return fail(std::move(vault.error()));
  const scanner::BlockSearch found = scanner::find_block(hash, vault->files, vault::page_reader(*vault));

  if (std::holds_alternative<scanner::found::Nothing>(found))
    return fail(hash_failure(
        mode, ErrorKind::NotFound,
        fmt::format("content hash {} not found \u2014 source content may have been modified or removed", hash)));

  if (const auto* several = std::get_if<scanner::found::Several>(&found)) {
    AmbiguousOut out{fmt::format("ambiguous hash prefix {}", hash), {}, "use a longer prefix to disambiguate"};
    for (const auto& c : several->candidates) out.matches.push_back({c.file, {c.start_line, c.end_line}, c.hash});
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

  const auto& block = std::get<scanner::found::Block>(found);
  auto place = [](const scanner::BlockPlace& p) {
    return PlaceOut{p.file, p.page, {p.start_line, p.end_line}, p.type, p.text};
  };
  if (block.places.size() == 1) {
    PlaceOut p = place(block.places.front());
    if (mode == OutputMode::Json)
      return print_json_result(SinglePlace{block.hash, p.file, p.page, p.type, p.lines, p.text});
    write_stdout(fmt::format("{}  {}:{}-{}  {}\n{}\n", block.hash, shown(p.file), p.lines.first, p.lines.second,
                             p.type, shown(p.text)));
    return {};
  }
  SeveralPlaces out{block.hash, {}, "identical content at multiple locations"};
  for (const auto& p : block.places) out.locations.push_back(place(p));
  if (mode == OutputMode::Json) return print_json_result(out);
  std::string text = fmt::format("Block {} found at {} location(s) (identical content):\n", block.hash,
                                 out.locations.size());
  for (const auto& p : out.locations)
    text += fmt::format("  {} (lines {}-{})\n", shown(p.page), p.lines.first, p.lines.second);
  write_stdout(text);
  return {};
}

}  // namespace

Status cmd_blocks(const GlobalOptions& cli, OutputMode mode, const cmd::Blocks& args) {
  if (args.page && args.resolve) return fail(ErrorKind::Usage, "--resolve and page are mutually exclusive");
  if (!args.page && !args.resolve)
    return fail(ErrorKind::Usage, "Either a page name or --resolve <HASH> is required");
  if (args.resolve) {
    if (args.resolve->size() < 8)
      return fail(hash_failure(mode, ErrorKind::Failure, "hash prefix too short (minimum 8 hex characters)"));
    return resolve_mode(cli, mode, *args.resolve);
  }
  return forward_mode(cli, mode, *args.page, args.block_type);
}

}  // namespace skav::main
