// The transports the handler runs on. Over standard input and output: one
// JSON-RPC message per line each way, an answer written out as soon as it
// is made, until the client closes its input.
#pragma once

#include "base/error.hpp"
#include "mcp/server.hpp"

namespace skav::mcp::transport {

// Reads messages from `in_fd` and writes answers to `out_fd` until the
// input ends. The first message must be the initialize request: input
// that ends before it, or another first message, fails the start. A line
// longer than jsonrpc::kMaxMessageBytes is answered with a parse error and
// skipped; a closed output ends the session like a closed input.
Status serve_stdio(const McpServer& server, int in_fd = 0, int out_fd = 1);

}  // namespace skav::mcp::transport
