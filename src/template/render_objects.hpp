// The objects the renderer's walk keeps: its variable frames, the values
// a template can hold but not write (macros, loops, super(), the built-in
// functions) and the table of blocks an extending template overrides.
// Only the renderer includes this.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "template/ast.hpp"
#include "template/builtins.hpp"
#include "template/value.hpp"

namespace skav::templating::walk {

struct Frame {
  std::shared_ptr<Frame> parent;
  std::vector<std::pair<std::string_view, Value>> vars;
  const Value* context = nullptr;  // the render's context, on root frames

  const Value* find_local(std::string_view name) const {
    for (auto it = vars.rbegin(); it != vars.rend(); ++it)
      if (it->first == name) return &it->second;
    return nullptr;
  }
  void set(std::string_view name, Value v) {
    for (auto& [k, old] : vars) {
      if (k == name) {
        old = std::move(v);
        return;
      }
    }
    vars.emplace_back(name, std::move(v));
  }
};
using FrameP = std::shared_ptr<Frame>;

struct MacroObj final : Object {
  std::shared_ptr<const MacroDef> def;
  std::shared_ptr<const Template> tmpl;
  // Weak: the frame holds the macro, and a strong link back would keep
  // both alive after the render.
  std::weak_ptr<Frame> closure;
  std::string_view type_name() const override { return "macro"; }
  // A call block's body is the anonymous one.
  void append_repr(std::string& out) const override {
    out += def->name == "caller" ? std::string("<Macro anonymous>") : "<Macro '" + def->name + "'>";
  }
};

struct LoopObj final : Object {
  std::shared_ptr<const std::vector<Value>> items;
  std::size_t index = 0;
  std::size_t depth = 1;
  std::string_view type_name() const override { return "loop"; }
};

struct SuperObj final : Object {
  std::string_view block;
  std::size_t next = 0;  // index of the block this super() renders
  std::string_view type_name() const override { return "super"; }
};

struct BuiltinFn final : Object {
  enum class F { Range, Dict, Namespace } f;
  explicit BuiltinFn(F which) : f(which) {}
  std::string_view type_name() const override { return "function"; }
};

struct BlockRef {
  const Node* node;
  std::shared_ptr<const Template> tmpl;
};
using BlockTable = std::map<std::string, std::vector<BlockRef>, std::less<>>;

struct Args {
  std::vector<Value> pos;
  Kwargs kw;
};

}  // namespace skav::templating::walk
