/*
 * Checks the mcp command line: its defaults, given values, port limits, refused lines and the
 * defaults shown in its help. The record comes back as an optional, so a test asserts it before
 * reading fields.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/mcp.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST(McpCommand, Defaults) {
  auto m = record<cmd::Mcp>({"mcp"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->transport, McpTransport::Stdio);
  EXPECT_EQ(m->host, "127.0.0.1");
  EXPECT_EQ(m->port, 3100);
  EXPECT_FALSE(m->insecure);
  EXPECT_TRUE(m->allowed_issuer.empty());
  EXPECT_FALSE(m->cors_origin);
}

TEST(McpCommand, GivenValues) {
  auto m = record<cmd::Mcp>({"mcp", "--transport", "http", "--host", "0.0.0.0", "--port", "8080", "--insecure",
                             "--allowed-issuer", "did:key:a", "--allowed-issuer", "did:key:b", "--cors-origin",
                             "https://app.example.org"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->transport, McpTransport::Http);
  EXPECT_EQ(m->host, "0.0.0.0");
  EXPECT_EQ(m->port, 8080);
  EXPECT_TRUE(m->insecure);
  // The option takes one issuer per use and collects them in order.
  EXPECT_EQ(m->allowed_issuer, (std::vector<std::string>{"did:key:a", "did:key:b"}));
  EXPECT_EQ(m->cors_origin, "https://app.example.org");

  // Port 65535 is the largest 16-bit value. The host is stored as plain text, so even words with
  // spaces get through the parser.
  m = record<cmd::Mcp>({"mcp", "--port", "65535", "--host", "not a host"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->port, 65535);
  EXPECT_EQ(m->host, "not a host");
  m = record<cmd::Mcp>({"mcp", "--port", "0"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->port, 0);
}

TEST(McpCommand, Rejections) {
  // Transport words match by exact case. In the entry with a and b, the issuer option consumes a,
  // which leaves b as a positional that mcp does not take.
  for (const Args& args : std::vector<Args>{
           {"mcp", "--port", "65536"},
           {"mcp", "--port", "-1"},
           {"mcp", "--port", "abc"},
           {"mcp", "--transport", "HTTP"},
           {"mcp", "--transport", "sse"},
           {"mcp", "--allowed-issuer"},
           {"mcp", "--allowed-issuer", "a", "b"},
           {"mcp", "--host"},
       })
    expect_rejected(args);
}

TEST(McpCommand, HelpShowsDefaultsEveryBuild) {
  // The port's default text is computed once; later builds show the same text.
  for (int i = 0; i < 2; ++i) {
    // The second pass asks for the help again, so a default text that survived one use only would
    // fail here.
    auto help = help_of({"mcp"});
    EXPECT_NE(help.find("3100"), std::string::npos) << help;
    EXPECT_NE(help.find("stdio"), std::string::npos) << help;
    EXPECT_NE(help.find("127.0.0.1"), std::string::npos) << help;
  }
}

}  // namespace
}  // namespace skav::main
