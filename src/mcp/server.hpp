// The MCP handler: the server information, the tool catalogue, the
// argument readers, the dispatch of a tool call, the page resources and the
// fixed answers to the other methods. It takes one decoded message and
// returns its answer, whatever transport carried it; copies are cheap
// handles on one shared, read-only state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/state.hpp"
#include "user/delegate.hpp"

namespace skav::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kServerName = "skav-mcp";
inline constexpr std::string_view kInstructions =
    "Use the available tools to query vault pages, search, traverse links, and check vault health.";
inline constexpr std::string_view kPageUriPrefix = "skav://vault/pages/";
inline constexpr std::string_view kMarkdown = "text/markdown";

namespace server {

// The records of the tools the claims allow (all nine without claims or
// with an empty `tools` list), in catalogue order; built afresh on every
// call.
json::Value::Array tool_catalogue(const user::delegate::DelegateClaims* claims = nullptr);
// Whether the claims let a call reach the tool.
bool tool_allowed(std::string_view name, const user::delegate::DelegateClaims* claims);
// A tool record: the input schema of `properties` (with `required`, in
// byte order, for the members without a `default`), the fixed annotations.
json::Value make_tool(std::string_view name, std::string_view description, json::Value properties);

// "skav://vault/pages/" and the percent-encoded name.
std::string page_uri(std::string_view page);
json::Value page_resource(std::string_view page);
json::Value page_resource_list(const std::vector<std::string>& pages);
std::variant<json::Value, jsonrpc::RpcError> read_page_resource(const McpState& s, std::string_view uri);

}  // namespace server

// What a delegated token may see: the pages its `scope` globs match (all
// without globs) and, for a token signed by a collaborator's key, only the
// pages the access policy lets that collaborator read. Views of the state
// confined this way are built once per set of visible pages and kept.
class Confinement {
 public:
  // At most this many confined views are kept; the least recently used
  // goes first.
  static constexpr std::size_t kMaxViews = 32;

  // Per file of the state (load order): whether `user` may read it.
  using ReadableFiles = std::function<std::vector<bool>(std::string_view user)>;

  Confinement() = default;
  // `issuer_users`: issuer text -> the collaborator it names.
  Confinement(std::map<std::string, std::string, std::less<>> issuer_users, ReadableFiles readable)
      : issuer_users_(std::move(issuer_users)), readable_(std::move(readable)) {}

  // The view the claims see: `full` itself when nothing confines them.
  std::shared_ptr<const McpState> view(const std::shared_ptr<const McpState>& full,
                                       const user::delegate::DelegateClaims& claims) const;

 private:
  std::map<std::string, std::string, std::less<>> issuer_users_;
  ReadableFiles readable_;
  struct Cache;
  std::shared_ptr<Cache> cache_ = make_cache();
  static std::shared_ptr<Cache> make_cache();
};

// Which files of the state a collaborator may read by the vault's access
// policy (`.skav/collab/access.tvl`), asked afresh on every call.
Confinement::ReadableFiles policy_readers(std::shared_ptr<const McpState> state);

class McpServer {
 public:
  explicit McpServer(std::shared_ptr<const McpState> state,
                     std::shared_ptr<const Confinement> confinement = std::make_shared<const Confinement>())
      : state_(std::move(state)), confinement_(std::move(confinement)) {}

  // The answer line to one message (compact JSON, no line break); nothing
  // for notifications and responses. `claims` are those of the token that
  // admitted the request, when delegated tokens are in force.
  std::optional<std::string> handle(const jsonrpc::Message& message,
                                    const user::delegate::DelegateClaims* claims = nullptr) const;

  // Whether handle() answers the message from memory or with one read of
  // a page the index names: quick enough for a socket thread. Searches,
  // graph walks, whole-vault lists, reasoning and a missing page's
  // suggestions are not. Asked of the full state (no delegated claims).
  bool answers_at_hand(const jsonrpc::Message& message) const;

  json::Value get_info() const;
  json::Value list_tools(const user::delegate::DelegateClaims* claims = nullptr) const;
  std::optional<json::Value> get_tool(std::string_view name) const;
  // A tool result ({content: [one text item], isError}), or for arguments
  // the tool refuses, the invalid-params error.
  std::variant<json::Value, jsonrpc::RpcError> call_tool(std::string_view name, const json::Value* arguments,
                                                         const user::delegate::DelegateClaims* claims = nullptr) const;
  json::Value list_resources(const user::delegate::DelegateClaims* claims = nullptr) const;
  std::variant<json::Value, jsonrpc::RpcError> read_resource(
      std::string_view uri, const user::delegate::DelegateClaims* claims = nullptr) const;
  // The state the claims see (all of it without claims).
  std::shared_ptr<const McpState> view(const user::delegate::DelegateClaims* claims) const;

  // As the status tool counts: one per page name, whatever files share it.
  std::uint64_t page_count() const { return state_->graph().pages().size(); }
  std::chrono::steady_clock::time_point started() const { return state_->started; }
  const McpState& state() const { return *state_; }

 private:
  std::shared_ptr<const McpState> state_;
  std::shared_ptr<const Confinement> confinement_;
};

}  // namespace skav::mcp
