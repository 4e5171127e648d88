/*
 * Turns a tool call, given as a state and its arguments, into an answer: a JSON value, text
 * already rendered, or one of two errors, for bad arguments and for a tool that failed. A handler
 * reads its arguments through Args, has page names resolved and gated by named_page, runs the
 * query layer over the state's vault and reshapes the result for the caller. Handlers keep nothing
 * between calls, so a confined view passed as the state is answered from its own pages. One
 * constant table ties a tool's name, description, schema and handler together.
 */
#include "mcp/tools.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "engine/page_gate.hpp"
#include "graph/pages.hpp"
#include "query/check.hpp"
#include "query/links.hpp"
#include "query/pages.hpp"
#include "query/path.hpp"
#include "query/reason.hpp"
#include "query/search.hpp"
#include "query/similar.hpp"
#include "vault/page_path.hpp"

namespace skav::mcp::tools {

namespace {

using Object = json::Value::Object;
using Array = json::Value::Array;

ToolError error(ToolError::Kind kind, std::string detail) { return ToolError{kind, std::move(detail)}; }

// The second part completes the sentence: "limit" with "must be a string" gives "Invalid params:
// argument 'limit' must be a string".
ArgumentError invalid(std::string_view name, std::string_view what) {
  return ArgumentError{"Invalid params: argument '" + std::string(name) + "' " + std::string(what)};
}

// A query of spaces and line breaks alone counts as empty too.
bool blank(std::string_view s) { return text::trim_white_space(s).empty(); }

// Zero becomes 1 and anything above kMaxResults becomes kMaxResults, so a limit out of range is
// adjusted, not refused.
std::uint64_t clamp_limit(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit, 1, kMaxResults); }

// A record in its JSON form; the forms of the query layer's records cannot
// fail to write.
template <class T>
json::Value value_of(const T& record) {
  auto v = json::to_value(record);
  return v ? std::move(*v) : json::Value();
}

// The whole file as UTF-8 text, or the system's reason it cannot be read.
tl::expected<std::string, std::string> read_page(const McpState& s, const std::string& rel) {
  auto text = s.files->read_text(rel);
  // Just the last entry of the error's chain is passed on; the callers put their own context in
  // front.
  if (!text) return tl::unexpected(text.error().chain().back());
  return std::move(*text);
}

// "<name>; did you mean: a, b" with up to five page names holding the
// request in any case, or "<name> (no suggestions)"; `unseen`, a page the
// gate does not show, is never suggested.
ToolError not_found(const McpState& s, std::string_view requested, std::string_view unseen = {}) {
  // Both sides are lowered, so "plan" finds "Old Plan". An empty request is contained in every
  // name and so suggests the first names of the list.
  const std::string wanted = text::to_lower(requested);
  std::string detail(requested);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < s.page_names.size() && kept < kSuggestions; ++i) {
    // Skipped names do not count towards the suggestions, so the loop goes on until enough fit or
    // the names run out. The names are sorted, which keeps the message the same from call to call.
    if (s.page_names[i] == unseen || text::to_lower(s.page_names[i]).find(wanted) == std::string::npos) continue;
    detail += kept == 0 ? "; did you mean: " : ", ";
    detail += s.page_names[i];
    ++kept;
  }
  if (kept == 0) detail += " (no suggestions)";
  return error(ToolError::Kind::PageNotFound, std::move(detail));
}

}  // namespace

// Resolves a request in two steps: as the path of a page file first, and only if that finds
// nothing through the resolver. What is found must then pass the gate. With DiskCheck::now the
// target is built with the root and the open files at hand; otherwise it is built from the names
// alone, and the caller has to notice at its own read that the page is gone, as get does through
// read_named.
tl::expected<Named, ToolError> named_page(const McpState& s, std::string_view requested, DiskCheck check) {
  const std::optional<std::size_t> by_file = graph::page_file_by_path(requested, s.vault->page_index);
  const std::optional<std::size_t> at = by_file ? by_file : s.resolver->resolve_entry(requested);
  if (!at) {
    // Asked only after both lookups failed: a request that fits several pages gets a hint on how
    // to tell them apart instead of "not found".
    if (auto several = graph::several_pages(requested, s.vault->page_index))
      return tl::unexpected(error(ToolError::Kind::InvalidParameter, several->hint()));
    return tl::unexpected(not_found(s, requested));
  }
  const scanner::PageEntry& entry = s.vault->page_index[*at];
  // A confined view holds only what its token's collaborator may read, so
  // the gate asks no access question here.
  engine::PageTarget target = check == DiskCheck::now
                                  ? engine::file_target(s.vault_root, entry.path, entry.page_name, *at, s.files.get())
                                  : engine::read_target(entry.path, entry.page_name, *at);
  const engine::Verdict v = engine::judge(engine::GateScope{.root = s.vault_root, .held = s.files.get()},
                                          std::move(target), std::nullopt, engine::GateAction::read);
  // A page the gate holds back is answered like a name that finds nothing. The message repeats the
  // request as it came, and the page's own name is kept out of the suggestions.
  if (v.seen() != engine::Sight::show) return tl::unexpected(not_found(s, requested, entry.page_name));
  // The index goes along only if the caller pointed at a file: "notes/Plan" keeps it because of
  // the slash, while "Plan", found by the resolver, is passed on as a name alone.
  const bool by_path = by_file || requested.find('/') != std::string_view::npos;
  return Named{entry.page_name, entry.path, by_path ? at : std::nullopt};
}

// A question of size only: no gate is asked and nothing is read, so true does not mean that the
// page may be shown. False covers an unknown name, a failed stat, a large file and requests ending
// in ".md", which named_page may resolve as paths while this function consults the resolver alone.
bool named_at_once(const McpState& s, std::string_view requested) {
  if (requested.ends_with(".md")) return false;
  const std::optional<std::size_t> at = s.resolver->resolve_entry(requested);
  if (!at) return false;
  // One stat keeps a long page's read off the socket thread.
  struct stat st {};
  const std::string file = s.vault_root + "/" + s.vault->page_index[*at].path;
  // The size is looked at only once stat has succeeded; a file of exactly kAtHandPageBytes still
  // counts as small.
  return ::stat(file.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= kAtHandPageBytes;
}

// Three outcomes in two layers: no value at all when the page does not stay, an error inside when
// it cannot be read, and otherwise its text. Callers must test the outer layer first; get makes
// "not found" of the one and an internal error of the other.
std::optional<tl::expected<std::string, std::string>> read_named(const McpState& s, const Named& named) {
  auto text = vault::read_if_stays(*s.files, named.path);
  if (!text) return std::nullopt;
  if (!*text) return tl::unexpected(text->error().chain().back());
  return std::move(**text);
}

namespace {

// The source file and page of the caller's block.
constexpr std::string_view kQuerySource = "<mcp-query>";

// For failures of the query layer that the caller's arguments do not explain.
ToolError failed(const Error& e) { return error(ToolError::Kind::Internal, e.message()); }

Answer get(const McpState& s, const Args& args) {
  auto page = args.text("page");
  if (!page) return page.error();
  // The disk is not asked here, since the read just below settles whether the page is still there.
  auto named = named_page(s, *page, DiskCheck::on_read);
  if (!named) return named.error();
  auto read = read_named(s, *named);
  if (!read) return not_found(s, *page, named->page);
  auto& text = *read;
  if (!text) return error(ToolError::Kind::Internal, "reading '" + s.joined(named->path) + "': " + text.error());
  query::PageText out{
      .content = std::move(*text), .page = std::move(named->page), .path = text::decode_lossy(named->path)};
  // Counted in bytes, not characters, and taken from the record because the text has already been
  // moved into it.
  out.size_bytes = out.content.size();
  // The record's fields are in byte order already: written straight, the
  // text (most of the answer) is copied once.
  json::Writer w(json::Layout::Pretty);
  json::write(w, out);
  return Rendered{w.take()};
}

// An absent value is written as null, so a row has the same keys whether or not the link carries a
// heading, block or alias.
json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

Answer links(const McpState& s, const Args& args) {
  auto page = args.text("page");
  if (!page) return page.error();
  auto named = named_page(s, *page);
  if (!named) return named.error();
  query::LinksResult report = query::links(*s.vault, named->found(), {});
  Array rows;
  for (const query::LinkRow& l : report.links) {
    Object o;
    o.emplace("alias", optional_text(l.alias));
    o.emplace("block_ref", optional_text(l.block_ref));
    // Asked of the state's own graph: in a confined view a link to a page outside it shows as not
    // existing.
    o.emplace("exists", s.graph().is_page(l.target));
    o.emplace("heading", optional_text(l.heading));
    o.emplace("is_embed", l.is_embed);
    o.emplace("line", l.line);
    o.emplace("target", l.target);
    rows.emplace_back(std::move(o));
  }
  json::Value out;
  // The count is taken before the rows are moved out; after the move their size could no longer be
  // relied on. The other handlers keep the same order.
  out["count"] = rows.size();
  out["links"] = std::move(rows);
  out["page"] = std::move(report.page);
  return out;
}

Answer backlinks(const McpState& s, const Args& args) {
  auto page = args.text("page");
  if (!page) return page.error();
  auto named = named_page(s, *page);
  if (!named) return named.error();
  query::BacklinksResult report = query::backlinks(*s.vault, named->found(), {});
  Array rows;
  for (query::BacklinkRow& l : report.backlinks) {
    json::Value row = value_of(l);
    json::Value kept;
    // Only these keys reach the caller. A field added to the query layer's record stays out of the
    // answer until it is named here.
    for (std::string_view key : {"alias", "context", "is_embed", "line", "source"}) kept[key] = std::move(row[key]);
    rows.push_back(std::move(kept));
  }
  json::Value out;
  out["count"] = rows.size();
  out["backlinks"] = std::move(rows);
  out["page"] = std::move(report.page);
  return out;
}

Answer path(const McpState& s, const Args& args) {
  auto from = args.text("from");
  if (!from) return from.error();
  auto to = args.text("to");
  if (!to) return to.error();
  // Every argument is read before a page is looked up, so a malformed depth is reported even if
  // the pages are unknown too.
  auto depth = args.count_or("max_depth", 10);
  if (!depth) return depth.error();
  auto start = named_page(s, *from);
  if (!start) return start.error();
  auto end = named_page(s, *to);
  if (!end) return end.error();
  auto found = query::path(*s.vault, start->found(), end->found(), *depth);
  // Finding no path is an answer, not a failure: it goes on with an empty object and ends as
  // "reachable": false with the two names.
  if (!found && found.error().tag() != query::kNoPathTag) return failed(found.error());
  json::Value out = found ? value_of(*found) : json::Value(Object{});
  // The resolved page names are reported, not the caller's spelling.
  out["from"] = start->page;
  out["to"] = end->page;
  out["reachable"] = found.has_value();
  return out;
}

Answer similar(const McpState& s, const Args& args) {
  auto query = args.text("query");
  if (!query) return query.error();
  auto threshold = args.count_or("threshold", 10);
  if (!threshold) return threshold.error();
  const std::uint64_t limit = args.limit_or("limit", 20);
  if (blank(*query)) return error(ToolError::Kind::InvalidParameter, "query must not be empty");
  // The distance is counted in 32 bits: a wider bound keeps its low bits.
  const auto bits = static_cast<std::uint32_t>(*threshold & 0xFFFFFFFFu);
  // A threshold of 4294967301, which is 2^32 + 5, arrives here as 5, and a limit of 0 as 1.
  auto found = query::similar(*s.vault, {.query = *query, .threshold = bits, .limit = clamp_limit(limit)});
  if (!found) return failed(found.error());
  json::Value out = value_of(*found);
  out["count"] = found->results.size();
  return out;
}

// Checks run from the cheapest on: argument types, empty query, mode, and only then whether an
// index is open. A limit of the wrong type is no error and falls back to 20.
Answer search(const McpState& s, const Args& args) {
  auto query = args.text("query");
  if (!query) return query.error();
  const std::uint64_t limit = args.limit_or("limit", 20);
  auto mode = args.text_or("mode", "fulltext");
  if (!mode) return mode.error();
  if (blank(*query)) return error(ToolError::Kind::InvalidParameter, "query must not be empty");
  const std::uint64_t most = clamp_limit(limit);
  // Just these two words are turned away; other values go on to the full-text search and come back
  // in "mode" as written.
  if (*mode == "semantic" || *mode == "hybrid")
    return error(ToolError::Kind::FeatureNotAvailable,
                 "semantic and hybrid search need the optional semantic-search build feature, which this build "
                 "of skav does not include; use mode \"fulltext\"");
  if (!s.search_index) return error(ToolError::Kind::Internal, "search error: the search index is not open");
  // The web API's search, one row per page: the page's first hit, its
  // snippet the text around that hit.
  query::ServedSearchRequest request{.root = s.vault_root, .query = *query, .limit = most, .first_hit_per_page = true};
  // The index is shared with the whole vault's state, so a confined view has to filter the hits by
  // page name and name the files to leave out of the ranking.
  if (s.scoped) {
    request.hidden = [&s](std::string_view page) { return !s.visible_names.count(std::string(page)); };
    request.unseen = s.unseen_paths;
  }
  auto found = query::search_served(*s.search_index, request);
  // A usage error lies in the query's wording, so it is reported as a bad argument; other errors
  // are the tool's own.
  if (!found && found.error().kind() == ErrorKind::Usage)
    return ArgumentError{"Invalid params: " + found.error().chain().back()};
  if (!found) return error(ToolError::Kind::Internal, "search error: " + found.error().message());
  Array rows;
  for (types::SearchHit& hit : found->results) {
    Object o;
    o.emplace("page", std::move(hit.page));
    o.emplace("path", std::move(hit.path));
    // JSON has no way to write infinity or NaN, so such a score goes out as null.
    o.emplace("score", std::isfinite(hit.score) ? json::Value(hit.score) : json::Value());
    o.emplace("snippet", hit.context.value_or(""));
    rows.emplace_back(std::move(o));
  }
  json::Value out;
  out["count"] = rows.size();
  out["mode"] = std::move(*mode);
  // Moved only now, because the search request was built from this text.
  out["query"] = std::move(*query);
  out["results"] = std::move(rows);
  return out;
}

template <class T>
Array values_of(const std::vector<T>& records) {
  Array out;
  out.reserve(records.size());
  for (const T& r : records) out.push_back(value_of(r));
  return out;
}

// The category becomes two flags, each of which switches the other half off: "orphans" sets
// orphan, which drops the dead links and the statistics. A value that is neither word leaves both
// flags false and gives the full report.
Answer check(const McpState& s, const Args& args) {
  auto category = args.text_or("category", "all");
  if (!category) return category.error();
  const bool dead = *category == "dead_links";
  const bool orphan = *category == "orphans";
  // The command line's check, so that a dead link's source is named as it
  // names it (by file path where several files share the page name). The
  // tool shows no missing places: none are looked for, which would read
  // each page a place link names.
  const check::Sections sections{
      .dead_links = !orphan, .missing_places = false, .orphans = !dead, .syntax = false, .tvl = false, .drift = false};
  const auto found = query::check(*s.vault, {.sections = sections, .rule_findings = false});
  if (!found) return failed(found.error());
  json::Value out(Object{});
  // The flags that chose the sections also choose the keys, so a half that was not asked for is
  // absent instead of showing a count of 0.
  if (!orphan) {
    out["dead_link_count"] = found->dead_links.size();
    out["dead_links"] = values_of(found->dead_links);
  }
  if (!dead) {
    out["orphan_count"] = found->orphans.size();
    out["orphans"] = values_of(found->orphans);
  }
  if (!dead && !orphan) {
    json::Value st = value_of(s.graph().stats(10));
    // The list of most linked pages is left to the status tool.
    st.as_object().erase("most_linked");
    out["stats"] = std::move(st);
  }
  return out;
}

Answer status(const McpState& s, const Args&) {
  const graph::GraphStats st = s.graph().stats(5);
  const auto now = std::chrono::steady_clock::now();
  // The subtraction is guarded because a negative span cast to unsigned would become a huge
  // number. Part seconds are cut off: 59.9 gives 59.
  const std::uint64_t uptime =
      now < s.started
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - s.started).count());
  Array names;
  // Read from the table itself, so a new tool appears here without further change.
  for (const Tool& t : table()) names.emplace_back(t.name);
  json::Value out;
  out["dead_links"] = st.dead_links;
  out["link_count"] = st.links;
  out["most_linked"] = values_of(st.most_linked);
  out["orphans"] = st.orphans;
  out["page_count"] = st.pages;
  out["reindex"] = "not yet supported";
  out["tools"] = std::move(names);
  out["transport"] = s.transport;
  out["uptime_secs"] = uptime;
  // A path may hold bytes that are not UTF-8, which a JSON string cannot carry.
  out["vault_root"] = text::decode_lossy(s.vault_root);
  return out;
}

// Gathers the TVL blocks of the named pages, or of all pages of the state when no names are given,
// and reasons over them together with the query. The caller's text gets a source name of its own,
// so that it can be told from a page's blocks.
Answer reason(const McpState& s, const Args& args) {
  auto query = args.text_or("query", "");
  if (!query) return query.error();
  auto pages = args.texts_or_none("files");
  if (!pages) return pages.error();
  std::vector<types::TvlBlock> blocks;
  auto add_page = [&](const std::string& page, const std::string& rel) {
    // A page that cannot be read is passed over, so one bad file does not stop the reasoning over
    // the others.
    if (auto text = read_page(s, rel)) extract_tvl_blocks(page, rel, *text, blocks);
  };
  if (!pages->empty()) {
    // A name that finds no page adds nothing.
    for (const std::string& p : *pages)
      if (auto named = named_page(s, p)) add_page(named->page, named->path);
  } else {
    for (const PageRecord& record : s.page_records) add_page(record.page_name, record.path);
  }
  auto found = query::reason_with_query(std::move(blocks), *query, kQuerySource);
  // Only a query that does not parse is the caller's mistake; what else goes wrong is reported as
  // internal.
  if (!found && found.error().tag() == query::kQueryParseTag)
    return ArgumentError{"Invalid params: " + found.error().message()};
  if (!found) return error(ToolError::Kind::Internal, "reasoning error: " + found.error().message());
  // Written with the error checked, unlike value_of, which would turn a failure into a silent
  // null.
  auto out = json::to_value(*found);
  if (!out) return error(ToolError::Kind::Internal, "reasoning error: " + out.error().message());
  return std::move(*out);
}

// The schema helpers: a property of a type with its description, and its
// default when the call may leave it out.
json::Value property(std::string_view type, std::string_view description) {
  json::Value p;
  p["type"] = type;
  p["description"] = description;
  return p;
}

json::Value property(std::string_view type, std::string_view description, json::Value fallback) {
  json::Value p = property(type, description);
  p["default"] = std::move(fallback);
  return p;
}

// One row per tool: name, description, a function that builds the schema's properties, and the
// handler. The defaults here only tell the client; the handlers hold their own copies (20 for
// limits, 10 for depth and threshold), so the two must be changed together. The order of the rows
// is the order in which status lists the tools.
constexpr Tool kTools[] = {
    {"get", "Retrieve the raw Markdown content of a vault page by name.",
     [] {
       json::Value p;
       p["page"] = property("string", "Page name (case-insensitive, partial match OK)");
       return p;
     },
     get},
    {"search", "Full-text search over vault pages via Xapian.",
     [] {
       json::Value p;
       p["query"] = property("string", "Search query");
       p["limit"] = property("integer", "Max results (1-100)", 20);
       p["mode"] = property("string", "Search mode: fulltext (default), semantic, or hybrid", "fulltext");
       return p;
     },
     search},
    {"links", "List forward (outgoing) wikilinks from a page.",
     [] {
       json::Value p;
       p["page"] = property("string", "Page name");
       return p;
     },
     links},
    {"backlinks", "List incoming wikilinks pointing to a page.",
     [] {
       json::Value p;
       p["page"] = property("string", "Page name");
       return p;
     },
     backlinks},
    {"path", "Find the shortest link-hop path between two pages.",
     [] {
       json::Value p;
       p["from"] = property("string", "Source page");
       p["to"] = property("string", "Target page");
       p["max_depth"] = property("integer", "Maximum hops (1-20)", 10);
       return p;
     },
     path},
    {"similar", "Find pages with similar names via page name similarity (SimHash).",
     [] {
       json::Value p;
       p["query"] = property("string", "Query string");
       p["threshold"] = property("integer", "Max Hamming distance (0-64)", 10);
       p["limit"] = property("integer", "Max results (1-100)", 20);
       return p;
     },
     similar},
    {"check", "Health check: dead links, orphans, and graph statistics.",
     [] {
       json::Value p;
       p["category"] = property("string", "Filter: all (default), dead_links, or orphans", "all");
       return p;
     },
     check},
    {"status", "Server status and vault summary.", [] { return json::Value(Object{}); }, status},
    {"reason", "Defeasible reasoning over TVL blocks in the vault.",
     [] {
       json::Value files = property("array", "Page names to scope reasoning to (empty = all)", json::Value(Array{}));
       files["items"]["type"] = "string";
       json::Value p;
       p["query"] = property("string", "TVL query to evaluate", "");
       p["files"] = std::move(files);
       return p;
     },
     reason},
};

}  // namespace

// The switch has no default, so that a compiler can warn when a new kind is not handled; Internal
// leaves it and shares the last return.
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

// A missing argument, an explicit null and a call without an arguments object all come out as
// nullptr. The readers below build on this: null means the default for an optional argument and
// "missing" for a required one.
const json::Value* Args::member(std::string_view name) const {
  const json::Value* v = object_ ? object_->find(name) : nullptr;
  return v && !v->is_null() ? v : nullptr;
}

// An empty string passes; tools that need real text check for it themselves.
tl::expected<std::string, ArgumentError> Args::text(std::string_view name) const {
  const json::Value* v = member(name);
  if (!v) return tl::unexpected(ArgumentError{"Invalid params: missing required argument '" + std::string(name) + "'"});
  if (!v->is_string()) return tl::unexpected(invalid(name, "must be a string"));
  return v->as_string();
}

// An empty string counts as not given: "mode": "" yields "fulltext". A value of another type is
// still an error.
tl::expected<std::string, ArgumentError> Args::text_or(std::string_view name, std::string_view fallback) const {
  const json::Value* v = member(name);
  if (!v) return std::string(fallback);
  if (!v->is_string()) return tl::unexpected(invalid(name, "must be a string"));
  return v->as_string().empty() ? std::string(fallback) : v->as_string();
}

// Unlike limit_or, this refuses a malformed value. Zero is accepted, and any upper bound is left
// to the caller.
tl::expected<std::uint64_t, ArgumentError> Args::count_or(std::string_view name, std::uint64_t fallback) const {
  const json::Value* v = member(name);
  if (!v) return fallback;
  // Written without fraction or exponent and within 64 bits: 5.0, 1e2,
  // -1 and "5" are not counts.
  if (v->kind() != json::Value::Kind::U64) return tl::unexpected(invalid(name, "must be a non-negative integer"));
  return v->as_u64();
}

// Cannot fail: -5, 2.5 and "20" all give the fallback. The value is not bounded here, so callers
// pass it through clamp_limit.
std::uint64_t Args::limit_or(std::string_view name, std::uint64_t fallback) const {
  const json::Value* v = member(name);
  return v && v->kind() == json::Value::Kind::U64 ? v->as_u64() : fallback;
}

// One element that is not a string, null included, fails the whole argument instead of being
// skipped. An absent argument gives an empty list, which reason takes to mean every page.
tl::expected<std::vector<std::string>, ArgumentError> Args::texts_or_none(std::string_view name) const {
  const json::Value* v = member(name);
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->is_array()) return tl::unexpected(invalid(name, "must be an array of strings"));
  for (const json::Value& e : v->as_array()) {
    if (!e.is_string()) return tl::unexpected(invalid(name, "must be an array of strings"));
    out.push_back(e.as_string());
  }
  return out;
}

std::span<const Tool> table() { return kTools; }

// Names must match exactly, case included. The pointer leads into the constant table and stays
// valid while the program runs; an unknown name gives null.
const Tool* find(std::string_view name) {
  for (const Tool& t : kTools)
    if (t.name == name) return &t;
  return nullptr;
}

// Walks the text line by line, either outside a block or inside one, and appends to `out` without
// clearing it, so that one list can collect many pages. Lines count from 1 and a block records
// those of its two fences: "a", "```tvl", "x", "", "y", "```" gives start 2, end 6 and the content
// "x", an empty line, "y". A block still open at the end of the text is dropped.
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
      // Dropping the carriage return makes a file with Windows line ends yield the same content as
      // one without.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      at = end + 1;
    }
    ++number;
    const std::string_view trimmed = text::trim_white_space(line);
    if (!open) {
      // Compared after trimming, so an indented fence opens a block, but further words after the
      // language name do not match.
      if (trimmed == "```tvl" || trimmed == "```torvane") {
        open = true;
        start = number;
        content.clear();
        first = true;
      }
      continue;
    }
    if (trimmed == "```") {
      // After the move the string's value is unspecified, hence the clear that follows.
      out.push_back({std::string(path), std::string(page), start, number, std::move(content)});
      content.clear();
      open = false;
      continue;
    }
    // The flag is needed because empty content does not prove that no line came before: with an
    // empty first line and then "x", the content must be a line break followed by "x".
    if (!first) content += '\n';
    // The untrimmed line is kept, so indentation inside a block survives.
    content.append(line);
    first = false;
  }
}

}  // namespace skav::mcp::tools
