// The renderer: walks a compiled template against a context.
#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "base/text/text.hpp"
#include "template/ast.hpp"
#include "template/builtins.hpp"
#include "template/render.hpp"
#include "template/render_objects.hpp"

namespace skav::templating {

namespace {

using Kind = TemplateError::Kind;
using Fail = tl::unexpected<TemplateError>;
using Done = TResult<void>;

// How deeply the walk may recurse through statements and expressions of
// all templates at once; keeps hostile input off the end of the stack.
constexpr std::size_t kMaxRecursion = 2000;
// Lists and dicts built by templates nest at most this deep.
constexpr std::uint32_t kMaxValueDepth = 256;
// What one value or one render may grow to: a template that doubles a
// string or list in a loop fails instead of exhausting memory.
constexpr std::size_t kMaxRepeat = std::size_t{64} << 20;  // bytes of one string
// Compared with the combined length in list addition and with the repeat count in list
// multiplication, both in `binary`, before the new list is built.
constexpr std::size_t kMaxListItems = 1000000;
// Compared with the buffer a for loop writes to, after each pass; see the end of `exec_for`.
constexpr std::size_t kMaxOutput = std::size_t{256} << 20;

// The error built here has no template name or line yet. `eval` and `exec` recognise that by the
// empty name and fill in the place while the failure travels up, so helpers without a node at hand
// can use it.
Fail invalid_operation(std::string detail) { return Fail(TemplateError(Kind::InvalidOperation, std::move(detail))); }

using walk::Args;
using walk::BlockRef;
using walk::BlockTable;
using walk::BuiltinFn;
using walk::Frame;
using walk::FrameP;
using walk::LoopObj;
using walk::MacroObj;
using walk::SuperObj;

// Runs one render as a tree walk: `exec` handles statements and appends text to the buffer it is
// given, `eval` handles expressions and returns a value, and each calls the other. Variables live
// in a chain of frames passed as an argument, while the members hold what changes with the running
// template: `cur_`, `parent_`, `blocks_` and `discard_`. Code that enters another template, block
// or macro must save the members it changes and put them back, on failure too. The first error
// ends the walk.
class Interp {
 public:
  explicit Interp(const Environment& env) : env_(env) {}

  // The root frame stores a pointer to the context rather than a copy, so the caller's value must
  // outlive the render. `root_of` later recognises such a frame by that pointer.
  Done render_root(const std::shared_ptr<const Template>& t, const Value& context, std::string& out) {
    auto frame = std::make_shared<Frame>();
    frame->context = &context;
    BlockTable blocks;
    return render_template(t, frame, blocks, out);
  }

 private:
  // Counts a level for as long as the enclosing scope lasts. The destructor takes it off again on
  // early returns as well, which the many error exits in this class depend on.
  struct Guard {
    std::size_t& n;
    explicit Guard(std::size_t& c) : n(c) { ++n; }
    ~Guard() { --n; }
  };

  // Stamps an error with the running template's name and the given line. `cur_` is null outside a
  // render, which gives an empty name.
  TemplateError place(TemplateError e, std::uint32_t line) const {
    e.at(cur_ ? std::string_view(cur_->name) : std::string_view(), line);
    return e;
  }
  Fail fail_at(TemplateError e, std::uint32_t line) const { return Fail(place(std::move(e), line)); }

  // ---- templates ----

  Done render_template(std::shared_ptr<const Template> t, const FrameP& frame, BlockTable& blocks, std::string& out) {
    // An include or import re-enters this method in the middle of a render, so the outer table is
    // put back at the end; otherwise the outer template's later blocks would be looked up in the
    // wrong table.
    BlockTable* saved_blocks = blocks_;
    blocks_ = &blocks;
    std::size_t levels = 0;
    Done result;
    // Runs the child first and then its ancestors, one template per pass. If page extends base,
    // pass one registers page's blocks, runs its statements and finds base in `parent_`; pass two
    // registers base's blocks behind them and writes the layout. All passes share one frame, so
    // names the child sets are visible to base.
    while (t) {
      // Appending in child-to-ancestor order is what makes overriding work: index 0 is the most
      // derived definition, and `super` moves to the next index. The `BlockRef` also stores the
      // template, which owns the node.
      for (const auto& [name, node] : t->blocks) blocks[name].push_back(BlockRef{node, t});
      auto saved = cur_;
      cur_ = t.get();
      // Cleared before the body runs, because a non-null `parent_` means that this template has
      // already extended another one.
      parent_ = nullptr;
      std::string discard;
      result = exec_top(t->body, frame, out, discard);
      cur_ = saved;
      if (!result) break;
      std::string_view child = t->name;
      t = std::move(parent_);
      parent_ = nullptr;
      if (t) {
        // Parents already followed count on top of the current call depth, so templates that
        // extend each other in a circle end with an error instead of looping for ever.
        if (call_depth_ + levels + 1 > kMaxCallDepth) {
          TemplateError e(Kind::TooDeep, "templates extend each other too deeply");
          e.at(child, parent_line_);
          result = Fail(std::move(e));
          break;
        }
        ++levels;
      }
    }
    blocks_ = saved_blocks;
    return result;
  }

  // A template's top level: once it has extended another template, its own
  // output goes nowhere, and the expressions that would write it are not
  // evaluated at all (statements still run).
  Done exec_top(const Body& body, const FrameP& frame, std::string& out, std::string& discard) {
    // Saved because an include or import can start another top level while this one is still
    // running.
    const std::string* saved = discard_;
    Done result;
    for (const auto& n : body) {
      // After an `extends`, a block is just a definition. It is already in the table, and an
      // ancestor decides where it is shown, so running it here would be wasted work.
      if (n->k == Node::K::Block && parent_) continue;
      // Chosen anew for each statement, since the `extends` may come partway through the body.
      // Text before it still goes to `out`; what follows goes to `discard`.
      discard_ = parent_ ? &discard : nullptr;
      result = exec(*n, frame, parent_ ? discard : out);
      // Statements that still run can write literal text into this buffer; emptying it after each
      // one keeps it from growing with the template.
      discard.clear();
      if (!result) break;
    }
    discard_ = saved;
    return result;
  }
  // Compares addresses, not contents. A macro or set block called from a discarded statement
  // writes to a string of its own, so its expressions are still evaluated and its value comes out
  // right.
  bool discarded(const std::string& out) const { return &out == discard_; }

  // Stops at the first statement that fails. Text already appended to `out` stays there, so
  // callers must drop the buffer when they pass the error on.
  Done exec_body(const Body& body, const FrameP& frame, std::string& out) {
    for (const auto& n : body)
      if (auto r = exec(*n, frame, out); !r) return r;
    return {};
  }

  // Autoescaping is decided by the running template, `cur_`, and not by where the value was made.
  // A string with the safe flag is appended unchanged; others are escaped when the template asks
  // for it.
  void write(const Value& v, std::string& out) const {
    if (v.is_string()) {
      if (v.is_safe() || !cur_->autoescape) out += v.str();
      else append_escaped(out, v.str());
      return;
    }
    // An undefined value prints as nothing. The error for it comes when an expression tries to use
    // it, for example in arithmetic or for an attribute.
    if (v.is_undefined()) return;
    if (!cur_->autoescape || v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Bool) {
      v.append_str(out);
      return;
    }
    // Other kinds, such as lists, can contain strings with markup, so their whole text is built
    // first and then escaped in one go.
    std::string s;
    v.append_str(s);
    append_escaped(out, s);
  }

  // A failure that no expression placed (a call block's callee, say)
  // takes the statement's line.
  Done exec(const Node& n, const FrameP& frame, std::string& out) {
    // The level is counted before the test, so 2000 nested statements and expressions are accepted
    // and the next one fails. `eval` counts in the same `depth_`.
    Guard g(depth_);
    if (depth_ > kMaxRecursion) return fail_at(TemplateError(Kind::TooDeep, "templates nested too deeply"), n.line);
    auto r = exec_inner(n, frame, out);
    // An error that already has a name keeps it, so the innermost place that could name a line
    // wins.
    if (!r && r.error().name().empty()) return fail_at(std::move(r.error()), n.line);
    return r;
  }

  Done exec_inner(const Node& n, const FrameP& frame, std::string& out) {
    switch (n.k) {
      case Node::K::Text: out += n.text; return {};
      case Node::K::Output: {
        if (discarded(out)) return {};
        auto v = eval(*n.expr, frame);
        if (!v) return Fail(v.error());
        write(*v, out);
        return {};
      }
      case Node::K::If:
        // Bodies and conditions are matched by index, and a body beyond the last condition is the
        // else branch. With if, elif and else there are two conditions and three bodies, so
        // reaching i = 2 runs the third without a test.
        for (std::size_t i = 0; i < n.bodies.size(); ++i) {
          if (i < n.conds.size()) {
            auto c = eval(*n.conds[i], frame);
            if (!c) return Fail(c.error());
            if (!c->truthy()) continue;
          }
          return exec_body(n.bodies[i], frame, out);
        }
        return {};
      case Node::K::For: return exec_for(n, frame, out);
      case Node::K::Set: {
        auto v = eval(*n.expr, frame);
        if (!v) return Fail(v.error());
        return assign(n.target, std::move(*v), frame, n.line);
      }
      // The body renders into its own string in an inner frame, so names set inside it do not leak
      // out. The filter and the final assignment use the outer frame.
      case Node::K::SetBlock: {
        auto inner = std::make_shared<Frame>();
        inner->parent = frame;
        std::string s;
        if (auto r = exec_body(n.bodies[0], inner, s); !r) return r;
        // The body was already escaped while it was written when autoescape is on, so the result
        // carries the safe flag; without it, printing the variable would escape the text twice.
        Value v(std::move(s), cur_->autoescape);
        if (n.filter) {
          auto f = eval_filter(*n.filter, frame, &v);
          if (!f) return Fail(f.error());
          v = std::move(*f);
        }
        frame->set(n.target.names[0], std::move(v));
        return {};
      }
      // A macro is an ordinary variable in the current frame, so it can be replaced by a later
      // `set` and exists once this statement has run.
      case Node::K::Macro: frame->set(n.macro->name, macro_value(n, frame)); return {};
      case Node::K::CallBlock: {
        // The block's body is packed as a macro and handed to the callee as `caller`. It closes
        // over this frame, so it sees the variables around the call block, not those inside the
        // callee.
        Value caller = macro_value(n, frame);
        auto v = eval_call(*n.expr, frame, &caller);
        if (!v) return Fail(v.error());
        write(*v, out);
        return {};
      }
      case Node::K::Block: return exec_block(n.text, 0, frame, n.flag, out, n.line);
      case Node::K::Extends: {
        // `extends` merely records the parent. The rest of this template's top level still runs,
        // and the loop in `render_template` picks the parent up afterwards.
        if (parent_) return fail_at(TemplateError(Kind::Syntax, "extended multiple times"), n.line);
        auto name = eval(*n.expr, frame);
        if (!name) return Fail(name.error());
        auto t = load(*name, n.line);
        if (!t) return Fail(t.error());
        parent_ = std::move(*t);
        // Kept for the depth error, which is raised after this node has been left.
        parent_line_ = n.line;
        return {};
      }
      case Node::K::Include: return exec_include(n, frame, out);
      case Node::K::Import:
      case Node::K::FromImport: return exec_import(n, frame);
      case Node::K::With: {
        auto inner = std::make_shared<Frame>();
        inner->parent = frame;
        // Each expression is evaluated in the outer frame while its result goes to the inner one,
        // so the assignments do not see each other: in `with a = 1, b = a`, b takes the outer a.
        for (const auto& [target, expr] : n.assigns) {
          auto v = eval(*expr, frame);
          if (!v) return Fail(v.error());
          if (auto r = assign(target, std::move(*v), inner, n.line); !r) return r;
        }
        return exec_body(n.bodies[0], inner, out);
      }
      case Node::K::FilterBlock: {
        auto inner = std::make_shared<Frame>();
        inner->parent = frame;
        // The body must run against `out` itself here. With a separate string, `discarded` would
        // no longer match and expressions whose output goes nowhere would be evaluated.
        if (discarded(out)) return exec_body(n.bodies[0], inner, out);
        std::string s;
        if (auto r = exec_body(n.bodies[0], inner, s); !r) return r;
        Value v(std::move(s), cur_->autoescape);
        auto f = eval_filter(*n.filter, frame, &v);
        if (!f) return Fail(f.error());
        write(*f, out);
        return {};
      }
    }
    return {};
  }

  // A macro (or a call block's body) closing over the frame it is defined in.
  Value macro_value(const Node& n, const FrameP& frame) const {
    // `call_macro` locks `closure`, so it is a weak reference. The frame stores the macro as a
    // variable, and a strong reference back would form a cycle that is never freed. The template
    // is held strongly, because `def` points into it.
    auto m = std::make_shared<MacroObj>();
    m->def = n.macro;
    m->tmpl = cur_->shared_from_this();
    m->closure = frame;
    return Value::object(std::move(m));
  }

  TResult<std::shared_ptr<const Template>> load(const Value& name, std::uint32_t line) {
    if (!name.is_string())
      return fail_at(TemplateError(Kind::InvalidOperation,
                                   fmt::format("a template name must be a string, not {}", name.type_name())),
                     line);
    auto t = env_.load(name.str());
    if (!t) {
      // An error without a name, such as one for a template that could not be found, is blamed on
      // the statement that asked for it. One raised inside the loaded template already names its
      // own place and is left alone.
      if (t.error().name().empty()) return fail_at(t.error(), line);
      return Fail(t.error());
    }
    return t;
  }

  Done assign(const Target& t, Value v, const FrameP& frame, std::uint32_t line) {
    // A target takes one of three forms: an attribute of a namespace, a single name, or several
    // names to unpack into. `v` must be placeable in the first case, hence the checks before it is
    // stored.
    if (!t.attr.empty()) {
      Value ns = lookup(t.names[0], frame);
      Value::MapData* data = ns.namespace_data();
      // A null pointer means that the value is not a namespace. Namespaces are the one kind of
      // value whose contents a template can change in place, which lets a loop body hand results
      // to the code after it.
      if (!data)
        return fail_at(TemplateError(Kind::InvalidOperation, "cannot assign attribute on non-namespace object"), line);
      // Storing the value puts it one level deeper, so a value of depth 256 is refused and one of
      // 255 still fits.
      if (v.depth() + 1 > kMaxValueDepth)
        return fail_at(TemplateError(Kind::InvalidOperation, "value nested too deeply"), line);
      // No namespace inside a namespace: no value can then reach itself.
      if (v.holds_namespace())
        return fail_at(TemplateError(Kind::InvalidOperation, "a namespace cannot hold a namespace"), line);
      data->set(t.attr, std::move(v));
      return {};
    }
    if (!t.tuple) {
      frame->set(t.names[0], std::move(v));
      return {};
    }
    std::vector<Value> items;
    // Lists unpack by element, strings by code point and maps by key.
    if (v.is_list()) {
      for (std::size_t i = 0; i < v.size(); ++i) items.push_back(v.at(i));
    } else if (v.is_string() || v.is_map()) {
      items = iterate_values(v);
    } else {
      return fail_at(
          TemplateError(Kind::InvalidOperation, fmt::format("cannot unpack non-iterable {} object", v.type_name())),
          line);
    }
    // The count is checked before any name is set, so a mismatch leaves the frame untouched.
    // Unpacking "xyz" into two names fails with 3 against 2.
    if (items.size() != t.names.size())
      return fail_at(TemplateError(Kind::InvalidOperation,
                                   fmt::format("expected {} values to unpack, got {}", t.names.size(), items.size())),
                     line);
    for (std::size_t i = 0; i < items.size(); ++i) frame->set(t.names[i], std::move(items[i]));
    return {};
  }

  // Gives the elements of a list, the keys of a map or the code points of a string. Other kinds
  // give an empty vector, which `exec_for` uses to treat an undefined sequence as an empty one.
  static std::vector<Value> iterate_values(const Value& v) {
    std::vector<Value> items;
    if (v.is_list()) {
      items.reserve(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) items.push_back(v.at(i));
    } else if (v.is_map()) {
      v.for_each_entry([&](std::string_view k, const Value&) { items.push_back(Value(std::string(k))); });
    } else if (v.is_string()) {
      // Each piece covers a whole code point, so a character that takes several bytes is not cut
      // apart.
      auto cps = text::code_points(v.str());
      for (auto it = cps.begin(); it != cps.end(); ++it)
        items.push_back(Value(std::string(v.str().substr(it.offset(), it.length()))));
    }
    return items;
  }

  // Evaluates and filters the whole sequence before the first pass. The loop variable therefore
  // knows its final length, and a body that changes variables does not affect which items are
  // visited.
  Done exec_for(const Node& n, const FrameP& frame, std::string& out) {
    auto seq = eval(*n.expr, frame);
    if (!seq) return Fail(seq.error());
    if (!seq->is_undefined() && !seq->is_list() && !seq->is_map() && !seq->is_string())
      return fail_at(
          TemplateError(Kind::InvalidOperation, fmt::format("'{}' object is not iterable", seq->type_name())), n.line);
    // Shared by the loop objects of all passes, so `previtem` and `nextitem` can reach the
    // neighbours without a copy of the list per pass.
    auto items = std::make_shared<std::vector<Value>>(iterate_values(*seq));
    // The condition runs in a throwaway frame for each item, before this loop's own `loop` exists;
    // that name still means an enclosing loop here. For items 1, 2, 3, 4 and a test for even
    // numbers, 2 and 4 are kept and `loop.length` is 2.
    if (!n.conds.empty()) {
      std::vector<Value> kept;
      for (auto& item : *items) {
        auto f = std::make_shared<Frame>();
        f->parent = frame;
        if (auto r = assign(n.target, item, f, n.line); !r) return r;
        auto c = eval(*n.conds[0], f);
        if (!c) return Fail(c.error());
        if (c->truthy()) kept.push_back(std::move(item));
      }
      *items = std::move(kept);
    }
    if (items->empty()) {
      // The else body runs in the surrounding frame, unlike the loop body, so names it sets stay
      // visible after the loop.
      if (n.bodies.size() > 1) return exec_body(n.bodies[1], frame, out);
      return {};
    }
    // Looks just in the frame this statement runs in. If that frame belongs to a pass of another
    // loop, the depth is one more than that loop's; the cast guards against a template variable
    // that happens to be called `loop`.
    const Value* outer = frame->find_local("loop");
    std::size_t depth = 1;
    if (outer && outer->object_ptr())
      if (auto* l = dynamic_cast<const LoopObj*>(outer->object_ptr())) depth = l->depth + 1;
    for (std::size_t i = 0; i < items->size(); ++i) {
      // A new frame for each pass means that a `set` in the body is gone in the next one. Values
      // that must survive go through a namespace.
      auto f = std::make_shared<Frame>();
      f->parent = frame;
      auto loop = std::make_shared<LoopObj>();
      loop->items = items;
      loop->index = i;
      loop->depth = depth;
      f->vars.reserve(n.target.names.size() + 1);
      if (auto r = assign(n.target, (*items)[i], f, n.line); !r) return r;
      f->vars.emplace_back("loop", Value::object(std::move(loop)));
      if (auto r = exec_body(n.bodies[0], f, out); !r) return r;
      // Tested once per pass, on whatever buffer this loop writes to. Inside a macro or set block
      // that is the local string, not the final output.
      if (out.size() > kMaxOutput) return fail_at(TemplateError(Kind::InvalidOperation, "output too large"), n.line);
    }
    return {};
  }

  // Runs definition number `index` of a block, where 0 is the most derived. A name or index
  // without a definition writes nothing; `call_value` tests for that itself because a missing
  // `super` has to be an error.
  Done exec_block(std::string_view name, std::size_t index, const FrameP& frame, bool scoped, std::string& out,
                  std::uint32_t line) {
    auto it = blocks_->find(name);
    if (it == blocks_->end() || index >= it->second.size()) return {};
    // The reference stays valid while the block runs, since this table grows just between passes
    // of `render_template`, and includes and imports fill tables of their own.
    const BlockRef& ref = it->second[index];
    auto f = std::make_shared<Frame>();
    // A block normally sees the root frame and not the place it stands in, so an enclosing loop's
    // variables are hidden unless the block is scoped.
    f->parent = scoped ? frame : root_of(frame);
    auto sup = std::make_shared<SuperObj>();
    sup->block = it->first;
    // With three definitions, index 0 gets a `super` pointing at 1 and index 2 gets one pointing
    // at 3, which `call_value` then rejects as out of range.
    sup->next = index + 1;
    f->vars.emplace_back("super", Value::object(std::move(sup)));
    auto saved = cur_;
    // The definition may come from another template than the one being run, and its own autoescape
    // setting and name for errors must apply.
    cur_ = ref.tmpl.get();
    (void)line;
    Done r = exec_body(ref.node->bodies[0], f, out);
    cur_ = saved;
    return r;
  }

  // Climbs to the nearest frame with a context. An include's frame has a context as well as a
  // parent, so blocks in an included template stop there instead of at the includer's root.
  static FrameP root_of(const FrameP& frame) {
    FrameP f = frame;
    while (f->parent && !f->context) f = f->parent;
    return f;
  }

  Done exec_include(const Node& n, const FrameP& frame, std::string& out) {
    auto name = eval(*n.expr, frame);
    if (!name) return Fail(name.error());
    // The expression may give one name or a list of candidates; the first that loads is used.
    std::vector<Value> names;
    if (name->is_list()) names = iterate_values(*name);
    else names.push_back(*name);
    std::shared_ptr<const Template> t;
    for (const auto& candidate : names) {
      auto loaded = load(candidate, n.line);
      if (loaded) {
        t = std::move(*loaded);
        break;
      }
      // Just a missing template moves on to the next candidate. Any other failure, such as one in
      // the template's syntax, is reported at once rather than hidden by a fallback.
      if (loaded.error().kind() != Kind::NotFound) return Fail(loaded.error());
      // When the last candidate is missing too, `n.flag` turns the error into empty output.
      if (&candidate == &names.back()) {
        if (n.flag) return {};
        return Fail(loaded.error());
      }
    }
    // An empty candidate list gets here without a template and writes nothing.
    if (!t) return {};
    if (call_depth_ >= kMaxCallDepth)
      return fail_at(TemplateError(Kind::TooDeep, "templates include each other too deeply"), n.line);
    Guard g(call_depth_);
    auto f = std::make_shared<Frame>();
    // Frames hold a raw pointer to their context, so the empty one must outlive them; being
    // static, it does.
    static const Value empty = Value::map({});
    // With context, the included template reads the includer's variables through the parent link,
    // but what it sets lands in its own frame. Without it, it sees its own names, the
    // environment's globals and the built-in functions.
    if (n.with_context) f->parent = frame;
    f->context = n.with_context ? root_of(frame)->context : &empty;
    BlockTable blocks;
    // `render_template` resets `parent_`. If a child template includes something after its
    // `extends`, its parent would be lost without this.
    auto saved_parent = std::move(parent_);
    Done r = render_template(t, f, blocks, out);
    parent_ = std::move(saved_parent);
    return r;
  }

  Done exec_import(const Node& n, const FrameP& frame) {
    auto name = eval(*n.expr, frame);
    if (!name) return Fail(name.error());
    auto t = load(*name, n.line);
    if (!t) return Fail(t.error());
    if (call_depth_ >= kMaxCallDepth)
      return fail_at(TemplateError(Kind::TooDeep, "templates import each other too deeply"), n.line);
    Guard g(call_depth_);
    auto module = std::make_shared<Frame>();
    static const Value empty = Value::map({});
    // The module frame gets no parent, even with context: an imported template can read the
    // render's context but not the importer's local variables.
    module->context = n.with_context ? root_of(frame)->context : &empty;
    BlockTable blocks;
    std::string discard;
    auto saved_parent = std::move(parent_);
    // An import is run for the names it defines, so its text goes to a local string that is
    // dropped.
    Done r = render_template(*t, module, blocks, discard);
    parent_ = std::move(saved_parent);
    if (!r) return r;
    // Macros refer to their defining frame weakly. Unless the frame is held here, it would end
    // with this method, and calling an imported macro would fail because its scope has ended.
    modules_.push_back(module);
    if (n.k == Node::K::Import) {
      Value::MapData data;
      // The module becomes a map of the names set at its top level, leaving out those that start
      // with an underscore. The map is filled now; names set in the module frame later would not
      // appear in it.
      for (const auto& [k, v] : module->vars)
        if (!k.starts_with("_")) data.set(k, v);
      frame->set(n.text, Value::map(std::move(data)));
      keep_.push_back(*t);
      return {};
    }
    for (const auto& [from, alias] : n.imports) {
      // A name that is missing or starts with an underscore is bound to an undefined value. The
      // import itself succeeds, and the error comes when the name is used.
      const Value* v = module->find_local(from);
      frame->set(alias, v && !from.starts_with("_") ? *v : Value::undefined(from));
    }
    keep_.push_back(*t);
    return {};
  }

  // ---- expressions ----

  Value lookup(std::string_view name, const FrameP& frame) const {
    // Searches from the innermost frame outwards, looking at a frame's variables before its
    // context, then at the environment's globals, and at the built-in functions last. Templates,
    // contexts and globals can therefore shadow `range`, `dict` and `namespace`.
    for (const Frame* f = frame.get(); f; f = f->parent.get()) {
      if (const Value* v = f->find_local(name)) return *v;
      if (f->context && f->context->is_map()) {
        Value v = f->context->get(name);
        // An undefined result from the context does not end the search, whereas a frame variable
        // holding an undefined value does. `call_macro` relies on the latter for parameters
        // without an argument.
        if (!v.is_undefined()) return v;
      }
    }
    if (const Value* g = env_.global(name)) return *g;
    static const Value range = Value::object(std::make_shared<BuiltinFn>(BuiltinFn::F::Range));
    static const Value dict = Value::object(std::make_shared<BuiltinFn>(BuiltinFn::F::Dict));
    static const Value ns = Value::object(std::make_shared<BuiltinFn>(BuiltinFn::F::Namespace));
    if (name == "range") return range;
    if (name == "dict") return dict;
    if (name == "namespace") return ns;
    // An unknown name is not an error yet. The undefined value remembers the name, so the
    // operation that rejects it can report it.
    return Value::undefined(name);
  }

  // Wraps `eval_inner` with the depth limit and the error placement, so recursion has to come
  // through here. Calling `eval_inner` directly would skip both.
  TResult<Value> eval(const Expr& e, const FrameP& frame) {
    Guard g(depth_);
    if (depth_ > kMaxRecursion) return fail_at(TemplateError(Kind::TooDeep, "expressions nested too deeply"), e.line);
    auto r = eval_inner(e, frame);
    if (!r && r.error().name().empty()) return fail_at(std::move(r.error()), e.line);
    return r;
  }

  TResult<Value> eval_inner(const Expr& e, const FrameP& frame) {
    using K = Expr::K;
    switch (e.k) {
      case K::Literal: return e.lit;
      case K::Name: return lookup(e.name, frame);
      case K::Attr: {
        auto obj = eval(*e.args[0], frame);
        if (!obj) return obj;
        return attribute(*obj, e.name);
      }
      case K::Item: {
        auto obj = eval(*e.args[0], frame);
        if (!obj) return obj;
        auto key = eval(*e.args[1], frame);
        if (!key) return key;
        return item(*obj, *key);
      }
      case K::Slice: return eval_slice(e, frame);
      case K::Call: return eval_call(e, frame, nullptr);
      case K::Filter: return eval_filter(e, frame, nullptr);
      case K::Test: {
        auto v = eval(*e.args[0], frame);
        if (!v) return v;
        std::vector<Value> args;
        // The first argument is the value under test; those from index 1 on are the test's own.
        for (std::size_t i = 1; i < e.args.size(); ++i) {
          auto a = eval(*e.args[i], frame);
          if (!a) return a;
          args.push_back(std::move(*a));
        }
        auto r = apply_builtin_test(e.builtin, *v, args);
        if (!r) return Fail(r.error());
        return Value(*r);
      }
      case K::Neg:
      case K::Pos: {
        auto v = eval(*e.args[0], frame);
        if (!v) return v;
        if (v->is_undefined()) return Fail(undefined_error(*v));
        if (!v->is_number())
          return invalid_operation(
              fmt::format("bad operand type for unary {}: '{}'", e.k == K::Neg ? '-' : '+', v->type_name()));
        if (e.k == K::Pos) return v->kind() == Value::Kind::Float ? *v : Value(v->as_int());
        if (v->kind() == Value::Kind::Float) return Value(-v->as_double());
        // The lowest 64-bit integer has no positive counterpart, so negating it as an integer
        // would overflow. It becomes the double 9223372036854775808 instead.
        if (v->as_int() == INT64_MIN) return Value(-static_cast<double>(v->as_int()));
        return Value(-v->as_int());
      }
      case K::Not: {
        auto v = eval(*e.args[0], frame);
        if (!v) return v;
        return Value(!v->truthy());
      }
      case K::And:
      case K::Or: {
        auto l = eval(*e.args[0], frame);
        if (!l) return l;
        // The result is the deciding operand itself, not a bool, and the right side is evaluated
        // when the left does not decide. `0 or 5` gives 5, while `0 and 5` gives 0 without looking
        // at the 5.
        if (l->truthy() == (e.k == K::Or)) return l;
        return eval(*e.args[1], frame);
      }
      case K::Binary: {
        auto l = eval(*e.args[0], frame);
        if (!l) return l;
        auto r = eval(*e.args[1], frame);
        if (!r) return r;
        return binary(e.op, *l, *r);
      }
      case K::Compare: {
        auto l = eval(*e.args[0], frame);
        if (!l) return l;
        Value left = std::move(*l);
        // Comparisons can be chained, with one more operand than operators. For `1 < 7 < 5`, the
        // first step holds and 7 becomes `left`, then 7 < 5 fails and the result is false. Each
        // operand is evaluated at most once, and those after a failed step are not evaluated.
        for (std::size_t i = 0; i < e.cmps.size(); ++i) {
          auto r = eval(*e.args[i + 1], frame);
          if (!r) return r;
          auto c = compare(e.cmps[i], left, *r);
          if (!c) return Fail(c.error());
          if (!*c) return Value(false);
          left = std::move(*r);
        }
        return Value(true);
      }
      case K::Cond: {
        // The operands are stored as value, condition and alternative, so the condition at index 1
        // is evaluated first. The alternative may be null.
        auto c = eval(*e.args[1], frame);
        if (!c) return c;
        if (c->truthy()) return eval(*e.args[0], frame);
        if (e.args[2]) return eval(*e.args[2], frame);
        return Value();
      }
      case K::List:
      case K::Tuple: {
        std::vector<Value> items;
        items.reserve(e.args.size());
        for (const auto& a : e.args) {
          auto v = eval(*a, frame);
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        if (e.k == K::Tuple) return Value::tuple(std::move(items));
        return make_list(std::move(items));
      }
      case K::Dict: {
        Value::MapData data;
        // Keys and values alternate in `args`. Map keys are strings, so others are turned into
        // text: `{1: 'a'}` is stored under "1", and `item` converts a numeric key the same way to
        // find it.
        for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
          auto k = eval(*e.args[i], frame);
          if (!k) return k;
          auto v = eval(*e.args[i + 1], frame);
          if (!v) return v;
          data.set(k->is_string() ? std::string(k->str()) : k->to_str(), std::move(*v));
        }
        return make_map(std::move(data));
      }
    }
    return Value();
  }

  // The nesting limit is tested on the finished value. A loop that runs `ns.x = [ns.x]` adds a
  // level per pass and ends in an error instead of nesting without bound.
  static TResult<Value> make_list(std::vector<Value> items) {
    Value v = Value::list(std::move(items));
    if (v.depth() > kMaxValueDepth) return invalid_operation("value nested too deeply");
    return v;
  }
  static TResult<Value> make_map(Value::MapData data) {
    Value v = Value::map(std::move(data));
    if (v.depth() > kMaxValueDepth) return invalid_operation("value nested too deeply");
    return v;
  }

  TResult<Value> attribute(const Value& obj, std::string_view name) {
    // Reading a missing attribute gives an undefined value, but reading an attribute of that value
    // is an error. If `a` has no `b`, then `a.b` prints nothing and `a.b.c` fails.
    if (obj.is_undefined()) return Fail(undefined_error(obj));
    if (obj.is_map()) {
      Value v = obj.get(name);
      if (v.is_undefined()) return Value::undefined(name);
      return v;
    }
    if (const Object* o = obj.object_ptr()) {
      if (auto* loop = dynamic_cast<const LoopObj*>(o)) return loop_attr(*loop, name);
    }
    return Value::undefined(name);
  }

  // Positions are derived from the zero-based index i and the length n. On the second of three
  // passes, i is 1 and n is 3, so `index` is 2, `revindex` is 2 and `revindex0` is 1.
  static Value loop_attr(const LoopObj& l, std::string_view name) {
    auto n = static_cast<std::int64_t>(l.items->size());
    auto i = static_cast<std::int64_t>(l.index);
    if (name == "index") return Value(i + 1);
    if (name == "index0") return Value(i);
    if (name == "revindex") return Value(n - i);
    if (name == "revindex0") return Value(n - i - 1);
    if (name == "first") return Value(i == 0);
    if (name == "last") return Value(i == n - 1);
    if (name == "length") return Value(n);
    if (name == "depth") return Value(static_cast<std::int64_t>(l.depth));
    if (name == "depth0") return Value(static_cast<std::int64_t>(l.depth - 1));
    // The first pass has no previous item and the last has no next one; both give an undefined
    // value instead of reading outside the list.
    if (name == "previtem") return i > 0 ? (*l.items)[l.index - 1] : Value::undefined(name);
    if (name == "nextitem") return i + 1 < n ? (*l.items)[l.index + 1] : Value::undefined(name);
    return Value::undefined(name);
  }

  static std::int64_t code_point_count(std::string_view s) {
    return static_cast<std::int64_t>(text::count_code_points(s));
  }

  TResult<Value> item(const Value& obj, const Value& key) {
    if (obj.is_undefined()) return Fail(undefined_error(obj));
    if (obj.is_map()) {
      if (key.is_string()) {
        Value v = obj.get(key.str());
        return v.is_undefined() ? Value::undefined() : v;
      }
      if (key.is_number()) return obj.get(key.to_str());
      return Value::undefined();
    }
    if (obj.is_list() || obj.is_string()) {
      // A key of another kind on a list or string gives an undefined value, not an error, and so
      // does an index out of range.
      if (key.kind() != Value::Kind::Int && key.kind() != Value::Kind::Bool) return Value::undefined();
      std::int64_t i = key.as_int();
      std::int64_t n = obj.is_list() ? static_cast<std::int64_t>(obj.size()) : code_point_count(obj.str());
      // Negative indexes count from the end: for "abc" and -1, n is 3, i becomes 2 and the result
      // is "c". One that is still negative after this is out of range.
      if (i < 0) i += n;
      if (i < 0 || i >= n) return Value::undefined();
      if (obj.is_list()) return obj.at(static_cast<std::size_t>(i));
      auto cps = text::code_points(obj.str());
      auto it = cps.begin();
      // Strings are indexed by code point, and these differ in byte length, so the position is
      // found by stepping from the start.
      for (std::int64_t k = 0; k < i; ++k) ++it;
      return Value(std::string(obj.str().substr(it.offset(), it.length())));
    }
    // Lets `loop["index"]` work like `loop.index`.
    if (key.is_string()) return attribute(obj, key.str());
    return Value::undefined();
  }

  TResult<Value> eval_slice(const Expr& e, const FrameP& frame) {
    auto obj = eval(*e.args[0], frame);
    if (!obj) return obj;
    std::optional<std::int64_t> b[3];
    // The operands after the object are start, stop and step. A null operand was left out in the
    // template, and an explicit none counts the same.
    for (int i = 0; i < 3; ++i) {
      if (!e.args[i + 1]) continue;
      auto v = eval(*e.args[i + 1], frame);
      if (!v) return v;
      if (v->is_none()) continue;
      if (v->kind() != Value::Kind::Int && v->kind() != Value::Kind::Bool)
        return invalid_operation("slice indices must be integers or None");
      b[i] = v->as_int();
    }
    if (obj->is_undefined()) return Fail(undefined_error(*obj));
    std::vector<Value> items;
    bool is_str = obj->is_string();
    if (is_str) items = iterate_values(*obj);
    else if (obj->is_list()) items = iterate_values(*obj);
    else return Value::undefined();
    auto n = static_cast<std::int64_t>(items.size());
    std::int64_t step = b[2].value_or(1);
    if (step == 0) return invalid_operation("slice step cannot be zero");
    // Negative bounds count from the end and the result is then limited to the sequence. Going
    // backwards the range is -1 to n - 1, where -1 stands for the place before the first item. The
    // defaults skip the wrap-around on purpose: reversing five items needs stop = -1, but a
    // written -1 means index 4.
    auto clamp = [&](std::optional<std::int64_t> x, std::int64_t dflt) {
      if (!x) return dflt;
      std::int64_t v = *x;
      if (v < 0) v += n;
      if (step > 0) return std::clamp<std::int64_t>(v, 0, n);
      return std::clamp<std::int64_t>(v, -1, n - 1);
    };
    std::int64_t start = clamp(b[0], step > 0 ? 0 : n - 1);
    std::int64_t stop = clamp(b[1], step > 0 ? n : -1);
    std::vector<Value> out;
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step)
      out.push_back(items[static_cast<std::size_t>(i)]);
    if (is_str) {
      std::string s;
      for (auto& v : out) s += v.str();
      return Value(std::move(s), obj->is_safe());
    }
    return Value::list(std::move(out));
  }

  // Evaluates the operands from `first` on, then the keyword arguments, and stops at the first
  // failure. Callers pass 1, since index 0 holds the callee or the filter's input; `first` must
  // not exceed the operand count, or the subtraction below wraps round.
  TResult<Args> eval_args(const Expr& e, const FrameP& frame, std::size_t first) {
    Args a;
    a.pos.reserve(e.args.size() - first);
    for (std::size_t i = first; i < e.args.size(); ++i) {
      auto v = eval(*e.args[i], frame);
      if (!v) return Fail(v.error());
      a.pos.push_back(std::move(*v));
    }
    for (const auto& kw : e.kwargs) {
      auto v = eval(*kw.value, frame);
      if (!v) return Fail(v.error());
      a.kw.emplace_back(kw.name, std::move(*v));
    }
    return a;
  }

  TResult<Value> eval_filter(const Expr& e, const FrameP& frame, const Value* input) {
    // When the expression has an operand of its own, that is the filter's input. A null operand
    // means that the value comes from `input`, as for set blocks and filter blocks.
    TResult<Value> in = e.args[0] ? eval(*e.args[0], frame) : TResult<Value>(input ? *input : Value());
    if (!in) return in;
    auto args = eval_args(e, frame, 1);
    if (!args) return Fail(args.error());
    if (e.custom) {
      // A custom filter is called with positional arguments alone, so keywords are refused rather
      // than dropped silently.
      if (!args->kw.empty()) return invalid_operation(fmt::format("filter '{}' takes no keyword arguments", e.name));
      auto r = (*e.custom)(*in, args->pos);
      if (!r) return r;
      return r;
    }
    return apply_builtin_filter(e.builtin, std::move(*in), args->pos, args->kw, cur_->autoescape);
  }

  TResult<Value> eval_call(const Expr& e, const FrameP& frame, const Value* caller) {
    const Expr& callee = *e.args[0];
    // A callee written as an attribute is taken apart here so that its object is evaluated once
    // and can be offered to `method` first.
    if (callee.k == Expr::K::Attr) {
      auto obj = eval(*callee.args[0], frame);
      if (!obj) return obj;
      // Methods win over entries of the same name: `d.items()` calls the method even if the map
      // has a key "items".
      if (auto m = method(*obj, callee.name, e, frame)) return std::move(*m);
      auto f = attribute(*obj, callee.name);
      if (!f) return f;
      return call_value(*f, e, frame, caller);
    }
    auto f = eval(callee, frame);
    if (!f) return f;
    return call_value(*f, e, frame, caller);
  }

  // Methods of dicts, strings and the loop variable; nullopt when `name`
  // is not one.
  std::optional<TResult<Value>> method(const Value& obj, std::string_view name, const Expr& e, const FrameP& frame) {
    bool map_method = obj.is_map() && (name == "items" || name == "keys" || name == "values" || name == "get");
    bool str_method =
        obj.is_string() && (name == "lower" || name == "upper" || name == "startswith" || name == "endswith" ||
                            name == "strip" || name == "split" || name == "replace" || name == "title");
    bool loop_method = obj.object_ptr() && name == "cycle" && dynamic_cast<const LoopObj*>(obj.object_ptr());
    // This must come before the arguments are evaluated. When it returns nullopt, `call_value`
    // evaluates them, and doing it here as well would run nested calls twice.
    if (!map_method && !str_method && !loop_method) return std::nullopt;
    auto args = eval_args(e, frame, 1);
    if (!args) return Fail(args.error());
    auto& pos = args->pos;
    if (loop_method) {
      auto* l = static_cast<const LoopObj*>(obj.object_ptr());
      if (pos.empty()) return invalid_operation("no items for cycling given");
      // The index wraps round the argument count: with `cycle('odd', 'even')`, the third pass has
      // index 2, and 2 % 2 is 0, so it gives 'odd' again. The test above keeps the divisor from
      // being zero.
      return pos[l->index % pos.size()];
    }
    if (map_method) {
      if (name == "get") {
        // Without a usable string key the answer is the default: the second argument if there is
        // one, otherwise none.
        if (pos.empty() || !pos[0].is_string()) return Value(pos.size() > 1 ? pos[1] : Value::none());
        Value v = obj.get(pos[0].str());
        return v.is_undefined() ? (pos.size() > 1 ? pos[1] : Value::none()) : v;
      }
      std::vector<Value> out;
      obj.for_each_entry([&](std::string_view k, const Value& v) {
        if (name == "keys") out.push_back(Value(std::string(k)));
        else if (name == "values") out.push_back(v);
        else out.push_back(Value::tuple({Value(std::string(k)), v}));
      });
      return Value::list(std::move(out));
    }
    std::string_view s = obj.str();
    // Gives nullopt both for a missing argument and for one that is not a string, so the callers
    // need a single test.
    auto str_arg = [&](std::size_t i) -> std::optional<std::string_view> {
      if (i < pos.size() && pos[i].is_string()) return pos[i].str();
      return std::nullopt;
    };
    if (name == "lower") return Value(text::to_lower(s));
    if (name == "upper") return Value(text::to_upper(s));
    if (name == "startswith" || name == "endswith") {
      auto p = str_arg(0);
      if (!p) return invalid_operation(fmt::format("{} expects a string", name));
      return Value(name == "startswith" ? s.starts_with(*p) : s.ends_with(*p));
    }
    if (name == "strip") return Value(std::string(text::trim_white_space(s)));
    if (name == "replace") {
      auto a = str_arg(0), b = str_arg(1);
      if (!a || !b) return invalid_operation("replace expects two strings");
      return Value(replace_all(s, *a, *b, pos.size() > 2 ? pos[2].as_int() : -1));
    }
    if (name == "title") {
      std::string out;
      // True when the next letter begins a word. Whatever is not a letter begins a new one, so
      // "it's ok" becomes "It'S Ok".
      bool start = true;
      auto cps = text::code_points(s);
      for (auto it = cps.begin(); it != cps.end(); ++it) {
        std::string_view ch = s.substr(it.offset(), it.length());
        bool alpha = text::is_alphabetic(*it);
        out += alpha ? (start ? text::to_upper(ch) : text::to_lower(ch)) : std::string(ch);
        start = !alpha;
      }
      return Value(std::move(out));
    }
    // split
    std::vector<Value> parts;
    // With a separator, empty pieces are kept: "a,,b" split at "," gives "a", "" and "b". An empty
    // separator is treated like a missing one, as searching for it would match without moving
    // forward.
    if (auto sep = str_arg(0); sep && !sep->empty()) {
      std::size_t p = 0;
      while (true) {
        std::size_t hit = s.find(*sep, p);
        if (hit == std::string_view::npos) break;
        parts.push_back(Value(std::string(s.substr(p, hit - p))));
        p = hit + sep->size();
      }
      parts.push_back(Value(std::string(s.substr(p))));
    } else {
      // Without a separator, the string is split at runs of white space and has no empty pieces: "
      // a b " gives "a" and "b". The cast to unsigned char is needed because `isspace` is
      // undefined for negative values.
      std::size_t p = 0;
      while (p < s.size()) {
        while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
        std::size_t q = p;
        while (q < s.size() && !std::isspace(static_cast<unsigned char>(s[q]))) ++q;
        if (q > p) parts.push_back(Value(std::string(s.substr(p, q - p))));
        p = q;
      }
    }
    return Value::list(std::move(parts));
  }

  TResult<Value> call_value(const Value& f, const Expr& e, const FrameP& frame, const Value* caller) {
    if (f.is_undefined()) return Fail(undefined_error(f));
    const Object* o = f.object_ptr();
    if (!o) return invalid_operation(fmt::format("'{}' object is not callable", f.type_name()));
    auto args = eval_args(e, frame, 1);
    if (!args) return Fail(args.error());
    // A call block's body travels as a keyword argument, which `call_macro` picks out by name.
    // `range` refuses keywords and so reports an error when used in a call block.
    if (caller) args->kw.emplace_back("caller", *caller);
    if (auto* m = dynamic_cast<const MacroObj*>(o)) return call_macro(*m, std::move(*args));
    if (auto* s = dynamic_cast<const SuperObj*>(o)) {
      auto it = blocks_->find(s->block);
      // Tested here because `exec_block` would write nothing for a missing definition, and the
      // template should learn that there is no parent block.
      if (it == blocks_->end() || s->next >= it->second.size())
        return invalid_operation(fmt::format("there is no parent block called '{}'", s->block));
      std::string out;
      if (auto r = exec_block(s->block, s->next, frame, false, out, e.line); !r) return Fail(r.error());
      // The parent block escaped its own output while writing, so the text is flagged accordingly
      // and not escaped again when printed.
      return Value(std::move(out), cur_->autoescape);
    }
    if (auto* b = dynamic_cast<const BuiltinFn*>(o)) return call_builtin(*b, std::move(*args));
    return invalid_operation(fmt::format("'{}' object is not callable", f.type_name()));
  }

  TResult<Value> call_builtin(const BuiltinFn& b, Args args) {
    if (b.f == BuiltinFn::F::Range) {
      if (!args.kw.empty()) return invalid_operation("range() takes no keyword arguments");
      for (const auto& a : args.pos) {
        if (a.is_undefined()) return Fail(undefined_error(a));
        if (a.kind() != Value::Kind::Int && a.kind() != Value::Kind::Bool)
          return invalid_operation(fmt::format("'{}' object cannot be interpreted as an integer", a.type_name()));
      }
      std::int64_t start = 0, stop = 0, step = 1;
      if (args.pos.size() == 1) stop = args.pos[0].as_int();
      else if (args.pos.size() == 2 || args.pos.size() == 3) {
        start = args.pos[0].as_int();
        stop = args.pos[1].as_int();
        if (args.pos.size() == 3) step = args.pos[2].as_int();
      } else {
        return invalid_operation(fmt::format("range expected 1 to 3 arguments, got {}", args.pos.size()));
      }
      if (step == 0) return invalid_operation("range() arg 3 must not be zero");
      // Counted in 128 bits because the distance between two 64-bit bounds may not fit into 64.
      // The size is known, and tested against the limit, before any memory is reserved.
      __int128 count = 0;
      // Division rounded up: `range(0, 10, 3)` gives (10 - 0 + 3 - 1) / 3 = 4, for the items 0, 3,
      // 6 and 9.
      if (step > 0 && stop > start) count = ((__int128)stop - start + step - 1) / step;
      if (step < 0 && stop < start) count = ((__int128)start - stop - step - 1) / -step;
      if (count > kMaxRangeItems) return invalid_operation(fmt::format("range has more than {} items", kMaxRangeItems));
      std::vector<Value> items;
      items.reserve(static_cast<std::size_t>(count));
      for (__int128 i = 0; i < count; ++i) items.push_back(Value(static_cast<std::int64_t>(start + i * step)));
      return Value::range(std::move(items), start, stop, step);
    }
    if (!args.pos.empty()) {
      // `dict` also accepts a single map and copies its entries into a new one; `namespace` takes
      // keywords alone.
      if (b.f == BuiltinFn::F::Dict && args.pos.size() == 1 && args.pos[0].is_map() && args.kw.empty()) {
        Value::MapData d;
        args.pos[0].for_each_entry([&](std::string_view k, const Value& v) { d.set(k, v); });
        return make_map(std::move(d));
      }
      return invalid_operation("expected keyword arguments only");
    }
    Value::MapData d;
    // The flag is the sole difference between the two functions' results, and it is what makes
    // attribute assignment possible.
    d.is_namespace = b.f == BuiltinFn::F::Namespace;
    for (auto& [k, v] : args.kw) d.set(k, std::move(v));
    return make_map(std::move(d));
  }

  TResult<Value> call_macro(const MacroObj& m, Args args) {
    const MacroDef& def = *m.def;
    // Macro calls share `call_depth_` with includes and imports, so a cycle through a mix of them
    // is caught too. The test comes before the guard, so the failing call is not counted.
    if (call_depth_ >= kMaxCallDepth)
      return invalid_operation(
          fmt::format("macro '{}' called too deeply (more than {} levels)", def.name, kMaxCallDepth));
    Guard g(call_depth_);
    // From here on the defining frame is held through the parent link, so it lives at least as
    // long as the call.
    FrameP closure = m.closure.lock();
    if (!closure) return invalid_operation(fmt::format("macro '{}' called after its scope ended", def.name));
    auto f = std::make_shared<Frame>();
    // The parent is the frame the macro was defined in, not the one it is called from, so the
    // caller's local variables are not visible in the body.
    f->parent = std::move(closure);
    std::size_t np = def.params.size();
    if (args.pos.size() > np && !def.uses_varargs)
      return invalid_operation(fmt::format("macro '{}' takes not more than {} argument(s)", def.name, np));
    // Records which parameters have a value. It serves two purposes: rejecting a second value for
    // the same parameter, and finding those that need a default.
    std::vector<bool> bound(np, false);
    f->vars.reserve(np + 4);
    for (std::size_t i = 0; i < np && i < args.pos.size(); ++i) {
      f->set(def.params[i], args.pos[i]);
      bound[i] = true;
    }
    Value::MapData extra;
    Value caller;
    for (auto& [k, v] : args.kw) {
      auto it = std::find(def.params.begin(), def.params.end(), k);
      if (it != def.params.end()) {
        std::size_t i = static_cast<std::size_t>(it - def.params.begin());
        if (bound[i])
          return invalid_operation(fmt::format("macro '{}' got multiple values for argument '{}'", def.name, k));
        f->set(*it, std::move(v));
        bound[i] = true;
      } else if (k == "caller") {
        // The body of a call block is accepted without being declared, whereas other unknown
        // keywords need a macro that uses `kwargs`.
        caller = std::move(v);
      } else if (def.uses_kwargs) {
        extra.set(k, std::move(v));
      } else {
        return invalid_operation(fmt::format("macro '{}' takes no keyword argument '{}'", def.name, k));
      }
    }
    auto saved = cur_;
    // Switched before the defaults are evaluated, since they belong to the macro's template and
    // their errors must name it. From here on, each way out has to restore `cur_`.
    cur_ = m.tmpl.get();
    // Defaults belong to the last parameters. With three parameters and one default,
    // `first_default` is 2, so the third uses `defaults[0]`.
    std::size_t first_default = np - def.defaults.size();
    for (std::size_t i = 0; i < np; ++i) {
      if (bound[i]) continue;
      if (i >= first_default) {
        // Evaluated in the call's own frame, so a default can refer to a parameter that already
        // has its value, as in `m(a, b=a)`.
        auto v = eval(*def.defaults[i - first_default], f);
        if (!v) {
          cur_ = saved;
          return v;
        }
        f->set(def.params[i], std::move(*v));
      } else {
        // Set explicitly, because otherwise the name would be looked up in the outer frames and
        // could pick up an unrelated variable.
        f->set(def.params[i], Value::undefined(def.params[i]));
      }
    }
    std::vector<Value> rest;
    // Whatever exceeds the parameters: with two parameters and four arguments, the last two end up
    // in `varargs`.
    for (std::size_t i = np; i < args.pos.size(); ++i) rest.push_back(std::move(args.pos[i]));
    f->set("varargs", Value::tuple(std::move(rest)));
    f->set("kwargs", Value::map(std::move(extra)));
    f->set("caller", std::move(caller));
    std::string out;
    Done r = exec_body(def.body, f, out);
    // Read before `cur_` is restored, because the text was escaped under the rules of the macro's
    // template and not the caller's.
    bool escape = cur_->autoescape;
    cur_ = saved;
    if (!r) return Fail(r.error());
    return Value(std::move(out), escape);
  }

  // ---- operators ----

  TResult<Value> binary(BinOp op, const Value& l, const Value& r) {
    using VK = Value::Kind;
    // These two checks come before the operators, so an oversized sum is refused before its
    // operands are copied.
    if (l.is_string() && r.is_string() && l.str().size() + r.str().size() > kMaxRepeat)
      return invalid_operation("string too large");
    if (l.is_list() && r.is_list() && l.size() + r.size() > kMaxListItems) return invalid_operation("list too large");
    // Concatenation turns both sides into text and so accepts any kind, undefined included. That
    // is why it is handled before the undefined checks below.
    if (op == BinOp::Concat) {
      // If one side carries the safe flag, the other is escaped and the result is flagged, so
      // plain text cannot gain the flag unescaped.
      if (cur_->autoescape && (l.is_safe() || r.is_safe())) {
        std::string s;
        for (const Value* v : {&l, &r}) {
          if (v->is_safe()) s += v->str();
          else append_escaped(s, v->to_str());
        }
        return Value(std::move(s), true);
      }
      std::string s = l.to_str();
      r.append_str(s);
      // Tested afterwards, since the text length of a value that is not a string is not known
      // until it is written out.
      if (s.size() > kMaxRepeat) return invalid_operation("string too large");
      return Value(std::move(s));
    }
    if (l.is_undefined()) return Fail(undefined_error(l));
    // An undefined right side gets past here for a string `%`, where `py_mod` deals with it.
    if (r.is_undefined() && !(op == BinOp::Mod && l.is_string())) return Fail(undefined_error(r));
    bool nums = l.is_number() && r.is_number();
    bool floats = nums && (l.kind() == VK::Float || r.kind() == VK::Float);
    auto unsupported = [&](std::string_view sym) {
      return invalid_operation(
          fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", sym, l.type_name(), r.type_name()));
    };
    switch (op) {
      case BinOp::Add:
        if (nums) {
          if (floats) return Value(l.as_double() + r.as_double());
          std::int64_t out;
          // Integers that no longer fit into 64 bits become doubles instead of wrapping round: the
          // largest one plus 1 gives 9223372036854775808 as a double. Subtraction and
          // multiplication do the same.
          if (__builtin_add_overflow(l.as_int(), r.as_int(), &out)) return Value(l.as_double() + r.as_double());
          return Value(out);
        }
        if (l.is_string() && r.is_string()) {
          // Works like concatenation, except that the safe flag counts here even when the template
          // does not autoescape.
          if (l.is_safe() || r.is_safe()) {
            std::string s;
            for (const Value* v : {&l, &r}) {
              if (v->is_safe()) s += v->str();
              else append_escaped(s, v->str());
            }
            return Value(std::move(s), true);
          }
          std::string s(l.str());
          s += r.str();
          return Value(std::move(s));
        }
        // Both sides must have the same form, so a list plus a tuple is unsupported, and so is
        // adding a range.
        if (l.is_list() && r.is_list() && l.list_form() == r.list_form() && l.list_form() != Value::ListForm::Range) {
          std::vector<Value> items = iterate_values(l);
          for (std::size_t i = 0; i < r.size(); ++i) items.push_back(r.at(i));
          return make_list(std::move(items));
        }
        return unsupported("+");
      case BinOp::Sub:
        if (!nums) return unsupported("-");
        if (floats) return Value(l.as_double() - r.as_double());
        {
          std::int64_t out;
          if (__builtin_sub_overflow(l.as_int(), r.as_int(), &out)) return Value(l.as_double() - r.as_double());
          return Value(out);
        }
      case BinOp::Mul:
        if (nums) {
          if (floats) return Value(l.as_double() * r.as_double());
          std::int64_t out;
          if (__builtin_mul_overflow(l.as_int(), r.as_int(), &out)) return Value(l.as_double() * r.as_double());
          return Value(out);
        }
        {
          // The count may stand on either side, so `3 * "ab"` and `"ab" * 3` are the same. A
          // negative count is taken as zero and gives an empty result.
          const Value* seq = l.is_number() ? &r : &l;
          const Value* times = l.is_number() ? &l : &r;
          if (times->kind() == VK::Float || !times->is_number() || !(seq->is_string() || seq->is_list()) ||
              seq->list_form() == Value::ListForm::Range)
            return unsupported("*");
          std::int64_t n = std::max<std::int64_t>(0, times->as_int());
          std::size_t unit = seq->is_string() ? seq->str().size() : seq->size();
          std::size_t limit = seq->is_string() ? kMaxRepeat : kMaxListItems;
          // Dividing the limit avoids computing n * unit, which could overflow. For a string of 2
          // bytes, the largest count is 67108864 / 2 = 33554432.
          if (unit && static_cast<std::uint64_t>(n) > limit / unit)
            return invalid_operation("repeated value too large");
          if (seq->is_string()) {
            std::string s;
            s.reserve(unit * static_cast<std::size_t>(n));
            for (std::int64_t i = 0; i < n; ++i) s += seq->str();
            return Value(std::move(s), seq->is_safe());
          }
          std::vector<Value> items;
          for (std::int64_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < seq->size(); ++k) items.push_back(seq->at(k));
          if (seq->list_form() == Value::ListForm::Tuple) return Value::tuple(std::move(items));
          return make_list(std::move(items));
        }
      case BinOp::Div:
        if (!nums) return unsupported("/");
        if (r.as_double() == 0) return invalid_operation("division by zero");
        // The result is a double even for two integers, so 7 / 2 gives 3.5.
        return Value(l.as_double() / r.as_double());
      case BinOp::FloorDiv:
        if (!nums) return unsupported("//");
        if (floats) {
          if (r.as_double() == 0) return invalid_operation("float floor division by zero");
          return Value(std::floor(l.as_double() / r.as_double()));
        }
        {
          std::int64_t a = l.as_int(), b = r.as_int();
          if (b == 0) return invalid_operation("integer division or modulo by zero");
          // The one quotient that does not fit: the lowest integer divided by -1 would overflow,
          // so it is returned as a double.
          if (a == INT64_MIN && b == -1) return Value(-static_cast<double>(a));
          std::int64_t q = a / b;
          // C++ rounds towards zero, but this operator rounds down. For -7 // 2 the quotient is -3
          // with a remainder and differing signs, so it is lowered to -4.
          if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
          return Value(q);
        }
      case BinOp::Mod: return py_mod(l, r);
      case BinOp::Pow: {
        if (!nums) return unsupported("**");
        if (!floats && r.as_int() >= 0) {
          std::int64_t base = l.as_int(), exp = r.as_int(), out = 1;
          bool overflow = false;
          // Raises by repeated squaring. For 3 ** 5, `out` becomes 3, `base` goes to 9 and then
          // 81, and the last bit makes 3 * 81 = 243.
          while (exp > 0 && !overflow) {
            if (exp & 1) overflow |= __builtin_mul_overflow(out, base, &out);
            exp >>= 1;
            // Skipped once no bits are left; squaring a base that is no longer needed could report
            // an overflow for a result that fits.
            if (exp) overflow |= __builtin_mul_overflow(base, base, &base);
          }
          if (!overflow) return Value(out);
          // An integer result too large for 64 bits is computed again from the original operands,
          // as a double.
          return Value(std::pow(l.as_double(), r.as_double()));
        }
        if (l.as_double() == 0 && r.as_double() < 0)
          return invalid_operation("0.0 cannot be raised to a negative power");
        double v = std::pow(l.as_double(), r.as_double());
        // A NaN from a base that was not NaN is how `pow` signals a case such as -8 ** 0.5, which
        // has no real result.
        if (std::isnan(v) && !std::isnan(l.as_double()))
          return invalid_operation("negative number cannot be raised to a fractional power");
        return Value(v);
      }
      // Already returned above; the case just completes the switch.
      case BinOp::Concat: break;
    }
    return Value();
  }

  // Equality and membership are answered before the undefined checks, so an undefined value can be
  // compared with `==` but not ordered with `<`.
  TResult<bool> compare(CmpOp op, const Value& l, const Value& r) {
    switch (op) {
      case CmpOp::Eq: return l == r;
      case CmpOp::Ne: return !(l == r);
      case CmpOp::In:
      case CmpOp::NotIn: {
        std::vector<Value> arg{r};
        auto t = apply_builtin_test(builtin_test_index("in"), l, arg);
        if (!t) return t;
        return op == CmpOp::In ? *t : !*t;
      }
      default: break;
    }
    if (l.is_undefined()) return Fail(undefined_error(l));
    if (r.is_undefined()) return Fail(undefined_error(r));
    bool ok = true;
    bool result = false;
    switch (op) {
      // The four orderings are built from `less_than` by swapping or negating: `a <= b` is
      // computed as not `b < a`. `ok` turns false when the two values cannot be ordered, and the
      // result is then ignored.
      case CmpOp::Lt: result = less_than(l, r, ok); break;
      case CmpOp::Gt: result = less_than(r, l, ok); break;
      case CmpOp::Le: result = !less_than(r, l, ok); break;
      case CmpOp::Ge: result = !less_than(l, r, ok); break;
      default: break;
    }
    if (!ok) {
      // Indexed by the numeric value of `op`, so the symbols must stay in the order of the
      // enumerators. Membership tests have returned before this point and need no entry.
      static constexpr std::string_view sym[] = {"==", "!=", "<", "<=", ">", ">="};
      return invalid_operation(fmt::format("'{}' not supported between instances of '{}' and '{}'",
                                           sym[static_cast<int>(op)], l.type_name(), r.type_name()));
    }
    return result;
  }

  const Environment& env_;
  // The template whose nodes are being run, which supplies the autoescape setting and the name in
  // errors. It does not own the template; whoever sets it must hold a reference meanwhile.
  const Template* cur_ = nullptr;
  std::shared_ptr<const Template> parent_;  // set by `extends`
  std::uint32_t parent_line_ = 0;
  const std::string* discard_ = nullptr;  // where a child's top-level output goes
  // Points at a table local to `render_root`, `exec_include` or `exec_import`, and is valid just
  // while `render_template` runs.
  BlockTable* blocks_ = nullptr;
  // Nested statements and expressions, limited by `kMaxRecursion`. `call_depth_` counts macro
  // calls, includes and imports, limited by `kMaxCallDepth`.
  std::size_t depth_ = 0;
  std::size_t call_depth_ = 0;
  // Imported templates, held until the render ends.
  std::vector<std::shared_ptr<const Template>> keep_;
  std::vector<FrameP> modules_;  // imported templates' scopes, for their macros
};

}  // namespace

// Each call uses a fresh interpreter, so block tables, depths and modules do not carry over
// between renders. On failure the text produced so far is dropped and the caller gets the error
// alone.
TResult<std::string> render_template(const Environment& env, const std::shared_ptr<const Template>& t,
                                     const Value& context) {
  std::string out;
  out.reserve(4096);
  Interp interp(env);
  auto r = interp.render_root(t, context, out);
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace skav::templating
