// One page for a name in any letter case, on every write road: a name
// that differs from a file only in case stands for that file (its link
// out of the vault refused, its text written in place), never for a second
// file beside it; and a name something other than a regular file holds (a
// FIFO, a link that leads nowhere) is refused, never replaced by a page.
// A name is its path decoded once ("%25" is "%", "+" a space, "%2B" a plus), composed and
// decomposed spellings are one page, and a name with a control or
// bidirectional character is refused alike on every road.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text/percent.hpp"
#include "collab/hub.hpp"
#include "collab/tickets.hpp"
#include "support/temp_dir.hpp"
#include "web/api_fixture.hpp"

namespace skav::web {
namespace {

using http::Method;
using testing::ApiVault;
using testing::Call;
namespace stdfs = std::filesystem;

struct Road {
  const char* label;
  std::function<Call(const std::string& name)> call;
};

const std::vector<Road>& write_roads() {
  static const std::vector<Road> table = {
      {"browser save",
       [](const std::string& n) {
         return Call{Method::Put, "/" + n, {}, "written\n"};
       }},
      {"page API create",
       [](const std::string& n) {
         return Call{Method::Put, "/api/pages/" + n, {{"X-Create", "true"}}, "written\n"};
       }},
      {"live-editing socket",
       [](const std::string& n) {
         return Call{Method::Get, "/ws/edit/" + n};
       }},
      // As the editor sends it: the slug's segments encoded, a "/" after.
      {"editor save",
       [](const std::string& n) {
         return Call{Method::Put, "/" + n + "/", {}, "written\n"};
       }},
  };
  return table;
}

// The names in the vault's top folder with what each is.
std::map<std::string, std::string> listing(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".")) continue;
    out[name] = e.is_symlink() ? "link" : e.is_fifo() ? "fifo" : e.is_regular_file() ? "file" : "other";
  }
  return out;
}

struct Names {
  ApiVault v;
  testing::TempDir outside;
  http::Router app;
  std::string session;

  // `pages`: the vault's further pages, as (path, text).
  explicit Names(bool collab = false, const std::vector<std::string>& pages = {}) : v(collab) {
    v.vault.write("secret.md", "# Secret\n\nold text\n");
    for (const std::string& page : pages) v.vault.write(page, "old\n");
    std::ofstream(outside.path() + "/s.md") << "# S\n\noutside text\n";
    stdfs::remove(v.vault.path("Other.md"));
    stdfs::create_symlink(outside.path() + "/s.md", v.vault.path("Other.md"));
    EXPECT_EQ(::mkfifo(v.vault.path("Fifo.md").c_str(), 0600), 0);
    stdfs::create_symlink("gone/nothing.md", v.vault.path("ghost.md"));
    v.refresh();
    v.state->ws_hub = std::make_shared<collab::WsHub>(1);
    v.state->ws_tickets = std::make_shared<collab::TicketStore>();
    app = v.app();
    if (collab) session = v.sign_in("admin-1");
  }
  // As the admin in collaborative mode, who may write every page.
  http::Response send(const Road& road, const std::string& name) const {
    Call c = road.call(name);
    if (!session.empty()) {
      if (c.target.starts_with("/ws/edit/")) c.target += "?ticket=" + *v.state->ws_tickets->issue("admin-1");
      c.headers.emplace_back("Cookie", "skav_session=" + session);
      c.headers.emplace_back("X-CSRF-Token", *v.state->sessions->csrf_token(session));
    }
    return testing::call(app, c);
  }
};

TEST(PageNames, ANameInAnotherCaseIsTheSamePageOnEveryWriteRoad) {
  struct Case {
    const char* name;
    const char* why;
  };
  // Each held by a file no road may write: refused on every road, and the
  // vault's folder as it was.
  const std::vector<Case> refused = {
      {"Other", "a link out of the vault"},
      {"other", "the link out, in another case"},
      {"OTHER", "the link out, in capitals"},
      {"fifo", "a FIFO, in another case"},
      {"Fifo", "a FIFO"},
      {"ghost", "a link in the vault that leads nowhere"},
      {"Ghost", "that link, in another case"},
  };
  for (const Road& road : write_roads()) {
    Names w;
    const auto before = listing(w.v.vault.root());
    for (const Case& c : refused) {
      SCOPED_TRACE(std::string(road.label) + " x " + c.name + " (" + c.why + ")");
      const http::Response r = w.send(road, c.name);
      EXPECT_GE(r.status, 400) << r.body;
      EXPECT_LT(r.status, 500) << r.body;
      EXPECT_EQ(listing(w.v.vault.root()), before);
    }
    std::ifstream in(w.outside.path() + "/s.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# S\n\noutside text\n");
  }
}

TEST(PageNames, BothSaveRoadsWriteTheFileTheIndexHolds) {
  for (const bool collab : {false, true}) {
    for (const Road& road : write_roads()) {
      if (std::string(road.label) == "live-editing socket" || std::string(road.label) == "editor save") continue;
      for (const char* name : {"Secret", "SECRET", "secret"}) {
        SCOPED_TRACE(std::string(road.label) + " x " + name + (collab ? " (collaborative)" : ""));
        Names w(collab);
        const http::Response r = w.send(road, name);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(w.v.vault.read("secret.md"), "written\n");
        EXPECT_FALSE(stdfs::exists(w.v.vault.path("Secret.md")));
        EXPECT_FALSE(stdfs::exists(w.v.vault.path("SECRET.md")));
        // A file made since the index was built is found the same way.
        w.v.vault.write("fresh.md", "# Fresh\n");
        const http::Response fresh = w.send(road, std::string(name) == "secret" ? "fresh" : "Fresh");
        EXPECT_LT(fresh.status, 300) << fresh.body;
        EXPECT_EQ(w.v.vault.read("fresh.md"), "written\n");
        EXPECT_FALSE(stdfs::exists(w.v.vault.path("Fresh.md")));
      }
    }
  }
}

// The refusal names the file and is the client's fault, on the page API
// by its code.
TEST(PageNames, ANameHeldByAFifoIsRefusedWithAClearError) {
  Names w;
  const http::Response api = w.send(write_roads()[1], "Fifo");
  EXPECT_EQ(api.status, 409) << api.body;
  EXPECT_NE(api.body.find("INVALID_PATH"), std::string::npos) << api.body;
  EXPECT_NE(api.body.find("Fifo.md is not a regular file"), std::string::npos) << api.body;
  const http::Response raw = w.send(write_roads()[0], "Fifo");
  EXPECT_EQ(raw.status, 409) << raw.body;
  EXPECT_EQ(raw.body, "Fifo.md is not a regular file; it is left as it is");
  struct ::stat st {};
  ASSERT_EQ(::lstat(w.v.vault.path("Fifo.md").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

constexpr const char* kCafe = "caf\xC3\xA9";        // composed
constexpr const char* kCafeApart = "cafe\xCC\x81";  // decomposed

// Each name as a path segment, the file in the vault (the exact bytes of
// its name) the write goes to, whether that file was there before, and
// the page API's answer (201 for a page the index did not hold).
struct Spelling {
  const char* segment;
  std::string file;
  bool exists;
  int api_status = 200;
};

const std::vector<Spelling>& spellings() {
  static const std::vector<Spelling> table = {
      // Made after the index was built: found on disk by the same rule.
      {"late-cafe%CC%81", std::string("late-") + kCafe + ".md", true, 201},
      {"30%25off", "30%off.md", true},
      {"100%25%20done", "100% done.md", true},
      {"a%2Bb", "a+b.md", true},
      {"My+Page", "My Page.md", true},
      {"My%20Page", "My Page.md", true},
      {"my-page", "My Page.md", true},
      {"caf%C3%A9", std::string(kCafe) + ".md", true},
      {"cafe%CC%81", std::string(kCafe) + ".md", true},
      {"CAFE%CC%81", std::string(kCafe) + ".md", true},
      {"CAF%C3%89", std::string(kCafe) + ".md", true},
      {"new%25page", "new%page.md", false, 201},
      {"c%2B%2B", "c++.md", false, 201},
      {"new%20cafe%CC%81", std::string("new ") + kCafeApart + ".md", false, 201},
  };
  return table;
}

// Names no road takes, whichever the road: each makes no file.
const std::vector<const char*>& faulty_names() {
  static const std::vector<const char*> table = {
      "a%0Ab", "a%0Db", "a%09b", "a%E2%80%AEb", "a%E2%81%A6b", "a%C2%85b", "a%7Fb", "a%E2%80%A8b", "a%1Bb",
  };
  return table;
}

// `s` as the inside of a JSON string: control bytes escaped, the rest as is.
std::string json_text(std::string_view s) {
  std::string out;
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += fmt::format("\\u{:04x}", static_cast<int>(c));
    else out += c;
  return out;
}

std::set<std::string> file_names(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string rel = stdfs::relative(e.path(), root).string();
    if (!rel.starts_with(".")) out.insert(rel);
  }
  return out;
}

const std::vector<std::string> kNamedPages = {"30%off.md", "100% done.md", "a+b.md", "My Page.md",
                                              std::string(kCafe) + ".md"};

TEST(PageNames, EachSpellingOfANameWritesTheFileItNamesOnEveryWriteRoad) {
  for (const bool collab : {false, true}) {
    for (const Road& road : write_roads()) {
      Names w(collab, kNamedPages);
      w.v.vault.write(std::string("late-") + kCafe + ".md", "old\n");
      const bool socket = std::string(road.label) == "live-editing socket";
      const bool api = std::string(road.label) == "page API create";
      for (const Spelling& c : spellings()) {
        SCOPED_TRACE(std::string(road.label) + " x " + c.segment + (collab ? " (collaborative)" : ""));
        if (c.exists) w.v.vault.write(c.file, "old\n");
        std::set<std::string> expected = file_names(w.v.vault.root());
        if (!socket) expected.insert(c.file);
        const http::Response r = w.send(road, c.segment);
        EXPECT_EQ(r.status, socket ? 101 : api ? c.api_status : 200) << r.body;
        EXPECT_EQ(file_names(w.v.vault.root()), expected);
        if (!socket) {
          EXPECT_EQ(w.v.vault.read(c.file), "written\n");
        }
      }
    }
  }
}

TEST(PageNames, ANameWithAControlOrBidiCharacterIsRefusedAlikeOnEveryRoad) {
  const std::vector<Road> reads = {
      {"page view",
       [](const std::string& n) {
         return Call{Method::Get, "/" + n};
       }},
      {"editor page",
       [](const std::string& n) {
         return Call{Method::Get, "/edit/" + n};
       }},
      {"page API read",
       [](const std::string& n) {
         return Call{Method::Get, "/api/pages/" + n};
       }},
      {"page API delete",
       [](const std::string& n) {
         return Call{Method::Delete, "/api/pages/" + n};
       }},
      {"page history",
       [](const std::string& n) {
         return Call{Method::Get, "/api/history/page/" + n};
       }},
      {"comments",
       [](const std::string& n) {
         return Call{Method::Get, "/api/comments/" + n};
       }},
      {"file diff",
       [](const std::string& n) {
         return Call{Method::Get, "/api/history/file-diff?commit=HEAD&slug=" + n};
       }},
      {"history restore",
       [](const std::string& n) {
         return Call{Method::Post,
                     "/api/history/restore",
                     {{"Content-Type", "application/json"}},
                     R"({"commit":"HEAD","slug":")" + json_text(text::percent_decode(n, text::Plus::space)) + "\"}"};
       }},
  };
  std::vector<Road> roads = write_roads();
  roads.insert(roads.end(), reads.begin(), reads.end());
  for (const bool collab : {false, true}) {
    Names w(collab);
    const std::set<std::string> before = file_names(w.v.vault.root());
    for (const Road& road : roads)
      for (const char* name : faulty_names()) {
        SCOPED_TRACE(std::string(road.label) + " x " + name + (collab ? " (collaborative)" : ""));
        const http::Response r = w.send(road, name);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_NE(r.body.find("page name holds the "), std::string::npos) << r.body;
        EXPECT_EQ(file_names(w.v.vault.root()), before);
      }
    // One text, whichever the road.
    const http::Response raw = w.send(write_roads()[0], "a%E2%80%AEb");
    EXPECT_EQ(raw.body, "page name holds the bidirectional control U+202E");
    const http::Response api = w.send(write_roads()[1], "a%0Ab");
    EXPECT_NE(api.body.find("\"INVALID_PATH\""), std::string::npos) << api.body;
    EXPECT_NE(api.body.find("page name holds the control character U+000A"), std::string::npos) << api.body;
  }
}

}  // namespace
}  // namespace skav::web

namespace skav::web {
namespace {

// A new page's name may not read as another one: a character shown as
// nothing, or white space at either end of the name or a folder's, gets the
// 400 a control character gets, on the roads that make pages. A page
// already there under such a name is still read and saved.
TEST(PageNames, ANewNameThatReadsAsAnotherIsRefused) {
  struct Case {
    const char* segment;
    const char* fault;  // nullptr: made
  };
  const Case cases[] = {
      {"%EF%BB%BFNote", "page name holds the invisible character U+FEFF"},
      {"No%E2%80%8Dte", "page name holds the invisible character U+200D"},
      {"No%E2%80%8Cte", "page name holds the invisible character U+200C"},
      {"No%E2%80%8Bte", "page name holds the invisible character U+200B"},
      {"No%E2%81%A0te", "page name holds the invisible character U+2060"},
      {"No%C2%ADte", "page name holds the invisible character U+00AD"},
      {"Note%20", "page name ends with white space"},
      {"%20Note", "page name starts with white space"},
      {"Note%C2%A0", "page name ends with white space"},
      {"dir%20/Note", "folder name ends with white space"},
      {"My%20Note", nullptr},
      {"%E2%9D%A4%EF%B8%8F%20Heart", nullptr},  // a variation selector picks the emoji's look
  };
  // The socket makes a page it opens on at its first flush.
  const std::vector<Road> makers = {write_roads()[0], write_roads()[1], write_roads()[2], write_roads()[3]};
  for (const bool collab : {false, true}) {
    for (const Road& road : makers) {
      for (const Case& c : cases) {
        Names w(collab);
        SCOPED_TRACE(std::string(road.label) + " x " + c.segment + (collab ? " (collaborative)" : ""));
        const std::set<std::string> before = file_names(w.v.vault.root());
        const http::Response r = w.send(road, c.segment);
        if (!c.fault) {
          EXPECT_LT(r.status, 300) << r.body;
          continue;
        }
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_NE(r.body.find(c.fault), std::string::npos) << r.body;
        EXPECT_EQ(file_names(w.v.vault.root()), before);
      }
    }
  }
  // A file already named so is still a page to save.
  Names w(false, {"Old .md"});
  const http::Response saved = w.send(write_roads()[0], "Old%20");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(w.v.vault.read("Old .md"), "written\n");
}

}  // namespace
}  // namespace skav::web
