// The live editor page against the stand-in server: it connects, is
// read-only until the first sync, sends local changes as versioned splice
// batches and its caret as presence, applies remote splices without
// echoing them, draws peers as text, announces
// merges, survives a dropped connection with a fresh ticket and saves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "base/fs/fs.hpp"
#include "base/proc/proc.hpp"
#include "fixture.hpp"
#include "support/browser.hpp"
#include "support/child_output.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string compact(const json::Value& v) {
  auto t = json::to_compact(v);
  return t ? *t : "(unwritable)";
}

const json::Value& at(const json::Value& v, const char* key) {
  static const json::Value none;
  const json::Value* f = v.find(key);
  return f ? *f : none;
}

// The editor page of notes/idea as a real server's browser gets it: an
// empty starting text, so everything comes over the page's socket.
void add_live_editor_page(ThemeSite& s) {
  s.add("edit/notes/idea.html",
        engine::render_editor(
            s.renderer(), s.site(),
            {.page_title = "Idea",
             .page_slug = "notes/idea",
             .breadcrumbs = ctx::breadcrumbs("notes/idea"),
             .editor_json =
                 R"({"slug":"notes/idea","ticket":"t","content":"","user_name":"anonymous","csrf_token":""})"}));
}

TEST(LiveEditor, EditsPresenceMergesReconnectAndSave) {
  SKAV_REQUIRE_BROWSER();
  ThemeSite s("default");
  const std::vector<ctx::Breadcrumb> crumbs = ctx::breadcrumbs("notes/idea");
  s.add(
      "edit/notes/idea.html",
      engine::render_editor(
          s.renderer(), s.site(),
          {.page_title = "Idea",
           .page_slug = "notes/idea",
           .breadcrumbs = crumbs,
           .editor_json =
               R"({"slug":"notes/idea","ticket":"first","content":"hello world\n\u003c/script>\u003cscript>__skav_trap(9)\u003c/script>\n","user_name":"Ada","csrf_token":"c"})"}));
  auto server = start_standin(s.root(), "hello world\n</script><script>__skav_trap(9)</script>\n");
  ASSERT_TRUE(server);
  const auto reports =
      open_in_browser({server->base + "edit/notes/idea.html"},
                      {.eval = read_file(std::string(SKAV_SOURCE_DIR) + "/tests/theme_browser/editor_scenario.js")});
  ASSERT_EQ(reports.size(), 1u);
  const auto& rep = reports[0];
  EXPECT_TRUE(rep.page_errors.empty()) << rep.page_errors.front();
  EXPECT_TRUE(rep.executed.empty()) << rep.executed.front();
  const json::Value& out = rep.eval;
  ASSERT_TRUE(out.is_object());
  ASSERT_EQ(out.find("error"), nullptr) << at(out, "error").as_string();

  EXPECT_EQ(at(out, "initial").as_string(), "hello world\n</script><script>__skav_trap(9)</script>\n");
  // The op names the version it is based on and the editor's client id.
  EXPECT_EQ(compact(at(out, "typed")),
            R"([{"client_id":"<id>","ops":[{"action":"splice","del":0,"pos":0,"text":"X"}],"type":"op","version":0},)"
            R"({"cursor":{"head":1,"index":1},"name":"Ada","type":"presence"}])");
  EXPECT_EQ(at(out, "batchLength").to_double(), 3);
  EXPECT_TRUE(at(out, "batchReplays").as_bool());
  EXPECT_TRUE(at(out, "remoteApplied").as_bool());
  EXPECT_EQ(at(out, "echoed").to_double(), 0);

  EXPECT_EQ(at(out, "chip").as_string(), "<b onclick=__skav_trap(1)>Bob</b>");
  EXPECT_EQ(at(out, "chipElements").to_double(), 0);
  EXPECT_EQ(at(out, "caretName").as_string(), "<b onclick=__skav_trap(1)>Bob</b>");
  EXPECT_TRUE(at(out, "selectionMarks").as_bool());

  // Newest first: the agent's notice, then the external one.
  const auto& notices = at(out, "notices").as_array();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(at(notices[0], "text").as_string(),
            "\U0001F916 [<i>bot</i>] made changes \u2014 <img src=x onerror=__skav_trap(2)>");
  EXPECT_TRUE(at(notices[0], "review").as_bool());
  EXPECT_EQ(at(notices[1], "text").as_string(), "\U0001F4DD [External] made changes \u2014 content updated");
  EXPECT_EQ(at(notices[1], "bold").as_string(), "[External]");
  EXPECT_FALSE(at(notices[1], "review").as_bool());

  EXPECT_EQ(at(out, "peersAfterDrop").to_double(), 0);
  EXPECT_TRUE(at(out, "reconnectSeen").as_bool());
  EXPECT_EQ(compact(at(out, "tickets")), R"(["first","fresh-1"])");

  const auto& saves = at(out, "saves").as_array();
  ASSERT_GE(saves.size(), 2u);
  for (const auto& save : saves) {
    EXPECT_EQ(at(save, "path").as_string(), "/notes/idea/");
    EXPECT_EQ(at(save, "type").as_string(), "text/plain; charset=utf-8");
    EXPECT_EQ(at(save, "csrf").as_string(), "c");
    EXPECT_EQ(at(save, "body").as_string(), at(out, "final").as_string());
    // Everything typed was confirmed before the save: it names the version
    // the stand-in is at, and the editor.
    EXPECT_EQ(at(save, "version").as_string(), at(save, "pageVersion").as_string());
    EXPECT_TRUE(at(save, "client").as_string().starts_with("ed-"));
  }
  EXPECT_TRUE(at(out, "textAfterSave").as_bool());
  EXPECT_EQ(compact(at(out, "deleteEnabled")), "[false,true,true]");
}

// Two Chromium pages on one page of `skav serve` (the editor page itself
// from the stand-in, whose websocket goes to the real server) type at once
// through real key presses: both press Enter at the end of one line and type
// a line each, which both end whole; then random edits, and one of them
// offline while both type 15 words: both end with the server's text and
// nothing typed offline is lost.
TEST(LiveEditor, TwoBrowsersTypingAtOnceConvergeWithTheServer) {
  SKAV_REQUIRE_BROWSER();
  TempDir vault;
  const std::string text = "# Idea\n\nfirst line with some words\nsecond line with more words\n";
  std::filesystem::create_directories(vault / "notes");
  std::ofstream(vault / "notes/idea.md") << text;
  ServeProcess serve(vault.path());
  const auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();

  ThemeSite s("default");
  add_live_editor_page(s);
  auto standin = start_standin(s.root(), "", *port);
  ASSERT_TRUE(standin);
  proc::Command node("node");
  node.args({std::string(SKAV_SOURCE_DIR) + "/tests/browser/live_two_editors.mjs",
             standin->base + "edit/notes/idea.html", std::to_string(*port), "notes/idea", "500"});
  node.timeout(std::chrono::seconds(220));
  auto r = node.run();
  ASSERT_TRUE(r);
  auto out = json::from_text<json::Value>(r->out);
  ASSERT_TRUE(out) << r->out << r->err;
  // How long each step took and how many edits the time allowed, for a slow run.
  std::cerr << "phases " << compact(at(*out, "phases")) << " edits " << compact(at(*out, "edits")) << "\n";
  EXPECT_EQ(compact(at(*out, "errors")), "[]");
  EXPECT_EQ(compact(at(*out, "linesWhole")), "[true,true]") << compact(at(*out, "linesText"));
  EXPECT_EQ(compact(at(*out, "equal")), "[true,true]") << r->out;
  EXPECT_EQ(compact(at(*out, "lost")), "[]");
  EXPECT_EQ(compact(at(*out, "typedOffline")), "[15,15]");
  serve.interrupt();
  serve.wait_exit();
}

// The page's file changed outside while a Chromium editor has the page
// open: the change reaches the editor's text, beside the line it had.
TEST(LiveEditor, AnOutsideEditReachesTheOpenEditor) {
  SKAV_REQUIRE_BROWSER();
  TempDir vault;
  std::filesystem::create_directories(vault / "notes");
  std::ofstream(vault / "notes/idea.md") << "# Idea\n\nfirst line\n";
  ServeProcess serve(vault.path());
  const auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  ASSERT_TRUE(serve.wait_err("fs-watch: watching ")) << serve.err();

  ThemeSite s("default");
  add_live_editor_page(s);
  auto standin = start_standin(s.root(), "", *port);
  ASSERT_TRUE(standin);
  proc::Command node("node");
  node.args({std::string(SKAV_SOURCE_DIR) + "/tests/browser/outside_edit_page.mjs",
             standin->base + "edit/notes/idea.html", "written outside"});
  node.stdin_mode(proc::Stdio::Null).stderr_mode(proc::Stdio::Null);
  PipedChild browser(std::move(node));
  ASSERT_TRUE(browser.out().wait_until([](const std::string& out) { return out.find("READY\n") != std::string::npos; }))
      << browser.out().text();
  ASSERT_TRUE(fs::write_file_atomic(vault / "notes/idea.md", "# Idea\n\nfirst line\n\nwritten outside\n"));
  const std::string printed = browser.finish();
  auto out = json::from_text<json::Value>(printed.substr(printed.find("READY\n") + 6));
  ASSERT_TRUE(out) << printed;
  EXPECT_EQ(compact(at(*out, "errors")), "[]");
  EXPECT_TRUE(at(*out, "arrived").as_bool()) << serve.err();
  EXPECT_EQ(at(*out, "text").as_string(), "# Idea\n\nfirst line\n\nwritten outside\n");
  serve.interrupt();
  serve.wait_exit();
}

}  // namespace
}  // namespace skav::testing
