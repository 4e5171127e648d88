// The compiled form of a template: a tree of statements and expressions
// that the renderer walks. Internal to the engine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "template/environment.hpp"
#include "template/value.hpp"

namespace skav::templating {

struct Expr;
using ExprP = std::unique_ptr<Expr>;

enum class BinOp : std::uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow, Concat };
enum class CmpOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

struct Kwarg {
  std::string name;
  ExprP value;
};

struct Expr {
  enum class K : std::uint8_t {
    Literal,
    Name,
    Attr,
    Item,
    Slice,
    Call,
    Filter,
    Test,
    Neg,
    Pos,
    Not,
    And,
    Or,
    Binary,
    Compare,
    Cond,
    List,
    Tuple,
    Dict,
  };
  K k;
  std::uint32_t line = 0;
  Value lit;         // Literal
  std::string name;  // Name, Attr, Filter, Test
  BinOp op = BinOp::Add;
  std::vector<CmpOp> cmps;  // Compare: one per operand after the first
  // Children: Attr/Item/Filter/Test/Call target first; Slice: target and
  // three optional bounds (null when absent); Cond: then, test, else (else
  // may be null); Dict: key, value, key, value...
  std::vector<ExprP> args;
  std::vector<Kwarg> kwargs;
  const Filter* custom = nullptr;  // a registered filter
  int builtin = -1;                // a built-in filter or test
};

struct Node;
using NodeP = std::unique_ptr<Node>;
using Body = std::vector<NodeP>;

struct Target {
  std::vector<std::string> names;  // one name, or a tuple to unpack
  bool tuple = false;
  std::string attr;  // `set ns.attr`: names[0] is the namespace
};

struct MacroDef {
  std::string name;
  std::vector<std::string> params;
  std::vector<ExprP> defaults;  // for the last defaults.size() params
  Body body;
  bool uses_caller = false, uses_varargs = false, uses_kwargs = false;
};

struct Node {
  enum class K : std::uint8_t {
    Text,
    Output,
    If,
    For,
    Set,
    SetBlock,
    Macro,
    CallBlock,
    Block,
    Extends,
    Include,
    Import,
    FromImport,
    With,
    FilterBlock,
  };
  K k;
  std::uint32_t line = 0;
  std::string text;                 // Text; Block name; Import alias
  ExprP expr;                       // Output; For iterable; Set value; Extends/Include/Import name; CallBlock call
  std::vector<ExprP> conds;         // If: one per branch; For: the filter (optional)
  std::vector<Body> bodies;         // If: one per branch (+ else); For: body, else
  Target target;                    // For, Set, SetBlock
  std::shared_ptr<MacroDef> macro;  // Macro; CallBlock: the caller
  bool flag = false;                // Include: ignore missing; Block: scoped; Import: with context
  bool with_context = true;         // Include
  std::vector<std::pair<std::string, std::string>> imports;  // FromImport: name, alias
  std::vector<std::pair<Target, ExprP>> assigns;             // With
  ExprP filter;                                              // FilterBlock: a Filter expression over an empty target
};

struct Template : std::enable_shared_from_this<Template> {
  std::string name;
  bool autoescape = false;
  Body body;
  std::map<std::string, const Node*, std::less<>> blocks;
  bool extends = false;
};

// Compiles a template source; checks filters and tests against `env`.
TResult<std::shared_ptr<const Template>> parse_template(const Environment& env, std::string_view name,
                                                        std::string_view source);

// Built-in filters and tests, by index.
int builtin_filter_index(std::string_view name);
int builtin_test_index(std::string_view name);

}  // namespace skav::templating
