// How each C++ type is read from and written to JSON. Codec<T> has
//   static bool read(Reader&, T&);        // false: the error is in the reader
//   static void write(Writer&, const T&);
// Built in: bool, integers (named "u8", "u32", "i64", ...), double ("f64"),
// std::string ("a string"), std::optional (null or absent is none),
// std::vector ("a sequence"), std::map<std::string, T> ("a map"; a repeated
// key keeps the last value), std::pair ("a tuple of size 2"), std::monostate
// (null), and json::Value. Records, tagged records and enumerations get
// theirs from a shape (record.hpp). A field can name another codec with
// .as<C>(): Usize, PathText, or one of the caller's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/boxed.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/shared_text.hpp"

namespace skav::json {

template <class T>
struct Codec;

namespace detail {

template <class I>
constexpr std::string_view integer_name() {
  constexpr std::size_t bits = sizeof(I) * 8;
  if constexpr (std::is_signed_v<I>) {
    if constexpr (bits == 8) return "i8";
    else if constexpr (bits == 16) return "i16";
    else if constexpr (bits == 32) return "i32";
    else return "i64";
  } else {
    if constexpr (bits == 8) return "u8";
    else if constexpr (bits == 16) return "u16";
    else if constexpr (bits == 32) return "u32";
    else return "u64";
  }
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_optional<Boxed<T>> : std::true_type {};

}  // namespace detail

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out, "a boolean"); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) struct Codec<I> {
  static bool read(Reader& r, I& out) { return r.read_integer(out, detail::integer_name<I>()); }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.integer(static_cast<std::int64_t>(v));
    } else {
      w.unsigned_integer(static_cast<std::uint64_t>(v));
    }
  }
};

// Counts, positions and indexes: named "usize" in messages.
struct Usize {
  template <class I>
  static bool read(Reader& r, I& out) {
    return r.read_integer(out, "usize");
  }
  template <class I>
  static void write(Writer& w, I v) {
    w.unsigned_integer(static_cast<std::uint64_t>(v));
  }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) { return r.read_f64(out, "f64"); }
  static void write(Writer& w, double v) { w.number(v); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out, "a string"); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

// The same JSON form as std::string.
template <>
struct Codec<SharedText> {
  static bool read(Reader& r, SharedText& out) {
    std::string text;
    if (!Codec<std::string>::read(r, text)) return false;
    out = std::move(text);
    return true;
  }
  static void write(Writer& w, const SharedText& v) { w.string(v.str()); }
};

// A path held as text: named "path string" in messages; writing one that
// is not UTF-8 fails the whole write.
struct PathText {
  static bool read(Reader& r, std::string& out) { return r.read_string(out, "path string"); }
  static void write(Writer& w, const std::string& v);
  static bool read(Reader& r, std::filesystem::path& out);
  static void write(Writer& w, const std::filesystem::path& v) { write(w, v.native()); }
};

template <>
struct Codec<std::filesystem::path> : PathText {};

template <>
struct Codec<std::monostate> {
  static bool read(Reader& r, std::monostate&) { return r.read_null("unit"); }
  static void write(Writer& w, std::monostate) { w.null(); }
};

template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out) { return read_value(r, out); }
  static void write(Writer& w, const Value& v) { write_value(w, v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    bool was_null;
    if (!r.take_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

// The same JSON form as std::optional.
template <class T>
struct Codec<Boxed<T>> {
  static bool read(Reader& r, Boxed<T>& out) {
    bool was_null;
    if (!r.take_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    return Codec<T>::read(r, out.emplace());
  }
  static void write(Writer& w, const Boxed<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

// An optional read through another codec: Optional<PathText>.
template <class C>
struct Optional {
  template <class T>
  static bool read(Reader& r, std::optional<T>& out) {
    bool was_null;
    if (!r.take_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    out.emplace();
    return C::read(r, *out);
  }
  template <class T>
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      C::write(w, *v);
    } else {
      w.null();
    }
  }
};

// A list whose elements go through another codec: List<PathText>.
template <class C>
struct List {
  // The elements gather in a list this thread keeps for the purpose and
  // then move to `out` in one allocation of the exact size: growing `out`
  // itself would move it several times and leave the outgrown buffers and
  // spare capacity behind, which for the records of a large cache is much
  // of the memory read. A nested list of the same type finds the kept list
  // taken and uses a fresh one.
  template <class T>
  static bool read(Reader& r, std::vector<T>& out) {
    if constexpr (std::is_same_v<T, bool>) {
      out.clear();
      return r.read_array("a sequence", [&](Reader& rr) {
        bool b = false;
        if (!C::read(rr, b)) return false;
        out.push_back(b);
        return true;
      });
    } else {
      return read_gathered(r, out);
    }
  }
  template <class T>
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) C::write(w, e);
    w.end_array();
  }

 private:
  template <class T>
  static bool read_gathered(Reader& r, std::vector<T>& out) {
    thread_local std::vector<T> kept;
    std::vector<T> gather;
    gather.swap(kept);
    gather.clear();
    const bool ok = r.read_array("a sequence", [&](Reader& rr) {
      gather.emplace_back();
      return C::read(rr, gather.back());
    });
    out.clear();
    if (ok) {
      out.reserve(gather.size());
      for (T& e : gather) out.push_back(std::move(e));
    }
    gather.clear();
    if (gather.capacity() > kept.capacity()) gather.swap(kept);
    return ok;
  }
};

template <class T>
struct Codec<std::vector<T>> : List<Codec<T>> {};

template <class T, class Cmp>
struct Codec<std::map<std::string, T, Cmp>> {
  static bool read(Reader& r, std::map<std::string, T, Cmp>& out) {
    out.clear();
    return r.read_object("a map", [&](std::string_view key) {
      std::string k(key);
      T v{};
      if (!Codec<T>::read(r, v)) return false;
      out.insert_or_assign(std::move(k), std::move(v));
      return true;
    });
  }
  static void write(Writer& w, const std::map<std::string, T, Cmp>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

// A two-element array read through two codecs: PairOf<Usize, Usize>.
template <class CA, class CB>
struct PairOf {
  template <class A, class B>
  static bool read(Reader& r, std::pair<A, B>& out) {
    constexpr std::string_view kExpected = "a tuple of size 2";
    if (!r.begin_array(kExpected)) return false;
    bool first = true, more;
    if (!r.next_element(first, more)) return false;
    if (!more) return short_pair(r, 0);
    if (!CA::read(r, out.first)) return false;
    if (!r.next_element(first, more)) return false;
    if (!more) return short_pair(r, 1);
    if (!CB::read(r, out.second)) return false;
    return r.end_fixed_array(first, true, 2);
  }
  template <class A, class B>
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    CA::write(w, v.first);
    CB::write(w, v.second);
    w.end_array();
  }

 private:
  static bool short_pair(Reader& r, std::size_t n) {
    r.close();
    return r.fail(fmt::format("invalid length {}, expected a tuple of size 2", n));
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> : PairOf<Codec<A>, Codec<B>> {};

}  // namespace skav::json
