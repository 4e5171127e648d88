// `skav serve --collab` end to end: the one-time set-up (.gitignore, the
// server key, the owner's box shown once on standard error), the second
// --init-owner refused, the warnings, and the sign-in layers and rate
// limit on a real socket, with a second client bound to 127.0.0.2.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"
#include "support/files.hpp"
#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"
#include "user/profile.hpp"
#include "user/recovery.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

using namespace std::chrono_literals;

// Runs the built server on a temporary vault, with and without --collab, and judges it from
// outside: its standard error, the files it leaves under .skav, its exit status and its HTTP
// answers. Each test makes its own vault, starts a process on port 0 and waits for the start line,
// which gives the port, before it goes on. Output is examined only after the process has exited,
// since standard error is complete only then. Stored keys are compared with what the user library
// derives from the same phrase, so the tests hold no key text of their own.
std::string fixture(const TempDir& tmp) {
  const std::string root = tmp / "vault";
  std::filesystem::create_directories(root);
  // The unnamed stream closes at the end of the statement, so the page is on disk before a server
  // starts on the vault.
  std::ofstream(root + "/Home.md") << "# Home\n";
  return root;
}

// Display columns of a UTF-8 line: code points (the box holds no wide ones).
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so the mask leaves 0x80 for them and they add
  // nothing. The box's side border is E2 95 91: E2 counts, 95 and 91 do not, which makes one
  // column.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Only text ended by a newline becomes a line, and empty lines are kept: "a\n\nb" gives "a" and
// "", and drops "b". The box test relies on the empty ones to check the blank line on either side
// of the block.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// Permission bits alone, without the file type. A file that cannot be examined gives -1, which
// equals no mode, so a missing file fails the comparison.
int mode_of(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(ServeCollab, TheOwnerIsMadeOnceAndTheirPhraseShownOnlyOnStandardError) {
  TempDir tmp;
  const std::string vault = fixture(tmp);
  std::string phrase, port_text;
  {
    ServeProcess serve(vault, {"--collab", "--init-owner", "--owner-name", "Jo Owner", "--port", "0"});
    auto port = serve.port();
    ASSERT_TRUE(port) << serve.err();
    port_text = std::to_string(*port);
    // wait_exit joins both output pumps after the process ends, so out() and err() below hold
    // everything it wrote.
    serve.interrupt();
    ASSERT_EQ(serve.wait_exit(15s), 0) << serve.err();
    EXPECT_EQ(serve.out(), "");
    const std::vector<std::string> lines = lines_of(serve.err());
    // The top left corner, E2 95 94, locates the box, and later rows are counted from it: 1 is the
    // title, 3 to 14 the words, 16 and 17 the notice, 18 the bottom edge, 19 the owner, 20 the
    // link.
    const auto top =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("\xE2\x95\x94", 0) == 0; });
    ASSERT_NE(top, lines.end()) << serve.err();
    ASSERT_GE(lines.end() - top, 21);
    EXPECT_TRUE((top - 1)->empty());
    EXPECT_EQ(top[1], "\xE2\x95\x91          RECOVERY PHRASE \xE2\x80\x94 WRITE THIS DOWN           \xE2\x95\x91");
    // The number takes two characters, padded with a space below ten; std::stoi skips that space,
    // so " 1" reads as 1.
    static const std::regex word_row("\xE2\x95\x91  ([ 1][0-9])\\. ([a-z]+) *\xE2\x95\x91");
    for (int i = 0; i < 12; ++i) {
      const std::string& row = top[3 + i];
      std::smatch m;
      ASSERT_TRUE(std::regex_match(row, m, word_row)) << row;
      EXPECT_EQ(std::stoi(m[1].str()), i + 1);
      // Joined by single spaces in row order, since the recovery key is derived from this text
      // further down.
      phrase += (i ? " " : "") + m[2].str();
    }
    // Lengths here are in bytes: the border takes three and "   1. " six, which makes nine.
    EXPECT_EQ(top[3].substr(0, 9), "\xE2\x95\x91   1. ");
    EXPECT_EQ(top[14].substr(0, 9), "\xE2\x95\x91  12. ");
    EXPECT_EQ(top[16].substr(0, 46), "\xE2\x95\x91  This phrase is your ONLY recovery method.");
    EXPECT_EQ(top[17].substr(0, 32), "\xE2\x95\x91  It will NOT be shown again.");
    EXPECT_EQ(top[18].substr(0, 3), "\xE2\x95\x9A");
    // Rows 0 to 18 are the box itself; equal widths keep its right edge straight.
    for (int i = 0; i < 19; ++i) EXPECT_EQ(columns(top[i]), 56u) << top[i];
    // The captured id is also the name of the owner's directory under .skav/users, where the
    // profile is looked up below.
    static const std::regex created("Owner created: Jo Owner \\((jo-owner-[0-9a-f]{8})\\)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(top[19], m, created)) << top[19];
    // The link carries a one-time token, shown on that line alone and kept
    // in no file.
    const std::regex link("Register a passkey at: http://localhost:" + port_text +
                          "/auth/bootstrap\\?token=([0-9a-f]{64})");
    std::smatch t;
    ASSERT_TRUE(std::regex_match(top[20], t, link)) << top[20];
    const std::string token = t[1].str();
    // The first and the last occurrence being the same means the token appears exactly once.
    EXPECT_EQ(serve.err().find(token), serve.err().rfind(token));
    // The server has already exited, so this walk also covers whatever it wrote while stopping.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(vault))
      if (entry.is_regular_file()) {
        EXPECT_EQ(read(entry.path().string()).find(token), std::string::npos) << entry.path();
      }
    EXPECT_TRUE(top[21].empty());

    // Only the public key of the phrase is stored.
    auto profile = user::load_profile(vault, m[1].str());
    // Two levels to check: the load itself may fail, or succeed without finding a profile.
    ASSERT_TRUE(profile && *profile);
    EXPECT_TRUE((*profile)->owner);
    auto key = user::recovery::derive_recovery_keypair(phrase);
    ASSERT_TRUE(key);
    EXPECT_EQ((*profile)->recovery_pubkey, user::recovery::public_key_text(key->public_key));
    EXPECT_EQ(read(vault + "/.skav/users/" + m[1].str() + "/profile.json").find(phrase.substr(0, 12)),
              std::string::npos);
  }
  EXPECT_NE(read(vault + "/.gitignore").find(".skav/collab/\n.skav/users/\n.skav/sessions/"), std::string::npos);
  EXPECT_EQ(mode_of(vault + "/.skav/collab/server.key"), 0600);

  // The same vault again, now with an owner on disk. No ServeProcess is needed, because this run
  // is expected to end by itself with an error.
  const skav::testing::Run again = run_skav({"-d", vault, "serve", "--collab", "--init-owner", "--port", "0"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: vault already has an owner \xE2\x80\x94 --init-owner can only be run once\n");
  EXPECT_EQ(again.out, "");
}

TEST(ServeCollab, WarnsOfASeedOnTheCommandLineAndOfEveryInterface) {
  TempDir tmp;
  const std::string vault = fixture(tmp);
  const std::string seed = "legal winner thank year wave sausage worth useful legal winner thank yellow";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool seed_warning, interfaces_warning;
  };
  // The seed warns only as an argument, not from the environment. The interfaces warning needs
  // both --collab and the value "1": "true" does not count, nor does "1" without --collab.
  const std::vector<Case> cases = {
      {{"--collab", "--server-key-seed", seed}, {}, true, false},
      {{"--collab"}, {{"SKAV_SERVER_KEY_SEED", seed}}, false, false},
      {{"--collab"}, {{"SKAV_INSECURE_COLLAB", "1"}}, false, true},
      {{"--collab"}, {{"SKAV_INSECURE_COLLAB", "true"}}, false, false},
      {{}, {{"SKAV_INSECURE_COLLAB", "1"}}, false, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--port", "0"});
    // ServeProcess removes both SKAV variables inherited from the caller before it applies the
    // case's own, so a developer's shell cannot change the result.
    ServeProcess serve(vault, args, c.env);
    ASSERT_TRUE(serve.port()) << serve.err();
    serve.interrupt();
    ASSERT_EQ(serve.wait_exit(15s), 0) << serve.err();
    const std::string err = serve.err();
    EXPECT_EQ(err.find(seed), std::string::npos);
    // Presence is compared with the expected flag, so a stray warning fails as surely as a missing
    // one.
    EXPECT_EQ(err.find("--server-key-seed on the command line can be read by other local users") != std::string::npos,
              c.seed_warning)
        << err;
    EXPECT_EQ(err.find("warning: --collab is active on all interfaces without TLS. Set up a TLS reverse-proxy for "
                       "production use.\n") != std::string::npos,
              c.interfaces_warning)
        << err;
  }
  // The seed's key is the one derived from the phrase.
  auto derived = user::recovery::derive_server_keypair(seed);
  ASSERT_TRUE(derived);
  // Read after all the cases ran on one vault: the later starts, which give no seed, must have
  // left the key in place.
  const std::string key = read(vault + "/.skav/collab/server.key");
  EXPECT_EQ(key, std::string(derived->seed().text()));
}

// Node's own HTTP client, as a second machine would be: the 31st sign-in
// attempt from one address is refused, another address is not, and page
// views never count.
TEST(ServeCollab, TheSignInDoorCountsPerAddressOnARealSocket) {
  TempDir tmp;
  const std::string vault = fixture(tmp);
  ServeProcess serve(vault, {"--collab", "--port", "0"});
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const std::string script = tmp / "knock.mjs";
  std::ofstream(script) << R"JS(
import http from 'node:http';
const port = Number(process.argv[2]);
const get = (path, localAddress, headers = {}) => new Promise((resolve, reject) => {
  http.get({ host: '127.0.0.1', port, path, localAddress, agent: false, headers }, (res) => {
    let body = '';
    res.on('data', (c) => body += c);
    res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
  }).on('error', reject);
});
const post = (path, localAddress) => new Promise((resolve, reject) => {
  const req = http.request({ host: '127.0.0.1', port, path, localAddress, agent: false, method: 'POST' }, (res) => {
    let body = '';
    res.on('data', (c) => body += c);
    res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
  });
  req.on('error', reject);
  req.end();
});
const views = [];
for (let i = 0; i < 40; i++) views.push((await get('/auth/login', '127.0.0.1')).status);
const out = [];
// A form without its type is refused (415), and counts as an attempt.
for (let i = 0; i < 30; i++) out.push((await post('/auth/accept', '127.0.0.1')).status);
const refused = await post('/auth/accept', '127.0.0.1');
const other = await post('/auth/accept', '127.0.0.2');
const view = await get('/auth/login', '127.0.0.1');
const page = await get('/Home', '127.0.0.1', { Accept: 'text/html' });
const api = await get('/api/pages', '127.0.0.1', { Accept: 'application/json' });
const css = await get('/_static/theme.css', '127.0.0.1');
console.log(JSON.stringify({
  views: [...new Set(views)], view: view.status, first: [...new Set(out)], refused: refused.status, retry: ['899', '900'].includes(refused.headers['retry-after']), text: refused.body,
  other: other.status, page: page.status, location: page.headers.location, page_body: page.body,
  page_csp: !!page.headers['content-security-policy'], api: api.status, api_body: api.body, css: css.status,
}));
)JS";
  proc::Command node("node");
  node.args({script, std::to_string(*port)});
  auto r = node.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 0) << r->err;
  // The Sets fold repeated statuses, so "views":[200] stands for all 40 page views and
  // "first":[415] for all 30 attempts. The 40 views come first and exceed the limit of 30, so they
  // would have used it up had they counted.
  EXPECT_EQ(r->out,
            "{\"views\":[200],\"view\":200,\"first\":[415],\"refused\":429,\"retry\":true,"
            "\"text\":\"rate limit exceeded\",\"other\":415,"
            "\"page\":307,\"location\":\"/auth/login\",\"page_body\":\"\",\"page_csp\":true,\"api\":401,"
            "\"api_body\":\"{\\\"ok\\\":false,\\\"error\\\":{\\\"code\\\":\\\"INVALID_TOKEN\\\",\\\"message\\\":"
            "\\\"valid session or agent token required\\\"}}\",\"css\":200}\n");
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(15s), 0);
}

}  // namespace
}  // namespace skav::testing
