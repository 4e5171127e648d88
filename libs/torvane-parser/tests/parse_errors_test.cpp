/*
 * Pins the exact message, line number and context line the parser gives for rejected input. Tables
 * of sources go through one helper that parses each and compares the three error fields, so a
 * change of wording or of the order of checks shows up here. Separate tests cover the display
 * format and extreme input: very deep nesting, invalid UTF-8, huge atoms and embedded NUL bytes.
 */
#include <gtest/gtest.h>

#include "torvane/parser/parse.hpp"

using namespace torvane;

namespace {
struct Case {
  std::string src;
  std::string message;
  unsigned line = 1;
  // The context line; by default the statement's own text.
  std::optional<std::string> context = std::nullopt;
  // Expects an error without a context line, as when the reported line is blank. It needs its own
  // flag because an empty context already means that the source is the context, and it takes
  // precedence over context.
  bool no_context = false;
};

// Checks every case even after a failure; each message carries the source, since the cases share
// the same assertion lines.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto t = parser::parse(c.src);
    // An unexpected success has no error to read, so the case is recorded as failed and skipped
    // before t.error() is touched.
    if (t) {
      ADD_FAILURE() << "parsed: " << c.src;
      continue;
    }
    const parser::TvlParseError& e = t.error();
    EXPECT_EQ(e.message, c.message) << c.src;
    EXPECT_EQ(e.line, c.line) << c.src;
    if (c.no_context) EXPECT_EQ(e.context, std::nullopt) << c.src;
    else EXPECT_EQ(e.context, c.context ? *c.context : c.src) << c.src;
  }
}
}  // namespace

TEST(ParseErrors, DisplayTexts) {
  auto t = parser::parse("\n\n(prefer a)");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "TVL parse error at line 3: prefer requires at least two labels\n  | (prefer a)");
  // An error without context is displayed as a single line, with no bar.
  parser::TvlParseError bare = parser::TvlParseError::parse("m", 2);
  EXPECT_EQ(bare.display(), "TVL parse error at line 2: m");
  // The lexer and token kinds are filled in by hand, as only their formatting is under test: each
  // kind displays its own fields, position and message for one, expected and found for the other.
  parser::TvlParseError lex;
  lex.kind = parser::TvlParseError::Kind::Lexer;
  lex.position = 7;
  lex.message = "bad";
  EXPECT_EQ(lex.display(), "TVL lexer error at position 7: bad");
  parser::TvlParseError tok;
  tok.kind = parser::TvlParseError::Kind::UnexpectedToken;
  tok.expected = "atom";
  tok.found = "list";
  EXPECT_EQ(tok.display(), "TVL unexpected token: expected atom, found list");
}

TEST(ParseErrors, TokenizerAndStatements) {
  run({
      {"(p) )", "Unparsed input remaining: )"},
      {"(given (p))\n(given (q)\n(x)", "Unparsed input remaining: (given (q)\n(x)", 2, "(given (q)"},
      {"(Bogus) (given (p", "Unparsed input remaining: (given (p", 1, "(Bogus) (given (p"},
      {"(given \"open)", "Unparsed input remaining: (given \"open)"},
      {"(p)\xc2\xa0(q)", "Unparsed input remaining: (q)", 1, "(p)\xc2\xa0(q)"},
      {"(given (p))\n\xc2\xa0\n(q", "Unparsed input remaining: (q", 2, std::nullopt, true},
      {"(given (p))\n\f x\n", "Unparsed input remaining: x", 2, "x"},
      {"(given (p)) a", "Expected list expression"},
      {"\n\nfoo ; comment", "Expected list expression", 3, "foo"},
      {"((given) (p))", "Expected keyword"},
      {"(Given (p))", "Unknown keyword: Given"},
      {"(given (p)) (given)", "fact requires at least one argument"},
      {"(\n  given)", "fact requires at least one argument", 1, "("},
      {"  #lang torvane\n(given (p)) ; fine\n(given) ; not fine", "fact requires at least one argument", 3, "(given)"},
      {"(prefer a)", "prefer requires at least two labels"},
      {"(prefer a (b))", "prefer arguments must be atoms"},
      {"(prefer a min (c))", "prefer arguments must be atoms"},
      {"(prefer a min)", "Reserved keyword 'min' cannot be used as a rule label in prefer declaration"},
      {"(prefer a count)", "'count' is reserved for future use and cannot be used as a rule label in prefer declaration"},
      {"(during (normally (p) (q)))",
       "temporal rule wrapper (during ...) requires exactly 3 arguments: rule-expr start end"},
      {"(during x 1 2)", "(during ...) first argument must be a rule expression like (normally ...)"},
      {"(during () 1 2)", "(during ...) inner expression cannot be empty"},
      {"(during ((x)) 1 2)", "(during ...) inner expression must start with a keyword"},
      {"(during (normally (p) (q)) ?t 5)", "Invalid timepoint: ?t"},
      {"(during (prefer a b) 1 2)", "(during ...) inner expression must be given/always/normally/except, got 'prefer'"},
      {"(during (during (given (p)) 1 2) 1 2)",
       "(during ...) inner expression must be given/always/normally/except, got 'during'"},
      {"(during (normally (p)) 1 2)", "rule requires at least body and head"},
  });
}

// Automatic and written labels share one namespace. Two facts and an unlabelled normally make the
// third rule r3, so a later written r3 is a duplicate. The kind of rule makes no difference: a
// normally and an always cannot both be r1.
TEST(ParseErrors, Rules) {
  // The third case breaks two rules at once, a reused label and a reserved predicate name, and
  // fixes which is reported: the body is parsed before the label is checked for duplicates. A
  // conjunction as head gets the same message as an arithmetic argument, since its arguments are
  // lists.
  run({
      {"(normally (p))", "rule requires at least body and head"},
      {"(given (a)) (given (b)) (normally (p) (q))\n(normally r3 (p) (q))", "Duplicate rule label: r3", 2,
       "(normally r3 (p) (q))"},
      {"(normally r1 (p) (q)) (always r1 (p) (q))", "Duplicate rule label: r1"},
      {"(normally r1 (p) (q)) (normally r1 (+ 1) (q))", "Reserved keyword '+' cannot be used as a predicate name"},
      {"(normally min (p) (q))", "Reserved keyword 'min' cannot be used as a rule label"},
      {"(normally avg (p) (q))", "'avg' is reserved for future use and cannot be used as a rule label"},
      {"(normally (p) (and (q) (r)))",
       "Arithmetic expressions cannot appear as arguments in rule heads or facts. Arithmetic is only allowed in rule "
       "bodies."},
  });
}

// What a literal may hold depends on its position: arithmetic arguments and comparisons belong in
// rule bodies, and in heads and facts they get messages of their own. Words such as min and = are
// reserved outright, while count and sum are reserved for future use, with different wording.
TEST(ParseErrors, Literals) {
  // The numeric cases sit just past each limit: 9223372036854775808 is one more than the largest
  // signed 64-bit integer, its negative partner is one less than the smallest, and
  // 79228162514264337593543950336 is 2 to the 96th. A leading ~ is removed before names are
  // checked, so ~= is reported as '=' and ~min as 'min'.
  run({
      {"(given \"~~\")", "Double negation with empty name"},
      {"(given ())", "Empty list is not a valid literal"},
      {"(given ((p)))", "Expected atom in literal"},
      {"(given (p 9223372036854775808))", "Integer out of range: 9223372036854775808"},
      {"(given (p -9223372036854775809))", "Integer out of range: -9223372036854775809"},
      {"(given (p 1e999))", "Non-finite float value: 1e999"},
      {"(given (p 79228162514264337593543950336.0))", "Decimal out of range: 79228162514264337593543950336.0"},
      {"(given (p (+ 1 2)))",
       "Arithmetic expressions cannot appear as arguments in rule heads or facts. Arithmetic is only allowed in rule "
       "bodies."},
      {"(normally (p (q x)) (r))", "Expected atom argument or arithmetic expression"},
      {"(normally (p ()) (r))", "Expected atom argument or arithmetic expression"},
      {"(given (+ a b))", "Arithmetic expression '(+ ...)' cannot appear in rule head or fact position"},
      {"(given (~= a b))", "Arithmetic predicate '=' cannot appear in rule head or fact position"},
      {"(normally (not (= ?x 1)) (q))",
       "Arithmetic predicate '=' cannot be negated. Use the positive form in the rule body instead."},
      {"(normally (must (= ?x 1)) (q))", "Reserved keyword '=' cannot be used as a predicate name"},
      {"(given (count ?x))", "'count' is reserved for future use and cannot be used as a predicate name"},
      {"(normally (count ?x) (q))", "'count' is reserved for future use and cannot be used as a predicate name"},
      {"(given sum)", "'sum' is reserved for future use and cannot be used as a predicate name"},
      {"(given ~min)", "Reserved keyword 'min' cannot be used as a predicate name"},
      {"(given ~min a)", "Reserved keyword 'min' cannot be used as a predicate name"},
      {"(given (not p q))", "not takes exactly one argument"},
      {"(given (forbidden))", "forbidden takes exactly one argument"},
      {"(given (must a b))", "must takes exactly one argument"},
      {"(given p (a))", "Expected atom argument"},
  });
}

// Argument counts differ by operator: - and max need at least one, abs exactly one and div exactly
// two. An operand must be a ?variable or a number, so plain names, the wildcard _ and the empty
// string are refused even though a predicate accepts them as arguments.
TEST(ParseErrors, ArithmeticAndBuiltins) {
  // An integer too large for 64 bits is called an invalid operand here, not out of range as in a
  // predicate's arguments, whereas 1e999 keeps the non-finite message in both places.
  run({
      {"(normally (p (-)) (q))", "Arithmetic operator '-' requires at least 1 argument, got 0"},
      {"(normally (p (max)) (q))", "Arithmetic operator 'max' requires at least 1 argument, got 0"},
      {"(normally (p (div 1 2 3)) (q))", "Arithmetic operator 'div' requires exactly 2 arguments, got 3"},
      {"(normally (p (abs)) (q))", "Arithmetic operator 'abs' requires exactly 1 argument, got 0"},
      {"(normally (p (+ (sum ?x) 1)) (q))",
       "Unknown arithmetic operator: 'sum'. Expected one of: +, -, *, /, div, rem, abs, min, max, **"},
      {"(normally (p (+ ((x)) 1)) (q))", "Expected arithmetic operator atom"},
      {"(normally (p (+ () 1)) (q))", "Empty list is not a valid arithmetic expression"},
      {"(normally (= ?x foo) (q))",
       "Invalid arithmetic operand: 'foo'. Expected a variable (?x), integer, decimal, or float"},
      {"(normally (= ?x _) (q))", "Invalid arithmetic operand: '_'. Expected a variable (?x), integer, decimal, or float"},
      {"(normally (< ?x 99999999999999999999) (q))",
       "Invalid arithmetic operand: '99999999999999999999'. Expected a variable (?x), integer, decimal, or float"},
      {"(normally (< ?x \"\") (q))", "Invalid arithmetic operand: ''. Expected a variable (?x), integer, decimal, or float"},
      {"(normally (= ?x 1e999) (q))", "Non-finite float value: 1e999"},
      {"(normally (bind x 1) (q))", "'bind' first argument must be a variable (starting with ?), got 'x'"},
      {"(normally (bind (x) 1) (q))", "'bind' first argument must be a variable (e.g. ?x), got a list"},
      {"(normally (bind ?x) (q))", "'bind' requires exactly 2 arguments (variable and expression), got 1"},
      {"(normally (= ?x) (q))", "Comparison operator '=' requires exactly 2 arguments, got 1"},
  });
}

// A moment takes one RFC 3339 atom, and a date without a time is not enough. Three numbers get the
// message about the multi-part form; none or two get the general one. In the two-argument during,
// the second must start with ?, so a plain i is answered with the usage text, even when the
// literal itself is malformed.
TEST(ParseErrors, TemporalForms) {
  // The interval relations and state queries are tested inside (and ...), where their operands are
  // checked as interval variables.
  run({
      {"(given (during (p) - 1))", "Invalid timepoint: -"},
      {"(given (during (p) 12a 1))", "Invalid timepoint: 12a"},
      {"(given (during (p) \"\" 1))", "Invalid timepoint: "},
      {"(given (during (p) 99999999999999999999 1))", "Invalid timepoint: 99999999999999999999"},
      {"(given (during (p) (moment 2024-01-01) 1))", "Invalid RFC3339 timepoint for moment: 2024-01-01"},
      {"(given (during (p) (moment 2024 1 1) 1))", "Multi-arity moment (YYYY MM DD ...) not yet supported"},
      {"(given (during (p) (moment 2024 1) 1))", "Invalid timepoint expression"},
      {"(given (during (p) (moment) 1))", "Invalid timepoint expression"},
      {"(given (during (p) (moment (x)) 1))", "moment argument must be atom"},
      {"(given (during (p a) i))", "during takes either (during literal start end) or (during literal ?var)"},
      {"(given (during (p a) 1 2 3))", "during takes either (during literal start end) or (during literal ?var)"},
      {"(given (during ((p) a) i))", "during takes either (during literal start end) or (during literal ?var)"},
      {"(normally (and (before ?a b) (p)) (q))",
       "Allen relation 'before' arguments must be interval variables (starting with ?), got '?a' and 'b'"},
      {"(normally (and (meets ?a (b))) (q))", "Allen relation 'meets' requires interval variable arguments"},
      {"(normally (and (active-at (i) 5)) (q))", "State query 'active-at' requires an interval variable as first argument"},
      {"(normally (and (past-at i 5)) (q))",
       "State query 'past-at' first argument must be an interval variable (starting with ?), got 'i'"},
      {"(normally (and (future-at ?i x)) (q))", "Invalid timepoint: x"},
  });
}

// Trust and threshold values fail in two ways. Text that is not a number is echoed as written,
// including the leading blank of " 0.5", because blanks are not trimmed. A number outside [0, 1]
// is printed as parsed: 2e0 becomes 2 and -Infinity becomes -inf. NaN does parse, and then fails
// the range check.
TEST(ParseErrors, Metadata) {
  // Errors inside claims point at the inner statement's line, not at the opening of claims. The
  // context is that trimmed source line, so it includes the parenthesis closing the outer list. In
  // the last case both model and parameter are wrong, and the parameter is reported.
  run({
      {"(meta)", "meta requires a label"},
      {"(meta (r1) (k v))", "meta label must be an atom"},
      {"(meta r1 ((k) v))", "meta property key must be an atom"},
      {"(meta r1 (k (a (b))))", "meta list values must be atoms"},
      {"(claims)", "claims requires a source"},
      {"(claims (a))", "claims source must be an atom"},
      {"(claims alice :sig)", "claims :sig requires a signature atom"},
      {"(claims alice :sig (x) (given (p)))", "claims :sig requires a signature atom"},
      {"(claims alice :at)", "claims :at requires a timestamp atom"},
      {"(claims alice\n  x)", "Expected list expression", 2, "x)"},
      {"(claims alice\n  (given))", "fact requires at least one argument", 2, "(given))"},
      {"(trusts alice)", "trusts requires exactly two arguments: source and value"},
      {"(trusts (a) 1)", "trusts source must be an atom"},
      {"(trusts a (1))", "trusts value must be a number"},
      {"(trusts alice high)", "trusts value must be a number in [0.0, 1.0], got: high"},
      {"(trusts alice \" 0.5\")", "trusts value must be a number in [0.0, 1.0], got:  0.5"},
      {"(trusts alice 1.5)", "trusts value must be in [0.0, 1.0], got: 1.5"},
      {"(trusts alice nan)", "trusts value must be in [0.0, 1.0], got: NaN"},
      {"(trusts alice 2e0)", "trusts value must be in [0.0, 1.0], got: 2"},
      {"(trusts alice -Infinity)", "trusts value must be in [0.0, 1.0], got: -inf"},
      {"(threshold q)", "threshold requires exactly two arguments: name and value"},
      {"(threshold (q) 1)", "threshold name must be an atom"},
      {"(threshold q (1))", "threshold value must be a number"},
      {"(threshold q x)", "threshold value must be a number in [0.0, 1.0], got: x"},
      {"(threshold quorum -0.01)", "threshold value must be in [0.0, 1.0], got: -0.01"},
      {"(decays alice linear)", "decays requires at least: source, model, parameter"},
      {"(decays (a) linear 1)", "decays source must be an atom"},
      {"(decays a (linear) 1)", "decays model must be an atom"},
      {"(decays a linear (1))", "decays parameter must be a number"},
      {"(decays alice sigmoid 0.5)", "Unknown decay model: sigmoid. Expected: exponential, linear, or step"},
      {"(decays alice sigmoid x)", "decays parameter must be a number, got: x"},
  });
}

TEST(ParseErrors, HostileInput) {
  // Far beyond the limit, this must come back as an ordinary parse error instead of exhausting the
  // stack.
  std::string deep = "(given " + std::string(100000, '(') + "p" + std::string(100000, ')') + ")";
  auto t = parser::parse(deep);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "Lists nested deeper than 256 levels are not supported");
  EXPECT_EQ(t.error().line, 1u);

  // Deep but within the limit: every reader recurses at most that far.
  std::string nots;
  // With given and (p) this makes 252 levels, just under the limit of 256. The count is even, so
  // the negations cancel and the head ends up positive.
  for (int i = 0; i < 250; ++i) nots += "(not ";
  nots += "(p)" + std::string(250, ')');
  auto ok = parser::parse("(given " + nots + ")");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_FALSE(ok->rule_by_label("f1")->head().negated);

  // Also 252 levels, this time through the arithmetic reader: normally, p and 250 nested sums.
  std::string arith = "(normally (p ";
  for (int i = 0; i < 250; ++i) arith += "(+ 1 ";
  arith += "1" + std::string(250, ')') + ") (q))";
  ASSERT_TRUE(parser::parse(arith));

  auto bad = parser::parse("(given (p))\n(given (q \xff))");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid UTF-8 at byte 22");
  EXPECT_EQ(bad.error().line, 2u);
  // C0 AF is an overlong encoding of '/', which UTF-8 forbids; the error names its first byte, at
  // 8.
  auto overlong = parser::parse("(given (\xc0\xaf))");
  ASSERT_FALSE(overlong);
  EXPECT_EQ(overlong.error().message, "Invalid UTF-8 at byte 8");

  // A one-mebibyte atom shows that length alone is no reason for refusal; without its closing
  // quote, the same text is an error on the line where the form began.
  std::string huge(1 << 20, 'a');
  auto big = parser::parse("(given (p " + huge + "))");
  ASSERT_TRUE(big);
  auto unterminated = parser::parse("(given (p \"" + huge);
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error().line, 1u);

  std::string claims;
  for (int i = 0; i < 120; ++i) claims += "(claims s" + std::to_string(i) + " ";
  claims += "(given (p))" + std::string(120, ')');
  auto nested = parser::parse(claims);
  ASSERT_TRUE(nested);
  // With claims nested 120 deep, the outermost source is the one recorded.
  EXPECT_EQ(nested->meta_of("f1")->at("source"), core::MetaValue::text("s0"));

  // The explicit length of 15 keeps the NUL in the string; without it, construction would stop
  // there and test a shorter, unclosed input.
  auto nul = parser::parse(std::string("(given (p \0 q))", 15));
  ASSERT_FALSE(nul);
  // Only the fixed 26-character prefix is compared, leaving the quoted remainder open.
  EXPECT_EQ(nul.error().message.substr(0, 26), "Unparsed input remaining: ");
}
