/*
 * Checks how a process's output behaves when its reader leaves early, reads to the end or was
 * never there. The first three tests run PIPE_WRITER as a child, because what they look at can end
 * a whole process or concerns its descriptor 1. The last one calls is_terminal directly on
 * descriptors of this process.
 */
#include "base/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"
#include "temp_dir.hpp"

namespace {

TEST(Output, ClosedPipeEndsTheProcessQuietly) {
  TempDir dir;
  // The writer's status and standard error go to files; the pipeline's
  // reader stops after one byte.
  auto r =
      skav::proc::Command("sh")
          .args({"-c", "( \"$0\" 2>\"$1\"; echo $? > \"$2\" ) | head -c1", PIPE_WRITER, dir / "err", dir / "status"})
          .run();
  ASSERT_TRUE(r) << r.error().error().report();
  EXPECT_EQ(r->out, "x");
  const auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // The echo runs after the writer has ended, so 0 shows an ordinary exit: a death by SIGPIPE
  // would read 141 (128 + 13) here, a full run 3.
  EXPECT_EQ(slurp(dir / "status"), "0\n");
  EXPECT_EQ(slurp(dir / "err"), "");
}

TEST(Output, WriterFinishesWhenNobodyCloses) {
  auto r = skav::proc::Command(PIPE_WRITER).run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 16384u * 1024u);
  EXPECT_EQ(r->err, "finished writing\n");
  EXPECT_EQ(r->status.code, 3);
}

TEST(Output, ClosedStandardOutputBecomesTheNullDevice) {
  auto r = skav::proc::Command("sh").args({"-c", "\"$0\" --report-terminal >&-", PIPE_WRITER}).run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->err, "not a terminal\nstill running\n");
  EXPECT_EQ(r->status.code, 0);
}

TEST(Output, IsTerminal) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(skav::is_terminal(p[0]));
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_FALSE(skav::is_terminal(p[0]));  // closed
  EXPECT_FALSE(skav::is_terminal(-1));
  const int null = ::open("/dev/null", O_RDONLY);
  EXPECT_FALSE(skav::is_terminal(null));
  ::close(null);
}

}  // namespace
