// The `mcp` front: checks the bind address, loads the vault, brings the
// full-text index up to date, collects who may sign delegated tokens,
// builds the server state and serves: over stdio until the client closes
// its input, over HTTP until SIGINT or SIGTERM ends the process.
#include "main/commands/mcp.hpp"

#include <map>
#include <memory>
#include <string>

#include "base/output.hpp"
#include "http/server.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/stop_signals.hpp"
#include "main/commands/vault_front.hpp"
#include "main/output_mode.hpp"
#include "mcp/server.hpp"
#include "mcp/state.hpp"
#include "mcp/transport.hpp"
#include "search_index/index.hpp"
#include "user/profile.hpp"
#include "vault/reindex.hpp"

namespace skav::main {

namespace cmd {

using namespace build;
using cli::ArgAction;

namespace {

// Typed defaults whose texts are computed once per process; later builds of
// the tree reuse the stored text.
const std::string& mcp_port_default() {
  static const std::string text = std::to_string(std::uint16_t{3100});
  return text;
}

}  // namespace

cli::Command mcp_command() {
  cli::Command c("mcp");
  c.arg(option("transport", "transport", "TRANSPORT", "Transport mode")
            .value_parser(value_set_parser<McpTransport>())
            .default_value(std::string(name_of(McpTransport::Stdio))));
  c.arg(option("host", "host", "HOST", "Host to bind HTTP server to").default_value("127.0.0.1"));
  c.arg(option("port", "port", "PORT", "Port for HTTP transport")
            .value_parser(ValueParser::unsigned_int(16))
            .default_value(mcp_port_default()));
  c.arg(flag("insecure", "insecure", "Allow non-loopback bind without auth"));
  c.arg(option("allowed_issuer", "allowed-issuer", "ALLOWED_ISSUER",
               "Restrict which user DIDs may issue tokens (repeatable)")
            .action(ArgAction::Append));
  c.arg(option("cors_origin", "cors-origin", "CORS_ORIGIN", "CORS origin for HTTP transport"));
  c.about("Start an MCP server exposing skav tools");
  return c;
}

mapping::Mapped<Mcp> mcp_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(transport, mapping::required_value<McpTransport>(m, "transport"));
  SKAV_MAP_TRY(host, mapping::required_string(m, "host"));
  SKAV_MAP_TRY(port, mapping::required_unsigned<std::uint16_t>(m, "port"));
  SKAV_MAP_TRY(insecure, mapping::required_flag(m, "insecure"));
  Mcp r;
  r.transport = transport;
  r.host = std::move(host);
  r.port = port;
  r.insecure = insecure;
  r.allowed_issuer = mapping::string_list(m, "allowed_issuer");
  r.cors_origin = mapping::optional_string(m, "cors_origin");
  return r;
}

}  // namespace cmd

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

struct Issuers {
  user::delegate::Issuers keys;  // issuer text -> public key text
  // Issuer text -> the collaborator whose key it is; their tokens read
  // only what the access policy lets them read.
  std::map<std::string, std::string, std::less<>> users;
};

// Each collaborator's recovery key under their id and under the key text
// itself (the `iss` that `skav delegate` writes), then the
// --allowed-issuer values, a later id replacing an earlier one.
Issuers allowed_issuers(const std::string& root, const cmd::Mcp& args) {
  Issuers out;
  if (auto profiles = user::list_profiles(root, [](std::string_view line) { write_stderr(std::string(line) + "\n"); }))
    for (const user::UserProfile& p : *profiles)
      if (!p.recovery_pubkey.empty()) {
        out.keys[p.id] = p.recovery_pubkey;
        out.users[p.id] = p.id;
        out.keys.emplace(p.recovery_pubkey, p.recovery_pubkey);
        out.users.emplace(p.recovery_pubkey, p.id);
      }
  for (const std::string& value : args.allowed_issuer) {
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos) {
      write_stderr("WARNING: ignoring malformed --allowed-issuer " + value + " (expected id:pubkey_b64)\n");
      continue;
    }
    const std::string id = value.substr(0, colon);
    std::string& key = out.keys[id];
    // Another key under a collaborator's id no longer speaks for them.
    if (key != value.substr(colon + 1)) out.users.erase(id);
    key = value.substr(colon + 1);
  }
  return out;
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

  vault::OpenOptions options = open_options(cli, types::RecordParts::Lean);
  options.figures = false;
  auto loaded = vault::load(options);
  if (!loaded) return fail(std::move(loaded.error()));
  auto v = std::make_shared<LoadedVault>(std::move(*loaded));
  v->finish_cache_write();

  auto index = [&]() -> Result<search_index::SearchIndex> {
    auto updated = vault::update_search_index(v->root, v->files, {});
    if (!updated) return fail(std::move(updated.error()));
    auto opened = vault::open_search_index(v->root);
    if (!opened) return fail(std::move(opened.error()));
    if (!*opened) return fail("the search index was not written");
    return std::move(**opened);
  }();
  if (!index) return fail(std::move(index.error()).context("building search index for MCP"));

  // The HTTP transport's bearer check reads them; stdio reads none.
  Issuers issuers = allowed_issuers(v->root, args);
  const bool http = args.transport == McpTransport::Http;
  auto state =
      mcp::make_state(v, std::make_shared<const search_index::SearchIndex>(std::move(*index)), http ? "http" : "stdio");
  if (!http) return mcp::transport::serve_stdio(mcp::McpServer(state));

  auto confinement = std::make_shared<const mcp::Confinement>(std::move(issuers.users), mcp::policy_readers(state));
  const mcp::McpServer server(state, confinement);
  mcp::transport::HttpOptions served;
  served.host = args.host;
  served.port = args.port;
  served.auth_required = !issuers.keys.empty() && !args.insecure;
  served.issuers = std::move(issuers.keys);
  // Nothing stops the server but a signal, which ends the process at once
  // with the status of an interrupted one; a shell that started it in the
  // background with SIGINT ignored must not make it unstoppable.
  end_on_signals();
  const http::StopSignal never;
  return mcp::transport::serve_http(server, served, never,
                                    [](std::string_view line) { write_stderr(std::string(line) + "\n"); });
}

}  // namespace skav::main
