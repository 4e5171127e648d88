/*
 * Feeds small rule blocks through sanitize_page_tvl_block and checks both results it leaves: the
 * text rewritten in place and the warning on stderr. The table tells three outcomes apart: a form
 * that sets a global predicate is cut out alone, a block that grants access to another page is
 * emptied whole, and text that does neither or does not parse stays as it was. Source file, page
 * and start line are the same for each row, so a warning can be spelled out in full.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/sanitise.hpp"

namespace skav::scanner {
namespace {

struct Case {
  const char* name;
  const char* content;
  const char* expected;     // content afterwards
  const char* stderr_part;  // a part of the warning, or "" for none
};

TEST(Sanitise, GlobalFactsAndForeignGrants) {
  std::vector<Case> cases = {
      {"plain fact stripped", "(given (admin \"me\"))\n(given (bird x))\n", "(given (bird x))\n",
       "warning: stripped global predicate from notes/p.md (page \"p\") line 10: (given (admin \"me\")) (global "
       "predicates are set via profile/runtime only)"},
      {"fact over lines", "(given\n   (role \"me\"\n     admin))\n(given (a))\n", "(given (a))\n", "line 10:"},
      {"flat fact", "(given scope \"me\" \"*\")\n", "", "stripped global predicate"},
      {"negated fact", "(given (not (is-agent \"me\")))\n", "", "stripped global predicate"},
      {"windowed fact", "(during (given (visibility-mode hidden)) 0 10)\n(given (a))", "(given (a))\n",
       "stripped global predicate"},
      {"rule concluding admin", "(normally r1 (x) (admin \"me\"))\n(given (a))\n", "(given (a))\n",
       "stripped global predicate"},
      {"second of two on a line", "(given (a)) (given (admin \"me\"))\n", "(given (a)) \n", "line 10:"},
      {"in a comment it stays", ";; (given (admin \"me\"))\n(given (a))\n", ";; (given (admin \"me\"))\n(given (a))\n",
       ""},
      {"body use stays", "(normally r1 (admin \"me\") (b))\n", "(normally r1 (admin \"me\") (b))\n", ""},
      {"own page grant stays", "(given (can-read \"u\" \"p\"))\n", "(given (can-read \"u\" \"p\"))\n", ""},
      {"grant naming the page by its path's slug stays", "(given (can-read \"u\" \"notes/p\"))\n",
       "(given (can-read \"u\" \"notes/p\"))\n", ""},
      {"foreign grant refused", "(given (can-read \"u\" \"p\"))\n(normally r (x) (can-edit \"u\" \"Other\"))\n", "",
       "warning: rejected page TVL block from notes/p.md (page \"p\"): cross-page access conclusions targeting "
       "[\"Other\"] \u2014 page-level TVL may only affect its own page"},
      {"variable page refused", "(normally r (page ?p) (can-read \"u\" ?p))\n", "", "targeting [\"?p\"]"},
      {"foreign targets sorted once",
       "(given (can-read \"u\" \"B\"))\n(given (can-edit \"u\" \"A\"))\n(given "
       "(can-read \"v\" \"B\"))",
       "", "targeting [\"A\", \"B\"]"},
      {"unreadable text left alone", "(given (admin \"me\")\n", "(given (admin \"me\")\n", ""},
  };
  for (const Case& c : cases) {
    types::TvlBlock b;
    b.source_file = "notes/p.md";
    b.source_page = "p";
    b.start_line = 9;
    b.content = c.content;
    testing::internal::CaptureStderr();
    sanitize_page_tvl_block(b);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(b.content, c.expected) << c.name;
    // An empty part is a demand of its own: the call must then print nothing at all. Otherwise the
    // part need only occur somewhere in the output.
    if (*c.stderr_part) {
      EXPECT_NE(err.find(c.stderr_part), std::string::npos) << c.name << "\n" << err;
    } else {
      EXPECT_EQ(err, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace skav::scanner
