/*
 * Writes generated data as JSON text, reads it back and requires the same data again. A seeded
 * generator supplies both loose values and whole page records; loose values are compared by a
 * stricter equality that also checks kind and the sign of zero, records by their own operator.
 * Both layouts are tried, and records also pass through a value held in memory. The last test cuts
 * and damages a written document and checks that reads end in a value or a positioned error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "base/json/json.hpp"
#include "json/models.hpp"

namespace json = skav::json;
using namespace models;

namespace {

// Source of random test data. All draws go through one engine, so the data depends on the seed and
// on the order of calls: adding a draw anywhere shifts everything generated after it.
class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  // Uniform over 0 to n - 1, both included. n must be at least 1, because 0 - 1 wraps to the
  // largest 64-bit value and the result would no longer be a usable index.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

  // Makes 0 to 11 characters, weighted toward those a JSON writer must treat specially. The result
  // is valid UTF-8 throughout, which matters because the writer replaces broken bytes with U+FFFD
  // and such a string would not come back equal.
  std::string text() {
    std::string s;
    std::size_t n = below(12);
    for (std::size_t i = 0; i < n; ++i) {
      switch (below(6)) {
        case 0: s.push_back(static_cast<char>(below(0x20))); break;  // control characters
        case 1: s.push_back("\"\\/"[below(3)]); break;
        // Gives U+0080 to U+D7FF, stopping just short of the surrogates, which have no valid UTF-8
        // form.
        case 2: append_code_point(s, static_cast<std::uint32_t>(0x80 + below(0xD800 - 0x80))); break;
        // The largest draw is 0xFFFFF, so the range ends at U+10FFFF, the last code point.
        case 3: append_code_point(s, static_cast<std::uint32_t>(0x10000 + below(0x100000))); break;
        // Taken for draws 4 and 5, so about a third of the characters are printable ASCII, from
        // the space to `~`.
        default: s.push_back(static_cast<char>(0x20 + below(0x5f))); break;
      }
    }
    return s;
  }

  // Random bit patterns reach subnormals and extreme exponents, which a uniform range would hardly
  // ever hit. Infinities and NaN are redrawn because they are written as null and would read back
  // as a different kind.
  double finite_double() {
    for (;;) {
      std::uint64_t bits = std::uniform_int_distribution<std::uint64_t>()(rng_);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (std::isfinite(d)) return d;
    }
  }

  json::Value value(int depth) {
    // Draws 7 and 8 build containers and are possible only while depth is above 0. At depth 0 the
    // draw stops at 6, so the recursion ends.
    switch (below(depth > 0 ? 9 : 7)) {
      case 0: return json::Value();
      case 1: return json::Value(below(2) == 1);
      case 2: return json::Value(std::uniform_int_distribution<std::uint64_t>()(rng_));
      // Runs from -1 down to -2^62. The final - 1 keeps zero out, so these values are always
      // negative.
      case 3: return json::Value(-static_cast<std::int64_t>(below(std::uint64_t{1} << 62)) - 1);
      case 4: return json::Value(finite_double());
      // Eighths are exact in binary and give short decimals, such as 125 / 8 = 15.625. Some are
      // whole, such as 8 / 8, and these must be written as 1.0 to come back as a double rather
      // than an integer.
      case 5: return json::Value(static_cast<double>(below(1000)) / 8);
      case 6: return json::Value(text());
      case 7: {
        json::Value::Array a;
        std::size_t n = below(5);
        for (std::size_t i = 0; i < n; ++i) a.push_back(value(depth - 1));
        return json::Value(std::move(a));
      }
      default: {
        json::Value::Object o;
        std::size_t n = below(5);
        // A key drawn twice overwrites its earlier value, so an object may hold fewer than n
        // members.
        for (std::size_t i = 0; i < n; ++i) o[text()] = value(depth - 1);
        return json::Value(std::move(o));
      }
    }
  }

 private:
  // Encodes one code point as UTF-8 in two, three or four bytes. cp must be at least 0x80, as
  // there is no one-byte form here. For example U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
  static void append_code_point(std::string& s, std::uint32_t cp) {
    if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::mt19937_64 rng_;
};

// -0.0 and 0.0 compare equal; the sign must survive too.
bool same(const json::Value& a, const json::Value& b) {
  // Compared first, so an integer 1 and a double 1.0 count as different although they are
  // numerically equal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Value::Kind::F64:
      return a.as_f64() == b.as_f64() && std::signbit(a.as_f64()) == std::signbit(b.as_f64());
    case json::Value::Kind::Array: {
      if (a.as_array().size() != b.as_array().size()) return false;
      for (std::size_t i = 0; i < a.as_array().size(); ++i) {
        if (!same(a.as_array()[i], b.as_array()[i])) return false;
      }
      return true;
    }
    case json::Value::Kind::Object: {
      if (a.as_object().size() != b.as_object().size()) return false;
      // Walks both objects in step, relying on members being iterated in the same key order. The
      // sizes were found equal above, so ib cannot run past the end.
      auto ib = b.as_object().begin();
      for (const auto& [k, v] : a.as_object()) {
        if (k != ib->first || !same(v, ib->second)) return false;
        ++ib;
      }
      return true;
    }
    default: return a == b;
  }
}

// The seed is fixed so that a failure can be repeated with the same standard library; the
// distributions may give other numbers under another one.
TEST(RoundTrip, GeneratedValuesReadBackEqualInBothLayouts) {
  Gen gen(20240611);
  for (int i = 0; i < 3000; ++i) {
    json::Value v = gen.value(4);
    for (json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
      auto text = json::to_text(v, layout);
      ASSERT_TRUE(text);
      auto back = json::from_text<json::Value>(*text);
      ASSERT_TRUE(back) << back.error().display() << "\n" << *text;
      ASSERT_TRUE(same(v, *back)) << *text;
      // Writing is a fixed point.
      ASSERT_EQ(*json::to_text(*back, layout), *text);
    }
  }
}

// Builds one page with random optional parts. n goes into the path, which the callers use as the
// map key, so different numbers keep pages from replacing each other.
ParsedFile sample_page(Gen& gen, int n) {
  ParsedFile pf;
  pf.path = "notes/page-" + std::to_string(n) + ".md";
  pf.page_name = "page-" + std::to_string(n);
  pf.mtime = 1700000000.0 + static_cast<double>(gen.below(100000000)) / 1000;
  // The count is drawn once, in the loop's initializer, giving 0 to 3 links; drawing it in the
  // condition would change the limit on each pass.
  for (std::uint64_t i = 0, k = gen.below(4); i < k; ++i) {
    WikiLink l{gen.text(),
               gen.text(),
               std::nullopt,
               std::nullopt,
               std::nullopt,
               gen.below(2) == 1,
               static_cast<std::uint32_t>(gen.below(1000)),
               static_cast<std::uint32_t>(gen.below(80))};
    if (gen.below(2)) l.heading = gen.text();
    if (gen.below(3) == 0) l.alias = gen.text();
    pf.links.push_back(l);
  }
  if (gen.below(3) == 0) pf.diagnostics.push_back({DiagnosticLevel::Warning, gen.text(), pf.path, 3, 4});
  for (std::uint64_t i = 0, k = gen.below(4); i < k; ++i) {
    MerkleLeaf leaf;
    switch (gen.below(4)) {
      case 0: leaf.node_type = Heading{static_cast<std::uint8_t>(1 + gen.below(6))}; break;
      case 1: leaf.node_type = CodeBlock{gen.below(2) ? std::optional<std::string>(gen.text()) : std::nullopt}; break;
      case 2: leaf.node_type = List{gen.below(2) == 1}; break;
      default: leaf.node_type = Table{}; break;
    }
    // Leaves cover three lines each without overlap: 1 to 3, 4 to 6, 7 to 9.
    leaf.start_line = static_cast<std::uint32_t>(i * 3 + 1);
    leaf.end_line = leaf.start_line + 2;
    // One random hex digit repeated 64 times; it has the shape of a digest but is not computed
    // from anything.
    leaf.hash = std::string(64, "0123456789abcdef"[gen.below(16)]);
    if (gen.below(2)) leaf.tvl_hashes = TvlLeafHash{std::string(64, 'a'), std::string(64, 'b')};
    if (gen.below(3) == 0) leaf.block_id = "b" + std::to_string(i);
    pf.merkle_leaves.push_back(leaf);
  }
  if (gen.below(2)) {
    FileMerkle fm{std::string(64, 'c'), {}};
    fm.sections.push_back({1, gen.text(), 2, {0, 1}});
    pf.file_merkle = fm;
  }
  return pf;
}

TEST(RoundTrip, RecordsReadBackEqual) {
  Gen gen(7);
  CacheIndex idx;
  idx.version = 2;
  for (int i = 0; i < 200; ++i) {
    ParsedFile pf = sample_page(gen, i);
    idx.files[pf.path] = pf;
  }
  idx.vault_root_hash = std::string(64, 'f');
  for (json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
    auto text = json::to_text(idx, layout);
    ASSERT_TRUE(text);
    auto back = json::from_text<CacheIndex>(*text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, idx);
  }
  // Through a value held in memory too.
  auto v = json::to_value(idx);
  ASSERT_TRUE(v);
  auto back = json::from_value<CacheIndex>(*v);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, idx);
}

// Every proper prefix of a document fails; random damage never crashes and
// always ends in either a value or a positioned error.
TEST(RoundTrip, MutatedAndTruncatedDocumentsFailCleanly) {
  Gen gen(99);
  CacheIndex idx;
  idx.version = 2;
  for (int i = 0; i < 3; ++i) {
    ParsedFile pf = sample_page(gen, i);
    idx.files[pf.path] = pf;
  }
  const std::string doc = *json::to_pretty(idx);
  // n stays below the full size, so the complete document is never tried. The text ends with its
  // closing brace, so dropping even one byte leaves it incomplete.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    std::string_view prefix(doc.data(), n);
    auto r = json::from_text<CacheIndex>(prefix);
    ASSERT_FALSE(r) << n;
    EXPECT_GE(r.error().line(), 1u);
    EXPECT_FALSE(json::from_text<json::Value>(prefix));
  }
  // Mostly characters with a meaning in JSON, plus letters of its literals, a raw control
  // character and two bytes that break UTF-8. The backslash pair is a single backslash followed by
  // the digits, not a NUL.
  const std::string noise = "{}[],:\"\\0123456789-+.eEtrufalsn \n\x01\xff\xc3";
  for (int i = 0; i < 20000; ++i) {
    std::string m = doc;
    // One to three edits, each replacing, inserting or erasing. An erase takes at most 8 bytes, so
    // the text shrinks by 24 at most and never becomes empty, which the draw of the position
    // needs.
    for (std::uint64_t k = 0, edits = 1 + gen.below(3); k < edits; ++k) {
      std::size_t at = gen.below(m.size());
      switch (gen.below(3)) {
        case 0: m[at] = noise[gen.below(noise.size())]; break;
        case 1: m.insert(at, 1, noise[gen.below(noise.size())]); break;
        default: m.erase(at, 1 + gen.below(8)); break;
      }
    }
    auto r = json::from_text<CacheIndex>(m);
    // Damage inside a string or number can leave a valid document, so success is not an error
    // here.
    if (!r) {
      EXPECT_FALSE(r.error().message().empty());
      EXPECT_GE(r.error().line(), 1u);
    }
    auto v = json::from_text<json::Value>(m);
    if (v) {
      // Whatever reads must write and read back the same.
      auto again = json::from_text<json::Value>(*json::to_compact(*v));
      ASSERT_TRUE(again);
      EXPECT_TRUE(same(*v, *again));
    }
  }
}

}  // namespace
