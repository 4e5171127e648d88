// `blocks PAGE` lists a page's Merkle blocks; `blocks --resolve HASH` finds
// where a block's content lives.
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/table.hpp"
#include "base/text/text.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/loader.hpp"
#include "scanner/block_refs.hpp"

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

std::string type_name(const types::LeafType& t) {
  namespace l = types::leaf;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, l::Heading>) return "heading-" + std::to_string(v.level);
        else if constexpr (std::is_same_v<T, l::Paragraph>) return "paragraph";
        else if constexpr (std::is_same_v<T, l::CodeBlock>) return "code";
        else if constexpr (std::is_same_v<T, l::TvlBlock>) return "tvl";
        else if constexpr (std::is_same_v<T, l::List>) return "list";
        else if constexpr (std::is_same_v<T, l::BlockQuote>) return "blockquote";
        else if constexpr (std::is_same_v<T, l::Table>) return "table";
        else if constexpr (std::is_same_v<T, l::Frontmatter>) return "frontmatter";
        else if constexpr (std::is_same_v<T, l::ThematicBreak>) return "thematic-break";
        else return "html";
      },
      t.variant());
}

// Page files read once per run; an unreadable file gives empty excerpts.
class PageTexts {
 public:
  explicit PageTexts(std::string root) : root_(std::move(root)) {}
  std::string_view get(const std::string& rel) {
    auto it = texts_.find(rel);
    if (it == texts_.end()) {
      auto text = fs::read_text_file(root_ + "/" + rel);
      it = texts_.emplace(rel, text ? std::move(*text) : std::string()).first;
    }
    return it->second;
  }

 private:
  std::string root_;
  std::unordered_map<std::string, std::string> texts_;
};

// Lines start..end of a page text with white-space runs as one blank,
// trimmed, at most 200 characters.
std::string block_excerpt(std::string_view text, std::uint32_t start_line, std::uint32_t end_line) {
  const std::uint32_t first = start_line == 0 ? 1 : start_line;
  if (end_line < first || text.empty()) return {};
  // The byte range from the start of line `first` to the end of `end_line`
  // (or of the text).
  std::size_t pos = 0;
  for (std::uint32_t n = 1; n < first; ++n) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return {};
    pos = nl + 1;
  }
  std::size_t end = pos;
  for (std::uint32_t n = first; n <= end_line; ++n) {
    const std::size_t nl = text.find('\n', end);
    if (nl == std::string_view::npos) {
      end = text.size();
      break;
    }
    end = n == end_line ? nl : nl + 1;
  }
  const std::string_view range = text.substr(pos, end - pos);

  std::string out;
  bool pending_space = false;
  std::size_t chars = 0;
  for (char32_t c : text::code_points(range)) {
    const bool space = c < 0x80 ? (c == ' ' || (c >= 0x09 && c <= 0x0d)) : text::is_white_space(c);
    if (space) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      if (chars == 200) break;
      out.push_back(' ');
      ++chars;
      pending_space = false;
    }
    if (chars == 200) break;
    text::append_utf8(out, c);
    ++chars;
  }
  return out;
}

std::string excerpt_cell(const std::string& excerpt) {
  if (excerpt.size() <= 60) return excerpt;
  std::size_t cut = 60;
  while (cut > 0 && (static_cast<unsigned char>(excerpt[cut]) & 0xC0) == 0x80) --cut;
  return excerpt.substr(0, cut) + "\u2026";
}

Lines lines_of(const types::MerkleLeaf& leaf) { return {leaf.start_line, leaf.end_line}; }

Status forward_mode(const GlobalOptions& cli, OutputMode mode, const std::string& page_arg, BlockTypeFilter filter) {
  auto vault = load_vault(cli);
  if (!vault) return fail(std::move(vault.error()));
  const auto name = scanner::resolve_page_path(page_arg, vault->page_index);
  const types::ParsedFile* page = nullptr;
  if (name)
    for (const auto& f : vault->files)
      if (f.page_name == *name) {
        page = &f;
        break;
      }
  if (!page) return fail(page_not_found(fmt::format("Page not found: '{}'", page_arg)));

  PageTexts texts(vault->root);
  BlocksReport report;
  report.page = page->page_name;
  if (page->file_merkle) report.file_hash = page->file_merkle->root_hash.to_hex();
  for (const auto& leaf : page->merkle_leaves) {
    if (!selected(filter, leaf.node_type)) continue;
    BlockRow row;
    row.index = report.blocks.size();
    row.type = type_name(leaf.node_type);
    row.lines = lines_of(leaf);
    row.hash = leaf.hash.to_hex();
    row.text = block_excerpt(texts.get(page->path), leaf.start_line, leaf.end_line);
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
  auto vault = load_vault(cli);
  if (!vault) return fail(std::move(vault.error()));
  const scanner::HashIndex index = scanner::index_leaves_by_hash(vault->files);
  const scanner::HashLookup found = scanner::lookup_hash_prefix(hash, index);

  if (std::holds_alternative<scanner::lookup::NotFound>(found))
    return fail(hash_failure(
        mode, ErrorKind::NotFound,
        fmt::format("content hash {} not found \u2014 source content may have been modified or removed", hash)));

  if (const auto* amb = std::get_if<scanner::lookup::Ambiguous>(&found)) {
    AmbiguousOut out{fmt::format("ambiguous hash prefix {}", hash), {}, "use a longer prefix to disambiguate"};
    for (const auto& key : amb->hashes) {
      const auto it = index.find(key);
      if (it == index.end() || it->second.empty()) continue;
      const auto& loc = it->second.front();
      out.matches.push_back({loc.file, lines_of(loc.leaf), key});
    }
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

  const auto& hit = std::get<scanner::lookup::Found>(found);
  PageTexts texts(vault->root);
  auto place = [&](const scanner::BlockLocation& loc) {
    PlaceOut p;
    p.file = loc.file;
    std::string page = loc.file;
    for (const auto& f : vault->files)
      if (scanner::same_path(f.path, loc.file)) {
        page = f.page_name;
        break;
      }
    p.page = std::move(page);
    p.lines = lines_of(loc.leaf);
    p.type = type_name(loc.leaf.node_type);
    p.text = block_excerpt(texts.get(loc.file), loc.leaf.start_line, loc.leaf.end_line);
    return p;
  };

  if (hit.locations.size() == 1) {
    PlaceOut p = place(hit.locations.front());
    if (mode == OutputMode::Json)
      return print_json_result(SinglePlace{hit.hash, p.file, p.page, p.type, p.lines, p.text});
    write_stdout(fmt::format("{}  {}:{}-{}  {}\n{}\n", hit.hash, shown(p.file), p.lines.first, p.lines.second,
                             p.type, shown(p.text)));
    return {};
  }
  SeveralPlaces out{hit.hash, {}, "identical content at multiple locations"};
  for (const auto& loc : hit.locations) out.locations.push_back(place(loc));
  if (mode == OutputMode::Json) return print_json_result(out);
  std::string text = fmt::format("Block {} found at {} location(s) (identical content):\n", hit.hash,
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
