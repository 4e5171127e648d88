// The tree the HTML parser (gumbo) reads from an HTML fragment, one node a
// line, neighbouring text joined: two outputs with the same tree are the
// same document to a reader. Used by render_output_diff.sh.
//
//   html_tree FILE
#include <cstdio>
#include <string>

#include "base/fs/fs.hpp"
#include "support/html_tree.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: html_tree FILE\n");
    return 2;
  }
  const auto html = skav::fs::read_file(argv[1]);
  if (!html) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string t = skav::testing::html_tree(*html);
  std::fwrite(t.data(), 1, t.size(), stdout);
  return 0;
}
