// Viewer frame benchmark: one frame is the whole draw of the viewer's
// state into the cell buffer plus the diff against the last frame, as the
// event loop does after each key. Pages of 1,000 and 20,000 lines with a
// link every few lines, some wrapped lines and some wide characters, drawn
// at 200x50 while scrolling one row per frame (the usual key) and a half
// page per frame.
//
//   view_bench        prints p50, p95 and max per page and scroll step
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/headless_backend.hpp"
#include "tui/terminal.hpp"
#include "view/app.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace view = skav::view;
namespace tui = skav::tui;

std::string page_text(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    if (i % 7 == 0)
      out += "A line with a link to [[Page" + std::to_string(i % 50) + "]] and some more words after it.\n";
    else if (i % 11 == 0)
      out += std::string(300, 'w') + " a long line that wraps over several rows " + std::string(100, 'q') + "\n";
    else if (i % 13 == 0) out += "日本語のテキストと [[Missing" + std::to_string(i) + "]] の行\n";
    else out += "Plain prose line number " + std::to_string(i) + " with\ttabs and words enough to fill some columns.\n";
  }
  return out;
}

struct Figures {
  double p50, p95, max;
};

Figures percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 95 / 100], v.back()};
}

void run(const std::string& root, const std::string& name, int lines) {
  view::AppOptions o{
      .page_name = name, .page_path = name + ".md", .vault_root = root, .color_level = tui::ColorLevel::True};
  o.pages.push_back({name, name + ".md"});
  o.page_names.insert(name);
  for (int i = 0; i < 50; ++i) {
    o.pages.push_back({"Page" + std::to_string(i), "Page" + std::to_string(i) + ".md"});
    o.page_names.insert("Page" + std::to_string(i));
  }
  for (int i = 0; i < 12; ++i) o.backlinks[name].push_back({"Source" + std::to_string(i), 3});
  view::ViewApp app = view::make_app(std::move(o));
  skav::testing::HeadlessBackend io(200, 50);
  tui::Terminal terminal(io, app.color_level);
  auto frame = [&] {
    const auto t = Clock::now();
    auto drawn = terminal.draw([&](tui::Buffer& b) { view::draw(app, b); });
    (void)drawn;
    io.clear_output();
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  const double first = frame();
  for (const auto& [label, key] : {std::pair{"j (one row)", skav::tui::Key::character('j')},
                                   std::pair{"Ctrl-D (half page)", skav::tui::Key::character('d', true)},
                                   std::pair{"Tab, j (focus moves)", skav::tui::Key::character('j')}}) {
    app.scroll = 0;
    if (std::string(label).rfind("Tab", 0) == 0) app.focus = 0;
    frame();
    std::vector<double> times;
    for (int i = 0; i < 2000; ++i) {
      view::handle_key(app, key);
      if (app.focus && i % 6 == 5) app.scroll += 3;  // keep links coming into view
      times.push_back(frame());
    }
    const Figures f = percentiles(times);
    std::printf("%-10s %6d lines  %-22s p50 %.3f ms  p95 %.3f ms  max %.3f ms\n", name.c_str(), lines, label, f.p50,
                f.p95, f.max);
  }
  std::printf("%-10s %6d lines  first frame (wraps the whole page): %.3f ms\n", name.c_str(), lines, first);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/skav-view-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  for (int i = 0; i < 50; ++i)
    std::ofstream(root + "/Page" + std::to_string(i) + ".md") << "# Page " << i << "\npreview line\nanother\n";
  std::ofstream(root + "/Small.md") << page_text(1000);
  std::ofstream(root + "/Large.md") << page_text(20000);
  run(root, "Small", 1000);
  run(root, "Large", 20000);
  std::filesystem::remove_all(root);
  return 0;
}
