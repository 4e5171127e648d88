// A verbose `build` says where each page template comes from before it
// renders: the installed theme's file, the bundled one, or the default
// theme's in its place; a quiet build says nothing of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

TEST(ThemeReport, AVerboseBuildSaysWhereEachTemplateComesFrom) {
  Vault v;
  v.write("a.md", "# A\n");
  v.write(".skav/themes/mine/page.html", "{% extends \"base.html\" %}{% block content %}mine{% endblock %}");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each must stand in the error stream
    bool quiet = false;              // no report at all
  };
  const std::vector<Case> cases = {
      {{"-v", "build", "--out-dir", v.path("d1")},
       {"  theme: page.html <- bundled:default/page.html (bundled)\n",
        "  theme: base.html <- bundled:default/base.html (bundled)\n"}},
      {{"-v", "build", "--theme", "mine", "--out-dir", v.path("d2")},
       {"  theme: page.html <- .skav/themes/mine/page.html (disk)\n",
        "  theme: base.html <- bundled:default/base.html (fallback)\n"}},
      {{"build", "--theme", "mine", "--out-dir", v.path("d3")}, {}, true},
  };
  for (const Case& c : cases) {
    const skav::testing::Run r = v.run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& line : c.lines) EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    if (c.quiet) {
      EXPECT_EQ(r.err.find("theme: "), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace skav::testing
