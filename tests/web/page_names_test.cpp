// One page for a name in any letter case, on every write road: a name
// that differs from a file only in case stands for that file (its link
// out of the vault refused, its text written in place), never for a second
// file beside it; and a name something other than a regular file holds (a
// FIFO, a link that leads nowhere) is refused, never replaced by a page.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
      {"browser save", [](const std::string& n) { return Call{Method::Put, "/" + n, {}, "written\n"}; }},
      {"page API create",
       [](const std::string& n) { return Call{Method::Put, "/api/pages/" + n, {{"X-Create", "true"}}, "written\n"}; }},
      {"live-editing socket", [](const std::string& n) { return Call{Method::Get, "/ws/edit/" + n}; }},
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

  explicit Names(bool collab = false) : v(collab) {
    v.vault.write("secret.md", "# Secret\n\nold text\n");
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
      if (std::string(road.label) == "live-editing socket") continue;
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

}  // namespace
}  // namespace skav::web
