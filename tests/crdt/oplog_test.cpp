// The text CRDT: local edits against a plain model, the canonical encoding,
// the concurrent-insert rule, merges and past versions.
#include "crdt/oplog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "leaf/utf8.hpp"

namespace crdt = skav::crdt;
using crdt::TextLog;

namespace {

// The models hold one element per character, which matches how the log counts positions; the log
// itself takes and returns UTF-8.
std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) leaf::utf8::append(out, c);
  return out;
}

// The characters take one, two, three and four bytes in UTF-8, so code that mixes up byte offsets
// with character positions soon disagrees with the model.
const char32_t kAlphabet[] = {U'a', U'b', U'c', U' ', U'\n', U'é', U'€', U'😀', U'𝄞', U'z'};

// Gives 1 to max_len characters, so an insert made from it is never empty. max_len must be at
// least 1, as it is the divisor.
std::u32string random_text(std::mt19937& rng, int max_len) {
  std::u32string s;
  int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_len));
  for (int i = 0; i < n; ++i) s.push_back(kAlphabet[rng() % std::size(kAlphabet)]);
  return s;
}

// One random local edit, applied to the log and to the model.
void random_edit(std::mt19937& rng, TextLog& log, std::uint16_t agent, std::u32string& model) {
  std::uint64_t len = model.size();
  // About one edit in three deletes, provided there is text. The length is tested first because it
  // is the divisor for the position.
  if (len > 0 && rng() % 3 == 0) {
    std::uint64_t pos = rng() % len;
    // Between 1 and 5 characters, held within the text: with 10 characters and position 8 the
    // limit is min(2, 5) = 2.
    std::uint64_t del = 1 + rng() % std::min<std::uint64_t>(len - pos, 5);
    // A refused edit leaves this function before the model is touched, so the model does not run
    // ahead of the log.
    ASSERT_TRUE(log.remove(agent, pos, del));
    model.erase(pos, del);
  } else {
    // Typing tends to go on where it stopped.
    std::uint64_t pos = rng() % (len + 1);
    auto text = random_text(rng, 4);
    ASSERT_TRUE(log.insert(agent, pos, utf8(text)));
    model.insert(pos, text);
  }
}

// Besides checking the round trip, this is how the tests get an independent copy with the same
// history. When decoding fails it returns an empty log, so the caller's comparisons can still run
// and report.
TextLog decoded(const TextLog& log) {
  auto d = TextLog::decode(log.encode());
  EXPECT_TRUE(d) << d.error().message();
  return d ? std::move(*d) : TextLog();
}

}  // namespace

TEST(TextLog, LocalEditsFollowAModelAndSurviveTheirEncoding) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    TextLog log;
    auto a = *log.agent("alice");
    std::u32string model;
    for (int i = 0; i < 400; ++i) {
      random_edit(rng, log, a, model);
      // Compared after each edit, so the message points at the first operation that went wrong.
      ASSERT_EQ(log.text(), utf8(model)) << "seed " << seed << " op " << i;
      ASSERT_EQ(log.length(), model.size());
      if (i % 50 == 0) {
        // The kept sequence is the one a checkout of the operations gives.
        TextLog d = decoded(log);
        ASSERT_EQ(d.text(), log.text());
        // The same operations must give the same bytes after a decode, which is what lets other
        // tests compare whole logs by their encoding.
        ASSERT_EQ(d.encode(), log.encode());
      }
    }
  }
}

TEST(TextLog, TypingAndBackspacingKeepRunsLong) {
  TextLog log;
  auto a = *log.agent("a");
  std::string word = "hello world, this is typed one key at a time";
  // Each key is a separate call that continues right after the last, so the log has to join it to
  // the run before.
  for (std::size_t i = 0; i < word.size(); ++i) ASSERT_TRUE(log.insert(a, i, word.substr(i, 1)));
  // Deletes the last character each time, like a held backspace. Of the 44 characters 39 are left.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(log.remove(a, log.length() - 1, 1));
  EXPECT_EQ(log.text(), "hello world, this is typed one key at a");
  // One insert run and one backward delete run encode in a few bytes
  // beyond the text.
  EXPECT_LT(log.encode().size(), word.size() + 16);
}

TEST(TextLog, ConcurrentInsertsAtOnePlaceOrderByAgentNameAndDoNotInterleave) {
  TextLog base;
  auto s = *base.agent("skav");
  ASSERT_TRUE(base.insert(s, 0, "ab"));
  // Both copies start from the same "ab" and then know nothing of each other's typing, which makes
  // the two runs concurrent.
  TextLog x = decoded(base), y = decoded(base);
  auto bob = *x.agent("bob");
  auto alice = *y.agent("alice");
  // Each person types forward from position 1, between the "a" and the "b".
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(x.insert(bob, 1 + i, "B"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(y.insert(alice, 1 + i, "A"));
  // The merges go into fresh copies, so that x and y stay unmerged and each direction starts from
  // the same two logs.
  TextLog xy = decoded(x), yx = decoded(y);
  ASSERT_TRUE(xy.merge(y));
  ASSERT_TRUE(yx.merge(x));
  // "alice" sorts before "bob", so her run comes first whichever side does the merging, and
  // neither run is broken up by the other.
  EXPECT_EQ(xy.text(), "aAAABBBb");
  EXPECT_EQ(yx.text(), xy.text());
  EXPECT_EQ(yx.encode(), xy.encode());
  // Typing goes on in the merged text where the cursor is.
  auto alice2 = *xy.agent("alice");
  // Position 4 is just after the third "A", on the border of the two runs. The new character must
  // stay there and not slip behind the run of "B".
  ASSERT_TRUE(xy.insert(alice2, 4, "!"));
  EXPECT_EQ(xy.text(), "aAAA!BBBb");
  EXPECT_EQ(decoded(xy).text(), xy.text());
}

// Runs typed forward, each by its own agent at a random place of a random
// older version, while the text goes on changing: every run ends whole in
// the merged text, and every order of merging gives the same text.
TEST(TextLog, RunsTypedAtPlacesOfOlderVersionsStayWholeInEveryMergeOrder) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    TextLog main;
    std::u32string m;
    auto s = *main.agent("skav");
    // One version per edit, so peers can start from any stage the text went through.
    std::vector<crdt::Version> versions;
    for (int i = 0; i < 30; ++i) {
      random_edit(rng, main, s, m);
      versions.push_back(main.version());
    }
    // Odd seeds have 4 people and even ones 3, which gives 24 or 6 merge orders.
    const int people = 3 + static_cast<int>(seed % 2);
    std::vector<TextLog> peers;
    std::vector<std::string> runs;
    for (int i = 0; i < people; ++i) {
      // Each peer begins from a past state, so by the time it is merged the place it typed at may
      // have been changed or deleted in the main log.
      auto at = main.at(versions[rng() % versions.size()]);
      ASSERT_TRUE(at);
      TextLog p = std::move(*at);
      auto id = *p.agent("person" + std::to_string(i));
      // Characters no one else types, so the run can be found.
      std::u32string run;
      const int len = 1 + static_cast<int>(rng() % 12);
      // Each person has a block of 64 characters and uses at most 12, so no two runs share one.
      // None of them is in the alphabet of the random edits either.
      for (int k = 0; k < len; ++k) run.push_back(static_cast<char32_t>(0x4E00 + i * 64 + k));
      std::uint64_t pos = rng() % (p.length() + 1);
      // Typed a key at a time, or pasted in pieces.
      for (std::size_t k = 0; k < run.size();) {
        // One time in three a piece of 1 up to all the remaining characters goes in at once,
        // otherwise a single key. Both must end up as one unbroken run.
        const std::size_t n = rng() % 3 == 0 ? 1 + rng() % (run.size() - k) : 1;
        ASSERT_TRUE(p.insert(id, pos, utf8(run.substr(k, n))));
        pos += n;
        k += n;
      }
      peers.push_back(std::move(p));
      runs.push_back(utf8(run));
      // The shared text changes meanwhile, deletions around the place too.
      for (int j = 0; j < 3; ++j) random_edit(rng, main, s, m);
    }
    // Starts in ascending order, which next_permutation needs in order to pass through all the
    // arrangements before it returns false.
    std::vector<int> order(static_cast<std::size_t>(people));
    for (int i = 0; i < people; ++i) order[static_cast<std::size_t>(i)] = i;
    std::optional<std::string> first;
    do {
      TextLog out = decoded(main);
      for (int i : order) ASSERT_TRUE(out.merge(peers[static_cast<std::size_t>(i)]));
      // The first order sets the reference, and the runs are searched for in that result alone.
      // The other orders must equal it byte for byte, so what holds for its text holds for theirs.
      if (!first) {
        first = out.encode();
        for (const std::string& run : runs) {
          EXPECT_NE(out.text().find(run), std::string::npos) << "seed " << seed << ": a run split in " << out.text();
        }
      } else {
        EXPECT_EQ(out.encode(), *first) << "seed " << seed;
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// The "p" goes in between two letters that the other side deletes, and survives them. The second
// "l" is deleted by both sides and must go just once, leaving "hpo" on each.
TEST(TextLog, ConcurrentDeleteAndInsertBothTakeEffect) {
  TextLog base;
  auto s = *base.agent("skav");
  ASSERT_TRUE(base.insert(s, 0, "hello"));
  TextLog x = decoded(base), y = decoded(base);
  ASSERT_TRUE(x.remove(*x.agent("x"), 1, 3));    // "ho"
  ASSERT_TRUE(y.insert(*y.agent("y"), 3, "p"));  // "helplo"
  ASSERT_TRUE(y.remove(*y.agent("y"), 4, 1));    // "helpo"
  ASSERT_TRUE(x.merge(y));
  ASSERT_TRUE(y.merge(x));
  EXPECT_EQ(x.text(), "hpo");
  EXPECT_EQ(y.text(), "hpo");
  EXPECT_EQ(x.encode(), y.encode());
}

TEST(TextLog, MergeCommutesAssociatesAndIsIdempotent) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    TextLog base;
    std::u32string m;
    auto s = *base.agent("skav");
    for (int i = 0; i < 20; ++i) random_edit(rng, base, s, m);
    std::vector<TextLog> peers;
    for (const char* name : {"p1", "p2", "p3"}) {
      TextLog p = decoded(base);
      auto id = *p.agent(name);
      // Each peer needs its own copy of the model, because all three go on separately from the
      // same base.
      std::u32string pm = m;
      for (int i = 0; i < 30; ++i) random_edit(rng, p, id, pm);
      peers.push_back(std::move(p));
    }
    // Merges the peers in the given order into a fresh copy of the first one named, leaving the
    // peers themselves as they are for the next order.
    auto merged = [&](std::vector<int> order) {
      TextLog out = decoded(peers[order[0]]);
      for (std::size_t i = 1; i < order.size(); ++i) EXPECT_TRUE(out.merge(peers[order[i]]));
      return out;
    };
    TextLog abc = merged({0, 1, 2}), cba = merged({2, 1, 0}), bca = merged({1, 2, 0});
    // (a+b)+c against a+(b+c).
    TextLog bc = merged({1, 2});
    // Here b and c are joined first and then brought in as one log, while abc took them in one
    // after the other.
    TextLog a_bc = decoded(peers[0]);
    ASSERT_TRUE(a_bc.merge(bc));
    for (const TextLog* t : {&cba, &bca, &a_bc}) {
      EXPECT_EQ(t->text(), abc.text()) << "seed " << seed;
      EXPECT_EQ(t->encode(), abc.encode()) << "seed " << seed;
    }
    // Merging a peer that is already in, or the log into itself, must leave the bytes as they
    // were.
    std::string before = abc.encode();
    ASSERT_TRUE(abc.merge(peers[1]));
    ASSERT_TRUE(abc.merge(abc));
    EXPECT_EQ(abc.encode(), before);
    EXPECT_EQ(decoded(abc).text(), abc.text());
    // Local edits after a merge keep the kept sequence canonical.
    auto q = *abc.agent("p2");
    std::u32string dummy;
    for (char32_t c : std::u32string()) dummy.push_back(c);
    for (int i = 0; i < 20; ++i) {
      std::uint64_t len = abc.length();
      if (len > 0 && rng() % 2) {
        ASSERT_TRUE(abc.remove(q, rng() % len, 1));
      } else {
        ASSERT_TRUE(abc.insert(q, rng() % (len + 1), "q"));
      }
    }
    // Editing in the merged text relies on the sequence kept in memory. Decoding works it out
    // again from the operations, so a wrong placement shows as a difference here.
    EXPECT_EQ(decoded(abc).text(), abc.text());
  }
}

TEST(TextLog, PastVersionsCheckOutAsTheyWere) {
  std::mt19937 rng(7);
  TextLog log;
  auto a = *log.agent("a");
  std::u32string m;
  std::vector<std::pair<crdt::Version, std::string>> seen;
  for (int i = 0; i < 200; ++i) {
    random_edit(rng, log, a, m);
    // Keeps ten states, after edits 0, 20 and so on up to 180, each with the text it had then.
    if (i % 20 == 0) seen.emplace_back(log.version(), log.text());
  }
  TextLog other = decoded(log);
  auto b = *other.agent("b");
  ASSERT_TRUE(other.insert(b, 0, "from b"));
  // Brings in a second agent after the versions were taken. Checking them out must leave b's text
  // out, though the log now holds it.
  ASSERT_TRUE(log.merge(other));
  for (const auto& [v, text] : seen) {
    auto past = log.at(v);
    ASSERT_TRUE(past) << past.error().message();
    EXPECT_EQ(past->text(), text);
    EXPECT_EQ(past->version(), v);
  }
  crdt::Version ahead = log.version();
  // Claims one more operation by a than the log has. Such a version has to be refused, with both
  // counts in the message, and not cut down to what is there.
  ahead.agents[0].second += 1;
  auto bad = log.at(ahead);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "version names " + std::to_string(ahead.agents[0].second) +
                                       " operations of agent a, the log holds " +
                                       std::to_string(ahead.agents[0].second - 1));
  // b's insert depends on a's first operations only: a version holding it
  // without them is not a state any replica was in.
  crdt::Version torn{{{"b", 6}}};
  // The count of 6 takes in all of b's operations, one for each character of "from b", so it is
  // the missing entry for a that makes this version fail.
  auto t = log.at(torn);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("not causally complete"), std::string::npos);
}

// Two logs that started separately under one name both number their operations from 0. The texts
// differ in the third character, but the message names operation 0, where both runs begin. A merge
// that cannot tell which is right changes nothing in x.
TEST(TextLog, OneIdTwoOperationsIsRefused) {
  TextLog x, y;
  ASSERT_TRUE(x.insert(*x.agent("skav"), 0, "abc"));
  ASSERT_TRUE(y.insert(*y.agent("skav"), 0, "abd"));
  std::string before = x.encode();
  auto st = x.merge(y);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent skav operation 0 differs between the logs");
  EXPECT_EQ(x.encode(), before);
}

TEST(TextLog, DecodeRefusesWhatItCannotHaveWritten) {
  TextLog log;
  auto a = *log.agent("a");
  ASSERT_TRUE(log.insert(a, 0, "hi"));
  std::string good = log.encode();
  // After the format byte come the agent count, the length of the name and the name itself. The
  // last part is the byte count of the content, 2, and the content "hi". The cases below change
  // single parts of these bytes.
  ASSERT_EQ(good, std::string("\x01\x01\x01"
                              "a"
                              "\x01\x09\x00\x02hi",
                              10));
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Counts are held against the bytes that remain, so a count of 127 with nothing after it fails
  // at once. Other cases could be understood but are not the one accepted spelling: the number 1
  // written in two bytes as 81 00, agents out of name order, or two inserts that belong in one
  // run. Refusing them keeps one encoding for each log. The rest contradict themselves, such as
  // content too short for its characters or a delete of a character that was not inserted.
  std::vector<Case> cases = {
      {"", "empty log encoding"},
      {"\x02", "unsupported log format 2"},
      {"\x01", "truncated log"},
      {good.substr(0, good.size() - 1), "content byte count 2 exceeds the 1 bytes left"},
      {good + "x", "1 bytes after the log"},
      {std::string("\x01\x81\x00", 3), "malformed number at byte 2"},
      {std::string("\x01\x7f", 2), "agent count 127 exceeds the 0 bytes left"},
      {std::string("\x01\x02\x01"
                   "b"
                   "\x01"
                   "a",
                   6),
       "agent names out of order"},
      {std::string("\x01\x01\x01"
                   "a"
                   "\x01\x08\x00\x02hi",
                   10),
       "insert at the start as a left child"},
      {std::string("\x01\x01\x01"
                   "a"
                   "\x01\x09\x00\x02h\xff",
                   10),
       "content is not valid UTF-8"},
      {std::string("\x01\x01\x01"
                   "a"
                   "\x01\x09\x00\x01h",
                   9),
       "agent 0 inserts 2 characters in 1 bytes"},
      {std::string("\x01\x01\x01"
                   "a"
                   "\x02\x05\x00\x05\x01\x00\x02hi",
                   13),
       "insert run split in two"},
      {std::string("\x01\x01\x01"
                   "a"
                   "\x02\x09\x00\x06\x00\x05\x02hi",
                   13),
       "delete of a character the log does not hold (agent 0 seq 4)"},
  };
  for (const auto& c : cases) {
    auto d = TextLog::decode(c.bytes);
    // The bytes are printed in escaped form, as many of the cases are not readable text.
    ASSERT_FALSE(d) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.error().message(), c.error) << testing::PrintToString(c.bytes);
  }
}
