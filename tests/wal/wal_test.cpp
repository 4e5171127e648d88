/*
 * Exercises the write-ahead log from both ends: records are framed and appended, then read back
 * from whole, cut, bit-flipped, zero-filled and oversized files. Expected bytes come from joining
 * `frame` outputs, so the writer is held to the same layout the reader is given. The damage tests
 * share one rule: reading delivers the intact records before the first bad one, and splits the
 * file size into `valid_bytes` and `dropped_bytes` at that record's start. Opening a writer has to
 * cut the file back to that same point before it appends.
 */
#include "base/wal/wal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace skav::wal {
namespace {

using testing::TempDir;

// The records of a log file holding `bytes`.
std::vector<std::string> collect(std::string_view bytes, ReadBack* rb_out = nullptr,
                                 std::size_t max_record = kMaxRecordBytes) {
  // One directory serves every call and its file is rewritten each time, since the cut and
  // bit-flip loops call this once or more per byte of log.
  static TempDir dir;
  dir.write("collect.log", std::string(bytes));
  std::vector<std::string> out;
  auto rb = read_log(
      dir / "collect.log", [&](std::string_view p) { out.emplace_back(p); }, max_record);
  // An `ASSERT_` macro would not compile in a function that returns a value. On a failed read
  // `rb_out` keeps its old contents.
  EXPECT_TRUE(rb);
  if (rb_out && rb) *rb_out = *rb;
  return out;
}

// The empty payload gives a record that is only a header, and the 301-byte one has a length that
// does not fit in one byte.
const std::vector<std::string> kPayloads = {"", "a", std::string(300, 'x') + "\n", "[{\"action\":\"splice\"}]\n"};

// `ends[i]` is the offset just past record i, which is also where record i + 1 starts.
std::string log_of(const std::vector<std::string>& payloads, std::vector<std::size_t>* ends = nullptr) {
  std::string bytes;
  for (const auto& p : payloads) {
    bytes += frame(p);
    if (ends) ends->push_back(bytes.size());
  }
  return bytes;
}

TEST(WalCrc, KnownVectors) {
  EXPECT_EQ(crc32c("123456789"), 0xe3069283u);
  EXPECT_EQ(crc32c(std::string(32, '\0')), 0x8a9136aau);
  EXPECT_EQ(crc32c(std::string(32, '\xff')), 0x62a8ab43u);
  // Chained over pieces equals one pass.
  EXPECT_EQ(crc32c("56789", crc32c("1234")), crc32c("123456789"));
}

TEST(WalLog, WriterAppendsAndReadsBack) {
  TempDir dir;
  const std::string path = dir / "p.log";
  {
    auto w = LogWriter::open(path);
    ASSERT_TRUE(w) << w.error().report();
    for (const auto& p : kPayloads) ASSERT_TRUE(w->append(p));
    // `size()` counts headers as well as payloads.
    EXPECT_EQ(w->size(), log_of(kPayloads).size());
  }
  EXPECT_EQ(dir.read("p.log"), log_of(kPayloads));
  std::vector<std::string> got;
  auto rb = read_log(path, [&](std::string_view p) { got.emplace_back(p); });
  ASSERT_TRUE(rb);
  EXPECT_EQ(got, kPayloads);
  EXPECT_EQ(rb->tail, Tail::Clean);
  EXPECT_EQ(rb->dropped_bytes, 0u);
  // A second writer appends after what is there.
  auto w2 = LogWriter::open(path);
  ASSERT_TRUE(w2);
  EXPECT_EQ(w2->size(), log_of(kPayloads).size());
  ASSERT_TRUE(w2->append("more"));
  got.clear();
  ASSERT_TRUE(read_log(path, [&](std::string_view p) { got.emplace_back(p); }));
  EXPECT_EQ(got.size(), kPayloads.size() + 1);
  EXPECT_EQ(got.back(), "more");
}

TEST(WalLog, MissingFileIsEmpty) {
  TempDir dir;
  auto rb = read_log(dir / "none.log", [](std::string_view) { FAIL(); });
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->records, 0u);
  EXPECT_EQ(rb->tail, Tail::Clean);
}

// Cut the log at every byte: the whole records before the cut read back,
// the rest is reported as dropped, and a writer opened on the cut log
// trims it so that a new record reads back after the whole ones.
TEST(WalLog, TruncationAtEveryOffset) {
  std::vector<std::size_t> ends;
  const std::string full = log_of(kPayloads, &ends);
  TempDir dir;
  const std::string path = dir / "cut.log";
  for (std::size_t k = 0; k <= full.size(); ++k) {
    SCOPED_TRACE(k);
    // The first payload is empty, so `ends[0]` is `kHeaderBytes`. A cut there gives whole = 1 and
    // a clean tail; one byte further still gives whole = 1, but with one dropped byte and a torn
    // tail.
    std::size_t whole = 0, boundary = 0;
    while (whole < ends.size() && ends[whole] <= k) boundary = ends[whole++];
    ReadBack rb;
    auto got = collect(std::string_view(full).substr(0, k), &rb);
    ASSERT_EQ(got.size(), whole);
    for (std::size_t i = 0; i < whole; ++i) EXPECT_EQ(got[i], kPayloads[i]);
    EXPECT_EQ(rb.valid_bytes, boundary);
    EXPECT_EQ(rb.dropped_bytes, k - boundary);
    EXPECT_EQ(rb.tail, k == boundary ? Tail::Clean : Tail::Torn);

    dir.write("cut.log", full.substr(0, k));
    auto w = LogWriter::open(path);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->size(), boundary);
    ASSERT_TRUE(w->append("after"));
    // The writer is still open, so `append` must have put its bytes in the file by the time it
    // returns. Had the torn bytes stayed, the new record would sit behind them and never be
    // reached.
    got = collect(dir.read("cut.log"), &rb);
    ASSERT_EQ(got.size(), whole + 1);
    EXPECT_EQ(got.back(), "after");
    EXPECT_EQ(rb.tail, Tail::Clean);
  }
}

// Flip every bit of the log in turn: the records before the flipped one
// read back unchanged, the flipped one and everything after it never.
TEST(WalLog, BitFlipsAreCaught) {
  std::vector<std::size_t> ends;
  const std::string full = log_of(kPayloads, &ends);
  for (std::size_t byte = 0; byte < full.size(); ++byte) {
    // Index of the record that holds `byte`. The search stops because the last end equals
    // `full.size()`; a byte equal to `ends[0]` belongs to record 1.
    std::size_t hit = 0;
    while (ends[hit] <= byte) ++hit;
    const std::size_t start = hit == 0 ? 0 : ends[hit - 1];
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE(::testing::Message() << "byte " << byte << " bit " << bit);
      std::string bad = full;
      bad[byte] = static_cast<char>(bad[byte] ^ (1 << bit));
      ReadBack rb;
      auto got = collect(bad, &rb);
      ASSERT_EQ(got.size(), hit);
      for (std::size_t i = 0; i < hit; ++i) EXPECT_EQ(got[i], kPayloads[i]);
      // Either kind of damage passes, since a flipped length can make a record seem to run past
      // the end of the file.
      EXPECT_NE(rb.tail, Tail::Clean);
      EXPECT_EQ(rb.valid_bytes, start);
      EXPECT_EQ(rb.dropped_bytes, full.size() - start);
    }
  }
}

TEST(WalLog, ZeroFilledTailIsDropped) {
  // An empty payload is a legal record, so a run of zeros must not be taken for a series of empty
  // ones.
  std::string bytes = log_of({"one"}) + std::string(4096, '\0');
  ReadBack rb;
  auto got = collect(bytes, &rb);
  EXPECT_EQ(got, std::vector<std::string>{"one"});
  EXPECT_EQ(rb.tail, Tail::Corrupt);
  EXPECT_EQ(rb.dropped_bytes, 4096u);
}

TEST(WalLog, RecordSizeIsBounded) {
  TempDir dir;
  const std::string path = dir / "big.log";
  // The limit applies to the payload alone: 16 bytes fit, though the file then holds
  // `kHeaderBytes` more.
  auto w = LogWriter::open(path, 16);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(std::string(16, 'a')));
  auto st = w->append(std::string(17, 'a'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "a record of 17 bytes is larger than the limit of 16 bytes");
  // The refused record left no partial bytes, in the count or in the file.
  EXPECT_EQ(w->size(), kHeaderBytes + 16);
  EXPECT_EQ(dir.read("big.log").size(), kHeaderBytes + 16);

  // A header that claims more than the limit is corrupt, not a reason to
  // allocate what it claims.
  std::string huge = frame(std::string(17, 'b'));
  ReadBack rb;
  EXPECT_TRUE(collect(huge, &rb, 16).empty());
  EXPECT_EQ(rb.tail, Tail::Corrupt);
  EXPECT_EQ(rb.dropped_bytes, huge.size());
  dir.write("huge.log", frame("ok") + "\xff\xff\xff\xff\xff\xff\xff\x7f");
  std::vector<std::string> got;
  auto rb2 = read_log(dir / "huge.log", [&](std::string_view p) { got.emplace_back(p); });
  ASSERT_TRUE(rb2);
  EXPECT_EQ(got, std::vector<std::string>{"ok"});
  EXPECT_EQ(rb2->tail, Tail::Corrupt);
  EXPECT_EQ(rb2->dropped_bytes, 8u);
}

TEST(WalLog, OpenFailsInAMissingDirectory) {
  TempDir dir;
  // A missing file reads as an empty log, but a writer does not create missing parent directories.
  auto w = LogWriter::open(dir / "no/such/dir.log");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().report().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace skav::wal
