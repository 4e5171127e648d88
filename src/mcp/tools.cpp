#include "mcp/tools.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "reason/json_values.hpp"
#include "reason/vault_reasoning.hpp"

namespace skav::mcp::tools {

namespace {

using Object = json::Value::Object;
using Array = json::Value::Array;

tl::unexpected<ToolError> error(ToolError::Kind kind, std::string detail) {
  return tl::unexpected(ToolError{kind, std::move(detail)});
}

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

bool blank(std::string_view s) { return text::trim_white_space(s).empty(); }

std::uint64_t clamp_limit(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit, 1, kMaxResults); }

// The whole file as UTF-8 text, or the system's reason it cannot be read.
tl::expected<std::string, std::string> read_page(const McpState& s, const std::string& rel) {
  auto text = s.files->read_text(rel);
  if (!text) return tl::unexpected(text.error().chain().back());
  return std::move(*text);
}

}  // namespace

std::string ToolError::display() const {
  switch (kind) {
    case Kind::PageNotFound: return "page not found: " + detail;
    case Kind::InvalidParameter: return "invalid parameter: " + detail;
    case Kind::AccessDenied: return "access denied: " + detail;
    case Kind::FeatureNotAvailable: return "feature not available: " + detail;
    case Kind::Internal: break;
  }
  return "internal error: " + detail;
}

tl::expected<std::string, ToolError> resolve_page(const McpState& s, std::string_view requested) {
  const std::string wanted = text::to_lower(requested);
  if (const auto it = s.first_of_lowered.find(wanted); it != s.first_of_lowered.end())
    return s.page_names[it->second];
  std::string detail(requested);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < s.page_names.size() && kept < kSuggestions; ++i) {
    if (s.lowered_names[i].find(wanted) == std::string::npos) continue;
    detail += kept == 0 ? "; did you mean: " : ", ";
    detail += s.page_names[i];
    ++kept;
  }
  if (kept == 0) detail += " (no suggestions)";
  return error(ToolError::Kind::PageNotFound, std::move(detail));
}

ToolResult get(const McpState& s, std::string_view page) {
  auto name = resolve_page(s, page);
  if (!name) return tl::unexpected(std::move(name.error()));
  const PageRecord* record = s.record(*name);
  if (!record) return error(ToolError::Kind::Internal, "page '" + *name + "' not in file index");
  auto text = read_page(s, record->path);
  if (!text)
    return error(ToolError::Kind::Internal, "reading '" + s.joined(record->path) + "': " + text.error());
  Object out;
  out.emplace("size_bytes", json::Value(text->size()));
  out.emplace("content", std::move(*text));
  out.emplace("page", std::move(*name));
  out.emplace("path", text::decode_lossy(record->path));
  return json::Value(std::move(out));
}

ToolResult links(const McpState& s, std::string_view page) {
  auto name = resolve_page(s, page);
  if (!name) return tl::unexpected(std::move(name.error()));
  Array rows;
  for (const graph::ForwardLink& l : s.graph().forward_links(*name)) {
    Object o;
    o.emplace("alias", optional_text(l.alias));
    o.emplace("block_ref", optional_text(l.block_ref));
    o.emplace("exists", s.graph().is_page(l.target));
    o.emplace("heading", optional_text(l.heading));
    o.emplace("is_embed", l.is_embed);
    o.emplace("line", l.line);
    o.emplace("target", l.target);
    rows.emplace_back(std::move(o));
  }
  Object out;
  out.emplace("count", rows.size());
  out.emplace("links", std::move(rows));
  out.emplace("page", std::move(*name));
  return json::Value(std::move(out));
}

ToolResult backlinks(const McpState& s, std::string_view page) {
  auto name = resolve_page(s, page);
  if (!name) return tl::unexpected(std::move(name.error()));
  Array rows;
  for (const graph::Backlink& l : s.graph().backlinks(*name)) {
    Object o;
    o.emplace("alias", optional_text(l.alias));
    o.emplace("context", json::Value());
    o.emplace("is_embed", l.is_embed);
    o.emplace("line", l.line);
    o.emplace("source", l.source);
    rows.emplace_back(std::move(o));
  }
  Object out;
  out.emplace("backlinks", std::move(rows));
  out.emplace("count", out.at("backlinks").as_array().size());
  out.emplace("page", std::move(*name));
  return json::Value(std::move(out));
}

ToolResult path(const McpState& s, std::string_view from, std::string_view to, std::uint64_t max_depth) {
  auto start = resolve_page(s, from);
  if (!start) return tl::unexpected(std::move(start.error()));
  auto end = resolve_page(s, to);
  if (!end) return tl::unexpected(std::move(end.error()));
  // The graph counts depth in 32 bits; a deeper bound reaches as far.
  const auto depth = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_depth, UINT32_MAX));
  const auto found = s.graph().shortest_path(*start, *end, depth);
  Object out;
  out.emplace("from", *start);
  out.emplace("to", *end);
  out.emplace("reachable", found.has_value());
  if (found) {
    out.emplace("hops", found->hops);
    Array names(found->path.begin(), found->path.end());
    out.emplace("path", std::move(names));
  }
  return json::Value(std::move(out));
}

ToolResult similar(const McpState& s, std::string_view query, std::uint32_t threshold, std::uint64_t limit) {
  if (blank(query)) return error(ToolError::Kind::InvalidParameter, "query must not be empty");
  const auto matches =
      fuzzy::rank_matches(s.similarity_candidates, query, threshold, static_cast<std::size_t>(clamp_limit(limit)));
  Array rows;
  for (const fuzzy::FuzzyMatch& m : matches) {
    Object o;
    o.emplace("distance", m.distance);
    o.emplace("page", m.name);
    o.emplace("path", m.path);
    rows.emplace_back(std::move(o));
  }
  Object out;
  out.emplace("count", rows.size());
  out.emplace("query", std::string(query));
  out.emplace("results", std::move(rows));
  out.emplace("threshold", threshold);
  return json::Value(std::move(out));
}

std::string snippet_of(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto d = leaf::utf8::decode(text, at);
    if (!text::is_white_space(d.code_point)) break;
    at += d.length;
  }
  std::string out;
  for (std::size_t chars = 0; at < text.size() && chars < kSnippetChars; ++chars) {
    const auto d = leaf::utf8::decode(text, at);
    if (text[at] == '\n')
      out += ' ';
    else
      out.append(text.substr(at, d.length));
    at += d.length;
  }
  return out;
}

ToolResult search(const McpState& s, std::string_view query, std::uint64_t limit, std::string_view mode) {
  if (blank(query)) return error(ToolError::Kind::InvalidParameter, "query must not be empty");
  limit = clamp_limit(limit);
  if (mode == "semantic" || mode == "hybrid")
    return error(ToolError::Kind::FeatureNotAvailable,
                 "semantic and hybrid search need the optional semantic-search build feature, which this build "
                 "of skav does not include; use mode \"fulltext\"");
  if (!s.search_index) return error(ToolError::Kind::Internal, "search error: the search index is not open");
  // The index holds every page; a confined view asks for all of them and
  // keeps its own, so the limit counts only those.
  const std::size_t asked = s.scoped ? s.vault->files.size() + 1 : static_cast<std::size_t>(limit);
  auto matches = search_index::query(*s.search_index, query, asked);
  if (!matches) return error(ToolError::Kind::Internal, "search error: " + matches.error().message());
  Array rows;
  for (search_index::IndexMatch& m : *matches) {
    if (s.scoped && (!s.visible_paths.count(m.path) || !s.record(m.page_name))) continue;
    if (rows.size() >= limit) break;
    std::string snippet;
    if (const PageRecord* record = s.record(m.page_name))
      if (auto text = read_page(s, record->path)) snippet = snippet_of(*text);
    Object o;
    o.emplace("page", std::move(m.page_name));
    o.emplace("path", std::move(m.path));
    o.emplace("score", std::isfinite(m.score) ? json::Value(m.score) : json::Value());
    o.emplace("snippet", std::move(snippet));
    rows.emplace_back(std::move(o));
  }
  Object out;
  out.emplace("count", rows.size());
  out.emplace("mode", std::string(mode));
  out.emplace("query", std::string(query));
  out.emplace("results", std::move(rows));
  return json::Value(std::move(out));
}

json::Value check(const McpState& s, std::string_view category) {
  const bool dead = category == "dead_links";
  const bool orphan = category == "orphans";
  Object out;
  if (!orphan) {
    Array rows;
    for (const graph::DeadLink& d : s.graph().dead_links()) {
      Object o;
      o.emplace("line", d.line);
      o.emplace("source", d.source);
      o.emplace("target", d.target);
      rows.emplace_back(std::move(o));
    }
    out.emplace("dead_link_count", rows.size());
    out.emplace("dead_links", std::move(rows));
  }
  if (!dead) {
    Array rows;
    for (const graph::OrphanPage& p : s.graph().orphans()) {
      Object o;
      o.emplace("forward_links", p.forward_links);
      o.emplace("page", p.page);
      rows.emplace_back(std::move(o));
    }
    out.emplace("orphan_count", rows.size());
    out.emplace("orphans", std::move(rows));
  }
  if (!dead && !orphan) {
    const graph::GraphStats st = s.graph().stats(10);
    Object o;
    o.emplace("ambiguous_links", st.ambiguous_links);
    o.emplace("connected_components", st.connected_components);
    o.emplace("dead_links", st.dead_links);
    o.emplace("links", st.links);
    o.emplace("orphans", st.orphans);
    o.emplace("pages", st.pages);
    o.emplace("unique_targets", st.unique_targets);
    out.emplace("stats", std::move(o));
  }
  return json::Value(std::move(out));
}

json::Value status(const McpState& s) {
  const graph::GraphStats st = s.graph().stats(5);
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t uptime =
      now < s.started ? 0
                      : static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::seconds>(now - s.started).count());
  Array most;
  for (const graph::MostLinkedPage& m : st.most_linked) {
    Object o;
    o.emplace("backlink_count", m.backlink_count);
    o.emplace("page", m.page);
    most.emplace_back(std::move(o));
  }
  Array names;
  for (std::string_view n : kToolNames) names.emplace_back(n);
  Object out;
  out.emplace("dead_links", st.dead_links);
  out.emplace("link_count", st.links);
  out.emplace("most_linked", std::move(most));
  out.emplace("orphans", st.orphans);
  out.emplace("page_count", st.pages);
  out.emplace("reindex", "not yet supported");
  out.emplace("tools", std::move(names));
  out.emplace("transport", s.transport);
  out.emplace("uptime_secs", uptime);
  out.emplace("vault_root", text::decode_lossy(s.vault_root));
  return json::Value(std::move(out));
}

void extract_tvl_blocks(std::string_view page, std::string_view path, std::string_view text,
                        std::vector<types::TvlBlock>& out) {
  bool open = false;
  std::uint32_t start = 0;
  std::string content;
  bool first = true;
  std::uint32_t number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(at);
      at = text.size();
    } else {
      line = text.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      at = end + 1;
    }
    ++number;
    const std::string_view trimmed = text::trim_white_space(line);
    if (!open) {
      if (trimmed == "```tvl" || trimmed == "```torvane") {
        open = true;
        start = number;
        content.clear();
        first = true;
      }
      continue;
    }
    if (trimmed == "```") {
      out.push_back({std::string(path), std::string(page), start, number, std::move(content)});
      content.clear();
      open = false;
      continue;
    }
    if (!first) content += '\n';
    content.append(line);
    first = false;
  }
}

ToolResult reason(const McpState& s, std::string_view query, const std::vector<std::string>& pages) {
  std::vector<types::TvlBlock> blocks;
  auto add_page = [&](const PageRecord& record) {
    if (auto text = read_page(s, record.path)) extract_tvl_blocks(record.page_name, record.path, *text, blocks);
  };
  if (!pages.empty()) {
    for (const std::string& p : pages) {
      auto name = resolve_page(s, p);
      if (!name) continue;
      if (const PageRecord* record = s.record(*name)) add_page(*record);
    }
  } else {
    for (const PageRecord& record : s.page_records) add_page(record);
  }
  if (!blank(query)) blocks.push_back({"<mcp-query>", "<mcp-query>", 0, 0, std::string(query)});

  auto vr = reason::reason_over_blocks(blocks);
  if (!vr) return error(ToolError::Kind::Internal, "reasoning error: " + vr.error().message());
  Array conclusions;
  for (const reason::SourcedConclusion& c : vr->conclusions) {
    auto v = reason::to_json_value(c);
    if (!v) return error(ToolError::Kind::Internal, "reasoning error: " + v.error().message());
    conclusions.push_back(std::move(*v));
  }
  Array diagnostics;
  for (const types::Diagnostic& d : vr->diagnostics) {
    auto v = json::to_value(d);
    if (!v) return error(ToolError::Kind::Internal, "reasoning error: " + v.error().message());
    diagnostics.push_back(std::move(*v));
  }
  Object out;
  out.emplace("conclusions", std::move(conclusions));
  out.emplace("diagnostics", std::move(diagnostics));
  out.emplace("summary", reason::to_json_value(vr->summary));
  return json::Value(std::move(out));
}

}  // namespace skav::mcp::tools
