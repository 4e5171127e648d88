// `links PAGE` and `backlinks PAGE`: the links leaving (or arriving at) a
// page, hop by hop up to --depth, with optional context snippets and the
// conclusions each linked page contributes.
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/table.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/fuzzy.hpp"
#include "main/loader.hpp"
#include "reason/vault_reasoning.hpp"

namespace skav::main {

namespace {

struct ConclusionContribution {
  std::string literal;
  std::string conclusion_type;
  std::string contribution;
};
constexpr auto json_shape(json::Of<ConclusionContribution>) {
  return json::record<ConclusionContribution>(
      "ConclusionContribution", json::field("literal", &ConclusionContribution::literal),
      json::field("conclusion_type", &ConclusionContribution::conclusion_type),
      json::field("contribution", &ConclusionContribution::contribution));
}
using Conclusions = std::optional<std::vector<ConclusionContribution>>;

struct LinkRow {
  std::string source;
  std::string target;
  std::uint32_t line = 0;
  std::optional<std::string> alias;
  std::optional<std::string> heading;
  bool is_embed = false;
  std::optional<std::string> context;
  std::uint64_t hop = 0;
  Conclusions conclusions;
};
constexpr auto json_shape(json::Of<LinkRow>) {
  return json::record<LinkRow>(
      "LinkRow", json::field("source", &LinkRow::source), json::field("target", &LinkRow::target),
      json::field("line", &LinkRow::line), json::field("alias", &LinkRow::alias),
      json::field("heading", &LinkRow::heading), json::field("is_embed", &LinkRow::is_embed),
      json::field("context", &LinkRow::context), json::field("hop", &LinkRow::hop),
      json::field("conclusions", &LinkRow::conclusions).omit_if_none());
}

struct BacklinkRow {
  std::string source;
  std::string target;
  std::uint32_t line = 0;
  std::optional<std::string> alias;
  bool is_embed = false;
  std::optional<std::string> context;
  std::uint64_t hop = 0;
  Conclusions conclusions;
};
constexpr auto json_shape(json::Of<BacklinkRow>) {
  return json::record<BacklinkRow>(
      "BacklinkRow", json::field("source", &BacklinkRow::source), json::field("target", &BacklinkRow::target),
      json::field("line", &BacklinkRow::line), json::field("alias", &BacklinkRow::alias),
      json::field("is_embed", &BacklinkRow::is_embed), json::field("context", &BacklinkRow::context),
      json::field("hop", &BacklinkRow::hop), json::field("conclusions", &BacklinkRow::conclusions).omit_if_none());
}

struct LinksResult {
  std::string page;
  std::uint64_t depth = 0;
  std::vector<LinkRow> links;
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<LinksResult>) {
  return json::record<LinksResult>("LinksResult", json::field("page", &LinksResult::page),
                                   json::field("depth", &LinksResult::depth),
                                   json::field("links", &LinksResult::links),
                                   json::field("snapshot", &LinksResult::snapshot).omit_if_none());
}

struct BacklinksResult {
  std::string page;
  std::uint64_t depth = 0;
  std::vector<BacklinkRow> backlinks;
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<BacklinksResult>) {
  return json::record<BacklinksResult>("BacklinksResult", json::field("page", &BacklinksResult::page),
                                       json::field("depth", &BacklinksResult::depth),
                                       json::field("backlinks", &BacklinksResult::backlinks),
                                       json::field("snapshot", &BacklinksResult::snapshot).omit_if_none());
}

using ConclusionMap = std::unordered_map<std::string, std::vector<ConclusionContribution>>;

// Page name -> the conclusions its rule blocks support, sorted by type and
// literal, one entry per (literal, type). A vault whose rules cannot be
// reasoned over gives no conclusions.
ConclusionMap conclusion_map(const std::vector<types::ParsedFile>& files) {
  ConclusionMap map;
  const auto blocks = reason::gather_blocks(files);
  if (blocks.empty()) return map;
  auto vr = reason::reason_over_blocks(blocks);
  if (!vr) return map;
  for (const auto& c : vr->conclusions)
    for (const auto& s : c.proof_sources)
      map[s.page].push_back({c.literal, std::string(reason::conclusion_code(c.conclusion_type)), s.contribution});
  for (auto& [page, list] : map) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return std::tie(a.conclusion_type, a.literal) < std::tie(b.conclusion_type, b.literal);
    });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const auto& a, const auto& b) {
                             return a.literal == b.literal && a.conclusion_type == b.conclusion_type;
                           }),
               list.end());
  }
  return map;
}

// The file texts that context snippets cut from, read once per run.
class TextCache {
 public:
  explicit TextCache(std::string root) : root_(std::move(root)) {}
  const std::string* get(const std::string& rel) {
    auto it = texts_.find(rel);
    if (it == texts_.end()) {
      auto text = fs::read_text_file(root_ + "/" + rel);
      it = texts_.emplace(rel, text ? std::optional<std::string>(std::move(*text)) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  std::string root_;
  std::unordered_map<std::string, std::optional<std::string>> texts_;
};

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct Options {
  bool fuzzy;
  std::uint64_t context;
  std::uint64_t depth;
  bool with_conclusions;
};

Result<std::string> resolve_page(const LoadedVault& v, const std::string& page, bool fuzzy) {
  if (auto name = scanner::resolve_page_path(page, v.page_index)) return *name;
  if (fuzzy) {
    const auto best = fuzzy::rank_matches(page_candidates(v.files), page, 10, 1);
    if (!best.empty()) return best.front().name;
  }
  return fail(page_not_found(fmt::format("Page not found: '{}'", page)));
}

std::string conclusions_cell(const Conclusions& c) {
  if (!c || c->empty()) return "-";
  std::string out;
  for (const auto& e : *c) {
    if (!out.empty()) out += ", ";
    out += e.conclusion_type + " " + e.literal;
  }
  return out;
}

}  // namespace

std::optional<std::string> link_context_line(std::string_view text, std::uint32_t line, std::uint64_t width) {
  std::size_t start = 0;
  const std::uint32_t wanted = line == 0 ? 1 : line;
  for (std::uint32_t n = 1; n < wanted; ++n) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view l = text.substr(start, end - start);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);

  const std::size_t open = l.find("[[");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = l.find("]]", open + 2);
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t from = open > width ? open - static_cast<std::size_t>(width) : 0;
  while (from > 0 && is_continuation(l[from])) --from;
  const std::size_t after = close + 2;
  std::size_t to = l.size() - after > width ? after + static_cast<std::size_t>(width) : l.size();
  while (to < l.size() && is_continuation(l[to])) ++to;
  return std::string(l.substr(from, to - from));
}

namespace {

template <bool Forward>
Status run_links(const GlobalOptions& cli, OutputMode mode, const std::string& page_arg, const Options& o) {
  // Lean records carry everything this command reads.
  auto loaded = load_vault(cli, types::RecordParts::Lean);
  if (!loaded) return fail(std::move(loaded.error()));
  const LoadedVault& v = *loaded;
  auto resolved = resolve_page(v, page_arg, o.fuzzy);
  if (!resolved) return fail(std::move(resolved.error()));
  const std::string page = std::move(*resolved);
  const ConclusionMap conclusions = o.with_conclusions ? conclusion_map(v.files) : ConclusionMap{};

  // Backlink context reads the first page record carrying the source name.
  std::unordered_map<std::string, std::string> path_of;
  if constexpr (!Forward) {
    if (o.context > 0)
      for (const auto& f : v.files) path_of.emplace(f.page_name, f.path);
  }
  TextCache texts(v.root);
  auto context_of = [&](const std::string& rel, std::uint32_t line) -> std::optional<std::string> {
    if (o.context == 0) return std::nullopt;
    const std::string* text = texts.get(rel);
    if (!text) return std::nullopt;
    return link_context_line(*text, line, o.context);
  };
  auto conclusions_of = [&](const std::string& name) -> Conclusions {
    if (!o.with_conclusions) return std::nullopt;
    const auto it = conclusions.find(name);
    return it == conclusions.end() ? std::vector<ConclusionContribution>{} : it->second;
  };

  using Row = std::conditional_t<Forward, LinkRow, BacklinkRow>;
  std::vector<Row> rows;
  std::deque<std::pair<std::string, std::uint64_t>> queue;
  std::unordered_set<std::string> visited;
  std::set<std::tuple<std::string, std::string, std::uint32_t>> seen;
  visited.insert(page);
  queue.emplace_back(page, 0);
  while (!queue.empty()) {
    auto [name, h] = std::move(queue.front());
    queue.pop_front();
    if (h >= o.depth) continue;
    if constexpr (Forward) {
      for (const auto& link : v.graph.forward_links(name)) {
        if (seen.emplace(name, link.target, link.line).second) {
          rows.push_back({name, link.target, link.line, link.alias, link.heading, link.is_embed,
                          context_of(link.source_path, link.line), h + 1, conclusions_of(link.target)});
        }
        if (visited.insert(link.target).second) queue.emplace_back(link.target, h + 1);
      }
    } else {
      for (const auto& link : v.graph.backlinks(name)) {
        if (seen.emplace(link.source, name, link.line).second) {
          std::optional<std::string> ctx;
          if (o.context > 0) {
            const auto it = path_of.find(link.source);
            if (it != path_of.end()) ctx = context_of(it->second, link.line);
          }
          rows.push_back({link.source, name, link.line, link.alias, link.is_embed, std::move(ctx), h + 1,
                          conclusions_of(link.source)});
        }
        if (visited.insert(link.source).second) queue.emplace_back(link.source, h + 1);
      }
    }
  }

  if (mode == OutputMode::Json) {
    if constexpr (Forward) {
      return print_json_result(LinksResult{page, o.depth, std::move(rows), v.snapshot});
    } else {
      return print_json_result(BacklinksResult{page, o.depth, std::move(rows), v.snapshot});
    }
  }
  std::vector<std::string> headers = Forward ? std::vector<std::string>{"Hop", "Source", "Target", "Line"}
                                             : std::vector<std::string>{"Hop", "Source", "Line"};
  if (o.context > 0) headers.emplace_back("Context");
  if (o.with_conclusions) headers.emplace_back("Conclusions");
  Table table(std::move(headers));
  for (const auto& r : rows) {
    std::vector<std::string> cells{std::to_string(r.hop), shown(r.source)};
    if constexpr (Forward) cells.push_back(shown(r.target));
    cells.push_back(std::to_string(r.line));
    if (o.context > 0) cells.push_back(r.context ? shown(*r.context) : std::string());
    if (o.with_conclusions) cells.push_back(shown(conclusions_cell(r.conclusions)));
    table.add_row(std::move(cells));
  }
  const char* title = Forward ? "Forward links from '{}':\n" : "Backlinks to '{}':\n";
  write_stdout(fmt::format(fmt::runtime(title), shown(page)) + table.render());
  return {};
}

}  // namespace

Status cmd_links(const GlobalOptions& cli, OutputMode mode, const cmd::Links& a) {
  return run_links<true>(cli, mode, a.page, {a.fuzzy, a.context, a.depth, a.with_conclusions});
}

Status cmd_backlinks(const GlobalOptions& cli, OutputMode mode, const cmd::Backlinks& a) {
  return run_links<false>(cli, mode, a.page, {a.fuzzy, a.context, a.depth, a.with_conclusions});
}

}  // namespace skav::main
