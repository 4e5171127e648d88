// Nothing of a page hidden from a reader reaches that reader: every GET
// route of the table, asked by the reader of a hidden-mode vault in which
// "Xenolith" (linked from "Public") is hidden from them, answers without
// its name or its text, and the page itself answers as a missing page
// does.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/text.hpp"
#include "collab_fixture.hpp"

namespace skav::web {
namespace {

using http::Method;
using testing::CollabVault;
using testing::send;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

struct Reader {
  CollabVault v;
  http::Router app = build_app(v.state, {});
  std::string cookie = "skav_session=" + v.sign_in("reader-1");

  http::Response get(const std::string& path) {
    return send(app, Method::Get, path, {{"Cookie", cookie}, {"Accept", "text/html"}});
  }
};

// Each GET path of the route table with its captures naming the public
// page, and the queries that could name the hidden one.
std::vector<std::string> every_get_path() {
  std::vector<std::string> out;
  for (const RouteRow& row : route_table()) {
    if (row.method != Method::Get) continue;
    std::string path(row.path);
    for (const char* capture : {"{*slug}", "{*path}", "{name}"})
      if (auto at = path.find(capture); at != std::string::npos) path.replace(at, std::string(capture).size(), "Public");
    out.push_back(path);
  }
  for (const char* extra :
       {"/Public/", "/Public/index.md", "/Other/", "/tag-cloud", "/_history", "/Public/_history", "/api/search?q=quokka",
        "/api/search?q=xenolith", "/api/history/page/Public", "/api/acl/explain?page=public&action=read",
        "/_static/theme.css", "/preview/Public"})
    out.push_back(extra);
  return out;
}

TEST(NoLeak, NoRouteShowsAHiddenPageToItsReader) {
  Reader r;
  for (const std::string& path : every_get_path()) {
    const http::Response res = r.get(path);
    const std::string body = lower(res.body);
    EXPECT_EQ(body.find("xenolith"), std::string::npos) << path << " answered " << res.status;
    EXPECT_EQ(body.find("quokka"), std::string::npos) << path << " answered " << res.status;
    for (const auto& f : res.headers.fields()) EXPECT_EQ(lower(f.value).find("xenolith"), std::string::npos) << path;
  }
}

TEST(NoLeak, AHiddenPageAnswersAsAMissingOneDoes) {
  Reader r;
  for (const auto& [hidden, missing] : std::vector<std::pair<std::string, std::string>>{
           {"/Xenolith/", "/Nowhere1/"}, {"/xenolith", "/nowhere1"}, {"/Xenolith/index.md", "/Nowhere1/index.md"}}) {
    const http::Response h = r.get(hidden);
    const http::Response m = r.get(missing);
    EXPECT_EQ(h.status, m.status) << hidden;
    EXPECT_EQ(replace_all(replace_all(h.body, "Xenolith", "Nowhere1"), "xenolith", "nowhere1"), m.body) << hidden;
  }
}

// Until the views ask the access gate, collaborative mode leaves them
// closed rather than showing every page to every reader.
TEST(NoLeak, TheViewsStayClosedInCollaborativeMode) {
  Reader r;
  for (const char* path : {"/Public/", "/Public/index.md", "/_static/sidebar-tree.js", "/_history"})
    EXPECT_EQ(r.get(path).status, 501) << path;
}

}  // namespace
}  // namespace skav::web
