/*
 * Tests that TVL text survives a trip through the parser and the printer, and that damaged text
 * yields either a usable theory or a proper error. One helper does the round trip; a fixed table
 * of tricky spellings and a seeded random generator both feed it. The mutation test takes texts
 * from the same generator, corrupts a few bytes and parses the result itself, since failure is a
 * permitted outcome there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "torvane/parser/parse.hpp"

using namespace torvane;

namespace {
// parse -> TVL form -> parse must give an equal theory, and printing the
// second theory must give the same text again.
void expect_round_trip(const std::string& src) {
  // An ASSERT in this void helper leaves only the helper, not the calling test, so a loop that
  // should stop at the first failure has to look at the test's failure state itself.
  auto first = parser::parse(src);
  ASSERT_TRUE(first) << src << "\n" << first.error().display();
  std::string printed = first->to_tvl();
  auto second = parser::parse(printed);
  ASSERT_TRUE(second) << src << "\nprinted:\n" << printed << "\n" << second.error().display();
  EXPECT_TRUE(*first == *second) << src << "\nprinted:\n" << printed;
  // Comparing the text as well catches output that drifts from one pass to the next while the two
  // theories still compare equal.
  EXPECT_EQ(second->to_tvl(), printed) << src;
  // The listing layout of exports reads back as the same rules.
  for (const core::Rule& r : first->rules()) {
    // A fresh string for each rule, so that the parse below sees that rule alone.
    std::string listed;
    r.to_tvl(listed, core::TvlLayout::Listing);
    auto back = parser::parse(listed);
    ASSERT_TRUE(back) << src << "\nlisted:\n" << listed << "\n" << back.error().display();
    // This has to be an ASSERT: the next line indexes element 0, which an empty rule list would
    // not have.
    ASSERT_EQ(back->rule_count(), 1u) << listed;
    core::Rule got = back->rules()[0];
    if (r.kind == core::RuleKind::Fact) got.label = r.label;  // facts read back under a fresh label
    EXPECT_TRUE(got == r) << src << "\nlisted:\n" << listed;
  }
}
}  // namespace

TEST(RoundTrip, TableOfTheories) {
  // Adjacent string literals without a comma between them form one case, so the trailing space
  // inside the first half is what separates its last token from the next.
  const char* cases[] = {
      "(given (p a)) (given (q)) (normally (p ?x) (r ?x))",
      "(normally r1 (a) (b)) (given (a)) (always (b) (c)) (given q 1 2)",
      "(given (p 42 -7 3.14 1.50 2.5e3 1e-2 3e0 -0e0 ?x _ -inf \"a b\" \"q\\\"uote\" \"back\\\\slash\" a/b \"\"))",
      "(given (p 1e300 1.7976931348623157e308 5e-324 123456789.123456789e0))",
      "(given (p 0.0000000000000000000000000001 79228162514264337593543950335.0e0 -79228162514264337593.54395))",
      "(given not) (given must x) (normally during may) (normally (and not forbidden) during)",
      "(normally (and x y) (and)) (normally (and (and x y)) (q)) (normally and q r)",
      "(given \"\") (given ~) (given (\"\" a)) (given (~p a)) (given ~~q) (given (~~q b))",
      "(normally \"\" (p) (q)) (normally \"label with space\" (p) (q)) (normally \"a(b\" (p) (q))",
      "(given (not (must (p a)))) (given (forbidden (not (q)))) (given (may (during (p) 1 2)))",
      "(given (during (p) -100000000000000 253402300800000)) (given (during (q) -9223372036854775808 "
      "9223372036854775807))",
      "(given (during (p) (moment 2024-06-01T12:30:45.123+02:00) inf)) (given (during (p) 999999999 1000000000))",
      "(normally (during (p ?x) ?t 100) (q)) (normally (during (during (p) 1 2) ?s ?e) (q))",
      "(normally (during (during (during (p) 1 2) ?s 5) ?i) (q)) (given (during (during (p) 1 2) 3 4))",
      "(normally (and (p ?a) (before ?a ?b) (met-by ?b ?c) (active-at ?a 5) (past-at ?b ?t) "
      "(future-at ?c (moment 3000-01-01T00:00:00Z))) (q))",
      "(normally (and (bind ?y (+ ?x 1.5 2e0 .5 1.)) (= ?y (* 2 (- ?z))) (!= ?a (abs ?b)) (<= ?a (div 7 2))"
      " (>= ?a (rem ?b 3)) (< ?a (** 2 8)) (> ?a (min ?b)) (> ?a (max (+) (*)))) (q ?y))",
      "(normally (p (+ ?x 1) (/ 1 3) (- 0.00000000000000000000000000001)) (q))",
      "(during (normally r1 (p) (q)) 100 50) (during (given (p)) -inf 5) (during (except (p) (q)) 1 inf)",
      "(prefer a b c) (prefer c a) (prefer \"x y\" z) (prefer r1 r1)",
      "(meta r1 (author alice) (tags (a b c)) (empty ()) (\"k k\" \"v v\")) (meta other (k \"\"))",
      "(claims alice :at 2024-05-01 :sig s :id 7 :note \"a note\" (given (p)) (claims bob (normally r1 (p) (q))))",
      "(trusts alice 0.8) (trusts bob 1) (trusts carol 0) (trusts dan 0.1234567890123) (trusts \"e f\" 1e-300)",
      "(threshold quorum 0.5) (decays alice exponential 0.5) (decays bob step -inf) (decays carol linear nan) "
      "(decays dan linear 1e300)",
      "(given (über straße 日本)) (normally (p \"tab\there\") (q \"new\nline\"))",
  };
  // A case that fails an ASSERT inside the helper does not keep the later cases from running.
  for (const char* c : cases) expect_round_trip(c);
}

namespace {
// Random valid TVL: every statement form, literal form, temporal form and
// argument kind, with nesting kept shallow.
class Generator {
 public:
  // The seed fixes the engine's sequence, but the texts can still differ between toolchains: the
  // algorithm of uniform_int_distribution and the order in which operands of + are evaluated are
  // both left open by the standard.
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::string theory() {
    std::string out;
    int n = pick(1, 12);
    for (int i = 0; i < n; ++i) out += statement(0) + "\n";
    return out;
  }

 private:
  std::mt19937_64 rng_;
  // Runs on across theory() calls and is never reset, so label() does not repeat within one
  // generator. Once it has passed 9, the "lab1" to "lab9" written by prefer and meta statements
  // name no rule of the current text.
  int labels_ = 0;

  // Both ends are included, and lo must not exceed hi.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  template <class T>
  const T& one(const std::vector<T>& v) {
    // The vector must not be empty, or pick would get the range 0 to -1. The reference points into
    // v, so a caller that passes a temporary has to copy the string within the same expression, as
    // the callers here do.
    return v[static_cast<std::size_t>(pick(0, static_cast<int>(v.size()) - 1))];
  }

  std::string name() {
    static const std::vector<std::string> names = {"p", "q", "r", "emp", "a-b", "x.y", "~n", "é", "\"a b\"",
                                                   "\"\"", "\"q\\\"\"", "has:colon", "and"};
    return one(names);
  }
  std::string var() { return one(std::vector<std::string>{"?x", "?y", "?z", "\"?v w\""}); }
  std::string value() {
    switch (pick(0, 7)) {
      // The shift is arithmetic and spreads the magnitudes: by 0 it keeps a full 64-bit value, by
      // 63 it leaves just 0 or -1.
      case 0: return std::to_string(static_cast<std::int64_t>(rng_()) >> pick(0, 63));
      case 1: return std::to_string(pick(-999, 999)) + "." + std::to_string(pick(0, 9999));
      // Gives texts such as "3.25e-120"; exponents within 300 either way stay inside the range of
      // a double.
      case 2: return std::to_string(pick(1, 9)) + "." + std::to_string(pick(0, 99)) + "e" + std::to_string(pick(-300, 300));
      case 3: return var();
      case 4: return "_";
      case 5: return one(std::vector<std::string>{"\"two words\"", "\"\"", "a/b", "-inf", "+5", "\"\\\\\""});
      default: return one(std::vector<std::string>{"alice", "bob", "x1", "Ω"});
    }
  }
  std::string time_point() {
    switch (pick(0, 4)) {
      case 0: return "inf";
      case 1: return "-inf";
      case 2: return std::to_string(static_cast<std::int64_t>(rng_()) >> pick(0, 63));
      // Month 01 to 09, day 10 to 19 and hour 00 to 09 make every combination a real date without
      // padding code, for example 2024-03-17T05:30:00.123Z.
      case 3: return "(moment " + std::to_string(pick(1000, 9999)) + "-0" + std::to_string(pick(1, 9)) + "-1" +
                     std::to_string(pick(0, 9)) + "T0" + std::to_string(pick(0, 9)) + ":30:00." +
                     std::to_string(pick(0, 999999)) + "Z)";
      default: return std::to_string(pick(-5000, 5000));
    }
  }
  std::string time_expr() { return chance(30) ? var() : time_point(); }

  std::string literal(bool body, int depth) {
    // Choices 6 to 9 wrap another literal, so forcing 0 past depth 2 ends the recursion: "(not
    // (must (not (p a))))" uses depths 0, 1 and 2 for wrappers and depth 3 for the plain literal.
    int k = depth > 2 ? 0 : pick(0, 9);
    if (k == 6) return "(not " + literal(body, depth + 1) + ")";
    if (k == 7) return "(" + one(std::vector<std::string>{"must", "may", "forbidden"}) + " " + literal(body, depth + 1) + ")";
    // The two ends are drawn independently, so the start may lie after the end.
    if (k == 8) return "(during " + literal(body, depth + 1) + " " + time_expr() + " " + time_expr() + ")";
    if (k == 9) return "(during " + literal(body, depth + 1) + " " + var() + ")";
    if (k == 5) return one(std::vector<std::string>{"p", "~p", "~~q", "not", "\"s t\""});
    std::string n = name();
    // In a body the name stays "and", and body() redraws it where it would head the whole body.
    if (n == "and" && !body) n = "andy";
    std::string s = "(" + n;
    int args = pick(0, 3);
    for (int i = 0; i < args; ++i) s += " " + (body && chance(20) ? arith(0) : value());
    return s + ")";
  }
  std::string arith(int depth) {
    // Past depth 2 a leaf is forced, which bounds the nesting; above that, 30 in 100 draws end
    // early.
    if (depth > 2 || chance(30)) {
      switch (pick(0, 3)) {
        case 0: return var();
        case 1: return std::to_string(pick(-100, 100));
        case 2: return std::to_string(pick(0, 100)) + "." + std::to_string(pick(0, 99));
        default: return std::to_string(pick(1, 9)) + "e" + std::to_string(pick(-5, 5));
      }
    }
    std::string op = one(std::vector<std::string>{"+", "-", "*", "/", "min", "max", "div", "rem", "**", "abs"});
    // Operand counts by operator: one for abs, two for div, rem and **, none to three for + and *,
    // and one to three for the rest. "(+)" is therefore generated but "(-)" is not.
    int n = op == "abs" ? 1 : (op == "div" || op == "rem" || op == "**") ? 2 : pick(op == "+" || op == "*" ? 0 : 1, 3);
    std::string s = "(" + op;
    for (int i = 0; i < n; ++i) s += " " + arith(depth + 1);
    return s + ")";
  }
  std::string body() {
    if (chance(25)) {
      // A whole body headed by "and" would be a conjunction.
      std::string l;
      // rfind with position 0 is a prefix test. Inside the "(and ...)" list built below, a nested
      // literal headed by "and" is left in.
      do l = literal(true, 0);
      while (l.rfind("(and", 0) == 0);
      return l;
    }
    std::string s = "(and";
    // Zero parts gives "(and)", the empty conjunction.
    int n = pick(0, 4);
    for (int i = 0; i < n; ++i) {
      switch (pick(0, 5)) {
        case 0: s += " (" + one(std::vector<std::string>{"before", "meets", "overlapped-by", "equals"}) + " ?i ?j)"; break;
        case 1: s += " (" + one(std::vector<std::string>{"active-at", "past-at", "future-at"}) + " ?i " + time_expr() + ")"; break;
        case 2: s += " (bind ?b " + arith(0) + ")"; break;
        case 3: s += " (" + one(std::vector<std::string>{"=", "!=", "<", ">", "<=", ">="}) + " " + arith(1) + " " + arith(1) + ")"; break;
        default: s += " " + literal(true, 0);
      }
    }
    return s + ")";
  }
  std::string label() { return "lab" + std::to_string(++labels_); }

  std::string statement(int depth) {
    // Cases 9 and 10 are claims, which hold statements themselves. Leaving them out past depth 1
    // limits claims to two levels.
    switch (pick(0, depth > 1 ? 8 : 10)) {
      case 0:
      case 1: {
        if (chance(30)) return "(given " + one(std::vector<std::string>{"p", "q", "~w"}) + " " + value() + " " + value() + ")";
        return "(given " + literal(false, 0) + ")";
      }
      case 2:
      case 3:
      case 4: {
        std::string kw = one(std::vector<std::string>{"always", "normally", "except"});
        return "(" + kw + (chance(50) ? " " + label() : "") + " " + body() + " " + literal(false, 0) + ")";
      }
      case 5: {
        std::string inner = chance(50) ? "normally " + label() + " " + body() : "given";
        return "(during (" + inner + " " + literal(false, 0) + ") " + time_point() + " " + time_point() + ")";
      }
      // label() hands out a new number here, so the first name in the preference belongs to no
      // rule.
      case 6: return "(prefer " + label() + " lab" + std::to_string(pick(1, 9)) + " x" + ")";
      case 7: return "(meta lab" + std::to_string(pick(1, 5)) + " (k" + std::to_string(pick(1, 3)) + " " + value() +
                     ") (tags (a \"b c\" " + value() + ")))";
      case 8: return one(std::vector<std::string>{"(trusts alice 0.25)", "(threshold t 1)", "(decays bob step 3e2)",
                                                   "(trusts \"c d\" 1e-3)", "(decays e linear -inf)"});
      default: {
        std::string s = "(claims src" + std::to_string(pick(1, 3));
        if (chance(50)) s += " :at " + std::to_string(pick(2000, 2030));
        if (chance(30)) s += " :note \"n " + std::to_string(pick(1, 9)) + "\"";
        int n = pick(0, 3);
        for (int i = 0; i < n; ++i) s += " " + statement(depth + 1);
        return s + ")";
      }
    }
  }
};
}  // namespace

TEST(RoundTrip, RandomTheories) {
  Generator gen(20261215);
  // TVL_FUZZ_ROUNDS replaces the default count in this test and in the mutation test.
  const int rounds = std::getenv("TVL_FUZZ_ROUNDS") ? std::atoi(std::getenv("TVL_FUZZ_ROUNDS")) : 3000;
  for (int i = 0; i < rounds; ++i) {
    std::string src = gen.theory();
    auto t = parser::parse(src);
    // Generated text is meant to be valid, so a rejection here points at either the generator or
    // the parser.
    ASSERT_TRUE(t) << src << "\n" << t.error().display();
    expect_round_trip(src);
    // Stops at the first bad theory instead of reporting the same problem for the remaining
    // rounds.
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
}

TEST(RoundTrip, MutatedTextsFailCleanly) {
  Generator gen(99);
  // Edits draw from their own engine, so changing how texts are mutated leaves the generated texts
  // as they were.
  std::mt19937_64 rng(5);
  const int rounds = std::getenv("TVL_FUZZ_ROUNDS") ? std::atoi(std::getenv("TVL_FUZZ_ROUNDS")) : 2000;
  // An array rather than a pointer, so that sizeof counts the bytes; the "- 1" below leaves out
  // the closing NUL. Bytes c2 and a0 are the two halves of a UTF-8 no-break space and get picked
  // singly, and ff never occurs in valid UTF-8.
  const char noise[] = "()\"\\;~?-.e \n\t\xc2\xa0\xff#";
  for (int i = 0; i < rounds; ++i) {
    std::string src = gen.theory();
    int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing can use up the text, and the modulo below would then divide by zero.
    for (int k = 0; k < edits && !src.empty(); ++k) {
      // A byte position, so an edit may cut a multi-byte character in two.
      std::size_t at = rng() % src.size();
      switch (rng() % 3) {
        case 0: src.erase(at, 1 + rng() % 3); break;
        case 1: src.insert(at, 1, noise[rng() % (sizeof noise - 1)]); break;
        default: src[at] = noise[rng() % (sizeof noise - 1)];
      }
    }
    auto t = parser::parse(src);
    if (t) {
      // Whatever parses must still print and read back.
      auto again = parser::parse(t->to_tvl());
      ASSERT_TRUE(again) << src << "\n" << again.error().display();
      EXPECT_TRUE(*t == *again) << src;
    } else {
      // Line numbers in errors count from 1, so 0 would mean that no position was set.
      EXPECT_GE(t.error().line, 1u);
      EXPECT_FALSE(t.error().message.empty());
    }
  }
}
