// The graph export "skav-graph/v1": the whole link graph as nodes and edges
// in the serialisation layout of the graphology library, which the themes'
// graph-drawing script loads. Objects are free-form JSON values, so their
// keys come out in byte order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/value.hpp"
#include "graph/layout.hpp"
#include "graph/link_graph.hpp"
#include "scanner/page_reader.hpp"
#include "types/page.hpp"

namespace skav::graph {

inline constexpr std::string_view kGraphFormat = "skav-graph/v1";

using SlugMap = std::unordered_map<std::string, std::string>;               // page name -> slug
using TagsMap = std::unordered_map<std::string, std::vector<std::string>>;  // page name -> tags

// A slug that several files map to, with their paths in scan order.
struct SlugCollision {
  std::string slug;
  std::vector<std::string> paths;
  friend bool operator==(const SlugCollision&, const SlugCollision&) = default;
};

// Page name -> slug of its path (a later file of the same name wins); each
// slug that several files share goes to `collisions`, in slug order.
SlugMap slug_map(const std::vector<types::ParsedFile>& files, std::vector<SlugCollision>& collisions);

// The `tags` of each page's frontmatter (its text items), by page name;
// pages without tags are left out. The files are read from under `root`
// on several threads, but only those with a frontmatter block are parsed,
// and in load order, so that warnings about malformed YAML come in the
// order of the pages. An unreadable file has no tags.
using KnownTags = std::vector<std::optional<std::vector<std::string>>>;
TagsMap page_tags(const std::string& root, const std::vector<types::ParsedFile>& files,
                  const KnownTags* known = nullptr);

// The same from the texts that `open_reader`'s readers give for each
// record (one reader per thread: the readers of a past snapshot share no
// handle across threads); a reader may give only as much of a text as
// scanner::read_frontmatter_text does.
// With `known` (one entry per record), a record whose entry holds its tags
// takes them as they are and its page is not read.
using RecordText = std::function<std::optional<std::string>(const types::ParsedFile&)>;
TagsMap page_tags(const std::vector<types::ParsedFile>& files, const std::function<RecordText()>& open_reader,
                  const KnownTags* known = nullptr);

// The tags page_tags takes from a page's text, without a word: nothing
// when its frontmatter YAML is malformed, where page_tags would warn.
std::optional<std::vector<std::string>> quiet_frontmatter_tags(std::string_view page_text);

struct GraphIndexPage {
  std::string name;
  std::string slug;
  std::vector<std::string> tags;
  std::uint64_t outlink_count = 0;
  std::uint64_t backlink_count = 0;
  bool is_orphan = false;
  bool is_dead = false;
  std::optional<LayoutPoint> position;  // written as the node's x and y
};

struct GraphIndexEdge {
  std::string source;  // node keys
  std::string target;
};

struct GraphIndex {
  std::vector<GraphIndexPage> pages;
  std::vector<GraphIndexEdge> edges;
  std::string vault_name;
  std::uint64_t page_count = 0;
  std::uint64_t link_count = 0;
};

// The files of names several files share, each drawn as a node of its own
// keyed by its page address; the graph alone has one node per name.
struct FileNodes {
  struct File {
    LinkGraph::Index node = LinkGraph::kNone;  // its name's node
    std::string key;                           // its page address
    std::vector<std::string> tags;
  };
  std::vector<File> files;
  // By file of the graph's input: its place in `files`, or kNone.
  std::vector<std::uint32_t> of_input;
  // By edge of the graph: the place in `files` of the file it leads to,
  // or kNone (a target of a name of its own).
  std::vector<std::uint32_t> edge_target;
  static constexpr std::uint32_t kNone = LinkGraph::kNone;
};

// What lays a graph out for the export: graph::lay_out, or something that
// remembers its answers.
using LayoutFn = std::function<Result<std::vector<LayoutPoint>>(std::size_t nodes, std::span<const LayoutEdge> edges)>;

struct ExportOptions {
  // Lay the graph out and give each node its x and y, so that a browser
  // can draw it without laying it out first.
  bool positions = false;
  LayoutFn lay_out{};  // empty: graph::lay_out
  // Names several files share, split into their files; nothing: one node
  // per name.
  const FileNodes* file_nodes = nullptr;
};

// The document of a graph: one node per graph node keyed by its slug (a
// dead target by its name), one edge per distinct pair of keys; the vault's
// `links` counts those pairs.
json::Value export_graph_json(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags,
                              std::string_view vault_name, std::string_view generated_at,
                              const ExportOptions& options = {});

// The size of export_graph_json's document in its compact text, and its
// numbers of nodes and edges, without building its tree; bytes is 0
// when the text cannot be written.
struct ExportSize {
  std::uint64_t bytes = 0;
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
};
ExportSize export_graph_size(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags,
                             std::string_view vault_name, std::string_view generated_at,
                             const ExportOptions& options = {});

// The compact text of export_graph_json's document, written straight out
// without building its tree; text is empty when it cannot be written.
struct ExportText {
  std::string text;
  std::uint64_t pages = 0;  // the document's vault.pages
  std::uint64_t edges = 0;
};
ExportText export_graph_text(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags,
                             std::string_view vault_name, std::string_view generated_at,
                             const ExportOptions& options = {});

// The nodes and edges of that document as a record, keyed the same way
// (a dead target by its name, so that targets differing only in case stay
// apart), without positions; `links` counts the distinct pairs.
GraphIndex export_graph_index(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags,
                              std::string_view vault_name, const FileNodes* file_nodes = nullptr);

// The same layout from a prepared record, without `generated_at`; `links`
// is the record's count as given. Pages that carry a position keep it.
json::Value graph_json_from_pages(const GraphIndex& index, const ExportOptions& options = {});

// The map's slug for the name, else the name unchanged.
std::string slug_or_name(const SlugMap& slugs, const std::string& name);

}  // namespace skav::graph
