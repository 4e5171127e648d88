// Hostile framed blobs: truncated, bit-flipped, overwritten, with huge
// counts. Built with the address and undefined-behaviour sanitizers over the
// document's own sources. Every blob either decodes to a document that
// encodes back to the same bytes, or fails with a message, and a failing
// decode holds at most four times the blob's size in memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "crdt/document.hpp"

namespace {

// Live and peak heap bytes, counted by the global allocation functions.
std::size_t g_live = 0, g_peak = 0;

}  // namespace

void* operator new(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
  if (!p) throw std::bad_alloc();
  *p = n;
  g_live += n;
  if (g_live > g_peak) g_peak = g_live;
  return reinterpret_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* h = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
  g_live -= *h;
  std::free(h);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace crdt = skav::crdt;

namespace {

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  std::mt19937 rng(42);
  const std::vector<std::string> bits = {"ab", "é", "😀", "\n", "xyz", "𝄞"};
  for (int n : {1, 5, 40, 200}) {
    auto a = std::move(*crdt::TextCrdtBackend::from_markdown("# Title\n\nSome text.\n"));
    auto b = a->fork_as("bob");
    for (int i = 0; i < n; ++i) {
      auto& d = i % 3 ? *a : *b;
      std::uint64_t len = d.length();
      std::uint64_t pos = rng() % (len + 1);
      std::int64_t del = len > pos && rng() % 3 == 0 ? 1 : 0;
      EXPECT_TRUE(d.splice_text(pos, del, bits[rng() % bits.size()]));
      if (i % 7 == 0) {
        EXPECT_TRUE(d.add_mark(crdt::MarkKind::of(crdt::MarkKind::Type::Bold), pos, pos + 2));
      }
    }
    EXPECT_TRUE(a->merge(*b));
    out.push_back(*a->encode());
  }
  return out;
}

struct Outcome {
  bool ok;
  std::size_t peak;
};

Outcome try_decode(const std::string& blob) {
  std::size_t base = g_live;
  g_peak = g_live;
  auto r = crdt::TextCrdtBackend::from_framed(blob);
  std::size_t peak = g_peak - base;
  if (!r) {
    EXPECT_FALSE(r.error().message().empty());
    return {false, peak};
  }
  // What decodes is a document like any other.
  auto again = (*r)->encode();
  EXPECT_TRUE(again);
  EXPECT_EQ(*again, blob);
  (void)(*r)->text();
  (void)(*r)->to_markdown();
  return {true, peak};
}

void expect_bounded(const std::string& blob, const char* how) {
  Outcome o = try_decode(blob);
  if (!o.ok) {
    EXPECT_LE(o.peak, 4 * blob.size() + 1024) << how << " of " << blob.size() << " bytes";
  }
}

}  // namespace

TEST(DecoderFuzz, TruncatedBlobs) {
  for (const auto& s : seeds()) {
    auto r = crdt::TextCrdtBackend::from_framed(s);
    ASSERT_TRUE(r) << r.error().message();
    for (std::size_t n = 0; n < s.size(); ++n) expect_bounded(s.substr(0, n), "truncation");
  }
}

TEST(DecoderFuzz, FlippedAndOverwrittenBytes) {
  std::mt19937 rng(7);
  for (const auto& s : seeds()) {
    for (int round = 0; round < 1500; ++round) {
      std::string b = s;
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        std::size_t at = rng() % b.size();
        if (rng() % 2) {
          b[at] = static_cast<char>(b[at] ^ (1 << (rng() % 8)));
        } else {
          b[at] = static_cast<char>(rng());
        }
      }
      expect_bounded(b, "flip");
    }
  }
}

TEST(DecoderFuzz, HugeCountsAndLengths) {
  std::mt19937 rng(9);
  const std::string huge("\xff\xff\xff\xff\x0f", 5);
  for (const auto& s : seeds()) {
    for (int round = 0; round < 1000; ++round) {
      std::string b = s;
      std::size_t at = 4 + rng() % (b.size() - 4);
      if (rng() % 2) {
        b.insert(at, huge);
      } else {
        b.replace(at, std::min<std::size_t>(5, b.size() - at), huge);
      }
      if (rng() % 4 == 0) {
        // A frame whose text part claims more than it holds, or less.
        std::uint32_t t = static_cast<std::uint32_t>(rng() % b.size());
        for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<char>((t >> (8 * i)) & 0xFF);
      }
      expect_bounded(b, "huge count");
    }
  }
}
