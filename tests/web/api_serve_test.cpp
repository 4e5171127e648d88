// The web API of a real `skav serve` over a git vault: an agent token from
// `skav agent-token` lists, reads, creates, replaces and deletes pages with
// Node's fetch, each change a commit that `git log` shows; and a server
// killed with SIGKILL amid 200 concurrent saves leaves every page whole.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"
#include "support/files.hpp"
#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"
#include "user/profile.hpp"
#include "user/recovery.hpp"
#include "web/collab_fixture.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

using namespace std::chrono_literals;

// Runs the real server as a child process over a git vault, drives it with Node scripts written to
// a temporary directory, and judges the outcome by script output, files and git log. Each test
// builds and commits its vault first, then starts the server and passes the port it reports to the
// script. `run` executes git and node under a time limit; if a program can't be run, it records a
// failure and returns an empty Output. Two tests interrupt the server and expect exit code 0,
// while the third has it killed during its writes.
proc::Output run(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit = 120s) {
  proc::Command c(program);
  c.args(args);
  c.timeout(limit);
  auto r = c.run();
  EXPECT_TRUE(r) << program;
  return r ? *r : proc::Output{};
}

// Commits everything under `root`, so it must come after the files are written. Name and email are
// passed with each command, which makes the commit independent of the machine's git settings and
// gives it an author distinct from the server's users.
void git_vault(const std::string& root) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"init", "-q", "-b", "main"}, {"add", "-A"}, {"commit", "-q", "-m", "start"}}) {
    std::vector<std::string> full = {"-C", root, "-c", "user.name=Fixture", "-c", "user.email=f@example.org"};
    full.insert(full.end(), args.begin(), args.end());
    EXPECT_EQ(run("git", full).status.code, 0);
  }
}

// A git vault whose one user "ada" is its administrator; her agent token.
std::string admin_vault(const std::string& root) {
  std::filesystem::create_directories(root + "/.skav/collab");
  // Each stream is a temporary that closes at the end of its statement, so the text is written out
  // before git adds the files.
  std::ofstream(root + "/Home.md") << "# Home\n\nSee [[Notes]].\n";
  std::ofstream(root + "/Notes.md") << "# Notes\n";
  std::ofstream(root + "/.skav/collab/access.tvl") << "(given (role \"ada\" admin))\n(given (admin \"ada\"))\n";
  user::UserProfile p;
  p.id = "ada";
  p.name = "Ada Lovelace";
  p.created_at = "2026-01-01T00:00:00Z";
  // The key is derived from the same phrase that `agent-token` gets below; the two must stay equal
  // for the token to belong to this profile.
  p.recovery_pubkey =
      user::recovery::public_key_text(user::recovery::derive_recovery_keypair(kAdminPhrase)->public_key);
  EXPECT_TRUE(user::save_profile(root, p));
  // Comes after the profile and the policy, so that both are part of the first commit.
  git_vault(root);
  const skav::testing::Run token =
      run_skav({"-d", root, "--format", "table", "agent-token", "--mnemonic", kAdminPhrase});
  EXPECT_EQ(token.status, 0) << token.err;
  // The token is the first line of the output. Empty output gives an empty string, which callers
  // check before they start a server.
  return token.out.substr(0, token.out.find('\n'));
}

TEST(ApiServe, AnAgentTokenDrivesThePageApiAndEveryChangeIsACommit) {
  TempDir tmp;
  const std::string root = tmp / "vault";
  const std::string bearer = admin_vault(root);
  ASSERT_FALSE(bearer.empty());

  // Port 0 lets the system choose a free port, so the real number has to be asked from the
  // process.
  ServeProcess serve(root, {"--collab", "--port", "0"});
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const std::string script = tmp / "api.mjs";
  // The requests are awaited one after another, which fixes the order of the commits. The first
  // PUT to ideas/first sends X-Create as "yes", which doesn't count as consent, so it gets 404;
  // with "1" the same request creates the page. The search comes after the replacement and must
  // already find the new text.
  std::ofstream(script) << R"JS(
const [port, token] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;
const go = async (method, path, body, headers = {}) => {
  const res = await fetch(base + path, { method, body, signal: AbortSignal.timeout(60000),
    headers: { Authorization: `Bearer ${token}`, ...headers } });
  return `${method} ${path} ${res.status} ${await res.text()}`;
};
const out = [];
out.push(await go('GET', '/api/pages'));
out.push(await go('GET', '/api/pages/home'));
out.push(await go('PUT', '/api/pages/notes', '# Notes\n\nReplaced.\n', { 'X-Commit-Message': 'notes by api' }));
out.push(await go('PUT', '/api/pages/ideas/first', '# First\n', { 'X-Create': 'yes' }));
out.push(await go('PUT', '/api/pages/ideas/first', '# First\n', { 'X-Create': '1' }));
out.push(await go('DELETE', '/api/pages/ideas/first'));
out.push(await go('GET', '/api/search?q=replaced'));
const anon = await fetch(base + '/api/pages', { signal: AbortSignal.timeout(60000) });
out.push(`anonymous ${anon.status}`);
console.log(out.join('\n'));
)JS";
  auto r = run("node", {script, std::to_string(*port), bearer});
  ASSERT_EQ(r.status.code, 0) << r.err;
  // The score is masked because its exact value isn't part of what this test fixes; the rest of
  // the output is compared in full.
  const std::string out = std::regex_replace(r.out, std::regex("\"score\":[-0-9.e+]+"), "\"score\":SCORE");
  EXPECT_EQ(out,
            "GET /api/pages 200 {\"ok\":true,\"data\":[{\"name\":\"Home\",\"slug\":\"home\"},{\"name\":\"Notes\","
            "\"slug\":\"notes\"}]}\n"
            "GET /api/pages/home 200 {\"ok\":true,\"data\":{\"name\":\"Home\",\"slug\":\"home\",\"content\":\"# "
            "Home\\n\\nSee [[Notes]].\\n\",\"forward_links\":[\"Notes\"],\"backlinks\":[]}}\n"
            "PUT /api/pages/notes 200 {\"ok\":true,\"data\":{\"slug\":\"notes\"}}\n"
            "PUT /api/pages/ideas/first 404 {\"ok\":false,\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"page not "
            "found: ideas/first (set X-Create: true header to create a new page)\"}}\n"
            "PUT /api/pages/ideas/first 201 {\"ok\":true,\"data\":{\"slug\":\"ideas/first\"}}\n"
            "DELETE /api/pages/ideas/first 200 {\"ok\":true,\"data\":{\"deleted\":\"ideas/first\"}}\n"
            "GET /api/search?q=replaced 200 {\"ok\":true,\"data\":{\"query\":\"replaced\",\"total_matches\":1,"
            "\"results\":[{\"page\":\"Notes\",\"path\":\"Notes.md\",\"line\":3,\"column\":1,\"context\":\"Replaced.\","
            "\"heading\":\"Notes\",\"heading_level\":1,\"score\":SCORE}]}}\nanonymous 401\n");
  // The log runs from newest to oldest, so the expected lines read upwards. A commit message from
  // the header replaces the default "edit: ..." one, and the refused PUT leaves no commit.
  auto log = run("git", {"-C", root, "log", "--format=%s|%an|%ae"});
  EXPECT_EQ(log.out,
            "delete: first|Ada Lovelace|ada@vault\n"
            "edit: ideas/first.md|Ada Lovelace|ada@vault\n"
            "notes by api|Ada Lovelace|ada@vault\n"
            "start|Fixture|f@example.org\n");
  EXPECT_EQ(read(root + "/Notes.md"), "# Notes\n\nReplaced.\n");
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(30s), 0);
}

// The access explanation of the real program: each request's policy
// blocks and page names are its own and go with it (the server ends
// cleanly, so a sanitized build shows any that stays behind).
TEST(ApiServe, TheAccessExplanationAnswersEveryRequestOfARealServer) {
  TempDir tmp;
  const std::string root = tmp / "vault";
  const std::string bearer = admin_vault(root);
  ASSERT_FALSE(bearer.empty());
  ServeProcess serve(root, {"--collab", "--port", "0"});
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const std::string script = tmp / "explain.mjs";
  // Sends 25 requests for each of four cases, 100 in all, and prints only the first answer of each
  // case. The other bodies are still parsed as JSON, so a broken one makes node exit with an
  // error.
  std::ofstream(script) << R"JS(
const [port, token] = process.argv.slice(2);
const out = [];
for (const [page, action] of [["notes", "read"], ["Home", "edit"], ["no-such-page", "read"], ["notes", "Edit"]]) {
  for (let i = 0; i < 25; i++) {
    const res = await fetch(`http://127.0.0.1:${port}/api/acl/explain?page=${page}&action=${action}`,
      { signal: AbortSignal.timeout(60000), headers: { Authorization: `Bearer ${token}` } });
    const body = await res.json();
    if (i === 0) out.push(`${page} ${action} ${res.status} ${body.data ? body.data.decision : body.error.code}`);
  }
}
console.log(out.join("\n"));
)JS";
  auto r = run("node", {script, std::to_string(*port), bearer});
  ASSERT_EQ(r.status.code, 0) << r.err;
  // The unknown page is allowed as well, since the decision doesn't depend on the page existing.
  EXPECT_EQ(r.out,
            "notes read 200 allowed\nHome edit 200 allowed\nno-such-page read 200 allowed\n"
            "notes Edit 400 INVALID_ACTION\n");
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(30s), 0) << serve.err();
}

TEST(ApiServe, AKilledServerLeavesEveryPageItsOldOrItsNewText) {
  TempDir tmp;
  const std::string root = tmp / "vault";
  constexpr int kPages = 200;
  std::filesystem::create_directories(root);
  // Old and new text differ in length as well as in letters, so a cut or mixed file equals
  // neither. For page 7 they are 2015 and 3015 bytes, which makes the size in the failure message
  // useful.
  auto old_text = [](int i) { return "# Page " + std::to_string(i) + "\n\nold " + std::string(2000, 'o') + "\n"; };
  // Must stay identical to the body that the script below builds, or acknowledged pages would seem
  // wrong.
  auto new_text = [](int i) { return "# Page " + std::to_string(i) + "\n\nnew " + std::string(3000, 'n') + "\n"; };
  for (int i = 0; i < kPages; ++i) std::ofstream(root + "/p" + std::to_string(i) + ".md") << old_text(i);
  git_vault(root);
  // Started without --collab, so the script's requests carry no token.
  ServeProcess serve(root);
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const std::string script = tmp / "storm.mjs";
  // A page counts as acknowledged only after status 200 and a fully read body. The kill comes at
  // the twentieth, while other saves are still under way; replies that had already arrived may add
  // to the list afterwards. If 20 are never reached, the script kills the server at the end and
  // the count check below fails.
  std::ofstream(script) << R"JS(
const [port, pid, pages] = process.argv.slice(2).map(Number);
const acked = [];
let killed = false;
const put = async (i) => {
  const body = `# Page ${i}\n\nnew ${'n'.repeat(3000)}\n`;
  try {
    const res = await fetch(`http://127.0.0.1:${port}/api/pages/p${i}`, { method: 'PUT', body,
      signal: AbortSignal.timeout(120000) });
    await res.text();
    if (res.status === 200) acked.push(i);
  } catch { /* the server is gone */ }
  if (!killed && acked.length >= 20) { killed = true; process.kill(pid, 'SIGKILL'); }
};
await Promise.all(Array.from({ length: pages }, (_, i) => put(i)));
if (!killed) process.kill(pid, 'SIGKILL');
console.log(JSON.stringify(acked));
)JS";
  // The limit is above the default because each fetch in the script may itself wait up to 120
  // seconds.
  auto r = run("node", {script, std::to_string(*port), std::to_string(serve.pid()), std::to_string(kPages)}, 300s);
  ASSERT_EQ(r.status.code, 0) << r.err;
  // The files are read only once the process is gone. Its exit status isn't checked, since it was
  // killed.
  serve.wait_exit(60s);
  std::vector<bool> acked(kPages, false);
  std::string list = r.out;
  // Turns a JSON list such as [3,17] into numbers separated by spaces, which the stream below can
  // read.
  for (char& c : list)
    if (c == '[' || c == ']' || c == ',') c = ' ';
  std::istringstream in(list);
  int n = 0;
  // `n` rises once for each number read, so it ends as the count of acknowledged pages. `at`
  // throws on a page number outside the range.
  for (int i; in >> i; ++n) acked.at(i) = true;
  EXPECT_GE(n, 20);
  int changed = 0;
  for (int i = 0; i < kPages; ++i) {
    const std::string text = read(root + "/p" + std::to_string(i) + ".md");
    // An acknowledged save must have survived the kill. For the others both texts are right,
    // because a write may be finished although its reply was lost.
    if (acked[i]) {
      EXPECT_EQ(text, new_text(i)) << "acknowledged page " << i;
    } else {
      EXPECT_TRUE(text == old_text(i) || text == new_text(i)) << "page " << i << " is torn: " << text.size();
    }
    // The comparison adds 1 or 0.
    changed += text == new_text(i);
  }
  // Unanswered saves may have landed too, so this is a lower bound: 20 acknowledged and 3 finished
  // without a reply give 23.
  EXPECT_GE(changed, n);
}

}  // namespace
}  // namespace skav::testing
