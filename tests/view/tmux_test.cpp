// The viewer as a user meets it: the built skav in a tmux pane, keys sent
// with send-keys and the screen read back with capture-pane.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/text/text.hpp"
#include "support/run_skav.hpp"
#include "view/app_fixture.hpp"

namespace skav::view {
namespace {

using testing::VaultDir;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class Pane {
 public:
  Pane() : socket_("skav-view-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)) {
    tmux("-f /dev/null new-session -d -s t -x 120 -y 40 " +
         quoted("env -u NO_COLOR -u SKAV_DIR TERM=xterm-256color PS1='$ ' sh"));
  }
  ~Pane() { tmux("kill-server"); }
  std::string tmux(const std::string& args) const { return shell("tmux -L " + socket_ + " " + args + " 2>&1"); }
  void type(const std::string& text) const { tmux("send-keys -t t -l " + quoted(text)); }
  void keys(const std::string& names) const { tmux("send-keys -t t " + names); }
  void line(const std::string& command) const {
    type(command);
    keys("Enter");
  }
  std::string screen() const { return tmux("capture-pane -p -t t"); }
  std::string styled_screen() const { return tmux("capture-pane -e -p -t t"); }
  std::string title() const { return tmux("display-message -p -t t '#{pane_title}'"); }
  // Waits until the screen shows `text`.
  bool shows(const std::string& text, int timeout_ms = 15000) const {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static inline int counter_ = 0;
  std::string socket_;
};

bool have_tmux() { return shell("command -v tmux").find("tmux") != std::string::npos; }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `stty -a` run in the pane after the viewer has gone.
std::string stty_after(const Pane& pane, const std::string& dir) {
  const std::string file = dir + "/stty.txt";
  // The marker's typed form differs from what it prints.
  pane.line("stty -a > " + quoted(file) + "; echo stty-$((40+2))");
  EXPECT_TRUE(pane.shows("stty-42")) << pane.screen();
  return read_file(file);
}

void expect_cooked(const std::string& stty) {
  EXPECT_NE(stty.find(" icanon"), std::string::npos) << stty;
  EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
  EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
  EXPECT_EQ(stty.find("-isig"), std::string::npos) << stty;
}

class ViewTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    v.page("Home", "# Home\nSee [[Alpha]] and [[Missing]].\n");
    v.page("Alpha", "# Alpha\nBack to [[Home]].\n");
    v.page("Beta", "# Beta page\n");
    v.page("Evil", "\x1b]2;HACKED\x07\x1b]0;HACKED\x07\x1b[41mRED\x1b[0m and \x1b[?1049l gone\n");
  }
  std::string view(const std::string& args) const {
    return std::string(SKAV_BINARY) + " view --dir " + quoted(v.root()) + " " + args;
  }
  VaultDir v;
};

TEST_F(ViewTmux, FollowLinkSearchGoBackAndQuitToACookedTerminal) {
  Pane pane;
  pane.line(view("Home") + "; echo exit-$?");
  ASSERT_TRUE(pane.shows(" skav view │ Home │ 2 links │")) << pane.screen();
  EXPECT_TRUE(pane.shows("See [[Alpha]][1] and [[Missing]]![2]."));
  EXPECT_TRUE(pane.shows("[2] Missing (dead link)"));
  pane.keys("Tab");
  ASSERT_TRUE(pane.shows("│ [1] Alpha 2 links")) << pane.screen();
  pane.keys("Enter");
  ASSERT_TRUE(pane.shows(" skav view │ Alpha │")) << pane.screen();
  EXPECT_TRUE(pane.shows("Back to [[Home]][1]."));
  pane.type("[");
  ASSERT_TRUE(pane.shows(" skav view │ Home │")) << pane.screen();
  pane.type("/");
  ASSERT_TRUE(pane.shows("page search")) << pane.screen();
  pane.type("bet");
  ASSERT_TRUE(pane.shows("▶ Beta")) << pane.screen();
  pane.keys("Enter");
  ASSERT_TRUE(pane.shows(" skav view │ Beta │")) << pane.screen();
  pane.type("?");
  ASSERT_TRUE(pane.shows("Key Bindings")) << pane.screen();
  pane.type("q");
  ASSERT_TRUE(pane.shows("exit-0")) << pane.screen();
  // The fresh vault had no index: said once, on the normal screen.
  const std::string normal = pane.screen();
  EXPECT_EQ(normal.find("Building index…"), normal.rfind("Building index…"));
  EXPECT_NE(normal.find("Building index…"), std::string::npos);
  expect_cooked(stty_after(pane, v.root()));
}

// A link to a heading of the shown page is a link to the page, as `check`
// counts it: numbered, never drawn dead.
TEST_F(ViewTmux, ALinkToAHeadingOfThePageItselfIsNotDead) {
  v.page("Guide", "# Guide\n## Intro\nJump to [[#Intro]] or [[Alpha]].\n");
  Pane pane;
  pane.tmux("resize-window -t t -x 200 -y 50");
  pane.line(view("Guide") + "; echo exit-$?");
  ASSERT_TRUE(pane.shows(" skav view │ Guide │ 2 links │")) << pane.screen();
  EXPECT_TRUE(pane.shows("Jump to [[#Intro]][1] or [[Alpha]][2].")) << pane.screen();
  EXPECT_TRUE(pane.shows("[1] Guide")) << pane.screen();
  const std::string screen = pane.screen();
  EXPECT_EQ(screen.find("(dead link)"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("![1]"), std::string::npos) << screen;
  pane.type("q");
  ASSERT_TRUE(pane.shows("exit-0")) << pane.screen();
}

// An embed of an image the vault holds, and a link in another letter
// case, are live as `check` counts them: on a viewer over the load, and on
// one whose first frame came from the start table once the load is in.
TEST_F(ViewTmux, AnImageEmbedIsNotDrawnDead) {
  v.write("img/image-6.png", "png");
  v.page("Shots", "# Shots\n![[image-6.png]] and [[alpha]].\n");
  Pane pane;
  pane.tmux("resize-window -t t -x 200 -y 50");
  const auto live = [&](const std::string& marker) {
    pane.line("clear; " + view("Shots") + "; echo " + marker + "-$((0+$?))");
    ASSERT_TRUE(pane.shows(" skav view │ Shots │ 2 links │")) << pane.screen();
    // A key is handled only once the load is in, and redraws the frame.
    pane.type("g");
    EXPECT_TRUE(pane.shows("![[image-6.png]][1] and [[alpha]][2].")) << pane.screen();
    EXPECT_TRUE(pane.shows("[2] Alpha")) << pane.screen();
    std::string screen = pane.screen();
    for (int waited = 0; waited < 15000 && screen.find("(dead link)") != std::string::npos; waited += 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      screen = pane.screen();
    }
    EXPECT_EQ(screen.find("(dead link)"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("![1]"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("![2]"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[1] image-6.png"), std::string::npos) << screen;
    pane.type("1");
    EXPECT_TRUE(pane.shows("an attachment, not a page")) << pane.screen();
    pane.type("q");
    ASSERT_TRUE(pane.shows(marker + "-0")) << pane.screen();
  };
  live("loaded");
  ASSERT_TRUE(std::filesystem::exists(v.root() + "/.skav/view.start"));
  live("table");
}

// Two language folders share page names: a page opened by its path, its
// card and the link followed are those of the page's own folder, and the
// history comes back to the same files.
TEST_F(ViewTmux, ALinkToANameTwoFoldersShareOpensTheFileInThePagesOwnFolder) {
  for (const char* lang : {"en", "fr"}) {
    const std::string l = lang;
    v.page_file(l + "/Guide.md", "# Guide\nguide-" + l + " [[Setup]]\n");
    v.page_file(l + "/Setup.md", "# Setup\nsetup-" + l + "-body\n");
  }
  Pane pane;
  pane.tmux("resize-window -t t -x 200 -y 50");
  for (const std::string l : {"en", "fr", "en"}) {
    pane.line("clear; " + view(l + "/Guide") + "; echo exit-$((0+$?))");
    ASSERT_TRUE(pane.shows(" skav view │ Guide │ 1 link")) << pane.screen();
    // A key is handled once the load is in, and redraws the frame.
    pane.type("g");
    ASSERT_TRUE(pane.shows("guide-" + l + " [[Setup]][1]")) << pane.screen();
    EXPECT_TRUE(pane.shows("setup-" + l + "-body")) << pane.screen();  // the card
    pane.type("1");
    ASSERT_TRUE(pane.shows(" skav view │ Setup │")) << pane.screen();
    EXPECT_TRUE(pane.shows("setup-" + l + "-body")) << pane.screen();
    const std::string other = l == "en" ? "fr" : "en";
    EXPECT_EQ(pane.screen().find("setup-" + other), std::string::npos) << pane.screen();
    pane.type("[");
    ASSERT_TRUE(pane.shows("guide-" + l + " [[Setup]][1]")) << pane.screen();
    pane.type("]");
    ASSERT_TRUE(pane.shows(" skav view │ Setup │")) << pane.screen();
    EXPECT_TRUE(pane.shows("setup-" + l + "-body")) << pane.screen();
    pane.type("q");
    ASSERT_TRUE(pane.shows("exit-0")) << pane.screen();
  }
}

TEST_F(ViewTmux, ThePickerChoosesAPageForANameThatMatchesNothing) {
  Pane pane;
  pane.line(view("Alphaa") + "; echo exit-$?");
  ASSERT_TRUE(pane.shows("1. Alpha")) << pane.screen();
  EXPECT_TRUE(pane.shows("Select [1-4] or q to quit:"));  // capture-pane drops trailing blanks
  pane.type("7");
  pane.type("1");
  ASSERT_TRUE(pane.shows(" skav view │ Alpha │")) << pane.screen();
  pane.type("q");
  ASSERT_TRUE(pane.shows("exit-0"));
  pane.line("clear; echo again-$((1+1)); " + view("Alphaa") + "; echo quit-$?");
  ASSERT_TRUE(pane.shows("again-2")) << pane.screen();
  ASSERT_TRUE(pane.shows("Select [1-4]")) << pane.screen();
  pane.type("q");
  ASSERT_TRUE(pane.shows("quit-0")) << pane.screen();
  expect_cooked(stty_after(pane, v.root()));
}

TEST_F(ViewTmux, SigtermLeavesACookedTerminal) {
  Pane pane;
  const std::string pid_file = v.root() + "/pid";
  pane.line("sh -c " + quoted("echo $$ > " + quoted(pid_file) + "; exec " + view("Home")) + "; echo exit-$?");
  ASSERT_TRUE(pane.shows(" skav view │ Home │")) << pane.screen();
  const int pid = std::stoi(read_file(pid_file));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(pane.shows("exit-143")) << pane.screen();
  EXPECT_EQ(pane.screen().find("skav view │"), std::string::npos);  // the alternate screen is gone
  expect_cooked(stty_after(pane, v.root()));
}

// The window closes under a running viewer. The shells ignore the hang-up
// and stay (one of them to record how the viewer ended), so no signal comes:
// the viewer is left with a terminal that no longer reads or writes.
TEST_F(ViewTmux, AClosedWindowEndsTheViewerWithoutAWord) {
  const std::string err = v.root() + "/err.txt";
  const std::string status = v.root() + "/status.txt";
  {
    Pane pane;
    pane.line("trap '' HUP");
    // Indexed first, so that the viewer itself has nothing to say.
    pane.line("sh -c " + quoted(std::string(SKAV_BINARY) + " index --dir " + quoted(v.root()) + " >/dev/null 2>&1; " +
                                view("Home") + " 2>" + quoted(err) + "; echo $? > " + quoted(status)));
    ASSERT_TRUE(pane.shows(" skav view │ Home │")) << pane.screen();
    pane.tmux("kill-server");
  }
  std::string ended;
  for (int waited = 0; waited < 15000 && ended.empty(); waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = read_file(status);
  }
  EXPECT_EQ(ended, "0\n");
  EXPECT_EQ(read_file(err), "");
}

TEST_F(ViewTmux, APageOfEscapeSequencesChangesNeitherTitleNorColours) {
  Pane pane;
  const std::string title = pane.title();
  pane.line(view("Evil"));
  ASSERT_TRUE(pane.shows("␛]2;HACKED␇␛]0;HACKED␇␛[41mRED␛[0m and ␛[?1049l gone")) << pane.screen();
  EXPECT_EQ(pane.title(), title);
  // No red background reached the pane: the only "41m" is the stand-in text.
  const std::string styled = pane.styled_screen();
  EXPECT_EQ(styled.find("\x1b[41"), std::string::npos);
  EXPECT_EQ(styled.find(";41m"), std::string::npos);
  EXPECT_EQ(styled.find(";41;"), std::string::npos);
  pane.type("q");
}

TEST_F(ViewTmux, RefusalsGiveTheirMessageAndStatus) {
  Pane pane;
  pane.line(std::string(SKAV_BINARY) + " view --dir /nonexistent/vault; echo exit-$?");
  ASSERT_TRUE(pane.shows("exit-1")) << pane.screen();
  EXPECT_TRUE(pane.shows("Cannot resolve vault directory: /nonexistent/vault"));
  pane.line("clear; " + std::string(SKAV_BINARY) + " --no-input view --dir " + quoted(v.root()) +
            " Nope; echo nope-$?");
  ASSERT_TRUE(pane.shows("nope-1")) << pane.screen();
  EXPECT_TRUE(pane.shows("Page not found: 'Nope' (--no-input set; skipping picker)"));
  pane.line("clear; " + std::string(SKAV_BINARY) + " --no-input view --dir " + quoted(v.root()) + "; echo none-$?");
  ASSERT_TRUE(pane.shows("none-1")) << pane.screen();
  EXPECT_TRUE(pane.shows("No page specified (--no-input set; picker disabled)"));
}

// After an index the first frame comes from the start table a viewer
// left; what changed since (without an index) shows once the load behind
// it arrives, as a viewer without the table shows it.
TEST_F(ViewTmux, AFirstFrameFromTheStartTableGivesWayToTheLoad) {
  Pane pane;
  const std::string index = std::string(SKAV_BINARY) + " index --dir " + quoted(v.root()) + " >/dev/null 2>&1; ";
  const std::string table = v.root() + "/.skav/view.start";
  pane.line(index + view("Home") + "; echo exit-$((0+$?))");
  ASSERT_TRUE(pane.shows(" skav view │ Home │ 2 links │")) << pane.screen();
  pane.type("q");
  ASSERT_TRUE(pane.shows("exit-0")) << pane.screen();
  ASSERT_TRUE(std::filesystem::exists(table));

  v.page("Beta", "# Beta page\nSee [[Home]].\n");
  v.page("Missing", "# Missing\nfound\n");
  const auto settled = [&](const std::string& marker) {
    pane.line("clear; " + view("Home") + "; echo " + marker + "-$((0+$?))");
    EXPECT_TRUE(pane.shows("← Beta")) << pane.screen();
    EXPECT_TRUE(pane.shows("[2] Missing")) << pane.screen();
    const std::string screen = pane.screen();
    pane.type("q");
    EXPECT_TRUE(pane.shows(marker + "-0")) << pane.screen();
    return screen;
  };
  const std::string from_table = settled("stale");
  EXPECT_NE(from_table.find("← 2 backlinks"), std::string::npos) << from_table;
  EXPECT_EQ(from_table.find("(dead link)"), std::string::npos) << from_table;
  std::filesystem::remove(table);
  EXPECT_EQ(settled("loaded"), from_table);
}

// The table names one Alpha; the load finds two pages of that name, so the
// viewer gives way to the picker as it would have without the table.
TEST_F(ViewTmux, AStartTheLoadNoLongerAgreesWithGoesToThePicker) {
  Pane pane;
  const std::string index = std::string(SKAV_BINARY) + " index --dir " + quoted(v.root()) + " >/dev/null 2>&1; ";
  pane.line(index + view("Alpha") + "; echo exit-$((0+$?))");
  ASSERT_TRUE(pane.shows(" skav view │ Alpha │")) << pane.screen();
  pane.type("q");
  ASSERT_TRUE(pane.shows("exit-0")) << pane.screen();
  v.write("sub/alpha.md", "# another alpha\n");
  pane.line("clear; " + view("Alpha") + "; echo again-$((0+$?))");
  ASSERT_TRUE(pane.shows("Select [1-")) << pane.screen();
  pane.type("1");
  ASSERT_TRUE(pane.shows(" skav view │ ")) << pane.screen();
  pane.type("q");
  ASSERT_TRUE(pane.shows("again-0")) << pane.screen();
  expect_cooked(stty_after(pane, v.root()));
}

// Wide text as real vaults hold it, at pane widths that put a wide
// character on the cut column: links in code are no links, card text is
// cut between characters, nothing crosses the divider, and a card of a
// page with frontmatter shows its text.
TEST_F(ViewTmux, WideTextCardsStayInTheirPaneAndCodeLinksAreNotNumbered) {
  std::string long_jp;
  for (int i = 0; i < 6; ++i) long_jp += "これは空白を含まない長い日本語の段落です同期と共有の設定の説明が続きます。";
  std::string edge;
  for (int k = 0; k < 6; ++k)
    edge += std::string(static_cast<std::size_t>(k), 'a') + "同期同期同期同期同期同期同期同期同期同期同期同期同期\n";
  v.page("Wide",
         "---\ntitle: 同期\n---\nInline `[[Code Link]]` and [[長文]] [[表]].\n```\n[[Block Link]]\n```\n"
         "- [[見出し]] [[混在]] [[前付け]] [[境界]] [[タブ]]\n");
  v.page("長文", "- " + long_jp + "\n- 二つ目も" + long_jp + "\n");
  v.page("表", "| 列 | 説明 |\n|---|---|\n| 同期 | " + long_jp + " |\n");
  v.page("見出し", "# 見出し：" + long_jp + "\n");
  v.page("混在",
         "Sync同期settings設定ABC日本語abc \u26A0\uFE0F \U0001F44D\U0001F3FD Sync同期settings設定ABC日本語abc "
         "\u2764\uFE0F Sync同期settings設定\n");
  v.page("前付け", "---\ntitle: 同期\n---\n本文の最初の行です。" + long_jp + "\n");
  v.page("境界", edge);
  v.page("タブ", "\t同期\tタブ\t混在\t" + long_jp + "\n");
  for (int width : {81, 100, 133}) {
    Pane pane;
    pane.tmux("resize-window -t t -x " + std::to_string(width) + " -y 40");
    pane.line(view("Wide") + "; echo exit-$((0+$?))");
    ASSERT_TRUE(pane.shows(" skav view │ Wide │ 7 links │")) << pane.screen();
    EXPECT_TRUE(pane.shows("本文の最初の行です")) << pane.screen();
    for (const std::string& keys : {std::string(), std::string("Tab j j j")}) {
      if (!keys.empty()) {
        pane.keys(keys);
        ASSERT_TRUE(pane.shows("│ [4] ")) << pane.screen();
      }
      const std::string screen = pane.screen();
      EXPECT_NE(screen.find("Inline `[[Code Link]]` and [[長文]][1]"), std::string::npos) << screen;
      EXPECT_EQ(screen.find("\xef\xbf\xbd"), std::string::npos) << screen;  // U+FFFD: a cut character
      // Every row but the status line: within the pane, the divider at one
      // column, and a card's rule only right of it.
      std::istringstream rows(screen);
      std::string row;
      std::optional<std::size_t> divider;
      for (int y = 0; y < 39 && std::getline(rows, row); ++y) {
        EXPECT_LE(text::display_width(row), static_cast<std::size_t>(width)) << y << ": " << row;
        const std::size_t bar = row.find("│");
        // A connector crosses the gutter's three columns, "═" the focused one.
        const std::size_t joint = std::min(row.find("─"), row.find("═"));
        const std::size_t at = std::min(bar, joint);
        ASSERT_NE(at, std::string::npos) << y << ": " << row;
        const std::size_t column = text::display_width(row.substr(0, at));
        if (!divider) divider = column + (at == joint ? 1 : 0);
        EXPECT_EQ(column + (at == joint ? 1 : 0), *divider) << y << ": " << row;
      }
    }
    pane.type("q");
    ASSERT_TRUE(pane.shows("exit-0")) << pane.screen();
  }
}

// Overlays opened over wide text cut no character in half, and closing
// them leaves nothing of their border behind.
TEST_F(ViewTmux, OverlaysOverWideTextLeaveNoHalvesNorBorders) {
  std::string text;
  for (int i = 0; i < 30; ++i)
    text += std::string(static_cast<std::size_t>(i % 3), 'a') +
            "同期と共有の設定の説明が続きます同期と共有の設定の説明が続きます\n";
  v.page("Wide", text);
  Pane pane;
  pane.tmux("resize-window -t t -x 101 -y 40");
  pane.line(view("Wide") + "; echo exit-$((0+$?))");
  ASSERT_TRUE(pane.shows(" skav view │ Wide │")) << pane.screen();
  pane.keys("?");
  ASSERT_TRUE(pane.shows("Key Bindings")) << pane.screen();
  EXPECT_EQ(pane.screen().find("\xef\xbf\xbd"), std::string::npos) << pane.screen();
  pane.keys("?");
  std::string closed = pane.screen();
  for (int i = 0; i < 150 && closed.find("Key Bindings") != std::string::npos; ++i) {
    ::usleep(100 * 1000);
    closed = pane.screen();
  }
  EXPECT_EQ(closed.find("Key Bindings"), std::string::npos) << closed;
  EXPECT_EQ(closed.find("┌"), std::string::npos) << closed;  // the page has no cards
  pane.keys("/");
  ASSERT_TRUE(pane.shows("page search")) << pane.screen();
  EXPECT_EQ(pane.screen().find("\xef\xbf\xbd"), std::string::npos) << pane.screen();
  pane.type("q");  // closes the search, the next one the viewer
  for (int i = 0; i < 150 && pane.screen().find("page search") != std::string::npos; ++i) ::usleep(100 * 1000);
  pane.type("q");
  ASSERT_TRUE(pane.shows("exit-0")) << pane.screen();
}

TEST(ViewFront, WithoutATerminalTheViewerRefusesBeforeTouchingTheVault) {
  const auto r = skav::testing::run_skav({"view", "--dir", "/nonexistent/vault", "Home"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "{\"error\":{\"code\":\"NOT_A_TTY\",\"message\":\"skav view requires an interactive terminal.\"}}\n");
  EXPECT_EQ(r.out, "");
}

TEST(ViewFront, AtIsRefused) {
  const auto r = skav::testing::run_skav({"--at", "1 day ago", "view", "Home"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--at is not supported"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace skav::view
