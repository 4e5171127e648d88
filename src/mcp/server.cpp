/*
 * Answers decoded MCP requests from one vault state held as const. handle() picks the method; tool
 * calls, page lists and page reads go through view(), which narrows the state to the pages the
 * token's claims allow. A tool's own failure travels back as a tool result flagged isError, while
 * refused arguments and failed resource reads become JSON-RPC errors. What does change between
 * calls, the cache of confined views and the access policy, sits behind a mutex of its own.
 * answers_at_hand() repeats the early checks of handle() to judge the cost of a message, so the
 * two have to change together.
 */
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

// The characters a URI may carry unescaped. The slash is not among them, so a page name with
// folders stays one path segment.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// What is wrong with bytes that are not UTF-8, as the decoder says it.
std::string utf8_fault(std::string_view bytes) {
  // The bytes must already be known to be invalid: `at` is then the index of a real byte, which
  // the read of bytes[at] below relies on.
  const std::size_t at = leaf::utf8::first_invalid(bytes);
  const auto d = leaf::utf8::decode(bytes, at);
  // 0xC2 to 0xF4 are the bytes that can open a sequence of several bytes. Without that test a
  // stray 0x80 at the very end would also count as a sequence cut short.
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
    // A property without a default must be given by the caller. With {"limit": {"default": 10},
    // "page": {"type": "string"}} the list becomes ["page"].
    Array required;
    for (const auto& [key, value] : props.as_object())  // byte order already
      if (!(value.is_object() && value.find("default"))) required.emplace_back(key);
    if (!required.empty()) schema.emplace("required", std::move(required));
  }
  // The move has to come after the loop above, which still reads the properties.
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

// No claims and an empty list both lift the restriction, so a token cannot express "no tools"
// through an empty list. Names are compared exactly.
bool tool_allowed(std::string_view name, const user::delegate::DelegateClaims* claims) {
  return !claims || claims->tools.empty() ||
         std::find(claims->tools.begin(), claims->tools.end(), name) != claims->tools.end();
}

// Filters with the same test that call_tool_text() applies, so a token is not shown a tool it
// would then be denied.
Array tool_catalogue(const user::delegate::DelegateClaims* claims) {
  Array tools;
  for (const tools::Tool& t : tools::table())
    if (tool_allowed(t.name, claims)) tools.push_back(make_tool(t.name, t.description, t.properties()));
  return tools;
}

// Encodes byte by byte, not by character: "a/b é" in UTF-8 ends up as "a%2Fb%20%C3%A9" after the
// prefix. The unsigned cast keeps c >> 4 within 0 to 15 for bytes from 0x80 up, where a negative
// char would index outside the digits.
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
  // Escapes can spell out arbitrary bytes, so the UTF-8 check must follow the decoding; the name
  // goes into lookups and error texts after it.
  const std::string name = text::percent_decode(uri.substr(kPageUriPrefix.size()));
  if (!leaf::utf8::is_valid(name))
    return jsonrpc::RpcError{jsonrpc::kInvalidParams, "invalid URI encoding: " + utf8_fault(name)};
  auto named = tools::named_page(s, name, tools::DiskCheck::on_read);
  if (!named && named.error().kind == tools::ToolError::Kind::PageNotFound)
    return jsonrpc::RpcError{jsonrpc::kInvalidParams, "page not found: " + name};
  if (!named) return jsonrpc::RpcError{jsonrpc::kInvalidParams, named.error().display()};
  // The result is nested. A failure of the outer one is reported as a missing page and blamed on
  // the request; a failure of the inner one means the file could not be read, and is an internal
  // error.
  auto read = tools::read_named(s, *named);
  if (!read) return jsonrpc::RpcError{jsonrpc::kInvalidParams, "page not found: " + name};
  auto& text = *read;
  if (!text)
    return jsonrpc::RpcError{jsonrpc::kInternalError, "failed to read " + s.joined(named->path) + ": " + text.error()};
  Object content;
  // Built from the page that was found, not copied from the request, so a needless escape such as
  // %61 for "a" does not come back.
  content.emplace("uri", page_uri(named->page));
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

// A tool's answer: its text and whether it reports a failure.
struct ToolText {
  std::string text;
  bool is_error = false;
};

// {"content":[{"type":"text","text":...}],"isError":...} written directly:
// the text is most of a result and is copied once.
void write_tool_result(json::Writer& w, const ToolText& t) {
  w.begin_object();
  w.key("content");
  w.begin_array();
  w.begin_object();
  w.key("text");
  w.string(t.text);
  w.key("type");
  w.string("text");
  w.end_object();
  w.end_array();
  w.key("isError");
  w.boolean(t.is_error);
  w.end_object();
}

std::string pretty(const json::Value& v) {
  json::Writer w(json::Layout::Pretty);
  write_value(w, v);
  // A failed write gives an empty text instead of a partial one.
  if (w.failed()) return {};
  return w.take();
}

// The tool answer of one call, or the refusal of its arguments.
std::variant<ToolText, jsonrpc::RpcError> call_tool_text(const McpState& s, std::string_view name,
                                                         const json::Value* args,
                                                         const user::delegate::DelegateClaims* claims) {
  // Comes before the lookup, so a name outside the token's list gets the same denial whether or
  // not such a tool exists.
  if (!server::tool_allowed(name, claims))
    return ToolText{tools::ToolError{tools::ToolError::Kind::AccessDenied,
                                     "tool '" + std::string(name) + "' is not permitted by this token"}
                        .display(),
                    true};
  const tools::Tool* tool = tools::find(name);
  if (!tool) return ToolText{"Unknown tool: " + std::string(name), true};
  tools::Answer answer = tool->call(s, tools::Args(args));
  // Refused arguments are the one outcome that becomes a JSON-RPC error; the others are tool
  // results that the client can show.
  if (auto* refused = std::get_if<tools::ArgumentError>(&answer))
    return jsonrpc::RpcError{jsonrpc::kInvalidParams, std::move(refused->message)};
  if (auto* failed = std::get_if<tools::ToolError>(&answer)) return ToolText{failed->display(), true};
  if (auto* rendered = std::get_if<tools::Rendered>(&answer)) return ToolText{std::move(rendered->text), false};
  // std::get throws for an alternative it does not name, so a new kind of answer needs its own
  // branch above this line.
  return ToolText{pretty(std::get<json::Value>(answer)), false};
}

// Whether the read succeeded is not reported; the input is the text that write_tool_result() has
// just produced.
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
  // An empty object announces the feature without optional extras such as change notifications or
  // subscriptions.
  capabilities.emplace("resources", Object{});
  capabilities.emplace("tools", Object{});
  Object info;
  info.emplace("name", kServerName);
  info.emplace("version", config::kSkavVersion);
  Object o;
  // The version is fixed: handle() does not pass on the one the client asked for in initialize.
  o.emplace("protocolVersion", kProtocolVersion);
  o.emplace("capabilities", std::move(capabilities));
  o.emplace("serverInfo", std::move(info));
  o.emplace("instructions", kInstructions);
  return json::Value(std::move(o));
}

json::Value McpServer::list_tools(const user::delegate::DelegateClaims* claims) const {
  Object o;
  o.emplace("tools", server::tool_catalogue(claims));
  return json::Value(std::move(o));
}

// Looks at the full table without regard to claims; a caller that serves a token has to apply
// tool_allowed() itself.
std::optional<json::Value> McpServer::get_tool(std::string_view name) const {
  const tools::Tool* t = tools::find(name);
  if (!t) return std::nullopt;
  return server::make_tool(t->name, t->description, t->properties());
}

std::variant<json::Value, jsonrpc::RpcError> McpServer::call_tool(std::string_view name, const json::Value* arguments,
                                                                  const user::delegate::DelegateClaims* claims) const {
  // The temporary pointer from view() keeps a confined state alive until the end of this
  // statement. The answer owns its strings, so it may outlive that state.
  auto answer = call_tool_text(*view(claims), name, arguments, claims);
  if (auto* refused = std::get_if<jsonrpc::RpcError>(&answer)) return std::move(*refused);
  json::Writer w;
  write_tool_result(w, std::get<ToolText>(answer));
  // Reading the written text back gives callers the same structure that handle() sends, with one
  // function defining the shape.
  return parse_json(w.take());
}

namespace {

// Reading a page as a resource yields what the get tool would, so a token limited to other tools
// is kept from both. A token with an empty tool list passes, as in tool_allowed().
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

// Each entry pairs a key of one '0' or '1' per page record with the view built for it. The key
// says nothing about which state it came from, so one Confinement must serve a single full state.
// Callers share ownership of a view, so one dropped from the list lives on until its last user is
// done.
struct Confinement::Cache {
  std::mutex mu;
  std::list<std::pair<std::string, std::shared_ptr<const McpState>>> views;  // most recent first
};

// Defined here because Cache is a complete type in this file alone, while the header's member
// initializer needs the function.
std::shared_ptr<Confinement::Cache> Confinement::make_cache() { return std::make_shared<Cache>(); }

// Starts with every page visible and lets the scope globs, then the issuer's access rights, take
// pages away. With three pages, globs matching the first two and a policy allowing the last two,
// the key is "010" and the view holds the middle page.
std::shared_ptr<const McpState> Confinement::view(const std::shared_ptr<const McpState>& full,
                                                  const user::delegate::DelegateClaims& claims) const {
  const std::size_t n = full->page_records.size();
  std::vector<bool> visible(n, true);
  // Kept apart from `visible`: a scope that happens to match every page still goes through the
  // cache and gets a view of its own, not `full`.
  bool confined = false;
  if (!claims.scope.empty()) {
    confined = true;
    // A glob that does not compile matches nothing.
    auto globs = glob::GlobSet::compile(claims.scope);
    for (std::size_t i = 0; i < n; ++i) visible[i] = globs && globs->matches(full->page_records[i].path);
  }
  // An issuer that is not in the map adds no restriction here; only the scope then counts.
  if (readable_)
    if (const auto it = issuer_users_.find(claims.iss); it != issuer_users_.end()) {
      confined = true;
      const std::vector<bool> readable = readable_(it->second);
      // Pages beyond the end of a shorter answer are hidden, not shown by default.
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
        // Moves the entry to the front to mark it as just used. splice relinks the node without
        // copying it, so `it` stays valid for the return.
        cache_->views.splice(cache_->views.begin(), cache_->views, it);
        return it->second;
      }
  }
  // Built without the lock, so other tokens are not held up meanwhile. Two threads that miss the
  // same key may both build and insert a view; a lookup takes the one nearer the front, and the
  // other drifts to the end.
  auto built = scoped_state(*full, visible);
  std::lock_guard lock(cache_->mu);
  cache_->views.emplace_front(std::move(key), built);
  // One entry is added at a time, so dropping one is enough to keep the list within kMaxViews.
  if (cache_->views.size() > kMaxViews) cache_->views.pop_back();
  return built;
}

Confinement::ReadableFiles policy_readers(std::shared_ptr<const McpState> state) {
  struct Policy {
    Policy(acl::AclContext ctx, acl::AclPages p) : access(std::move(ctx)), pages(std::move(p)) {}
    // Held for each query of the access control, which all copies of the returned function share.
    std::mutex mu;
    acl::AccessControl access;
    acl::AclPages pages;  // points into the state's vault
  };
  const std::string root = state->vault_root;
  // Keeps three outcomes apart: a profile that fails to load is an error, an absent one is an
  // empty optional, and a loaded one yields its owner flag and effective role.
  auto lookup = [root](std::string_view id) -> Result<std::optional<acl::AclProfile>> {
    auto profile = user::load_profile(root, id);
    if (!profile) return fail(std::move(profile.error()));
    if (!*profile) return std::optional<acl::AclProfile>();
    acl::AclProfile p;
    p.owner = (*profile)->owner;
    // The cast goes through int, so the two role enums must number their roles alike; reordering
    // one would silently change what a user may read.
    p.role = static_cast<acl::Role>(static_cast<int>(user::effective_role(**profile, root)));
    return std::optional<acl::AclProfile>(p);
  };
  auto policy = std::make_shared<Policy>(acl::AclContext{root, lookup}, acl::AclPages::of(state->vault->files));
  // Captures the state as well as the policy, because the policy's pages point into the state's
  // vault and must not outlive it.
  return [policy, state](std::string_view user) {
    std::map<std::string, acl::VisibilityMode> denied;
    {
      std::lock_guard lock(policy->mu);
      denied = policy->access.restricted_page_names(policy->pages, user);
    }
    std::vector<bool> readable(state->page_records.size(), true);
    // The policy answers by page name, so files that share a name are hidden together. The index
    // is that of page_records, as Confinement::view() expects.
    for (std::size_t i = 0; i < readable.size(); ++i) readable[i] = !denied.count(state->page_records[i].page_name);
    return readable;
  };
}

bool McpServer::answers_at_hand(const jsonrpc::Message& m) const {
  // handle() returns nothing for these, which costs no work.
  if (m.kind != jsonrpc::Message::Kind::Request) return true;
  const json::Value* params = m.params.is_object() ? &m.params : nullptr;
  // A page read is at hand only for a short page the index names; a
  // missing one costs a scan of every name for suggestions.
  if (m.method == "tools/call") {
    const json::Value* name = params ? params->find("name") : nullptr;
    if (!name || !name->is_string()) return true;  // refused
    const std::string_view tool = name->as_string();
    // Other tools count as slow, and so does a name that no tool has.
    if (tool != "get" && tool != "links" && tool != "backlinks") return false;
    const json::Value* args = params->find("arguments");
    const json::Value* page = args && args->is_object() ? args->find("page") : nullptr;
    // A call without a page string counts as quick, since there is no page to look for.
    return !page || !page->is_string() || tools::named_at_once(*state_, page->as_string());
  }
  if (m.method == "resources/read") {
    const json::Value* uri = params ? params->find("uri") : nullptr;
    if (!uri || !uri->is_string() || !uri->as_string().starts_with(kPageUriPrefix)) return true;  // refused
    // Decodes as read_page_resource() does, so that the name judged here is the one that will be
    // read.
    return tools::named_at_once(*state_, text::percent_decode(uri->as_string().substr(kPageUriPrefix.size())));
  }
  // The page lists grow with the vault.
  return m.method != "resources/list";
}

std::optional<std::string> McpServer::handle(const jsonrpc::Message& m,
                                             const user::delegate::DelegateClaims* claims) const {
  using jsonrpc::Message;
  if (m.kind != Message::Kind::Request) return std::nullopt;
  const std::string& method = m.method;
  // Params given as an array count as absent from here on: tools/call and resources/read refuse
  // them, and the other methods do not look at them.
  const json::Value* params = m.params.is_object() ? &m.params : nullptr;
  auto invalid = [&](std::string_view message) { return jsonrpc::error(m.id, jsonrpc::kInvalidParams, message); };

  if (method == "tools/call") {
    if (!params) return invalid("Invalid params: tools/call takes an object");
    const json::Value* name = params->find("name");
    if (!name || !name->is_string()) return invalid("Invalid params: name must be a string");
    const json::Value* args = params->find("arguments");
    // Null arguments are treated as if they were left out, unlike a null params member, which
    // parse() refuses.
    if (args && args->is_null()) args = nullptr;
    if (args && !args->is_object()) return invalid("Invalid params: arguments must be an object");
    // The mere presence of the member is enough, even when it is null. The request ends here with
    // an error before the tool runs; whether the tool exists decides which error.
    if (params->find("task")) {
      if (get_tool(name->as_string()))
        return jsonrpc::error(m.id, jsonrpc::kInvalidParams, "Tool does not support task-based invocation");
      return jsonrpc::error(m.id, jsonrpc::kInternalError, "Task processing not implemented");
    }
    auto answer = call_tool_text(*view(claims), name->as_string(), args, claims);
    if (auto* refused = std::get_if<jsonrpc::RpcError>(&answer)) return jsonrpc::error(m.id, *refused);
    // Writes the tool's text straight into the answer line, without the detour through a parsed
    // value that call_tool() takes. The lambda refers to the local answer, which is still alive
    // while it runs.
    return jsonrpc::result_written(m.id, [&](json::Writer& w) { write_tool_result(w, std::get<ToolText>(answer)); });
  }
  if (method == "initialize") return jsonrpc::result(m.id, get_info());
  if (method == "ping") return jsonrpc::result(m.id, json::Value(Object{}));
  if (method == "tools/list") return jsonrpc::result(m.id, list_tools(claims));
  if (method == "resources/list") return jsonrpc::result(m.id, list_resources(claims));
  if (method == "resources/read") {
    const json::Value* uri = params ? params->find("uri") : nullptr;
    if (!uri || !uri->is_string()) return invalid("Invalid params: uri must be a string");
    auto read = read_resource(uri->as_string(), claims);
    if (auto* e = std::get_if<jsonrpc::RpcError>(&read)) return jsonrpc::error(m.id, *e);
    return jsonrpc::result(m.id, std::get<json::Value>(read));
  }
  // The next three methods get well-formed empty answers instead of "method not found", although
  // get_info() announces neither prompts nor completion.
  if (method == "prompts/list") return jsonrpc::result(m.id, empty_list("prompts"));
  if (method == "resources/templates/list") return jsonrpc::result(m.id, empty_list("resourceTemplates"));
  if (method == "completion/complete") {
    Object completion;
    completion.emplace("values", Array{});
    Object o;
    o.emplace("completion", std::move(completion));
    return jsonrpc::result(m.id, json::Value(std::move(o)));
  }
  // The error message is the bare name of the method that was asked for.
  return jsonrpc::error(m.id, jsonrpc::kMethodNotFound, method);
}

}  // namespace skav::mcp
