// The live document: splices with their shifts, the framed blob, forks,
// merges and the Markdown round trip.
#include "crdt/document.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace crdt = skav::crdt;
using crdt::MarkKind;
using crdt::TextCrdtBackend;

namespace {

// Moves the document out of the result, so the caller is its sole owner. The check is an EXPECT
// because the ASSERT forms return without a value and so cannot stand in a function that returns
// one.
std::unique_ptr<TextCrdtBackend> doc_of(std::string_view text) {
  auto d = TextCrdtBackend::from_markdown(text);
  EXPECT_TRUE(d);
  return std::move(*d);
}

// Framed bytes hold both the text log and the marks log. Comparing them reveals a recorded
// operation that leaves the visible text as it was, which comparing text() would miss.
std::string blob(const crdt::CrdtBackend& d) { return *d.encode(); }

// Sends a document through its bytes and back. The copy has to rebuild its text and spans from the
// recorded operations, so holding it against the original checks the state the live document kept
// while it was edited.
std::unique_ptr<TextCrdtBackend> decoded(const crdt::CrdtBackend& d) {
  auto r = TextCrdtBackend::from_framed(blob(d));
  EXPECT_TRUE(r) << r.error().message();
  return std::move(*r);
}

const MarkKind kBold = MarkKind::of(MarkKind::Type::Bold);

}  // namespace

TEST(Document, SplicesRecordTheirShiftsOnceMarked) {
  auto d = doc_of("abcdefg");
  std::string before = blob(*d);
  // A splice that deletes nothing and inserts nothing succeeds but records no operation, so the
  // bytes stay the same.
  ASSERT_TRUE(d->splice_text(5, 0, ""));
  EXPECT_EQ(blob(*d), before);

  auto neg = d->splice_text(0, -1, "x");
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "splice_text: del must be non-negative (got -1)");
  // The text has 7 characters and the range would end at 6 + 2 = 8. It is refused as a whole
  // rather than cut down to the one character that exists.
  auto out = d->splice_text(6, 2, "");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "splice_text: range 6+2 outside text of 7 characters");
  EXPECT_EQ(blob(*d), before);

  // No mark yet: the splice leaves the marks log empty.
  ASSERT_TRUE(d->splice_text(2, 3, "xy"));
  EXPECT_EQ(d->text(), "abxyfg");
  EXPECT_TRUE(d->marks_log().log().text().empty());

  ASSERT_TRUE(d->add_mark(kBold, 0, 1));
  // The text goes from "abxyfg" to "abxyg". A splice that both deletes and inserts is logged as
  // two shifts, the deletion first: -3 at 2, then +2 at 2.
  ASSERT_TRUE(d->splice_text(2, 3, "xy"));
  ASSERT_TRUE(d->splice_text(3, 0, "é"));
  // Positions and deltas count characters, not bytes: "a😀b" is 6 bytes of UTF-8 but shifts by 3.
  ASSERT_TRUE(d->splice_text(0, 0, "a😀b"));
  EXPECT_EQ(d->text(), "a😀babxéyg");
  EXPECT_EQ(d->marks_log().log().text(),
            R"({"kind":"mark","name":"bold","value":true,"start":0,"end":1,"expand":"both"})"
            "\n"
            R"({"kind":"shift","pos":2,"delta":-3})"
            "\n"
            R"({"kind":"shift","pos":2,"delta":2})"
            "\n"
            R"({"kind":"shift","pos":3,"delta":1})"
            "\n"
            R"({"kind":"shift","pos":0,"delta":3})"
            "\n");
  // The bold mark began as 0 to 1. The shifts at 2 and 3 lie beyond its end and leave it alone.
  // The insert at 0 touches its start, and since the mark expands on both sides it grows to 0 to 4
  // instead of moving to 3 to 4.
  EXPECT_EQ(d->marks(), (std::vector<crdt::MarkSpan>{{"bold", crdt::Scalar{true}, 0, 4}}));
}

// A range whose end is not past its start is accepted as a successful call with no effect. The
// blob comparison shows that nothing reaches the marks log either, which comparing the spans alone
// would not prove.
TEST(Document, EmptyAndReversedMarksRecordNothing) {
  auto d = doc_of("some text");
  std::string before = blob(*d);
  ASSERT_TRUE(d->add_mark(kBold, 4, 4));
  ASSERT_TRUE(d->remove_mark(kBold, 7, 2));
  EXPECT_EQ(blob(*d), before);
}

TEST(Document, FramedBlobRefusals) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // A frame is a four-byte little-endian length, the text log of that length, then the marks log
  // in all the remaining bytes. The first cases fail on the frame itself, such as 0A 00 00 00
  // claiming 10 bytes when 4 follow. The later ones have a sound frame and fail inside a log, and
  // the message names which: with length 2 the bytes 01 00 are a readable text log, so the error
  // comes from the marks part.
  std::vector<Case> cases = {
      {"", "framed blob too short (0 bytes)"},
      {"\x01\x02", "framed blob too short (2 bytes)"},
      {std::string("\x0A\x00\x00\x00"
                   "abcd",
                   8),
       "framed blob text_len 10 exceeds payload 4"},
      {std::string("\xff\xff\xff\xff", 4), "framed blob text_len 4294967295 exceeds payload 0"},
      {std::string("\x00\x00\x00\x00", 4), "load text oplog: empty log encoding"},
      {std::string("\x02\x00\x00\x00\x01\x00", 6), "load marks oplog: empty log encoding"},
      {std::string("\x02\x00\x00\x00\x01\x00\x07", 7), "load marks oplog: unsupported log format 7"},
  };
  for (const auto& c : cases) {
    auto r = TextCrdtBackend::from_framed(c.bytes);
    ASSERT_FALSE(r) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // An empty document still writes two logs. The length is 2, and each log is a format byte 1
  // followed by an agent count of 0, which makes 4 + 2 + 2 = 8 bytes.
  TextCrdtBackend empty;
  EXPECT_EQ(blob(empty), std::string("\x02\x00\x00\x00\x01\x00\x01\x00", 8));
}

// The name a document edits under is not restored from the blob: the decoded copy goes by "skav"
// whatever the fork was called. The operations inside keep their own agents, so encoding the copy
// gives the same bytes again.
TEST(Document, DecodingKeepsTextMarksAndBytesUnderTheDefaultAgent) {
  auto d = doc_of("hello *world*\n");
  ASSERT_TRUE(d->add_mark(MarkKind::link("https://example.org/skav"), 0, 5));
  auto f = d->fork();
  ASSERT_TRUE(f->splice_text(5, 0, "!"));
  auto back = decoded(*f);
  EXPECT_EQ(back->text(), f->text());
  EXPECT_EQ(back->marks(), f->marks());
  EXPECT_EQ(back->agent_name(), "skav");
  EXPECT_EQ(blob(*back), blob(*f));
}

TEST(Document, ForksEditUnderNamesOfTheirOwn) {
  TextCrdtBackend d;
  auto a = d.fork_as(crdt::next_fork_agent());
  auto b = a->fork_as(crdt::next_fork_agent());
  // skav-fork-<n>.<tag>: one counter and one random tag per process.
  auto n_of = [](const std::string& name) { return std::stoull(name.substr(10, name.find('.') - 10)); };
  // The prefix is checked before the numbers are compared because n_of skips exactly its 10
  // characters and reads the digits up to the dot.
  ASSERT_EQ(a->agent_name().rfind("skav-fork-", 0), 0u);
  // The two names are drawn one right after the other, so their counters differ by one. The part
  // from the dot on is the same for both, as it belongs to the process.
  EXPECT_EQ(n_of(b->agent_name()), n_of(a->agent_name()) + 1);
  EXPECT_EQ(a->agent_name().substr(a->agent_name().find('.')), b->agent_name().substr(b->agent_name().find('.')));
  ASSERT_TRUE(b->splice_text(0, 0, "x"));
  // Forking alone adds no operation. Once b has typed, its name heads the version of its text log.
  EXPECT_EQ(b->text_log().version().agents.at(0).first, b->agent_name());
}

TEST(Document, MergesMeetAndRepeatHarmlessly) {
  auto a = doc_of("shared line\n");
  auto b = a->fork_as("bob");
  auto c = a->fork_as("carol");
  ASSERT_TRUE(b->splice_text(0, 0, "B: "));
  ASSERT_TRUE(b->add_mark(kBold, 0, 1));
  // The text is 12 characters long, so this appends. It comes before the deletion at 0, which
  // would otherwise move the end to 6.
  ASSERT_TRUE(c->splice_text(12, 0, "C\n"));
  ASSERT_TRUE(c->splice_text(0, 6, ""));
  ASSERT_TRUE(b->merge(*c));
  // By now b holds the edits of both sides, so this single merge brings c level with it, bold mark
  // included. The two spaces in the result are the one after "B:" and the one left behind when
  // "shared" was deleted.
  ASSERT_TRUE(c->merge(*b));
  EXPECT_EQ(b->text(), "B:  line\nC\n");
  EXPECT_EQ(c->text(), b->text());
  EXPECT_EQ(c->marks(), b->marks());
  EXPECT_EQ(blob(*c), blob(*b));
  std::string once = blob(*b);
  // Merging what is already held, or a document with itself, must add nothing; the bytes are
  // compared because a duplicated operation might not show in the text.
  ASSERT_TRUE(b->merge(*c));
  ASSERT_TRUE(b->merge(*b));
  EXPECT_EQ(blob(*b), once);

  // A second implementation of the interface with empty answers throughout. The merge has to
  // recognise that it is not a text document, refuse it, and leave b as it was.
  struct Other final : crdt::CrdtBackend {
    std::string text() const override { return {}; }
    std::vector<crdt::MarkSpan> marks() const override { return {}; }
    skav::Status splice_text(std::uint64_t, std::int64_t, std::string_view) override { return {}; }
    skav::Status add_mark(const MarkKind&, std::uint64_t, std::uint64_t) override { return {}; }
    skav::Status remove_mark(const MarkKind&, std::uint64_t, std::uint64_t) override { return {}; }
    std::string to_markdown() const override { return {}; }
    skav::Result<std::string> encode() const override { return std::string(); }
    std::unique_ptr<CrdtBackend> fork() const override { return nullptr; }
    skav::Status merge(const CrdtBackend&) override { return {}; }
    const CrdtBackend& as_any() const override { return *this; }
    crdt::DocVersion version() const override { return {}; }
  } other;
  auto st = b->merge(other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "merge: incompatible CRDT backend");
  EXPECT_EQ(blob(*b), once);
}

TEST(Document, ForkAtAPastVersionMergesAnOutsideEdit) {
  auto d = doc_of("one\ntwo\n");
  // The version has to be taken before the next splice, since it names the state that the fork
  // below goes back to.
  auto flushed = d->version();
  ASSERT_TRUE(d->splice_text(0, 0, "zero\n"));
  // The file was changed outside since the flush: apply that change to the
  // document as the file last was, then merge it in.
  auto past = d->fork_at_as(flushed, "outside");
  ASSERT_TRUE(past) << past.error().message();
  EXPECT_EQ((*past)->text(), "one\ntwo\n");
  // Position 8 is the end of the old text. In the current document the same place is 13, after the
  // 5 characters of "zero\n"; the merge finds it without the caller converting anything.
  ASSERT_TRUE((*past)->splice_text(8, 0, "three\n"));
  ASSERT_TRUE(d->merge(**past));
  EXPECT_EQ(d->text(), "zero\none\ntwo\nthree\n");
}

TEST(Document, MarkdownRoundTripsByteForByteWithLfEnds) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  // Line ends are the one thing that changes: CRLF and a lone CR both come out as LF. Trailing
  // spaces, runs of blank lines, a missing final newline and unpaired delimiters must survive
  // exactly.
  std::vector<Case> cases = {
      {"CRLF page", "# Title\r\n\r\nText\r\n", "# Title\n\nText\n"},
      {"lone CR", "a\rb\r", "a\nb\n"},
      {"hard break", "line one  \nline two\n", "line one  \nline two\n"},
      {"blank lines in a fence", "```\ncode\n\n\n  more\n```\n", "```\ncode\n\n\n  more\n```\n"},
      {"front matter", "---\ntitle: x\n---\n**bold** and *it* [[Page|shown]]\n",
       "---\ntitle: x\n---\n**bold** and *it* [[Page|shown]]\n"},
      {"no final newline", "last line", "last line"},
      {"emoji and astral", "😀 𝄞 é\n", "😀 𝄞 é\n"},
      {"leading blank lines", "\n\nx", "\n\nx"},
      {"empty", "", ""},
      // Inline syntax stays in the text as typed: the editor edits it.
      {"bold and italic", "**bold** and *it*", "**bold** and *it*"},
      {"wikilinks", "[[Page|shown]] [[Page]]", "[[Page|shown]] [[Page]]"},
      {"links and near links", "[t](page.html) [t] (x) [t](x", "[t](page.html) [t] (x) [t](x"},
      {"code and stars", "`a*b` **a *b* c** a * b **foo ***x***", "`a*b` **a *b* c** a * b **foo ***x***"},
      {"block prefixes", "* item\n007. step\n####### x\n---\n", "* item\n007. step\n####### x\n---\n"},
      {"syntax inside a fence", "```\n**x**\n```\n", "```\n**x**\n```\n"},
      {"blank runs and trailing space", "a  \n\n\n\nb\n\n", "a  \n\n\n\nb\n\n"},
      {"one letter", "x", "x"},
      {"empty pairs", "** %% ~~ == `` [[]] []()", "** %% ~~ == `` [[]] []()"},
  };
  for (const auto& c : cases) {
    auto d = doc_of(c.in);
    EXPECT_EQ(d->to_markdown(), c.out) << c.what;
    EXPECT_EQ(decoded(*d)->to_markdown(), c.out) << c.what;
  }
  // Two documents built separately from equal text encode to equal bytes, so nothing random or
  // tied to the moment may enter the first operations.
  auto built1 = doc_of("same page\n"), built2 = doc_of("same page\n");
  EXPECT_EQ(blob(*built1), blob(*built2));
}

TEST(Document, MarksRenderWithTheirDelimiters) {
  auto d = doc_of("ab cd");
  ASSERT_TRUE(d->add_mark(kBold, 0, 2));
  ASSERT_TRUE(d->add_mark(MarkKind::of(MarkKind::Type::Strikethrough), 0, 2));
  ASSERT_TRUE(d->add_mark(MarkKind::wikilink("Page", "cd"), 3, 5));
  // Bold was added before strikethrough on the same range, and strikethrough comes out as the
  // outer pair.
  EXPECT_EQ(d->to_markdown(), "~~**ab**~~ [[Page|cd]]");
  auto e = doc_of("abcdef");
  ASSERT_TRUE(e->add_mark(kBold, 0, 4));
  ASSERT_TRUE(e->add_mark(MarkKind::of(MarkKind::Type::Italic), 2, 6));
  // The marks overlap without nesting: bold covers 0 to 4 and italic 2 to 6. Each delimiter is
  // written at its own offset, so bold closes while italic is still open.
  EXPECT_EQ(e->to_markdown(), "**ab*cd**ef*");
  // Deleting all the text takes the spans with it, so no stray delimiters are left to render.
  ASSERT_TRUE(e->splice_text(0, 6, ""));
  EXPECT_EQ(e->to_markdown(), "");
}

// Seeded random histories of three agents with splices, marks, forks and
// merges: the kept text and spans always equal a fresh checkout and replay.
TEST(Document, KeptStateEqualsAFreshReplay) {
  const std::vector<std::string> pieces = {"a", "bc", "é", "😀", "\n", "𝄞x", "  "};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::unique_ptr<TextCrdtBackend>> docs;
    docs.push_back(doc_of("start\n"));
    // All three documents descend from one history and edit under different names. Sharing a name
    // would give two different operations the same identity, which a merge refuses.
    docs.push_back(docs[0]->fork_as("bob"));
    docs.push_back(docs[0]->fork_as("carol"));
    for (int step = 0; step < 300; ++step) {
      auto& d = *docs[rng() % 3];
      std::uint64_t len = d.length();
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {
          std::uint64_t pos = rng() % (len + 1);
          // Deletes 0 to 3 characters without running past the end. With 10 characters and
          // position 8 the modulus is min(3, 4) = 3, so at most 2 go. At the very end nothing can
          // be deleted.
          std::int64_t del =
              len > pos ? static_cast<std::int64_t>(rng() % std::min<std::uint64_t>(len - pos + 1, 4)) : 0;
          ASSERT_TRUE(d.splice_text(pos, del, pieces[rng() % pieces.size()]));
          break;
        }
        case 3:
          if (len > 0) {
            ASSERT_TRUE(d.splice_text(rng() % len, 1, ""));
          }
          break;
        case 4: {
          // Ranges may be empty or reach past the end of the text, since s can be len + 1 and e up
          // to 4 more. The calls must accept these too.
          std::uint64_t s = rng() % (len + 2), e = s + rng() % 5;
          MarkKind k = rng() % 2 ? kBold : MarkKind::link("u" + std::to_string(rng() % 3));
          ASSERT_TRUE(rng() % 3 ? d.add_mark(k, s, e) : d.remove_mark(k, s, e));
          break;
        }
        case 5: {
          // The other document may be d itself, so merging with oneself is covered as well.
          auto& o = *docs[rng() % 3];
          ASSERT_TRUE(d.merge(o));
          break;
        }
        case 6: {
          auto back = decoded(d);
          ASSERT_EQ(blob(*back), blob(d));
          break;
        }
        case 7: {
          auto v = d.version();
          // A fork at the present version must show the present text. It bears d's own name, which
          // causes no clash because it is dropped without an edit.
          auto past = d.fork_at_as(v, d.agent_name());
          ASSERT_TRUE(past);
          ASSERT_EQ((*past)->text(), d.text());
          break;
        }
      }
      // Checked after each step, so a failure names the first operation at which the kept state
      // departs from the recorded one.
      auto fresh = decoded(d);
      ASSERT_EQ(fresh->text(), d.text()) << "seed " << seed << " step " << step;
      ASSERT_EQ(d.marks(), d.marks_log().replayed()) << "seed " << seed << " step " << step;
      ASSERT_EQ(fresh->marks(), d.marks());
    }
    // One pass is enough: the first document gathers everything from the other two, and each of
    // those then merges with it.
    for (auto& x : docs)
      for (auto& y : docs) ASSERT_TRUE(x->merge(*y));
    EXPECT_EQ(docs[0]->text(), docs[1]->text());
    EXPECT_EQ(blob(*docs[0]), blob(*docs[2]));
    EXPECT_EQ(docs[1]->marks(), docs[2]->marks());
  }
}
