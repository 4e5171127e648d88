#include "mcp/server.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>

#include <leaf/utf8.hpp>

#include "acl/cache.hpp"
#include "base/glob/glob.hpp"
#include "base/json/writer.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "config/common.hpp"
#include "mcp/tools.hpp"
#include "user/profile.hpp"

namespace skav::mcp {

namespace server {

namespace {

using Object = json::Value::Object;
using Array = json::Value::Array;

json::Value property(std::string_view type, std::string_view description) {
  Object o;
  o.emplace("type", type);
  o.emplace("description", description);
  return json::Value(std::move(o));
}

json::Value property(std::string_view type, std::string_view description, json::Value fallback) {
  json::Value p = property(type, description);
  p["default"] = std::move(fallback);
  return p;
}

json::Value properties(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  Object o;
  for (const auto& [name, schema] : members) o.emplace(std::string(name), schema);
  return json::Value(std::move(o));
}

bool is_unsigned(const json::Value* v) { return v && v->kind() == json::Value::Kind::U64; }

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// What is wrong with bytes that are not UTF-8, as the decoder says it.
std::string utf8_fault(std::string_view bytes) {
  const std::size_t at = leaf::utf8::first_invalid(bytes);
  const auto d = leaf::utf8::decode(bytes, at);
  const auto lead = static_cast<unsigned char>(bytes[at]);
  // A sequence that was well-formed until the bytes ran out.
  if (lead >= 0xC2 && lead <= 0xF4 && at + d.length == bytes.size())
    return "incomplete utf-8 byte sequence from index " + std::to_string(at);
  return "invalid utf-8 sequence of " + std::to_string(d.length) + " bytes from index " + std::to_string(at);
}

}  // namespace

json::Value make_tool(std::string_view name, std::string_view description, json::Value props) {
  Object schema;
  schema.emplace("type", "object");
  if (props.is_object()) {
    Array required;
    for (const auto& [key, value] : props.as_object())  // byte order already
      if (!(value.is_object() && value.find("default"))) required.emplace_back(key);
    if (!required.empty()) schema.emplace("required", std::move(required));
  }
  schema.emplace("properties", std::move(props));
  Object annotations;
  annotations.emplace("readOnlyHint", true);
  annotations.emplace("openWorldHint", false);
  Object tool;
  tool.emplace("name", name);
  tool.emplace("description", description);
  tool.emplace("inputSchema", std::move(schema));
  tool.emplace("annotations", std::move(annotations));
  return json::Value(std::move(tool));
}

Array tool_catalogue() {
  Array tools;
  tools.push_back(make_tool("get", "Retrieve the raw Markdown content of a vault page by name.",
                            properties({{"page", property("string", "Page name (case-insensitive, partial match OK)")}})));
  tools.push_back(make_tool("search", "Full-text search over vault pages via Xapian.",
                            properties({{"query", property("string", "Search query")},
                                        {"limit", property("integer", "Max results (1-100)", 20)},
                                        {"mode", property("string", "Search mode: fulltext (default), semantic, or hybrid",
                                                          "fulltext")}})));
  tools.push_back(make_tool("links", "List forward (outgoing) wikilinks from a page.",
                            properties({{"page", property("string", "Page name")}})));
  tools.push_back(make_tool("backlinks", "List incoming wikilinks pointing to a page.",
                            properties({{"page", property("string", "Page name")}})));
  tools.push_back(make_tool("path", "Find the shortest link-hop path between two pages.",
                            properties({{"from", property("string", "Source page")},
                                        {"to", property("string", "Target page")},
                                        {"max_depth", property("integer", "Maximum hops (1-20)", 10)}})));
  tools.push_back(make_tool("similar", "Find pages with similar names via page name similarity (SimHash).",
                            properties({{"query", property("string", "Query string")},
                                        {"threshold", property("integer", "Max Hamming distance (0-64)", 10)},
                                        {"limit", property("integer", "Max results (1-100)", 20)}})));
  tools.push_back(make_tool("check", "Health check: dead links, orphans, and graph statistics.",
                            properties({{"category", property("string", "Filter: all (default), dead_links, or orphans",
                                                              "all")}})));
  tools.push_back(make_tool("status", "Server status and vault summary.", json::Value(Object{})));
  json::Value files = property("array", "Page names to scope reasoning to (empty = all)", json::Value(Array{}));
  files["items"] = properties({{"type", "string"}});
  tools.push_back(make_tool("reason", "Defeasible reasoning over TVL blocks in the vault.",
                            properties({{"query", property("string", "TVL query to evaluate", "")},
                                        {"files", std::move(files)}})));
  return tools;
}

std::string arg_str(const json::Value* args, std::string_view name) {
  const json::Value* v = args ? args->find(name) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

std::uint64_t arg_unsigned(const json::Value* args, std::string_view name, std::uint64_t otherwise) {
  const json::Value* v = args ? args->find(name) : nullptr;
  return is_unsigned(v) ? v->as_u64() : otherwise;
}

std::uint32_t arg_threshold(const json::Value* args) {
  return static_cast<std::uint32_t>(arg_unsigned(args, "threshold", 10) & 0xFFFFFFFFu);
}

std::uint64_t arg_limit(const json::Value* args) { return arg_unsigned(args, "limit", 20); }

std::string page_uri(std::string_view page) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(kPageUriPrefix);
  for (const char ch : page) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

json::Value page_resource(std::string_view page) {
  Object o;
  o.emplace("uri", page_uri(page));
  o.emplace("name", page);
  o.emplace("description", "Vault page: " + std::string(page));
  o.emplace("mimeType", kMarkdown);
  return json::Value(std::move(o));
}

json::Value page_resource_list(const std::vector<std::string>& pages) {
  Array list;
  list.reserve(pages.size());
  for (const std::string& p : pages) list.push_back(page_resource(p));
  Object o;
  o.emplace("resources", std::move(list));
  return json::Value(std::move(o));
}

std::variant<json::Value, jsonrpc::RpcError> read_page_resource(const McpState& s, std::string_view uri) {
  if (uri.substr(0, kPageUriPrefix.size()) != kPageUriPrefix)
    return jsonrpc::RpcError{jsonrpc::kInvalidParams, "unrecognised resource URI: " + std::string(uri)};
  const std::string name = text::percent_decode(uri.substr(kPageUriPrefix.size()));
  if (!leaf::utf8::is_valid(name))
    return jsonrpc::RpcError{jsonrpc::kInvalidParams, "invalid URI encoding: " + utf8_fault(name)};
  const auto it = s.record_of_lowered.find(text::to_lower(name));
  if (it == s.record_of_lowered.end())
    return jsonrpc::RpcError{jsonrpc::kInvalidParams, "page not found: " + name};
  const PageRecord& record = s.page_records[it->second];
  auto text = s.files->read_text(record.path);
  if (!text)
    return jsonrpc::RpcError{jsonrpc::kInternalError,
                             "failed to read " + s.joined(record.path) + ": " + text.error().chain().back()};
  Object content;
  content.emplace("uri", page_uri(record.page_name));
  content.emplace("mimeType", kMarkdown);
  content.emplace("text", std::move(*text));
  Array contents;
  contents.emplace_back(std::move(content));
  Object o;
  o.emplace("contents", std::move(contents));
  return json::Value(std::move(o));
}

}  // namespace server

namespace {

using Object = json::Value::Object;
using Array = json::Value::Array;

// {"content":[{"type":"text","text":...}],"isError":...} written directly:
// the text is most of a result and is copied once.
std::string tool_result_json(std::string_view text, bool is_error) {
  json::Writer w;
  w.begin_object();
  w.key("content");
  w.begin_array();
  w.begin_object();
  w.key("text");
  w.string(text);
  w.key("type");
  w.string("text");
  w.end_object();
  w.end_array();
  w.key("isError");
  w.boolean(is_error);
  w.end_object();
  return w.take();
}

std::string pretty(const json::Value& v) {
  json::Writer w(json::Layout::Pretty);
  write_value(w, v);
  if (w.failed()) return {};
  return w.take();
}

std::string outcome_text(const tools::ToolResult& r, bool& is_error) {
  is_error = !r;
  return r ? pretty(*r) : r.error().display();
}

// The tool result of one call, as JSON text.
std::string call_tool_json(const McpState& s, std::string_view name, const json::Value* args,
                           const user::delegate::DelegateClaims* claims) {
  using namespace server;
  if (claims && !claims->tools.empty() &&
      std::find(claims->tools.begin(), claims->tools.end(), name) == claims->tools.end())
    return tool_result_json(
        tools::ToolError{tools::ToolError::Kind::AccessDenied,
                         "tool '" + std::string(name) + "' is not permitted by this token"}
            .display(),
        true);
  bool is_error = false;
  std::string text;
  if (name == "get") {
    text = outcome_text(tools::get(s, arg_str(args, "page")), is_error);
  } else if (name == "search") {
    std::string mode = arg_str(args, "mode");
    if (mode.empty()) mode = "fulltext";
    text = outcome_text(tools::search(s, arg_str(args, "query"), arg_limit(args), mode), is_error);
  } else if (name == "links") {
    text = outcome_text(tools::links(s, arg_str(args, "page")), is_error);
  } else if (name == "backlinks") {
    text = outcome_text(tools::backlinks(s, arg_str(args, "page")), is_error);
  } else if (name == "path") {
    text = outcome_text(
        tools::path(s, arg_str(args, "from"), arg_str(args, "to"), arg_unsigned(args, "max_depth", 10)), is_error);
  } else if (name == "similar") {
    text = outcome_text(tools::similar(s, arg_str(args, "query"), arg_threshold(args), arg_limit(args)), is_error);
  } else if (name == "check") {
    std::string category = arg_str(args, "category");
    if (category.empty()) category = "all";
    text = pretty(tools::check(s, category));
  } else if (name == "status") {
    text = pretty(tools::status(s));
  } else if (name == "reason") {
    std::vector<std::string> pages;
    if (const json::Value* files = args ? args->find("files") : nullptr; files && files->is_array())
      for (const json::Value& f : files->as_array())
        if (f.is_string()) pages.push_back(f.as_string());
    text = outcome_text(tools::reason(s, arg_str(args, "query"), pages), is_error);
  } else {
    return tool_result_json("Unknown tool: " + std::string(name), true);
  }
  return tool_result_json(text, is_error);
}

json::Value parse_json(std::string_view text) {
  json::Reader r = json::Reader::unpositioned(text);
  json::Value v;
  json::read_value(r, v);
  return v;
}

json::Value empty_list(std::string_view key) {
  Object o;
  o.emplace(std::string(key), Array{});
  return json::Value(std::move(o));
}

}  // namespace

json::Value McpServer::get_info() const {
  Object capabilities;
  capabilities.emplace("resources", Object{});
  capabilities.emplace("tools", Object{});
  Object info;
  info.emplace("name", kServerName);
  info.emplace("version", config::kSkavVersion);
  Object o;
  o.emplace("protocolVersion", kProtocolVersion);
  o.emplace("capabilities", std::move(capabilities));
  o.emplace("serverInfo", std::move(info));
  o.emplace("instructions", kInstructions);
  return json::Value(std::move(o));
}

json::Value McpServer::list_tools() const {
  Object o;
  o.emplace("tools", server::tool_catalogue());
  return json::Value(std::move(o));
}

std::optional<json::Value> McpServer::get_tool(std::string_view name) const {
  for (json::Value& t : server::tool_catalogue())
    if (t.find("name")->as_string() == name) return std::move(t);
  return std::nullopt;
}

json::Value McpServer::call_tool(std::string_view name, const json::Value* arguments,
                                 const user::delegate::DelegateClaims* claims) const {
  return parse_json(call_tool_json(*view(claims), name, arguments, claims));
}

namespace {

bool may_not_read_resources(const user::delegate::DelegateClaims* claims) {
  return claims && !claims->tools.empty() &&
         std::find(claims->tools.begin(), claims->tools.end(), "get") == claims->tools.end();
}

}  // namespace

std::shared_ptr<const McpState> McpServer::view(const user::delegate::DelegateClaims* claims) const {
  if (!claims || !confinement_) return state_;
  return confinement_->view(state_, *claims);
}

json::Value McpServer::list_resources(const user::delegate::DelegateClaims* claims) const {
  // Listing never fails: a token that may not read pages lists none.
  if (may_not_read_resources(claims)) return server::page_resource_list({});
  return server::page_resource_list(view(claims)->page_names);
}

std::variant<json::Value, jsonrpc::RpcError> McpServer::read_resource(
    std::string_view uri, const user::delegate::DelegateClaims* claims) const {
  if (may_not_read_resources(claims))
    return jsonrpc::RpcError{jsonrpc::kInvalidParams, "access denied: resources need the get tool"};
  return server::read_page_resource(*view(claims), uri);
}

struct Confinement::Cache {
  std::mutex mu;
  std::list<std::pair<std::string, std::shared_ptr<const McpState>>> views;  // most recent first
};

std::shared_ptr<Confinement::Cache> Confinement::make_cache() { return std::make_shared<Cache>(); }

std::shared_ptr<const McpState> Confinement::view(const std::shared_ptr<const McpState>& full,
                                                  const user::delegate::DelegateClaims& claims) const {
  const std::size_t n = full->page_records.size();
  std::vector<bool> visible(n, true);
  bool confined = false;
  if (!claims.scope.empty()) {
    confined = true;
    // A glob that does not compile matches nothing.
    auto globs = glob::GlobSet::compile(claims.scope);
    for (std::size_t i = 0; i < n; ++i) visible[i] = globs && globs->matches(full->page_records[i].path);
  }
  if (readable_)
    if (const auto it = issuer_users_.find(claims.iss); it != issuer_users_.end()) {
      confined = true;
      const std::vector<bool> readable = readable_(it->second);
      for (std::size_t i = 0; i < n; ++i) visible[i] = visible[i] && i < readable.size() && readable[i];
    }
  if (!confined) return full;
  std::string key(n, '0');
  for (std::size_t i = 0; i < n; ++i)
    if (visible[i]) key[i] = '1';
  {
    std::lock_guard lock(cache_->mu);
    for (auto it = cache_->views.begin(); it != cache_->views.end(); ++it)
      if (it->first == key) {
        cache_->views.splice(cache_->views.begin(), cache_->views, it);
        return it->second;
      }
  }
  auto built = scoped_state(*full, visible);
  std::lock_guard lock(cache_->mu);
  cache_->views.emplace_front(std::move(key), built);
  if (cache_->views.size() > kMaxViews) cache_->views.pop_back();
  return built;
}

Confinement::ReadableFiles policy_readers(std::shared_ptr<const McpState> state) {
  struct Policy {
    Policy(acl::AclContext ctx, acl::AclPages p) : access(std::move(ctx)), pages(std::move(p)) {}
    std::mutex mu;
    acl::AccessControl access;
    acl::AclPages pages;  // points into the state's vault
  };
  const std::string root = state->vault_root;
  auto lookup = [root](std::string_view id) -> Result<std::optional<acl::AclProfile>> {
    auto profile = user::load_profile(root, id);
    if (!profile) return fail(std::move(profile.error()));
    if (!*profile) return std::optional<acl::AclProfile>();
    acl::AclProfile p;
    p.owner = (*profile)->owner;
    p.role = static_cast<acl::Role>(static_cast<int>(user::effective_role(**profile, root)));
    return std::optional<acl::AclProfile>(p);
  };
  auto policy = std::make_shared<Policy>(acl::AclContext{root, lookup}, acl::AclPages::of(state->vault->files));
  return [policy, state](std::string_view user) {
    std::map<std::string, acl::VisibilityMode> denied;
    {
      std::lock_guard lock(policy->mu);
      denied = policy->access.restricted_page_names(policy->pages, user);
    }
    std::vector<bool> readable(state->page_records.size(), true);
    for (std::size_t i = 0; i < readable.size(); ++i)
      readable[i] = !denied.count(state->page_records[i].page_name);
    return readable;
  };
}

std::optional<std::string> McpServer::handle(const jsonrpc::Message& m,
                                             const user::delegate::DelegateClaims* claims) const {
  using jsonrpc::Message;
  if (m.kind != Message::Kind::Request) return std::nullopt;
  const std::string& method = m.method;
  const json::Value* params = m.params.is_object() ? &m.params : nullptr;
  auto invalid = [&](std::string_view message) {
    return jsonrpc::error(m.id, jsonrpc::kInvalidParams, message);
  };

  if (method == "tools/call") {
    if (!params) return invalid("Invalid params: tools/call takes an object");
    const json::Value* name = params->find("name");
    if (!name || !name->is_string()) return invalid("Invalid params: name must be a string");
    const json::Value* args = params->find("arguments");
    if (args && args->is_null()) args = nullptr;
    if (args && !args->is_object()) return invalid("Invalid params: arguments must be an object");
    if (params->find("task")) {
      if (get_tool(name->as_string()))
        return jsonrpc::error(m.id, jsonrpc::kInvalidParams, "Tool does not support task-based invocation");
      return jsonrpc::error(m.id, jsonrpc::kInternalError, "Task processing not implemented");
    }
    return jsonrpc::result_raw(m.id, call_tool_json(*view(claims), name->as_string(), args, claims));
  }
  if (method == "initialize") return jsonrpc::result(m.id, get_info());
  if (method == "ping") return jsonrpc::result(m.id, json::Value(Object{}));
  if (method == "tools/list") return jsonrpc::result(m.id, list_tools());
  if (method == "resources/list") return jsonrpc::result(m.id, list_resources(claims));
  if (method == "resources/read") {
    const json::Value* uri = params ? params->find("uri") : nullptr;
    if (!uri || !uri->is_string()) return invalid("Invalid params: uri must be a string");
    auto read = read_resource(uri->as_string(), claims);
    if (auto* e = std::get_if<jsonrpc::RpcError>(&read)) return jsonrpc::error(m.id, *e);
    return jsonrpc::result(m.id, std::get<json::Value>(read));
  }
  if (method == "prompts/list") return jsonrpc::result(m.id, empty_list("prompts"));
  if (method == "resources/templates/list") return jsonrpc::result(m.id, empty_list("resourceTemplates"));
  if (method == "completion/complete") {
    Object completion;
    completion.emplace("values", Array{});
    Object o;
    o.emplace("completion", std::move(completion));
    return jsonrpc::result(m.id, json::Value(std::move(o)));
  }
  return jsonrpc::error(m.id, jsonrpc::kMethodNotFound, method);
}

}  // namespace skav::mcp
