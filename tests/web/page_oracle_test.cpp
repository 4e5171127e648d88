// The served page body is the built one: for every page of a fixture vault
// the <article> that `skav serve` answers equals the one `skav build`
// writes, once the built site's relative links ("../x/index.html") are
// read as the server's ("/x/").
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/html/html.hpp"
#include "support/files.hpp"
#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"
#include "web/http_get.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

namespace stdfs = std::filesystem;

std::string article(const std::string& html) {
  const std::size_t start = html.find("<article");
  const std::size_t end = html.find("</article>", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  return html.substr(start, end + 10 - start);
}

// "../../x/index.html", "./x/index.html" -> "/x/"; an embedded file's
// "../../img/x.png" -> "/img/x.png" (every page sits one folder below its
// slug, so the climb ends at the site's root).
std::string server_links(const std::string& built) {
  static const std::regex rel(R"re(href="(?:\./|(?:\.\./)+)([^"]*?)index\.html)re");
  static const std::regex file(R"re(src="(?:\./|(?:\.\./)+)([^"]*)")re");
  return std::regex_replace(std::regex_replace(built, rel, "href=\"/$1"), file, "src=\"/$1\"");
}

TEST(PageOracle, EveryServedArticleIsTheBuiltOne) {
  TempDir tmp;
  const std::string vault = tmp / "vault";
  stdfs::copy(std::string(SKAV_SOURCE_DIR) + "/examples/vault", vault, stdfs::copy_options::recursive);
  write(vault + "/notes/Deep Dive.md",
        "---\ntags: [deep]\n---\n# Deep Dive {#deep}\n\nBack to [[Welcome]], to [[Gardening#Tools|tools]], "
        "a [[Missing Page]] and an embed:\n\n![[Compost]]\n\n> [!NOTE]\n> An alert with [[notes/Sub Page]].\n\n"
        "| a | b |\n|---|---|\n| [[C++ Notes]] | $x^2$ |\n\n- [ ] task\n- [x] done ^block1\n");
  write(vault + "/notes/Sub Page.md", "# Sub\n\nSee [[Deep Dive]] and [[deep dive#Deep Dive]].\n");
  write(vault + "/C++ Notes.md", "# C++\n\n```cpp\nint main() { return 0; }\n```\n\nTerm\n: its definition\n");
  write(vault + "/100% ab.md", "Odd <b>html</b> & [[100% ab]] itself.\n");

  const std::string out = tmp / "site";
  const skav::testing::Run built = run_skav({"-d", vault, "build", "-o", out});
  ASSERT_EQ(built.status, 0) << built.err;

  ServeProcess serve(vault);
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  std::size_t pages = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    if (name != "index.md" && name != "index.fountain") continue;
    const std::string slug = stdfs::relative(e.path().parent_path(), out).string();
    SCOPED_TRACE(slug);
    ++pages;
    const std::string want = server_links(article(read(out + "/" + slug + "/index.html")));
    ASSERT_FALSE(want.empty());
    // The folder as its links name it: "+" in a page address is a space.
    const std::string address = "/" + html::encode_slug(slug) + "/";
    const HttpReply got = http_get(*port, address);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(article(got.body), want);
    // The source beside it, byte for byte.
    EXPECT_EQ(http_get(*port, address + name).body, read(e.path().string()));
  }
  EXPECT_EQ(pages, 13u);  // the example vault's nine and the four above
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(), 0) << serve.err();
}

}  // namespace
}  // namespace skav::testing
