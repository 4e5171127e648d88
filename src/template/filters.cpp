// Built-in filters and tests, with Python's semantics where templates can
// tell the difference.
#include <fmt/format.h>
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdio>

#include "base/json/writer.hpp"
#include "base/text/text.hpp"
#include "template/ast.hpp"
#include "template/builtins.hpp"

namespace skav::templating {

namespace {

using Kind = TemplateError::Kind;

// The position of a name here is the index the engine passes around, so the order must match enum
// F: "d" is entry 4 and D is 4. An alias has its own entry and shares a case in
// apply_builtin_filter.
constexpr std::string_view kFilters[] = {"safe",       "length",  "count", "default", "d",   "round", "lower", "upper",
                                         "capitalize", "replace", "int",   "join",    "min", "max",   "tojson"};
enum F { Safe, Length, Count, Default, D, Round, Lower, Upper, Capitalize, Replace, Int, Join, Min, Max, ToJson };

// Tied to enum Tst by position in the same way: "==" is entry 25, as is Eq2. A new test has to go
// into both at the same place.
constexpr std::string_view kTests[] = {
    "defined", "undefined", "none", "number", "string",  "mapping",      "sequence",    "iterable",   "boolean",
    "integer", "float",     "true", "false",  "even",    "odd",          "divisibleby", "eq",         "ne",
    "lt",      "gt",        "le",   "ge",     "in",      "startingwith", "endingwith",  "==",         "!=",
    "<",       ">",         "<=",   ">=",     "equalto", "sameas",       "lessthan",    "greaterthan"};
enum Tst {
  Defined,
  Undefined,
  None,
  Number,
  String,
  Mapping,
  Sequence,
  Iterable,
  Boolean,
  Integer,
  Float,
  True,
  False,
  Even,
  Odd,
  DivisibleBy,
  Eq,
  Ne,
  Lt,
  Gt,
  Le,
  Ge,
  In,
  StartingWith,
  EndingWith,
  Eq2,
  Ne2,
  Lt2,
  Gt2,
  Le2,
  Ge2,
  EqualTo,
  SameAs,
  LessThan,
  GreaterThan
};

tl::unexpected<TemplateError> invalid(std::string detail) {
  return template_fail(Kind::InvalidOperation, std::move(detail));
}

// Binds positional and keyword arguments to a filter's parameters (after
// the input); missing ones are undefined.
TResult<std::vector<Value>> bind(std::string_view filter, std::initializer_list<std::string_view> params,
                                 std::vector<Value>& args, Kwargs& kwargs) {
  // The counts in the message include the input, as Python's would: replace with four arguments
  // reports "at most 4" and "5 given".
  if (args.size() > params.size())
    return invalid(
        fmt::format("{}() takes at most {} argument(s) ({} given)", filter, params.size() + 1, args.size() + 1));
  std::vector<Value> out(params.size());
  // The values are moved out, so the caller's args and kwargs are spent after this call.
  for (std::size_t i = 0; i < args.size(); ++i) out[i] = std::move(args[i]);
  for (auto& [k, v] : kwargs) {
    std::size_t i = 0;
    for (auto p : params) {
      if (p == k) break;
      ++i;
    }
    if (i == params.size()) return invalid(fmt::format("{}() got an unexpected keyword argument '{}'", filter, k));
    out[i] = std::move(v);
  }
  return out;
}

std::string_view trim_py(std::string_view s) { return text::trim_white_space(s); }

// Python's int(text, base), for bases 0 and 2..36.
std::optional<std::int64_t> parse_int(std::string_view s, int base) {
  s = trim_py(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Takes a lower-case letter; 32 less is its ASCII capital, so both "0x" and "0X" match.
  auto prefixed = [&](char p) { return s.size() >= 2 && s[0] == '0' && (s[1] == p || s[1] == p - 32); };
  if (base == 0) {
    if (prefixed('x')) base = 16;
    else if (prefixed('o')) base = 8;
    else if (prefixed('b')) base = 2;
    else {
      base = 10;
      // Base 0 follows Python's literals: "012" is refused because of its leading zero, while "00"
      // and "0_0" are still zero.
      if (s.size() > 1 && s[0] == '0' && s.find_first_not_of("0_") != std::string_view::npos) return std::nullopt;
    }
    if (base != 10) s.remove_prefix(2);
    if (!s.empty() && s[0] == '_') s.remove_prefix(1);
  } else if ((base == 16 && prefixed('x')) || (base == 8 && prefixed('o')) || (base == 2 && prefixed('b'))) {
    // A prefix is dropped only where it belongs to the base. In base 16, "0b1" has no prefix but
    // three digits, and gives 177.
    s.remove_prefix(2);
    if (!s.empty() && s[0] == '_') s.remove_prefix(1);
  }
  if (base < 2 || base > 36 || s.empty()) return std::nullopt;
  // The limit is checked after each digit, so v is at most 2^63 before the next multiplication and
  // 128 bits cannot overflow. 2^63 itself is let through because its negative fits in 64 bits.
  unsigned __int128 v = 0;
  bool last_digit = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // An underscore must stand between two digits: "1_000" passes, "_1", "1__0" and "1_" do not.
      if (!last_digit || i + 1 == s.size()) return std::nullopt;
      last_digit = false;
      continue;
    }
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'z' ? c - 'a' + 10
            : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
    last_digit = true;
  }
  // Without a minus sign 2^63 is one too many. With one, the negation is done in 128 bits, since
  // the positive value does not fit in int64_t.
  if (!neg && v > INT64_MAX) return std::nullopt;
  return neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
}

// Python's float(text).
std::optional<double> parse_float(std::string_view s) {
  s = trim_py(s);
  std::string clean;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (i == 0 || i + 1 == s.size() || !std::isdigit(static_cast<unsigned char>(s[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(s[i + 1])))
        return std::nullopt;
      continue;
    }
    // strtod reads hexadecimal floats such as "0x1p3", which Python's float() refuses, so their
    // letters are ruled out beforehand.
    if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;
    clean += c;
  }
  if (clean.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(clean.c_str(), &end);
  // strtod stops at the first character it cannot use, so "3.5kg" would give 3.5; requiring the
  // end of the text refuses it.
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  return d;
}

// Text is tried as an integer first and as a float second, so "3.7" gives 3. An integer too large
// for parse_int also reaches the float path, where it fails as out of range instead of giving the
// default. Text that is no number, none, lists and maps give the default.
TResult<Value> to_int(const Value& v, const Value& dflt, int base) {
  if (v.is_undefined()) return tl::unexpected(undefined_error(v));
  if (v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Bool) return Value(v.as_int());
  std::optional<double> f;
  if (v.is_string()) {
    if (auto i = parse_int(v.str(), base)) return Value(*i);
    f = parse_float(v.str());
  } else if (v.kind() == Value::Kind::Float) {
    f = v.as_double();
  }
  if (f) {
    if (std::isnan(*f)) return dflt;
    if (std::isinf(*f)) return invalid("cannot convert float infinity to integer");
    double t = std::trunc(*f);
    // The constant is 2^63 as a double. That value is already too large, while -2^63 still fits,
    // hence >= on one side and < on the other. Casting a double outside the range would be
    // undefined behaviour.
    if (t >= 9.2233720368547758e18 || t < -9.2233720368547758e18) return invalid("integer out of range");
    return Value(static_cast<std::int64_t>(t));
  }
  return dflt;
}

// Python's round() of a float to `digits` places.
double round_half_even(double x, std::int64_t digits) {
  if (!std::isfinite(x)) return x;
  if (digits >= 0) {
    if (digits > 300) return x;
    char buf[400];
    // Printing rounds the exact binary value, where scaling by a power of ten would add an error
    // of its own: 2.675 to 2 places gives 2.67, because the stored number lies just below. The
    // buffer can cut off only numbers with close to a hundred integer digits or more; they have no
    // fraction, so just zeros are lost.
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(digits), x);
    return std::strtod(buf, nullptr);
  }
  // Negative digits round to tens, hundreds and so on, with ties going to the even side in the
  // default rounding mode: 1250 with -2 becomes 12.5, then 12, then 1200.
  double p = std::pow(10.0, static_cast<double>(-digits));
  return std::nearbyint(x / p) * p;
}

bool any_safe(const Value& a, const std::vector<Value>& more) {
  if (a.is_safe()) return true;
  return std::any_of(more.begin(), more.end(), [](const Value& v) { return v.is_safe(); });
}

// str() of a value, escaped unless safe.
std::string escaped_str(const Value& v) {
  if (v.is_safe()) return std::string(v.str());
  std::string plain = v.to_str();
  std::string out;
  append_escaped(out, plain);
  return out;
}

// Lists what a loop over the value would visit: the items of a list, the keys of a map, the code
// points of a text. An undefined value gives no items and no error.
TResult<std::vector<Value>> items_of(const Value& v) {
  if (!v.is_list() && !v.is_map() && !v.is_string() && !v.is_undefined())
    return invalid(fmt::format("'{}' object is not iterable", v.type_name()));
  std::vector<Value> out;
  if (v.is_list()) {
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(v.at(i));
  } else if (v.is_map()) {
    v.for_each_entry([&](std::string_view k, const Value&) { out.push_back(Value(std::string(k))); });
  } else if (v.is_string()) {
    for (auto it = text::code_points(v.str()).begin(); it != text::code_points(v.str()).end(); ++it)
      out.push_back(Value(std::string(v.str().substr(it.offset(), it.length()))));
  }
  return out;
}

TResult<Value> min_max(Value input, std::vector<Value>& a, bool want_max) {
  bool case_sensitive = a[0].truthy();
  auto listed = items_of(input);
  if (!listed) return tl::unexpected(listed.error());
  std::vector<Value> items = std::move(*listed);
  // Nothing to choose from gives an undefined value, not an error.
  if (items.empty()) return Value();
  std::string attr = a[1].is_undefined() ? std::string() : a[1].to_str();
  // The key is used for comparing only; the item itself is returned. Of "b" and "A", min compares
  // "b" with "a" and returns "A" in its own case.
  auto key = [&](const Value& item) {
    Value v = attr.empty() ? item : item.get(attr);
    if (!case_sensitive && v.is_string()) return Value(text::to_lower(v.str()));
    return v;
  };
  std::size_t best = 0;
  Value best_key = key(items[0]);
  for (std::size_t i = 1; i < items.size(); ++i) {
    Value k = key(items[i]);
    bool ok = true;
    // Both directions ask for strictly less, so among equal keys the earliest item stays the best.
    bool better = want_max ? less_than(best_key, k, ok) : less_than(k, best_key, ok);
    if (!ok)
      return invalid(
          fmt::format("'<' not supported between instances of '{}' and '{}'", k.type_name(), best_key.type_name()));
    if (better) {
      best = i;
      best_key = std::move(k);
    }
  }
  return items[best];
}

// Stops at the first value JSON cannot hold and leaves open arrays and objects as they are, so the
// writer's text is of use only after success.
Status write_json(json::Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined: return fail("Object of type Undefined is not JSON serializable");
    case Value::Kind::None: w.null(); return {};
    case Value::Kind::Bool: w.boolean(v.as_bool()); return {};
    case Value::Kind::Int: w.integer(v.as_int()); return {};
    case Value::Kind::Float: w.number(v.as_double()); return {};
    case Value::Kind::String: w.string(v.str()); return {};
    case Value::Kind::List:
      if (v.list_form() == Value::ListForm::Range) return fail("Object of type range is not JSON serializable");
      w.begin_array();
      for (std::size_t i = 0; i < v.size(); ++i)
        if (auto s = write_json(w, v.at(i)); !s) return s;
      w.end_array();
      return {};
    case Value::Kind::Map: {
      std::vector<std::pair<std::string_view, Value>> entries;
      v.for_each_entry([&](std::string_view k, Value x) { entries.emplace_back(k, std::move(x)); });
      // Keys are ordered by their bytes, which makes the output independent of the map's own
      // order.
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      w.begin_object();
      for (auto& [k, x] : entries) {
        w.key(k);
        if (auto s = write_json(w, x); !s) return s;
      }
      w.end_object();
      return {};
    }
    case Value::Kind::Object: return fail(fmt::format("Object of type {} is not JSON serializable", v.type_name()));
  }
  return {};
}

}  // namespace

TResult<Value> py_mod(const Value& a, const Value& b) {
  if (a.is_string()) {
    // Text formatting is not offered; a text without conversions stays as
    // it is when the right side is a mapping or sequence, as in Python.
    bool mapping = b.is_map() || b.is_undefined() || (b.is_list() && b.list_form() != Value::ListForm::Tuple);
    bool empty_tuple = b.is_list() && b.list_form() == Value::ListForm::Tuple && b.size() == 0;
    if (a.str().find('%') == std::string_view::npos && (mapping || empty_tuple)) return a;
    if (a.str().find('%') != std::string_view::npos) return invalid("text formatting with % is not supported");
    return invalid("not all arguments converted during string formatting");
  }
  if (!a.is_number() || !b.is_number())
    return invalid(fmt::format("unsupported operand type(s) for %: '{}' and '{}'", a.type_name(), b.type_name()));
  if (a.kind() == Value::Kind::Float || b.kind() == Value::Kind::Float) {
    double y = b.as_double();
    if (y == 0) return invalid("float modulo");
    // fmod takes the sign of the dividend, Python that of the divisor. -7 % 3 leaves -1 here, and
    // adding 3 gives 2; the integer branch below corrects its result the same way.
    double r = std::fmod(a.as_double(), y);
    if (r != 0 && ((r < 0) != (y < 0))) r += y;
    // A zero remainder takes the divisor's sign, as in Python.
    if (r == 0) r = std::copysign(0.0, y);
    return Value(r);
  }
  std::int64_t y = b.as_int();
  if (y == 0) return invalid("integer division or modulo by zero");
  // The remainder by -1 is zero for every integer, and dividing INT64_MIN by -1 would overflow,
  // which is undefined behaviour.
  if (y == -1) return Value(std::int64_t{0});
  std::int64_t r = a.as_int() % y;
  if (r != 0 && ((r < 0) != (y < 0))) r += y;
  return Value(r);
}

// Gives -1 for a name that is not built in. That must not be passed on to apply_builtin_filter,
// which uses the index on kFilters unchecked.
int builtin_filter_index(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kFilters); ++i)
    if (kFilters[i] == name) return static_cast<int>(i);
  return -1;
}

int builtin_test_index(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kTests); ++i)
    if (kTests[i] == name) return static_cast<int>(i);
  return -1;
}

TemplateError undefined_error(const Value& v) {
  std::string_view hint = v.undefined_hint();
  if (hint.empty()) return TemplateError(Kind::Undefined, "undefined value");
  return TemplateError(Kind::Undefined, fmt::format("'{}' is undefined", hint));
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to, std::int64_t count) {
  std::string out;
  // An empty search text matches before each character and once at the end: "ab" with "-" gives
  // "-a-b-", and with a count of 2 "-a-b". Stepping by code point keeps multi-byte characters
  // whole. A negative count means no limit.
  if (from.empty()) {
    std::int64_t done = 0;
    auto cps = text::code_points(s);
    for (auto it = cps.begin(); it != cps.end(); ++it) {
      if (count < 0 || done < count) {
        out += to;
        ++done;
      }
      out += s.substr(it.offset(), it.length());
    }
    if (count < 0 || done < count) out += to;
    return out;
  }
  std::size_t pos = 0;
  std::int64_t done = 0;
  while (count < 0 || done < count) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out += s.substr(pos, hit - pos);
    out += to;
    // The search goes on behind the match in the source, so inserted text is not searched again:
    // replacing "aa" by "b" in "aaa" gives "ba", and replacing "a" by "aa" still ends.
    pos = hit + from.size();
    ++done;
  }
  out += s.substr(pos);
  return out;
}

TResult<std::string> to_json_text(const Value& v) {
  json::Writer w(json::Layout::Compact);
  if (auto s = write_json(w, v); !s) return invalid(s.error().message());
  if (w.failed()) return invalid(w.error_message());
  std::string_view raw = w.text();
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\'': out += "\\u0027"; break;
      default: out += c;
    }
  }
  return out;
}

// Each case binds its arguments first, so a wrong argument is reported even when the input is
// unusable as well. The index must come from a successful builtin_filter_index.
TResult<Value> apply_builtin_filter(int index, Value input, std::vector<Value>& args, Kwargs& kwargs, bool autoescape) {
  std::string_view name = kFilters[index];
  switch (index) {
    case Safe: {
      auto a = bind(name, {}, args, kwargs);
      if (!a) return tl::unexpected(a.error());
      if (input.is_string()) return input.as_safe();
      return Value(input.to_str(), true);
    }
    case Length:
    case Count: {
      auto a = bind(name, {}, args, kwargs);
      if (!a) return tl::unexpected(a.error());
      // Counts code points, not bytes, so an accented letter stored as two bytes is one character.
      if (input.is_string()) return Value(static_cast<std::int64_t>(text::count_code_points(input.str())));
      if (input.is_list() || input.is_map()) return Value(static_cast<std::int64_t>(input.size()));
      if (input.is_undefined()) return Value(std::int64_t{0});
      return invalid(fmt::format("object of type '{}' has no len()", input.type_name()));
    }
    case Default:
    case D: {
      auto a = bind(name, {"default_value", "boolean"}, args, kwargs);
      if (!a) return tl::unexpected(a.error());
      Value& fallback = (*a)[0];
      // A false but defined input is replaced only if the second argument is true: 0 with
      // default(5) stays 0, with default(5, true) it becomes 5. Without a fallback the result is
      // empty text.
      if (input.is_undefined() || ((*a)[1].truthy() && !input.truthy()))
        return fallback.is_undefined() ? Value(std::string()) : fallback;
      return input;
    }
    case Round: {
      auto a = bind(name, {"precision", "method"}, args, kwargs);
      if (!a) return tl::unexpected(a.error());
      std::int64_t precision = (*a)[0].is_undefined() ? 0 : (*a)[0].as_int();
      if (!(*a)[0].is_undefined() && !(*a)[0].is_number())
        return invalid("'" + std::string((*a)[0].type_name()) + "' object cannot be interpreted as an integer");
      std::string method = (*a)[1].is_undefined() ? "common" : (*a)[1].to_str();
      if (method != "common" && method != "ceil" && method != "floor")
        return invalid("method must be common, ceil or floor");
      if (input.is_undefined()) return tl::unexpected(undefined_error(input));
      if (!input.is_number()) return invalid(fmt::format("type {} doesn't define __round__ method", input.type_name()));
      if (method == "common") {
        if (input.kind() != Value::Kind::Float) {
          // An integer has no decimals to round, so only a negative precision changes it.
          if (precision >= 0) return Value(input.as_int());
          double p = std::pow(10.0, static_cast<double>(-precision));
          return Value(static_cast<std::int64_t>(std::nearbyint(static_cast<double>(input.as_int()) / p) * p));
        }
        return Value(round_half_even(input.as_double(), precision));
      }
      // Shifts the wanted places in front of the point, rounds and shifts back: 1.231 with
      // precision 2 goes over 123.1 and 124 to 1.24 for ceil. The result is a float even for an
      // integer input.
      double p = std::pow(10.0, static_cast<double>(precision));
      double x = input.as_double() * p;
      x = method == "ceil" ? std::ceil(x) : std::floor(x);
      return Value(x / p);
    }
    case Lower:
    case Upper:
    case Capitalize: {
      auto a = bind(name, {}, args, kwargs);
      if (!a) return tl::unexpected(a.error());
      std::string s = input.to_str();
      std::string out;
      if (index == Lower) out = text::to_lower(s);
      else if (index == Upper) out = text::to_upper(s);
      else if (!s.empty()) {
        // The first character may take several bytes, so its decoded length decides where the
        // upper-case part ends: "hELLO" becomes "H" and "ello".
        auto d = text::decode_at(s, 0);
        out = text::to_upper(s.substr(0, d.length)) + text::to_lower(std::string_view(s).substr(d.length));
      }
      return Value(std::move(out), input.is_safe());
    }
    case Replace: {
      auto a = bind(name, {"old", "new", "count"}, args, kwargs);
      if (!a) return tl::unexpected(a.error());
      std::int64_t count = (*a)[2].is_undefined() || (*a)[2].is_none() ? -1 : (*a)[2].as_int();
      const Value& from = (*a)[0];
      const Value& to = (*a)[1];
      // Escaped text stays escaped: what is searched for and what replaces
      // it are escaped the same way.
      if (autoescape && (input.is_safe() || from.is_safe() || to.is_safe()))
        return Value(replace_all(escaped_str(input), escaped_str(from), escaped_str(to), count), true);
      // With no part marked safe the result stays plain text, so it is escaped later as a whole if
      // the template escapes.
      return Value(replace_all(input.to_str(), (*a)[0].to_str(), (*a)[1].to_str(), count));
    }
    case Int: {
      auto a = bind(name, {"default", "base"}, args, kwargs);
      if (!a) return tl::unexpected(a.error());
      Value dflt = (*a)[0].is_undefined() ? Value(std::int64_t{0}) : (*a)[0];
      int base = (*a)[1].is_undefined() ? 10 : static_cast<int>((*a)[1].as_int());
      return to_int(input, dflt, base);
    }
    case Join: {
      auto a = bind(name, {"d", "attribute"}, args, kwargs);
      if (!a) return tl::unexpected(a.error());
      auto listed = items_of(input);
      if (!listed) return tl::unexpected(listed.error());
      std::vector<Value> items = std::move(*listed);
      if (!(*a)[1].is_undefined()) {
        std::string attr = (*a)[1].to_str();
        // Items are swapped for their attribute before the check below, so it is the attribute's
        // safe mark that counts, not the item's.
        for (auto& i : items) i = i.get(attr);
      }
      const Value& sep = (*a)[0];
      std::string out;
      // One safe part is enough to make the whole result safe, so every other part is escaped
      // here: a plain "<b>" and a safe "<i>" joined by "," give "&lt;b&gt;,<i>". Without a safe
      // part the joined text stays plain.
      if (autoescape && any_safe(sep, items)) {
        std::string s = sep.is_undefined() ? std::string() : escaped_str(sep);
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i) out += s;
          out += escaped_str(items[i]);
        }
        return Value(std::move(out), true);
      }
      std::string s = sep.to_str();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += s;
        items[i].append_str(out);
      }
      return Value(std::move(out));
    }
    case Min:
    case Max: {
      auto a = bind(name, {"case_sensitive", "attribute"}, args, kwargs);
      if (!a) return tl::unexpected(a.error());
      return min_max(std::move(input), *a, index == Max);
    }
    case ToJson: {
      auto a = bind(name, {"indent"}, args, kwargs);
      if (!a) return tl::unexpected(a.error());
      auto t = to_json_text(input);
      if (!t) return tl::unexpected(t.error());
      // Marked safe because escaping the JSON's quotes again on output would break it for scripts.
      return Value(std::move(*t), true);
    }
  }
  return invalid("unknown filter");
}

TResult<bool> apply_builtin_test(int index, const Value& v, std::vector<Value>& args) {
  // A missing argument reads as undefined, which each test then treats in its own way; surplus
  // arguments are ignored.
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : Value(); };
  auto order = [&](bool want_less, bool or_equal) -> TResult<bool> {
    Value o = arg(0);
    if (v.is_undefined()) return tl::unexpected(undefined_error(v));
    if (o.is_undefined()) return tl::unexpected(undefined_error(o));
    // Equality is settled first, so two equal values pass "le" and "ge" even if less_than has no
    // order for their kinds.
    if (or_equal && v == o) return true;
    bool ok = true;
    // "Greater" is "less" with the sides swapped, so less_than is the only ordering needed.
    bool r = want_less ? less_than(v, o, ok) : less_than(o, v, ok);
    if (!ok)
      return invalid(fmt::format("'{}' not supported between instances of '{}' and '{}'", want_less ? "<" : ">",
                                 v.type_name(), o.type_name()));
    return r;
  };
  using K = Value::Kind;
  switch (index) {
    case Defined: return !v.is_undefined();
    case Undefined: return v.is_undefined();
    case None: return v.is_none();
    case Number: return v.is_number();
    case String: return v.is_string();
    case Mapping: return v.is_map();
    case Sequence: return v.is_string() || v.is_list() || v.is_map() || v.is_undefined();
    case Iterable: return v.is_string() || v.is_list() || v.is_map() || v.is_undefined();
    case Boolean: return v.kind() == K::Bool;
    case Integer: return v.kind() == K::Int;
    case Float: return v.kind() == K::Float;
    case True: return v.kind() == K::Bool && v.as_bool();
    case False: return v.kind() == K::Bool && !v.as_bool();
    case Even:
    case Odd:
    case DivisibleBy: {
      if (v.is_undefined()) return tl::unexpected(undefined_error(v));
      // Even and odd are divisibility by 2. The remainder from py_mod takes the divisor's sign, so
      // -3 leaves 1 and counts as odd, where C++'s % would leave -1.
      Value by = index == DivisibleBy ? arg(0) : Value(std::int64_t{2});
      if (by.is_undefined()) return tl::unexpected(undefined_error(by));
      auto m = py_mod(v, by);
      if (!m) return tl::unexpected(m.error());
      if (index == Odd) return m->as_double() == 1;
      return m->as_double() == 0;
    }
    case Eq:
    case Eq2:
    case EqualTo: return v == arg(0);
    case Ne:
    case Ne2: return !(v == arg(0));
    case SameAs: {
      Value o = arg(0);
      // Equal numbers of different kinds, such as 1 and 1.0, are not the same. Beyond none and
      // booleans, equality is not enough either: holder() has to match as well.
      if (v.kind() != o.kind()) return false;
      if (v.is_none() || v.kind() == K::Bool) return v == o;
      return v == o && v.holder() == o.holder();
    }
    case Lt:
    case Lt2:
    case LessThan: return order(true, false);
    case Le:
    case Le2: return order(true, true);
    case Gt:
    case Gt2:
    case GreaterThan: return order(false, false);
    case Ge:
    case Ge2: return order(false, true);
    case In: {
      Value c = arg(0);
      if (c.is_string()) {
        if (!v.is_string()) return invalid("'in <string>' requires string as left operand");
        // Looks for a substring, so empty text is in every text.
        return c.str().find(v.str()) != std::string_view::npos;
      }
      if (c.is_list()) {
        for (std::size_t i = 0; i < c.size(); ++i)
          if (c.at(i) == v) return true;
        return false;
      }
      if (c.is_map()) {
        // Lists and maps cannot be keys in Python, so asking for one is an error, while a tuple or
        // a number is merely not found.
        if ((v.is_list() && v.list_form() == Value::ListForm::List) || v.is_map())
          return invalid(fmt::format("unhashable type: '{}'", v.type_name()));
        return v.is_string() && c.has_key(v.str());
      }
      if (c.is_undefined()) return false;
      return invalid(fmt::format("argument of type '{}' is not iterable", c.type_name()));
    }
    case StartingWith:
    case EndingWith: {
      Value o = arg(0);
      // Anything but two texts gives false, not an error.
      if (!v.is_string() || !o.is_string()) return false;
      return index == StartingWith ? v.str().starts_with(o.str()) : v.str().ends_with(o.str());
    }
  }
  return invalid("unknown test");
}

}  // namespace skav::templating
