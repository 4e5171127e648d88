// Parser: the lexer's tokens to the tree of ast.hpp.
#include <fmt/format.h>
#include <charconv>
#include <cstring>

#include "base/text/utf8.hpp"
#include "template/ast.hpp"
#include "template/lexer.hpp"

namespace skav::templating {

namespace {

using Fail = tl::unexpected<TemplateError>;

// Recursive descent over the token vector. parse_body() collects nodes and sends block tags to
// statement(), whose handlers call parse_body() again for their inner parts. Expressions go down
// one method per precedence level, from parse_expr() as the loosest to parse_unary(), which adds
// postfixes and filters to a primary. Errors travel up as values, and the first one ends the
// parse. toks_ is not changed after construction, so references to tokens stay valid across
// next().
class Parser {
 public:
  Parser(const Environment& env, std::string_view name, std::vector<Tok> toks)
      : env_(env), name_(name), toks_(std::move(toks)) {}

  TResult<std::shared_ptr<const Template>> run(std::shared_ptr<Template> t) {
    // Has to be set before the body is parsed, since parse_block() and parse_extends() write to
    // it.
    tmpl_ = t.get();
    std::string_view end;
    auto body = parse_body({}, end);
    if (!body) return tl::unexpected(body.error());
    t->body = std::move(*body);
    return t;
  }

 private:
  // Looking past the end gives the last token, which lex() makes Eof, so lookahead needs no bounds
  // checks of its own.
  const Tok& peek(std::size_t ahead = 0) const { return toks_[std::min(pos_ + ahead, toks_.size() - 1)]; }
  // Stays on the last token, so Eof can be read repeatedly without running off the vector.
  const Tok& next() {
    const Tok& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool is_op(std::string_view op, std::size_t ahead = 0) const {
    const Tok& t = peek(ahead);
    return t.t == T::Op && t.s == op;
  }
  bool is_name(std::string_view n, std::size_t ahead = 0) const {
    const Tok& t = peek(ahead);
    return t.t == T::Name && t.s == n;
  }
  // Reports at the current token. Code that has already moved past the place to blame calls
  // syntax() with a saved line instead.
  Fail error(std::string detail) const { return syntax(name_, peek().line, std::move(detail)); }

  static std::string describe(const Tok& t) {
    switch (t.t) {
      case T::Eof: return "end of template";
      case T::VarEnd: return "end of print statement";
      case T::BlockEnd: return "end of statement block";
      case T::String: return "string";
      case T::Int:
      case T::Float: return "number";
      default: return fmt::format("'{}'", t.s);
    }
  }
  Fail unexpected() const { return error(fmt::format("unexpected {}", describe(peek()))); }

  TResult<bool> expect_op(std::string_view op) {
    if (!is_op(op)) return error(fmt::format("expected '{}', got {}", op, describe(peek())));
    next();
    return true;
  }
  TResult<bool> expect_block_end() {
    if (peek().t != T::BlockEnd) return error(fmt::format("expected end of statement block, got {}", describe(peek())));
    next();
    return true;
  }
  TResult<std::string> expect_name() {
    if (peek().t != T::Name) return error(fmt::format("expected a name, got {}", describe(peek())));
    return std::string(next().s);
  }

  // Counts one level of recursion while its scope lives, also when the scope is left by an error.
  // Bodies, expressions, `not` and signs share the counter, which bounds the call stack. A pair of
  // parentheses costs two levels, one in parse_expr() and one in parse_unary(): `{{ 1 }}` at the
  // top level peaks at 3, so 98 pairs around the 1 reach 199 and pass, while 99 reach 201 and
  // fail.
  struct Nest {
    Parser& p;
    explicit Nest(Parser& parser) : p(parser) { ++p.nesting_; }
    ~Nest() { --p.nesting_; }
  };

  // Parses statements up to a block tag whose name is in `ends`; leaves the
  // parser after that name and reports it in `end`.
  TResult<Body> parse_body(std::initializer_list<std::string_view> ends, std::string_view& end) {
    Nest nest(*this);
    if (nesting_ > kMaxNesting) return error("template nested too deeply");
    Body body;
    while (true) {
      const Tok& t = peek();
      if (t.t == T::Eof) {
        // The top level passes no ends and may stop here; with ends given, a closing tag is still
        // owed.
        if (ends.size() == 0) return body;
        std::string want;
        for (auto e : ends) want += fmt::format("{}'{}'", want.empty() ? "" : " or ", e);
        return error(fmt::format("unexpected end of template, expected {}", want));
      }
      if (t.t == T::Text) {
        auto n = std::make_unique<Node>();
        n->k = Node::K::Text;
        n->line = t.line;
        n->text = std::string(t.s);
        body.push_back(std::move(n));
        next();
        continue;
      }
      if (t.t == T::VarBegin) {
        next();
        auto n = std::make_unique<Node>();
        n->k = Node::K::Output;
        n->line = t.line;
        auto e = parse_tuple_or_expr();
        if (!e) return tl::unexpected(e.error());
        n->expr = std::move(*e);
        if (peek().t != T::VarEnd)
          return error(fmt::format("expected end of print statement, got {}", describe(peek())));
        next();
        body.push_back(std::move(n));
        continue;
      }
      if (t.t != T::BlockBegin) return unexpected();
      next();
      if (peek().t != T::Name) return error("expected a statement name");
      std::string_view tag = peek().s;
      // Checked before statement(), so `else` closes the body of an `if` but is an error where no
      // caller asked for it.
      for (auto e : ends) {
        if (tag == e) {
          next();
          // The strings in the list are views of literals, so `end` stays valid after the list is
          // gone. The rest of the tag is left to the caller, as `elif` has a condition to read and
          // `endblock` may have a name.
          end = e;
          return body;
        }
      }
      auto n = statement();
      if (!n) return tl::unexpected(n.error());
      if (*n) body.push_back(std::move(*n));
    }
  }

  // Entered at the tag name. Each handler starts behind that name, fills the node in place and
  // consumes the end of its last tag. The node is on the heap from the start, which lets
  // parse_block() keep its address.
  TResult<NodeP> statement() {
    const Tok& t = peek();
    std::string_view tag = t.s;
    auto n = std::make_unique<Node>();
    n->line = t.line;
    next();
    TResult<bool> ok = true;
    if (tag == "if") ok = parse_if(*n);
    else if (tag == "for") ok = parse_for(*n);
    else if (tag == "set") ok = parse_set(*n);
    else if (tag == "macro") ok = parse_macro(*n);
    else if (tag == "call") ok = parse_call_block(*n);
    else if (tag == "block") ok = parse_block(*n);
    else if (tag == "extends") ok = parse_extends(*n);
    else if (tag == "include") ok = parse_include(*n);
    else if (tag == "import") ok = parse_import(*n);
    else if (tag == "from") ok = parse_from(*n);
    else if (tag == "with") ok = parse_with(*n);
    else if (tag == "filter") ok = parse_filter_block(*n);
    else {
      static constexpr std::string_view enders[] = {"endif",   "elif",     "else",    "endfor",    "endset", "endmacro",
                                                    "endcall", "endblock", "endwith", "endfilter", "endraw"};
      // A closing tag that gets this far matches no open body here, and gets a message different
      // from that for unknown tags.
      for (auto e : enders)
        if (tag == e) return syntax(name_, t.line, fmt::format("unexpected '{}'", tag));
      return syntax(name_, t.line, fmt::format("unknown tag '{}'", tag));
    }
    if (!ok) return tl::unexpected(ok.error());
    return n;
  }

  // Fills conds and bodies in step: `if a`, `elif b`, `else` gives two conditions and three
  // bodies. One body more than conditions therefore means that there is an `else`.
  TResult<bool> parse_if(Node& n) {
    n.k = Node::K::If;
    while (true) {
      auto c = parse_expr();
      if (!c) return tl::unexpected(c.error());
      n.conds.push_back(std::move(*c));
      if (auto ok = expect_block_end(); !ok) return ok;
      std::string_view end;
      auto body = parse_body({"elif", "else", "endif"}, end);
      if (!body) return tl::unexpected(body.error());
      n.bodies.push_back(std::move(*body));
      // The parser stands behind the word `elif`, where the next condition starts.
      if (end == "elif") continue;
      if (end == "else") {
        if (auto ok = expect_block_end(); !ok) return ok;
        auto els = parse_body({"endif"}, end);
        if (!els) return tl::unexpected(els.error());
        n.bodies.push_back(std::move(*els));
      }
      return expect_block_end();
    }
  }

  // Reads `a`, `a, b` or, where allowed, `a.b`. The comma sets tuple, not the number of names, so
  // `a,` is a tuple of one and differs from `a`. An attribute ends the target, so it cannot be
  // part of a tuple.
  TResult<bool> parse_target(Target& t, bool allow_attr) {
    auto first = expect_name();
    if (!first) return tl::unexpected(first.error());
    t.names.push_back(std::move(*first));
    if (allow_attr && is_op(".")) {
      next();
      auto attr = expect_name();
      if (!attr) return tl::unexpected(attr.error());
      t.attr = std::move(*attr);
      return true;
    }
    while (is_op(",")) {
      t.tuple = true;
      next();
      if (peek().t != T::Name) break;
      t.names.push_back(std::string(next().s));
    }
    return true;
  }

  TResult<bool> parse_for(Node& n) {
    n.k = Node::K::For;
    if (auto ok = parse_target(n.target, false); !ok) return ok;
    if (!is_name("in")) return error(fmt::format("expected 'in', got {}", describe(peek())));
    next();
    // Parsed without the inline conditional, because an `if` here starts the loop's filter: in
    // `for x in xs if x` the condition has to end up in conds, not in the iterable.
    auto it = parse_expr(false);
    if (!it) return tl::unexpected(it.error());
    n.expr = std::move(*it);
    if (is_name("if")) {
      next();
      auto c = parse_expr();
      if (!c) return tl::unexpected(c.error());
      n.conds.push_back(std::move(*c));
    }
    if (is_name("recursive")) return error("recursive loops are not supported");
    if (auto ok = expect_block_end(); !ok) return ok;
    std::string_view end;
    // bodies[0] is the loop body; bodies[1] exists just when there is an `else` part.
    auto body = parse_body({"else", "endfor"}, end);
    if (!body) return tl::unexpected(body.error());
    n.bodies.push_back(std::move(*body));
    if (end == "else") {
      if (auto ok = expect_block_end(); !ok) return ok;
      auto els = parse_body({"endfor"}, end);
      if (!els) return tl::unexpected(els.error());
      n.bodies.push_back(std::move(*els));
    }
    return expect_block_end();
  }

  // The `=` decides between two forms. With it the tag is complete, and `a = 1, 2` stores a tuple.
  // Without it the content up to `endset` becomes a body, with an optional filter chain.
  TResult<bool> parse_set(Node& n) {
    if (auto ok = parse_target(n.target, true); !ok) return ok;
    if (is_op("=")) {
      next();
      n.k = Node::K::Set;
      auto v = parse_tuple_or_expr();
      if (!v) return tl::unexpected(v.error());
      n.expr = std::move(*v);
      return expect_block_end();
    }
    n.k = Node::K::SetBlock;
    // parse_target() accepts more than this form can hold, so tuples and attributes are refused
    // here, once it is clear that no `=` follows.
    if (n.target.tuple || !n.target.attr.empty()) return error("a block set takes one name");
    if (is_op("|")) {
      // There is no expression to filter, so the innermost filter is left with a null args[0];
      // code that walks the tree must expect it.
      auto f = parse_filter_chain(nullptr);
      if (!f) return tl::unexpected(f.error());
      n.filter = std::move(*f);
    }
    if (auto ok = expect_block_end(); !ok) return ok;
    std::string_view end;
    auto body = parse_body({"endset"}, end);
    if (!body) return tl::unexpected(body.error());
    n.bodies.push_back(std::move(*body));
    return expect_block_end();
  }

  // Names and defaults go to separate lists. A parameter without a default may not follow one that
  // has it, so the defaults belong to the last parameters: `(a, b=1, c=2)` gives three params and
  // two defaults, and defaults[0] is for params[1].
  TResult<bool> parse_signature(MacroDef& m) {
    if (auto ok = expect_op("("); !ok) return ok;
    while (!is_op(")")) {
      if (!m.params.empty()) {
        if (auto ok = expect_op(","); !ok) return ok;
        // Lets the list end after a trailing comma, as in `(a, )`.
        if (is_op(")")) break;
      }
      auto p = expect_name();
      if (!p) return tl::unexpected(p.error());
      m.params.push_back(std::move(*p));
      if (is_op("=")) {
        next();
        auto d = parse_expr();
        if (!d) return tl::unexpected(d.error());
        m.defaults.push_back(std::move(*d));
      } else if (!m.defaults.empty()) {
        return error("non-default argument follows default argument");
      }
    }
    next();
    return true;
  }

  // macro_ points to the innermost macro while its body is read, so that parse_primary() can mark
  // the special names on it. It is restored before the error check, which gives an outer macro its
  // pointer back on both paths.
  TResult<bool> parse_macro_body(MacroDef& m, std::string_view endtag) {
    MacroDef* saved = macro_;
    macro_ = &m;
    std::string_view end;
    auto body = parse_body({endtag}, end);
    macro_ = saved;
    if (!body) return tl::unexpected(body.error());
    m.body = std::move(*body);
    return expect_block_end();
  }

  TResult<bool> parse_macro(Node& n) {
    n.k = Node::K::Macro;
    n.macro = std::make_shared<MacroDef>();
    auto name = expect_name();
    if (!name) return tl::unexpected(name.error());
    n.macro->name = std::move(*name);
    // Defaults are parsed as part of the macro, so `caller` in a default marks this macro and not
    // the enclosing one.
    MacroDef* saved = macro_;
    macro_ = n.macro.get();
    auto sig = parse_signature(*n.macro);
    macro_ = saved;
    if (!sig) return sig;
    if (auto ok = expect_block_end(); !ok) return ok;
    return parse_macro_body(*n.macro, "endmacro");
  }

  // The content becomes a macro named `caller`, with an optional signature, as in `call(item)
  // show(items)`. The call itself is parsed while macro_ still points to the enclosing macro, so a
  // `caller` among its arguments is marked there.
  TResult<bool> parse_call_block(Node& n) {
    n.k = Node::K::CallBlock;
    n.macro = std::make_shared<MacroDef>();
    n.macro->name = "caller";
    if (is_op("(")) {
      if (auto ok = parse_signature(*n.macro); !ok) return ok;
    }
    auto call = parse_expr();
    if (!call) return tl::unexpected(call.error());
    // Looks at the outermost node: `show()` passes, while `show()|upper` is a Filter and is
    // refused.
    if ((*call)->k != Expr::K::Call) return error("expected a call");
    n.expr = std::move(*call);
    if (auto ok = expect_block_end(); !ok) return ok;
    return parse_macro_body(*n.macro, "endcall");
  }

  TResult<bool> parse_block(Node& n) {
    n.k = Node::K::Block;
    auto name = expect_name();
    if (!name) return tl::unexpected(name.error());
    n.text = std::move(*name);
    if (is_name("scoped")) {
      next();
      n.flag = true;
    }
    if (is_name("required")) next();
    if (auto ok = expect_block_end(); !ok) return ok;
    if (tmpl_->blocks.count(n.text)) return syntax(name_, n.line, fmt::format("block '{}' defined twice", n.text));
    std::string_view end;
    auto body = parse_body({"endblock"}, end);
    if (!body) return tl::unexpected(body.error());
    n.bodies.push_back(std::move(*body));
    // parse_body() stopped right behind `endblock`, where the block's name may be repeated. A
    // different name is an error.
    if (peek().t == T::Name) {
      if (peek().s != n.text)
        return error(fmt::format("mismatched endblock name '{}' for block '{}'", peek().s, n.text));
      next();
    }
    // Stores the address of a node that the tree owns. It stays valid when the owning pointer is
    // later moved into a body, since the node itself stays where it is.
    tmpl_->blocks.emplace(n.text, &n);
    return expect_block_end();
  }

  TResult<bool> parse_extends(Node& n) {
    n.k = Node::K::Extends;
    // Set on the template wherever the tag stands, inside an `if` too, in addition to the node in
    // the body.
    tmpl_->extends = true;
    auto e = parse_expr();
    if (!e) return tl::unexpected(e.error());
    n.expr = std::move(*e);
    return expect_block_end();
  }

  // Takes the two words together or nothing, so a lone `with` is not mistaken for the flag. When
  // the phrase is absent, `with` keeps the value the caller gave it. The result is true on both
  // paths, which is why callers may ignore it.
  TResult<bool> parse_context_flag(bool& with) {
    if ((is_name("with") || is_name("without")) && is_name("context", 1)) {
      with = peek().s == "with";
      next();
      next();
    }
    return true;
  }

  TResult<bool> parse_include(Node& n) {
    n.k = Node::K::Include;
    auto e = parse_expr();
    if (!e) return tl::unexpected(e.error());
    n.expr = std::move(*e);
    // Both words are needed; `ignore` alone is left in place and fails at the expected end of the
    // tag.
    if (is_name("ignore") && is_name("missing", 1)) {
      next();
      next();
      n.flag = true;
    }
    parse_context_flag(n.with_context);
    return expect_block_end();
  }

  TResult<bool> parse_import(Node& n) {
    n.k = Node::K::Import;
    auto e = parse_expr();
    if (!e) return tl::unexpected(e.error());
    n.expr = std::move(*e);
    if (!is_name("as")) return error(fmt::format("expected 'as', got {}", describe(peek())));
    next();
    auto alias = expect_name();
    if (!alias) return tl::unexpected(alias.error());
    n.text = std::move(*alias);
    // Imports start without the context and need `with context` to get it, whereas parse_include()
    // keeps the node's own default.
    n.with_context = false;
    parse_context_flag(n.with_context);
    return expect_block_end();
  }

  TResult<bool> parse_from(Node& n) {
    n.k = Node::K::FromImport;
    auto e = parse_expr();
    if (!e) return tl::unexpected(e.error());
    n.expr = std::move(*e);
    if (!is_name("import")) return error(fmt::format("expected 'import', got {}", describe(peek())));
    next();
    n.with_context = false;
    while (true) {
      // Tested before a name is read, so `import a, with context` may have a comma before the
      // flag, and a `with` that is not followed by `context` is an ordinary name.
      if ((is_name("with") || is_name("without")) && is_name("context", 1)) break;
      auto name = expect_name();
      if (!name) return tl::unexpected(name.error());
      // Copied here because name is moved into the pair below. Without `as` both halves of the
      // pair are equal.
      std::string alias = *name;
      if (is_name("as")) {
        next();
        auto a = expect_name();
        if (!a) return tl::unexpected(a.error());
        alias = std::move(*a);
      }
      n.imports.emplace_back(std::move(*name), std::move(alias));
      if (!is_op(",")) break;
      next();
    }
    parse_context_flag(n.with_context);
    return expect_block_end();
  }

  TResult<bool> parse_with(Node& n) {
    n.k = Node::K::With;
    while (peek().t != T::BlockEnd) {
      if (!n.assigns.empty()) {
        if (auto ok = expect_op(","); !ok) return ok;
      }
      Target t;
      if (auto ok = parse_target(t, false); !ok) return ok;
      if (auto ok = expect_op("="); !ok) return ok;
      // A plain expression and not the tuple form, as the comma separates assignments: `with a=1,
      // b=2` makes two of them, and a tuple as value needs parentheses.
      auto v = parse_expr();
      if (!v) return tl::unexpected(v.error());
      n.assigns.emplace_back(std::move(t), std::move(*v));
    }
    next();
    std::string_view end;
    auto body = parse_body({"endwith"}, end);
    if (!body) return tl::unexpected(body.error());
    n.bodies.push_back(std::move(*body));
    return expect_block_end();
  }

  TResult<bool> parse_filter_block(Node& n) {
    n.k = Node::K::FilterBlock;
    // The first filter follows the tag name without a `|`, as in `filter upper|trim`, so there is
    // no bar to skip. As in parse_set(), the innermost filter gets a null target.
    auto f = parse_filter_chain(nullptr, false);
    if (!f) return tl::unexpected(f.error());
    n.filter = std::move(*f);
    if (auto ok = expect_block_end(); !ok) return ok;
    std::string_view end;
    auto body = parse_body({"endfilter"}, end);
    if (!body) return tl::unexpected(body.error());
    n.bodies.push_back(std::move(*body));
    return expect_block_end();
  }

  // ---- expressions ----

  ExprP make(Expr::K k, std::uint32_t line) {
    auto e = std::make_unique<Expr>();
    e->k = k;
    e->line = line;
    return e;
  }

  // The comma makes the tuple, without parentheses: `1` is a literal and `1,` a tuple of one. It
  // serves places where the list runs to the end of the tag, so a trailing comma is recognised by
  // the closing token behind it.
  TResult<ExprP> parse_tuple_or_expr() {
    std::uint32_t line = peek().line;
    auto first = parse_expr();
    if (!first || !is_op(",")) return first;
    auto t = make(Expr::K::Tuple, line);
    t->args.push_back(std::move(*first));
    while (is_op(",")) {
      next();
      if (peek().t == T::VarEnd || peek().t == T::BlockEnd) break;
      auto e = parse_expr();
      if (!e) return e;
      t->args.push_back(std::move(*e));
    }
    return t;
  }

  // The loosest level, `value if test else other`, kept in args in that order. Without `else` the
  // third entry is null. with_cond is false for the iterable of a loop, where `if` means something
  // else.
  TResult<ExprP> parse_expr(bool with_cond = true) {
    Nest nest(*this);
    if (nesting_ > kMaxNesting) return error("expression nested too deeply");
    auto e = parse_or();
    if (!e || !with_cond) return e;
    while (is_name("if")) {
      std::uint32_t line = peek().line;
      next();
      auto test = parse_or();
      if (!test) return test;
      auto c = make(Expr::K::Cond, line);
      c->args.push_back(std::move(*e));
      c->args.push_back(std::move(*test));
      if (is_name("else")) {
        next();
        // Takes a full expression, so `a if p else b if q else c` nests to the right: the second
        // conditional becomes the third argument of the first.
        auto other = parse_expr();
        if (!other) return other;
        c->args.push_back(std::move(*other));
      } else {
        c->args.push_back(nullptr);
      }
      e = std::move(c);
    }
    return e;
  }

  // Groups to the left, a pattern that parse_and() and the arithmetic levels share: the tree so
  // far becomes the left operand of the next node, so `a or b or c` is `(a or b) or c`. An error
  // in either operand ends the loop.
  TResult<ExprP> parse_or() {
    auto e = parse_and();
    while (e && is_name("or")) {
      std::uint32_t line = next().line;
      auto r = parse_and();
      if (!r) return r;
      auto n = make(Expr::K::Or, line);
      n->args.push_back(std::move(*e));
      n->args.push_back(std::move(*r));
      e = std::move(n);
    }
    return e;
  }

  TResult<ExprP> parse_and() {
    auto e = parse_not();
    while (e && is_name("and")) {
      std::uint32_t line = next().line;
      auto r = parse_not();
      if (!r) return r;
      auto n = make(Expr::K::And, line);
      n->args.push_back(std::move(*e));
      n->args.push_back(std::move(*r));
      e = std::move(n);
    }
    return e;
  }

  // Recurses for repeated `not` without passing through parse_expr(), so it takes a Nest of its
  // own to keep a long run of them within the limit. As it sits above parse_compare(), `not a ==
  // b` negates the whole comparison.
  TResult<ExprP> parse_not() {
    if (is_name("not")) {
      Nest nest(*this);
      if (nesting_ > kMaxNesting) return error("expression nested too deeply");
      std::uint32_t line = next().line;
      auto inner = parse_not();
      if (!inner) return inner;
      auto n = make(Expr::K::Not, line);
      n->args.push_back(std::move(*inner));
      return n;
    }
    return parse_compare();
  }

  // A chain becomes one node: `1 < x <= 5` gives cmps Lt and Le and args 1, x and 5, so args has
  // one entry more than cmps. Without an operator the operand is returned unwrapped.
  TResult<ExprP> parse_compare() {
    std::uint32_t line = peek().line;
    auto e = parse_math1();
    if (!e) return e;
    ExprP cmp;
    while (true) {
      CmpOp op;
      const Tok& t = peek();
      if (t.t == T::Op && t.s == "==") op = CmpOp::Eq;
      else if (t.t == T::Op && t.s == "!=") op = CmpOp::Ne;
      else if (t.t == T::Op && t.s == "<") op = CmpOp::Lt;
      else if (t.t == T::Op && t.s == "<=") op = CmpOp::Le;
      else if (t.t == T::Op && t.s == ">") op = CmpOp::Gt;
      else if (t.t == T::Op && t.s == ">=") op = CmpOp::Ge;
      else if (is_name("in")) op = CmpOp::In;
      else if (is_name("not") && is_name("in", 1)) {
        // `not in` is two tokens: this branch skips `not`, and the next() shared by all operators
        // skips `in`.
        op = CmpOp::NotIn;
        next();
      } else break;
      next();
      auto r = parse_math1();
      if (!r) return r;
      // The first operator creates the node and moves the left operand into it. From then on e is
      // spent and cmp is the result.
      if (!cmp) {
        cmp = make(Expr::K::Compare, line);
        cmp->args.push_back(std::move(*e));
      }
      cmp->cmps.push_back(op);
      cmp->args.push_back(std::move(*r));
    }
    if (cmp) return cmp;
    return e;
  }

  TResult<ExprP> binary(ExprP l, BinOp op, ExprP r, std::uint32_t line) {
    auto n = make(Expr::K::Binary, line);
    n->op = op;
    n->args.push_back(std::move(l));
    n->args.push_back(std::move(r));
    return n;
  }

  // The operands come from parse_concat(), so `~` binds tighter than `+`: `1 ~ 2 + 3` groups as
  // `(1 ~ 2) + 3`.
  TResult<ExprP> parse_math1() {
    auto e = parse_concat();
    while (e && (is_op("+") || is_op("-"))) {
      const Tok& t = next();
      BinOp op = t.s == "+" ? BinOp::Add : BinOp::Sub;
      auto r = parse_concat();
      if (!r) return r;
      e = binary(std::move(*e), op, std::move(*r), t.line);
    }
    return e;
  }

  TResult<ExprP> parse_concat() {
    auto e = parse_math2();
    while (e && is_op("~")) {
      const Tok& t = next();
      auto r = parse_math2();
      if (!r) return r;
      e = binary(std::move(*e), BinOp::Concat, std::move(*r), t.line);
    }
    return e;
  }

  TResult<ExprP> parse_math2() {
    auto e = parse_pow();
    while (e && (is_op("*") || is_op("/") || is_op("//") || is_op("%"))) {
      const Tok& t = next();
      BinOp op = t.s == "*" ? BinOp::Mul : t.s == "/" ? BinOp::Div : t.s == "//" ? BinOp::FloorDiv : BinOp::Mod;
      auto r = parse_pow();
      if (!r) return r;
      e = binary(std::move(*e), op, std::move(*r), t.line);
    }
    return e;
  }

  // Groups to the left too: `2 ** 3 ** 2` is `(2 ** 3) ** 2`, which makes 64 and not 512. A sign
  // belongs to the operand, so `-2 ** 2` is `(-2) ** 2`.
  TResult<ExprP> parse_pow() {
    auto e = parse_unary(true);
    while (e && is_op("**")) {
      const Tok& t = next();
      auto r = parse_unary(true);
      if (!r) return r;
      e = binary(std::move(*e), BinOp::Pow, std::move(*r), t.line);
    }
    return e;
  }

  // The operand of a sign is read without filters, which then apply to the signed result: `-1|abs`
  // is a Filter over Neg over 1. Filters thus bind tighter than the binary operators, and in `a +
  // b|f` the filter takes b alone.
  TResult<ExprP> parse_unary(bool with_filter) {
    Nest nest(*this);
    if (nesting_ > kMaxNesting) return error("expression nested too deeply");
    TResult<ExprP> e;
    if (is_op("-") || is_op("+")) {
      const Tok& t = next();
      auto inner = parse_unary(false);
      if (!inner) return inner;
      auto n = make(t.s == "-" ? Expr::K::Neg : Expr::K::Pos, t.line);
      n->args.push_back(std::move(*inner));
      e = std::move(n);
    } else {
      e = parse_primary();
    }
    if (!e) return e;
    // For a signed operand the inner call has already taken the postfixes, so this finds none
    // left.
    e = parse_postfix(std::move(*e));
    if (e && with_filter) e = parse_filters(std::move(*e));
    return e;
  }

  TResult<ExprP> parse_primary() {
    const Tok& t = peek();
    switch (t.t) {
      case T::Name: {
        next();
        auto n = make(Expr::K::Literal, t.line);
        if (t.s == "true" || t.s == "True") n->lit = Value(true);
        else if (t.s == "false" || t.s == "False") n->lit = Value(false);
        else if (t.s == "none" || t.s == "None") n->lit = Value::none();
        else {
          n->k = Expr::K::Name;
          n->name = std::string(t.s);
          // Goes by the word alone, so a parameter or variable of that name sets the flag as well.
          // Just the innermost macro is marked, not those around it.
          if (macro_) {
            if (t.s == "caller") macro_->uses_caller = true;
            if (t.s == "varargs") macro_->uses_varargs = true;
            if (t.s == "kwargs") macro_->uses_kwargs = true;
          }
        }
        return n;
      }
      case T::String: {
        // Adjacent strings are joined, so `'a' 'b'` is `ab`. The joining must be finished before
        // the value borrows n->name, as appending may move the characters; for the same reason the
        // name of a string literal must not be changed later.
        auto n = make(Expr::K::Literal, t.line);
        while (peek().t == T::String) n->name += next().str;
        // Borrowed from the tree, which outlives every render: no count
        // to share between threads.
        n->lit = Value::borrowed(n->name);
        return n;
      }
      case T::Int: {
        next();
        auto n = make(Expr::K::Literal, t.line);
        n->lit = Value(t.i);
        return n;
      }
      case T::Float: {
        next();
        auto n = make(Expr::K::Literal, t.line);
        n->lit = Value(t.f);
        return n;
      }
      case T::Op:
        if (t.s == "(") {
          next();
          // `()` is the empty tuple, `(a)` is just a, and `(a,)` is a tuple of one.
          if (is_op(")")) {
            next();
            return make(Expr::K::Tuple, t.line);
          }
          auto e = parse_expr();
          if (!e) return e;
          if (is_op(",")) {
            auto tup = make(Expr::K::Tuple, t.line);
            tup->args.push_back(std::move(*e));
            while (is_op(",")) {
              next();
              if (is_op(")")) break;
              auto i = parse_expr();
              if (!i) return i;
              tup->args.push_back(std::move(*i));
            }
            e = std::move(tup);
          }
          if (auto ok = expect_op(")"); !ok) return tl::unexpected(ok.error());
          return e;
        }
        if (t.s == "[") {
          next();
          auto l = make(Expr::K::List, t.line);
          while (!is_op("]")) {
            // Entries in args mean that an item came before, so a comma is due; a `]` right behind
            // that comma ends the list.
            if (!l->args.empty()) {
              if (auto ok = expect_op(","); !ok) return tl::unexpected(ok.error());
              if (is_op("]")) break;
            }
            auto i = parse_expr();
            if (!i) return i;
            l->args.push_back(std::move(*i));
          }
          next();
          return l;
        }
        if (t.s == "{") {
          next();
          // Keys and values alternate in args, so its size is even and pair i sits at 2i and 2i +
          // 1.
          auto d = make(Expr::K::Dict, t.line);
          while (!is_op("}")) {
            if (!d->args.empty()) {
              if (auto ok = expect_op(","); !ok) return tl::unexpected(ok.error());
              if (is_op("}")) break;
            }
            auto k = parse_expr();
            if (!k) return k;
            if (auto ok = expect_op(":"); !ok) return tl::unexpected(ok.error());
            auto v = parse_expr();
            if (!v) return v;
            d->args.push_back(std::move(*k));
            d->args.push_back(std::move(*v));
          }
          next();
          return d;
        }
        [[fallthrough]];
      default: return unexpected();
    }
  }

  // Entered at the `(` and left behind the `)`. The callers have put the callee or the filtered
  // value in args[0], so the first positional argument becomes args[1]. Keyword arguments are kept
  // apart in kwargs, in source order.
  TResult<bool> parse_call_args(Expr& call) {
    next();  // (
    while (!is_op(")")) {
      // A name is a keyword only with `=` right behind it. `==` is a token of its own, so `f(a ==
      // b)` passes a positional argument.
      if (peek().t == T::Name && is_op("=", 1)) {
        std::string name(next().s);
        next();
        auto v = parse_expr();
        if (!v) return tl::unexpected(v.error());
        call.kwargs.push_back(Kwarg{std::move(name), std::move(*v)});
      } else {
        if (!call.kwargs.empty()) return error("positional argument follows keyword argument");
        auto v = parse_expr();
        if (!v) return tl::unexpected(v.error());
        call.args.push_back(std::move(*v));
      }
      if (is_op(",")) {
        next();
        continue;
      }
      // Catches arguments without a comma between them. A comma before the `)` passes, since the
      // loop test then ends the list.
      if (!is_op(")")) return error(fmt::format("expected ',' or ')', got {}", describe(peek())));
    }
    next();
    return true;
  }

  // Wraps e once for each access, so the last one becomes the root: `a.b[0]()` is a Call over an
  // Item over an Attr. At each step the old tree moves into args[0] of the new node.
  TResult<ExprP> parse_postfix(ExprP e) {
    while (true) {
      const Tok& t = peek();
      if (t.t != T::Op) return e;
      if (t.s == ".") {
        next();
        const Tok& a = peek();
        if (a.t == T::Name) {
          next();
          auto n = make(Expr::K::Attr, t.line);
          n->name = std::string(a.s);
          n->args.push_back(std::move(e));
          e = std::move(n);
        } else if (a.t == T::Int) {
          // `x.0` gives the same kind of node as `x[0]`, an Item with an integer literal. The
          // lexer helps by not reading a float after a dot.
          next();
          auto n = make(Expr::K::Item, t.line);
          n->args.push_back(std::move(e));
          auto idx = make(Expr::K::Literal, t.line);
          idx->lit = Value(a.i);
          n->args.push_back(std::move(idx));
          e = std::move(n);
        } else {
          return error(fmt::format("expected a name after '.', got {}", describe(a)));
        }
      } else if (t.s == "[") {
        next();
        // Up to three parts separated by `:`, where an omitted one stays null: `x[::2]` leaves
        // parts[0] and parts[1] null and puts 2 in parts[2]. A third `:` is not consumed and fails
        // at the expected `]`.
        ExprP parts[3];
        bool slice = false;
        for (int i = 0; i < 3; ++i) {
          if (!is_op(":") && !is_op("]")) {
            auto v = parse_expr();
            if (!v) return v;
            parts[i] = std::move(*v);
          }
          // `x[a, b]` looks up the tuple (a, b).
          if (i == 0 && !slice && is_op(",")) {
            auto tup = make(Expr::K::Tuple, t.line);
            tup->args.push_back(std::move(parts[0]));
            while (is_op(",")) {
              next();
              if (is_op("]")) break;
              auto v = parse_expr();
              if (!v) return v;
              tup->args.push_back(std::move(*v));
            }
            parts[0] = std::move(tup);
            break;
          }
          if (i < 2 && is_op(":")) {
            slice = true;
            next();
            continue;
          }
          break;
        }
        if (auto ok = expect_op("]"); !ok) return tl::unexpected(ok.error());
        if (!slice) {
          // No part was read and there was no `:`, as in `x[]`. The error takes the line of the
          // `[`, since the parser is already behind the `]`.
          if (!parts[0]) return syntax(name_, t.line, "expected an expression inside '[]'");
          auto n = make(Expr::K::Item, t.line);
          n->args.push_back(std::move(e));
          n->args.push_back(std::move(parts[0]));
          e = std::move(n);
        } else {
          auto n = make(Expr::K::Slice, t.line);
          n->args.push_back(std::move(e));
          // All three parts are stored, so a Slice has four args, and a null marks a bound or step
          // that was left out.
          for (auto& p : parts) n->args.push_back(std::move(p));
          e = std::move(n);
        }
      } else if (t.s == "(") {
        auto n = make(Expr::K::Call, t.line);
        n->args.push_back(std::move(e));
        if (auto ok = parse_call_args(*n); !ok) return tl::unexpected(ok.error());
        e = std::move(n);
      } else {
        return e;
      }
    }
  }

  // Reads one filter or test, from its name through its arguments, and puts target in args[0].
  // Names are resolved while parsing, so an unknown one is an error even in a branch that would
  // not be rendered.
  TResult<ExprP> filter_node(ExprP target, bool test) {
    const Tok& t = peek();
    auto name = expect_name();
    if (!name) return tl::unexpected(name.error());
    auto n = make(test ? Expr::K::Test : Expr::K::Filter, t.line);
    n->name = std::move(*name);
    if (test) {
      n->builtin = builtin_test_index(n->name);
      if (n->builtin < 0) {
        TemplateError err(TemplateError::Kind::UnknownTest, fmt::format("no test named '{}'", n->name));
        err.at(name_, t.line);
        return tl::unexpected(std::move(err));
      }
    } else {
      // The environment is asked first, so a custom filter hides a built-in one of the same name.
      n->custom = env_.filter(n->name);
      if (!n->custom) n->builtin = builtin_filter_index(n->name);
      if (!n->custom && n->builtin < 0) {
        TemplateError err(TemplateError::Kind::UnknownFilter, fmt::format("no filter named '{}'", n->name));
        err.at(name_, t.line);
        return tl::unexpected(std::move(err));
      }
    }
    n->args.push_back(std::move(target));
    if (is_op("(")) {
      if (auto ok = parse_call_args(*n); !ok) return tl::unexpected(ok.error());
    } else if (test) {
      // `x is divisibleby 3`: one argument without parentheses.
      const Tok& a = peek();
      // Words that carry on the surrounding expression are not arguments: in `x is defined and y`
      // the `and` ends the test.
      bool arg = a.t == T::Int || a.t == T::Float || a.t == T::String ||
                 (a.t == T::Name && a.s != "and" && a.s != "or" && a.s != "else" && a.s != "is" && a.s != "in" &&
                  a.s != "not" && a.s != "if") ||
                 (a.t == T::Op && (a.s == "[" || a.s == "{" || a.s == "-"));
      if (arg) {
        // Reads a primary with its postfixes and no more, so the argument stops before an
        // operator: in `n is divisibleby 3 == true` it is 3 alone.
        auto v = parse_primary();
        if (!v) return v;
        auto p = parse_postfix(std::move(*v));
        if (!p) return p;
        n->args.push_back(std::move(*p));
      }
    }
    return n;
  }

  // For block tags, where a chain stands without an expression in front. The last filter becomes
  // the root: `upper|trim` gives trim with upper in its args[0]. first_bar tells whether the
  // parser stands on a `|` that has to be skipped.
  TResult<ExprP> parse_filter_chain(ExprP target, bool first_bar = true) {
    if (first_bar) next();
    auto e = filter_node(std::move(target), false);
    while (e && is_op("|")) {
      next();
      e = filter_node(std::move(*e), false);
    }
    return e;
  }

  // Filters and tests apply from left to right and may be mixed: `x|f is t` tests the filtered
  // value, and a filter behind a test gets the result of the test.
  TResult<ExprP> parse_filters(ExprP e) {
    while (true) {
      if (is_op("|")) {
        next();
        auto f = filter_node(std::move(e), false);
        if (!f) return f;
        e = std::move(*f);
      } else if (is_name("is")) {
        std::uint32_t line = next().line;
        // The `not` of `is not` comes before the name of the test, so it is taken here and turned
        // into a Not node around the finished test.
        bool negate = is_name("not");
        if (negate) next();
        auto t = filter_node(std::move(e), true);
        if (!t) return t;
        e = std::move(*t);
        if (negate) {
          auto n = make(Expr::K::Not, line);
          n->args.push_back(std::move(e));
          e = std::move(n);
        }
      } else if (is_op("(")) {
        // parse_postfix() has taken the calls on the operand, and filter_node() the parentheses
        // behind a name, so this is a call on the result, as in `x|f(1)(2)`.
        auto n = make(Expr::K::Call, peek().line);
        n->args.push_back(std::move(e));
        if (auto ok = parse_call_args(*n); !ok) return tl::unexpected(ok.error());
        e = std::move(n);
      } else {
        return e;
      }
    }
  }

  const Environment& env_;
  std::string_view name_;
  std::vector<Tok> toks_;
  std::size_t pos_ = 0;
  int nesting_ = 0;
  Template* tmpl_ = nullptr;
  // The innermost macro or call block being parsed, null outside of them. It is not owned; the
  // node's shared pointer keeps it alive.
  MacroDef* macro_ = nullptr;
};

}  // namespace

TResult<std::shared_ptr<const Template>> parse_template(const Environment& env, std::string_view name,
                                                        std::string_view source) {
  // The result is a byte position, which the loop turns into a line number for the message.
  if (std::size_t bad = text::first_invalid_utf8(source); bad != std::string_view::npos) {
    std::uint32_t line = 1;
    for (std::size_t i = 0; i < bad; ++i)
      if (source[i] == '\n') ++line;
    return syntax(name, line, "the template is not valid UTF-8");
  }
  // Line breaks become "\n", and one at the very end is dropped.
  std::string src;
  src.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    // A `\r\n` pair and a lone `\r` both become one `\n`. The lexer counts lines by `\n` alone and
    // relies on this.
    if (source[i] == '\r') {
      src += '\n';
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      src += source[i];
    }
  }
  // Removes one break and no more, so a source that ends in two keeps the first.
  if (!src.empty() && src.back() == '\n') src.pop_back();
  auto t = std::make_shared<Template>();
  t->name = std::string(name);
  t->autoescape = autoescape_for(name);
  // Takes the name from the Template, as the lexer and the parser hold views of it. The tokens
  // view src, which therefore has to live until run() returns; the tree copies the text and names
  // it needs, so src may go after that.
  auto toks = lex(t->name, src);
  if (!toks) return tl::unexpected(toks.error());
  Parser parser(env, t->name, std::move(*toks));
  return parser.run(std::move(t));
}

}  // namespace skav::templating
