#include <gtest/gtest.h>

#include "cli_engine/tree.hpp"

namespace skav::cli {
namespace {

TEST(Help, PrintSmoke) {
  std::printf("%s----\n%s----\n%s----\n", render_help(testing::tree(), {}, false).c_str(),
              render_help(testing::tree(), {"serve"}, false).c_str(),
              render_help(testing::tree(), {"theme", "install"}, true).c_str());
}

}  // namespace
}  // namespace skav::cli
