// The page API and the page save route in process: listing, reading with
// links and the live-editing headers, the write rules (create flag,
// containment, body size, the CRDT-hash guard, the hidden-page collision),
// commits, deletion and the access gate in collaborative mode.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/json/value.hpp"
#include "collab/store.hpp"
#include "merkle/blake3.hpp"
#include "support/temp_dir.hpp"
#include "web/api_fixture.hpp"
#include "web/services/page_writes.hpp"
#include "web/services/session.hpp"

namespace skav::testing {
namespace {

using http::Method;

// Drives the page API and the plain page save with in-process requests and checks both the answer
// and what is left on disk, in git and in the live document store. The error helpers pull one
// string out of the JSON envelope and, if it is not there, return a marker with the raw body, so a
// failed comparison shows what came back. A test usually writes files, calls refresh so the index
// sees them, then init_git if commits matter, and only then sends requests. Tests named Collab run
// with access rules and a caller; the others run in single-user mode.
std::string error_part(const http::Response& r, std::string_view part) {
  auto v = json::from_text<json::Value>(r.body);
  if (!v) return "(not JSON) " + r.body;
  const json::Value* e = v->find("error");
  const json::Value* p = e ? e->find(part) : nullptr;
  return p && p->is_string() ? p->as_string() : "(none) " + r.body;
}
std::string error_code(const http::Response& r) { return error_part(r, "code"); }
std::string error_message(const http::Response& r) { return error_part(r, "message"); }

// Every regular file below `dir` (the .git directory left out).
std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      // Keeps the iterator from descending into the entry it stands on; `continue` alone would
      // skip the name but still walk everything below it. Each commit changes files in there,
      // which would upset a before and after comparison.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  // Directory order is unspecified, so the list is sorted to let two calls be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PagesApi, ListsEveryPageAndReadsOneWithItsLinksInAnySpelling) {
  ApiVault v(false);
  auto app = v.app();
  auto list = call(app, {Method::Get, "/api/pages"});
  ASSERT_EQ(list.status, 200);
  // The whole body is compared, which fixes the order of pages and keys too: the name keeps the
  // case of the file, the slug is in lower case.
  EXPECT_EQ(list.body, R"({"ok":true,"data":[{"name":"Other","slug":"other"},{"name":"Public","slug":"public"},)"
                       R"({"name":"Xenolith","slug":"xenolith"}]})");
  // Case and any number of trailing slashes make no difference. The answer is the same each time,
  // with links in sorted order: the text names Xenolith before Other, but forward_links gives
  // Other first.
  for (const char* path : {"/api/pages/public", "/api/pages/PUBLIC", "/api/pages/public/", "/api/pages/public//"}) {
    auto one = call(app, {Method::Get, path});
    ASSERT_EQ(one.status, 200) << path;
    EXPECT_EQ(one.body,
              R"({"ok":true,"data":{"name":"Public","slug":"public","content":"# Public\n\nSee [[Xenolith]] and )"
              R"([[Other]].\n","forward_links":["Other","Xenolith"],"backlinks":["Other"]}})")
        << path;
    EXPECT_FALSE(one.headers.has("x-crdt-dirty")) << "no live document, no headers";
  }
  auto missing = call(app, {Method::Get, "/api/pages/nowhere"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"ok":false,"error":{"code":"NOT_FOUND","message":"page not found: nowhere"}})");
}

// A page linking twice is two backlinks, one per link; a reader still never
// meets a page they may not read among them.
TEST(PagesApiCollab, BacklinksAreOnePerLinkWithoutUnreadablePages) {
  ApiVault v(true);
  v.vault.write("Other.md", "# Other\n\nBack to [[Public]], and [[Public|again]].\n");
  v.vault.write("Xenolith.md", "# Xenolith\n\n[[Public]]\n");
  // The files were changed behind the server's back, so without this the index would still hold
  // the old links.
  v.refresh();
  // Returns a value, so it cannot use ASSERT; a body that does not parse is reported by EXPECT and
  // then skipped by the `if`. A body that does parse must hold data.backlinks, because both
  // lookups are dereferenced unchecked.
  auto backlinks = [&](const char* phrase, const char* id) {
    auto r = call(v.app(), {Method::Get, "/api/pages/Public", {bearer(CollabVault::agent_token(phrase, id))}});
    std::vector<std::string> out;
    auto doc = json::from_text<json::Value>(r.body);
    EXPECT_TRUE(doc) << r.body;
    if (doc)
      for (const json::Value& n : doc->find("data")->find("backlinks")->as_array()) out.push_back(n.as_string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Other links twice, once plain and once with a label, and so is listed twice. The reader gets
  // the same list without Xenolith, which the policy hides.
  EXPECT_EQ(backlinks(kAdminPhrase, "admin-1"), (std::vector<std::string>{"Other", "Other", "Xenolith"}));
  EXPECT_EQ(backlinks(kReaderPhrase, "reader-1"), (std::vector<std::string>{"Other", "Other"}));
}

TEST(PagesApi, TheCreateFlagDecidesWhetherAMissingPageIsMade) {
  struct Case {
    std::optional<std::string> x_create;
    int status;
  };
  // Only "1" and "true", in any mix of case, create a page. Other values, such as "yes", count as
  // if the header were absent.
  const std::vector<Case> cases = {{std::nullopt, 404}, {"yes", 404},  {"0", 404},   {"1", 201},
                                   {"TRUE", 201},       {"true", 201}, {"tRuE", 201}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A new vault for each case, so a page made by one cannot make the next one's page exist.
    ApiVault v(false);
    Call c{Method::Put, "/api/pages/notes/new-" + std::to_string(i), {}, "# New\n"};
    if (cases[i].x_create) c.headers.emplace_back("X-Create", *cases[i].x_create);
    auto r = call(v.app(), c);
    EXPECT_EQ(r.status, cases[i].status) << cases[i].x_create.value_or("(none)");
    const std::string rel = "notes/new-" + std::to_string(i) + ".md";
    if (cases[i].status == 201) {
      // The slug comes back as it was asked for, without the .md of the file.
      EXPECT_EQ(r.body, R"({"ok":true,"data":{"slug":"notes/new-)" + std::to_string(i) + R"("}})");
      EXPECT_EQ(v.vault.read(rel), "# New\n");
      // The new page is in the index at once.
      EXPECT_EQ(call(v.app(), {Method::Get, "/api/pages/notes/new-" + std::to_string(i)}).status, 200);
    } else {
      EXPECT_EQ(error_message(r),
                "page not found: notes/new-" + std::to_string(i) + " (set X-Create: true header to create a new page)");
      // The refusal must also leave no file behind, not just answer 404.
      EXPECT_FALSE(v.vault.exists(rel));
    }
  }
}

TEST(PagesApi, AnExistingPageIsReplacedWholeAndCommitted) {
  ApiVault v(false);
  v.init_git();
  auto r = call(v.app(), {Method::Put, "/api/pages/Other", {{"X-Commit-Message", "tidy other"}}, "# Other\n\nNew.\n"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"data":{"slug":"Other"}})");
  EXPECT_EQ(v.vault.read("Other.md"), "# Other\n\nNew.\n");
  // No one is signed in, so the commit carries the server's own name and address. X-Commit-Message
  // becomes the subject.
  EXPECT_EQ(v.last_commit("%s|%an|%ae"), "tidy other|skav|skav@vault\n");
  r = call(v.app(), {Method::Put, "/api/pages/other", {}, "again\n"});
  ASSERT_EQ(r.status, 200);
  // Without a message header the subject is made from the file's name on disk: the request said
  // "other", the commit says Other.md.
  EXPECT_EQ(v.last_commit(), "edit: Other.md\n");
  // No temporary file is left beside the page.
  for (const std::string& f : files_below(v.vault.root())) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

// Every write route takes If-Match: a tag other than the page's current
// hash answers 412 with that hash and changes neither the file nor the
// history; the current hash, quoted or bare, lets the write through.
TEST(PagesApi, IfMatchGuardsEveryWriteRoute) {
  ApiVault v(false);
  v.vault.write("Other.md", "# Other\n\nOld.\n");
  v.refresh();
  // Comes after the write above, so the first commit holds the "Old." text that the restore route
  // brings back.
  v.init_git();
  const std::string start = git(v.vault.root(), {"rev-parse", "HEAD"}).substr(0, 40);
  struct Route {
    const char* name;
    http::Method method;
    std::string target, body;
    bool json;
  };
  // The order matters. The restore goes last, when the two writes before it have moved Other.md
  // away from the first commit; restoring an unchanged page would leave nothing to commit, and the
  // check that the log has changed would fail.
  const std::vector<Route> routes = {
      {"page API", Method::Put, "/api/pages/Other", "# Other\n\nNew.\n", true},
      {"page save", Method::Put, "/Other/", "# Other\n\nSaved.\n", false},
      {"restore", Method::Post, "/api/history/restore", R"({"commit":")" + start + R"(","slug":"Other"})", true},
  };
  for (const Route& route : routes) {
    // Read again for each route, since the route before it changed the page and so its hash and
    // the log.
    const std::string text = v.vault.read("Other.md");
    const std::string hash = merkle::blake3(text).to_hex();
    const std::string log = git(v.vault.root(), {"log", "--format=%H"});
    auto send = [&](std::optional<std::string> if_match) {
      std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
      if (if_match) headers.emplace_back("If-Match", *if_match);
      return call(v.app(), {route.method, route.target, headers, route.body});
    };
    // A quoted tag, a bare one, a weak one and a list of two, none of which holds the current
    // hash.
    for (const char* stale : {R"("bad")", "bad", R"(W/"bad")", R"("bad", "worse")"}) {
      const http::Response r = send(stale);
      EXPECT_EQ(r.status, 412) << route.name << " " << stale << ": " << r.body;
      // The refusal hands out the current hash as a quoted ETag, and the body names it too, so a
      // client can see what the page is now.
      EXPECT_EQ(r.headers.get("ETag").value_or(""), "\"" + hash + "\"") << route.name;
      EXPECT_NE(r.body.find(hash), std::string::npos) << route.name << ": " << r.body;
      // The page save answers in plain text, so only the two API routes have an error code to look
      // at.
      if (route.json) {
        EXPECT_EQ(error_code(r), "PRECONDITION_FAILED") << route.name;
      }
      EXPECT_EQ(v.vault.read("Other.md"), text) << route.name;
      EXPECT_EQ(git(v.vault.root(), {"log", "--format=%H"}), log) << route.name;
    }
    // A weak tag never matches, even of the current hash.
    EXPECT_EQ(send("W/\"" + hash + "\"").status, 412) << route.name;
    // The second route, the page save, sends the bare hash and the others the quoted one, so both
    // spellings are seen to work. The address comparison holds because the loop binds `route` by
    // reference to the elements of `routes`.
    const http::Response ok = send(std::string(&route == &routes[1] ? hash : "\"" + hash + "\""));
    EXPECT_EQ(ok.status, 200) << route.name << ": " << ok.body;
    EXPECT_NE(git(v.vault.root(), {"log", "--format=%H"}), log) << route.name;
  }
  // Without If-Match a write goes through as before; a read names the hash.
  EXPECT_EQ(call(v.app(), {Method::Put, "/api/pages/Other", {}, "# Other\n\nLast.\n"}).status, 200);
  const http::Response read = call(v.app(), {Method::Get, "/api/pages/Other"});
  // The ETag is the BLAKE3 hash of the whole file text, in hex and in quotes.
  EXPECT_EQ(read.headers.get("ETag").value_or(""), "\"" + merkle::blake3("# Other\n\nLast.\n").to_hex() + "\"");
  // "*" asks only that the page exists.
  EXPECT_EQ(call(v.app(), {Method::Put, "/api/pages/Other", {{"If-Match", "*"}}, "x\n"}).status, 200);
  // X-Create does not override If-Match: "*" requires a page that is already there, so creating
  // one fails with 412 and no file is made.
  EXPECT_EQ(call(v.app(), {Method::Put, "/api/pages/Newer", {{"If-Match", "*"}, {"X-Create", "1"}}, "x\n"}).status,
            412);
  EXPECT_FALSE(std::filesystem::exists(v.vault.root() + "/Newer.md"));
}

// A save under a path the page view keeps for a view of its own is
// refused, as one under a route of its own is, and writes nothing.
TEST(PageSave, APathWithAViewOfItsOwnTakesNoSave) {
  ApiVault v(false);
  // Covers a view with and without its trailing slash, and one below a page. The files such saves
  // would have made are looked for afterwards.
  for (const char* path : {"/_history", "/_history/", "/Other/_history", "/_search", "/_graph"}) {
    const http::Response r = call(v.app(), {Method::Put, path, {}, "text\n"});
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.headers.get("Allow").value_or(""), "GET,HEAD") << path;
  }
  for (const char* file : {"_history.md", "Other/_history.md", "_search.md", "_graph.md"})
    EXPECT_FALSE(std::filesystem::exists(v.vault.root() + "/" + file)) << file;
}

TEST(PagesApi, AFailingCommitStillAnswersSuccessAndSaysSo) {
  ApiVault v(false);
  // A repository the vault is not part of: every commit of a vault path fails.
  TempDir elsewhere;
  // The commit fails because the vault lies outside this repository's work tree, while the file
  // itself can be written as usual.
  git(elsewhere.path(), {"init", "-q"});
  auto repo = history::GitRepository::open(elsewhere.path());
  ASSERT_TRUE(repo);
  v.state->git = std::make_shared<vault::GitHandle>(std::move(*repo));
  // Declared before the sink and the scope: the sink holds a reference to it, and locals are
  // destroyed in reverse order, so the log stops using the vector before it is gone.
  std::vector<std::string> lines;
  LogSink sink = [&](std::string_view l) { lines.emplace_back(l); };
  LogScope scope(sink);
  auto r = call(v.app(), {Method::Put, "/api/pages/fresh", {{"X-Create", "1"}}, "x\n"});
  EXPECT_EQ(r.status, 201);
  // Looks for one line with this prefix among all that were logged; rfind with position 0 matches
  // only at the start of the line. The rest of the message is left open.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("warning: git auto-commit failed: ", 0) == 0;
  })) << (lines.empty() ? "(nothing logged)" : lines[0]);
  // The plain save meets the same failing commit and must still write its text.
  auto raw = call(v.app(), {Method::Put, "/fresh", {}, "y\n"});
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(v.vault.read("fresh.md"), "y\n");
}

// Requests that would write outside the vault, or into its own
// directories: refused before anything is written.
TEST(PagesApi, EveryWriteStaysInsideTheVault) {
  // One directory for all slugs, so it must still be empty after each one.
  TempDir outside;
  // Ways out of the vault: an encoded slash, encoded dots, plain dots, a symbolic link and encoded
  // backslashes. "notes/%2e%2e/%2e%2e/escaped" goes down one folder and up two, ending beside the
  // vault. The .skav and .git slugs stay inside but name the vault's own directories, one of them
  // in capitals.
  const std::vector<std::string> slugs = {
      "..%2Fescaped",    "%2e%2e/escaped", "../escaped",   ".skav/x",
      ".SKAV/x",         ".git/config",    "link/escaped", "notes/%2e%2e/%2e%2e/escaped",
      "a%5C..%5Cescaped"};
  for (const std::string& slug : slugs) {
    ApiVault v(false);
    // "link/escaped" has no dots to notice; only following the link shows that the file would land
    // in `outside`.
    std::filesystem::create_directory_symlink(outside.path(), v.vault.path("link"));
    // Taken after the link is made, so that the comparison below sees only what the requests did.
    const auto before = files_below(v.vault.root());
    auto api = call(v.app(), {Method::Put, "/api/pages/" + slug, {{"X-Create", "true"}}, "pwned\n"});
    EXPECT_EQ(api.status, 400) << slug;
    EXPECT_EQ(api.body, R"({"ok":false,"error":{"code":"INVALID_PATH","message":"path escapes vault"}})") << slug;
    auto raw = call(v.app(), {Method::Put, "/" + slug, {}, "pwned\n"});
    EXPECT_EQ(raw.status, 400) << slug;
    // The plain save gives the same refusal as bare text, without the envelope.
    EXPECT_EQ(raw.body, "path escapes vault") << slug;
    EXPECT_EQ(files_below(v.vault.root()), before) << slug;
    EXPECT_TRUE(std::filesystem::is_empty(outside.path())) << slug;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(v.vault.root()).parent_path() / "escaped")) << slug;
  }
  // Decoded once, "%252e" is the text "%2e", not a dot: a folder of that
  // name inside the vault.
  ApiVault v(false);
  auto api = call(v.app(), {Method::Put, "/api/pages/%252e%252e/escaped", {{"X-Create", "true"}}, "kept\n"});
  EXPECT_EQ(api.status, 201) << api.body;
  EXPECT_EQ(v.vault.read("%2e%2e/escaped.md"), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(v.vault.root()).parent_path() / "escaped"));
}

TEST(PageSave, TakesTenMebibytesAndRefusesOneByteMore) {
  ApiVault v(false);
  // Exactly the limit, which is still accepted; one more byte makes the smallest body that is
  // refused.
  const std::string full(web::kMaxPageBody, 'a');
  auto ok = call(v.app(), {Method::Put, "/big", {}, full});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(std::filesystem::file_size(v.vault.path("big.md")), web::kMaxPageBody);
  auto too = call(v.app(), {Method::Put, "/big", {}, full + "a"});
  EXPECT_EQ(too.status, 413);
  EXPECT_TRUE(too.body.empty());
  auto api = call(v.app(), {Method::Put, "/api/pages/big", {}, full + "a"});
  EXPECT_EQ(api.status, 413);
  // Both refusals came before any write: big.md still has the size from the first save, neither
  // grown nor cut short.
  EXPECT_EQ(std::filesystem::file_size(v.vault.path("big.md")), web::kMaxPageBody);
}

TEST(PageSave, FindsTheFileOnDiskInAnyCaseMarksItsOwnWriteAndSnapshots) {
  ApiVault v(false);
  // There is no refresh after this, so a save can find the file only by looking at the directory
  // itself.
  v.vault.write("notes/existing.md", "old\n");  // on disk, not in the index
  auto r = call(v.app(), {Method::Put, "/notes/Existing", {}, "new\n"});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(v.vault.read("notes/existing.md"), "new\n");
  // On a file system that tells case apart, this shows that the save went into the existing file
  // and did not make a second one beside it.
  EXPECT_FALSE(v.vault.exists("notes/Existing.md"));
  // The set holds the full path in the spelling found on disk, not the one in the request.
  EXPECT_TRUE(v.state->self_writes->contains(v.vault.path("notes/existing.md")));
  // The plain save makes a missing page without X-Create, along with the folders above it.
  r = call(v.app(), {Method::Put, "/deep/down/page", {}, "made\n"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(v.vault.read("deep/down/page.md"), "made\n");
  EXPECT_TRUE(std::filesystem::exists(v.vault.path(".skav/history"))) << "the save left a snapshot";
}

TEST(PagesApi, DeleteRemovesTheFileAndCommitsTheLastSlugPart) {
  ApiVault v(false);
  v.vault.write("projects/plan.md", "# Plan\n");
  // The delete route looks the page up, so the index has to know it first; init_git then commits
  // it, which gives the deletion something to record.
  v.refresh();
  v.init_git();
  // The address differs from the file in case and has a trailing slash. The answer drops the slash
  // but keeps the case as typed, and so does the commit subject, which ends in "Plan" although the
  // file was plan.md.
  auto r = call(v.app(), {Method::Delete, "/api/pages/Projects/Plan/"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"data":{"deleted":"Projects/Plan"}})");
  EXPECT_FALSE(v.vault.exists("projects/plan.md"));
  EXPECT_EQ(v.last_commit(), "delete: Plan\n");
  // The page has left the index as well as the disk, so deleting it again finds nothing.
  EXPECT_EQ(call(v.app(), {Method::Delete, "/api/pages/projects/plan"}).status, 404);
}

// The live document of a page: its status in the headers, and the guard
// that keeps a write from overwriting unsaved edits.
TEST(PagesApi, ADirtyLiveDocumentTakesAWriteOnlyWithItsCurrentHash) {
  ApiVault v(false);
  auto& store = *v.state->crdt_store;
  // The store has to know which file stands behind the slug before get_or_load can read it. The
  // key is the slug in lower case, and a request for /api/pages/Other still reaches this document.
  store.register_file_path("other", v.vault.path("Other.md"));
  ASSERT_TRUE(store.get_or_load("other"));
  auto clean = call(v.app(), {Method::Get, "/api/pages/Other"});
  EXPECT_EQ(clean.headers.get("x-crdt-dirty"), "false");
  EXPECT_EQ(clean.headers.get("x-crdt-clients"), "0");
  EXPECT_TRUE(clean.headers.has("x-crdt-last-flush"));
  const std::string clean_hash(*clean.headers.get("x-crdt-hash"));
  // A clean document needs no header.
  EXPECT_EQ(call(v.app(), {Method::Put, "/api/pages/other", {}, "# Other\n\nBack to [[Public]].\n"}).status, 200);

  // An edit from a client that has not reached the file yet: the document becomes dirty and its
  // hash moves away from the one read before.
  ASSERT_TRUE(
      store.apply_client_op("other", "ada", collab::ClientOp{{collab::Splice{0, 0, "X"}}, std::nullopt, "c1"}, {}));
  auto dirty = call(v.app(), {Method::Get, "/api/pages/other"});
  EXPECT_EQ(dirty.headers.get("x-crdt-dirty"), "true");
  const std::string hash(*dirty.headers.get("x-crdt-hash"));
  ASSERT_NE(hash, clean_hash);

  // Two refusals with the same status and code: the first when no usable hash was sent, the second
  // when one was sent but does not match the live document.
  const std::string none = "page has active CRDT edits; include X-CRDT-Hash or If-Match header from GET";
  const std::string stale = "CRDT content has changed since your last read; re-GET to obtain the latest hash";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string message;  // empty: accepted
  };
  // The accepted case must stay last. It writes the file and leaves the document clean, and a
  // clean document takes a write without any header, so a case after it would no longer be
  // refused. The cases before it change nothing, which keeps `hash` current for all of them.
  const std::vector<Case> cases = {
      {{}, none},
      {{{"X-CRDT-Hash", clean_hash}}, stale},
      {{{"If-Match", "\"" + hash + "\""}}, stale},
      {{{"If-Match", clean_hash}, {"X-CRDT-Hash", hash}}, stale},    // If-Match wins
      {{{"If-Match", "caf\xC3\xA9"}, {"X-CRDT-Hash", hash}}, none},  // unusable, and the other is not asked
      {{{"X-CRDT-Hash", hash}}, ""},
  };
  for (const Case& c : cases) {
    auto r = call(v.app(), {Method::Put, "/api/pages/other", c.headers, "# Other\n\nAPI text.\n"});
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      // The document follows the file and is clean again.
      EXPECT_EQ(r.headers.get("x-crdt-dirty"), "false");
      // The new hash is that of the text just sent, so the unsaved "X" is gone from the live
      // document as well.
      EXPECT_EQ(r.headers.get("x-crdt-hash"), merkle::blake3("# Other\n\nAPI text.\n").to_hex());
    } else {
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(error_code(r), "CRDT_CONFLICT");
      EXPECT_EQ(error_message(r), c.message);
    }
  }
}

TEST(PagesApiCollab, EveryRouteAsksWhoIsCallingAndWhatTheyMayDo) {
  ApiVault v(true);
  auto app = v.app();
  const std::string reader = CollabVault::agent_token(kReaderPhrase, "reader-1");
  const std::string admin = CollabVault::agent_token(kAdminPhrase, "admin-1");
  // An empty `code` means that only the status is checked. The reader's PUT to brand-new, a page
  // that does not exist, expects 403 and not 404: the right to edit is asked first, so the answer
  // does not tell whether the page is there.
  struct Case {
    Method method;
    std::string target;
    std::string token;
    int status;
    std::string code;
    std::string message;
  };
  // Without a caller the sign-in layer answers first, with a bare 401.
  const std::vector<Case> cases = {
      {Method::Get, "/api/pages/public", "", 401, "", ""},
      {Method::Put, "/api/pages/public", "", 401, "", ""},
      {Method::Delete, "/api/pages/public", "", 401, "", ""},
      // Hidden mode: a page the reader may not read is simply not there.
      {Method::Get, "/api/pages/Xenolith", reader, 404, "NOT_FOUND", "page not found: Xenolith"},
      {Method::Put, "/api/pages/public", reader, 403, "ACL_DENIED", "you do not have edit access to this page"},
      {Method::Put, "/api/pages/brand-new", reader, 403, "ACL_DENIED", "you do not have edit access to this page"},
      {Method::Delete, "/api/pages/other", reader, 403, "ACL_DENIED", "you do not have edit access to this page"},
      {Method::Get, "/api/pages/xenolith", admin, 200, "", ""},
      {Method::Put, "/api/pages/other", admin, 200, "", ""},
  };
  for (const Case& c : cases) {
    // Every case carries this body, but only the admin's PUT to "other" gets as far as writing it.
    Call req{c.method, c.target, {}, "# Other\n"};
    if (!c.token.empty()) req.headers.push_back(bearer(c.token));
    auto r = call(app, req);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(error_code(r), c.code) << c.target;
      EXPECT_EQ(error_message(r), c.message) << c.target;
    }
  }
  // The reader's list never names the hidden page.
  auto list = call(app, {Method::Get, "/api/pages", {bearer(reader)}});
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find("Xenolith"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("Public"), std::string::npos);
  // The admin's list does name the page, which shows that it is missing from the reader's list
  // because of the rules and not because it was never listed.
  EXPECT_NE(call(app, {Method::Get, "/api/pages", {bearer(admin)}}).body.find("Xenolith"), std::string::npos);
  // Raw saves: no one signed in is refused in plain text.
  auto raw = call(app, {Method::Put, "/other", {}, "x"});
  EXPECT_EQ(raw.status, 401);
}

TEST(PagesApiCollab, NotInHiddenModeADeniedReadIs403) {
  // Takes the place of the default kHiddenPolicy, so hidden mode is off. The rule against reading
  // xenolith needs the `prefer` line to win over r-default-read. A refused read then says so with
  // 403, where hidden mode would answer 404.
  const std::string policy =
      "(given (role \"admin-1\" admin))\n"
      "(normally no-xenolith (authenticated \"reader-1\") (not (can-read \"reader-1\" \"xenolith\")))\n"
      "(prefer no-xenolith r-default-read)\n";
  ApiVault v(true, policy);
  auto r = call(v.app(),
                {Method::Get, "/api/pages/xenolith", {bearer(CollabVault::agent_token(kReaderPhrase, "reader-1"))}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_message(r), "you don't have access to this page");
}

TEST(PagesApiCollab, CreatingOverARestrictedPageIsACollision) {
  // The admin may edit everywhere but not read xenolith.
  const std::string policy = std::string(kHiddenPolicy) +
                             "(normally no-x (authenticated \"admin-1\") (not (can-read \"admin-1\" \"xenolith\")))\n"
                             "(prefer no-x r-default-read)\n";
  ApiVault v(true, policy);
  const std::string token = CollabVault::agent_token(kAdminPhrase, "admin-1");
  // The caller asks to create a page whose name is taken by one they cannot read. The right to
  // edit would allow a write, so without this answer the hidden text would be replaced unseen.
  auto r = call(v.app(), {Method::Put, "/api/pages/xenolith", {bearer(token), {"X-Create", "1"}}, "mine\n"});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(error_code(r), "HIDDEN_PAGE_COLLISION");
  EXPECT_EQ(error_message(r), "A restricted page with this name already exists. Contact an admin.");
  // The old text is compared whole, to show that the refused request did not touch the file.
  EXPECT_EQ(v.vault.read("Xenolith.md"), "# Xenolith\n\nQuokka marmalade plans.\n");
}

TEST(PageSaveCollab, TheSessionUserAuthorsTheCommitAndMaySkipTheHook) {
  ApiVault v(true);
  v.init_git();
  const std::string sid = v.sign_in("admin-1");
  // The token belongs to this session and goes with its cookie in the save below, since a request
  // signed in by cookie has to prove its origin.
  const std::string csrf = *v.state->sessions->csrf_token(sid);
  auto r =
      call(v.app(), {Method::Put, "/Other", {{"Cookie", "skav_session=" + sid}, {"X-CSRF-Token", csrf}}, "by ada\n"});
  ASSERT_EQ(r.status, 200) << r.body;
  // The name comes from the signed-in user, and the address is the user's id followed by "@vault".
  EXPECT_EQ(v.last_commit("%an|%ae"), "Ada Admin|admin-1@vault\n");
  // An agent's save is the server's own.
  r = call(v.app(), {Method::Put, "/Other", {bearer(CollabVault::agent_token(kAdminPhrase, "admin-1"))}, "by agent\n"});
  ASSERT_EQ(r.status, 200) << r.body;
  // The token names the same id, admin-1, yet the author is the server: what counts is the
  // session, not the id alone.
  EXPECT_EQ(v.last_commit("%an"), "skav\n");
}

}  // namespace
}  // namespace skav::testing
