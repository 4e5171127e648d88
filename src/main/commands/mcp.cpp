// The `mcp` front: checks the bind address, loads the vault, brings the
// full-text index up to date, collects who may sign delegated tokens,
// builds the server state and serves until the client closes its input.
#include <map>
#include <memory>
#include <string>

#include "base/output.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/vault_front.hpp"
#include "main/dispatch.hpp"
#include "mcp/server.hpp"
#include "mcp/state.hpp"
#include "mcp/transport.hpp"
#include "search_index/index.hpp"
#include "user/profile.hpp"
#include "vault/reindex.hpp"

namespace skav::main {

namespace {

bool is_loopback(const std::string& host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

std::string refusal(const std::string& host) {
  return "Refusing to bind to non-loopback address " + host +
         " without authentication.\n"
         "Either:\n"
         "  1. Use --host 127.0.0.1 (default) for local-only access\n"
         "  2. Pass --insecure to override this safety check\n"
         "  3. (Future) Configure auth tokens via `skav delegate`";
}

// Issuer id -> public key text: the collaborators' recovery keys, then the
// --allowed-issuer values, a later id replacing an earlier one.
std::map<std::string, std::string> allowed_issuers(const std::string& root, const cmd::Mcp& args) {
  std::map<std::string, std::string> issuers;
  if (auto profiles = user::list_profiles(root, [](std::string_view line) { write_stderr(std::string(line) + "\n"); }))
    for (const user::UserProfile& p : *profiles)
      if (!p.recovery_pubkey.empty()) issuers[p.id] = p.recovery_pubkey;
  for (const std::string& value : args.allowed_issuer) {
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos) {
      write_stderr("WARNING: ignoring malformed --allowed-issuer " + value + " (expected id:pubkey_b64)\n");
      continue;
    }
    issuers[value.substr(0, colon)] = value.substr(colon + 1);
  }
  return issuers;
}

}  // namespace

Status cmd_mcp(const GlobalOptions& cli, OutputMode, const cmd::Mcp& args) {
  if (args.cors_origin) write_stderr("skav-mcp: WARNING: --cors-origin is not yet implemented; value ignored\n");
  if (!is_loopback(args.host)) {
    if (!args.insecure) return fail(refusal(args.host));
    write_stderr("WARNING: binding to non-loopback address " + args.host +
                 " without authentication. Use --host 127.0.0.1 or configure delegate tokens for production use.\n");
  }
  // Past snapshots would mix with today's page files, and the index rebuild
  // would write past pages into .skav/search.
  if (cli.at) return fail(ErrorKind::Usage, "mcp serves the current vault; --at is not supported");
  if (args.transport == McpTransport::Http) return command_not_available("mcp --transport http");

  vault::OpenOptions options = open_options(cli, types::RecordParts::Lean);
  options.figures = false;
  auto loaded = vault::load(options);
  if (!loaded) return fail(std::move(loaded.error()));
  auto v = std::make_shared<LoadedVault>(std::move(*loaded));
  v->finish_cache_write();

  auto index = [&]() -> Result<search_index::SearchIndex> {
    auto updated = vault::update_search_index(v->root, v->files, {});
    if (!updated) return fail(std::move(updated.error()));
    auto opened = search_index::open_existing(v->root);
    if (!opened) return fail(std::move(opened.error()));
    if (!*opened) return fail("the search index was not written");
    return std::move(**opened);
  }();
  if (!index) return fail(std::move(index.error()).context("building search index for MCP"));

  // Kept for the HTTP transport's bearer check; stdio reads none of it.
  const auto issuers = allowed_issuers(v->root, args);
  (void)issuers;

  const mcp::McpServer server(
      mcp::make_state(v, std::make_shared<const search_index::SearchIndex>(std::move(*index)), "stdio"));
  return mcp::transport::serve_stdio(server);
}

}  // namespace skav::main
