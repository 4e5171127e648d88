// `build` counts the pages it renders for the progress line a terminal
// shows (the line itself: tests/base_layers/progress_test.cpp); piped, the
// build prints no progress.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "site/publish.hpp"
#include "vault/vault.hpp"
#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

TEST(BuildProgress, CountsEveryPageRenderedOfTheTotal) {
  // Forty pages on four threads give several workers something to report; a single page covers a
  // build with fewer pages than threads.
  for (const int pages : {1, 40}) {
    Vault v;
    for (int i = 0; i < pages; ++i) v.write("p" + std::to_string(i) + ".md", "[[p0]]\n");
    auto loaded = vault::load({.dir = v.root(), .no_cache = true});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().report();
    // Publishing runs with four threads, so the callback takes this lock; one lock for both
    // vectors keeps seen[i] and steps[i] from the same report.
    std::mutex m;
    std::vector<progress::Update> seen;
    std::vector<std::string> steps;
    const auto report = site::publish(
        *loaded, {.out_dir = v.path("dist"), .brotli = false, .threads = 4, .progress = [&](const progress::Update& u) {
                    std::lock_guard held(m);
                    seen.push_back(u);
                    // Stored as a string of its own, so the check after publishing does not depend
                    // on what u.step refers to.
                    steps.emplace_back(u.step);
                  }});
    ASSERT_TRUE(report.has_value()) << report.error().report();
    ASSERT_FALSE(seen.empty()) << pages;
    EXPECT_EQ(steps.back(), "rendering pages");
    EXPECT_EQ(seen.back().total, static_cast<std::uint64_t>(pages));
    EXPECT_EQ(seen.back().done, static_cast<std::uint64_t>(pages));
    // Neighbours may be equal, but a count that falls, such as 7 after 8, fails.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].done, seen[i].done);
  }
}

TEST(BuildProgress, NothingWhenPiped) {
  Vault v;
  for (int i = 0; i < 30; ++i) v.write("p" + std::to_string(i) + ".md", "[[p0]]\n");
  const skav::testing::Run r = v.run({"build", "--out-dir", v.path("dist")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("rendering pages"), std::string::npos) << r.err;
  // A carriage return is what redraws a line in place, so none may reach a pipe, whatever the text
  // around it.
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace skav::testing
