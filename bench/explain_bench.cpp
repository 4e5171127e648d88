// Explains the last literal of a 1,000-step diamond chain (every step's two
// rules share the proofs below them, so the printed tree doubles with each
// level) and of a 100,000-rule chain, at depth 5 and as the full JSON
// report, and reports the time and the peak heap of each explanation on its
// own (the vault theory is built first, outside the figures).
//   ninja -C <build> explain_bench && <build>/bench/explain_bench
#include <malloc.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "reason/explain.hpp"
#include "reason/vault_reasoning.hpp"
#include "torvane/core/reason/reason.hpp"

namespace {

// Heap bytes in use and their peak since the last reset.
std::atomic<long long> in_use{0}, peak{0};

void note_alloc(void* p) {
  if (!p) return;
  const long long now = in_use += static_cast<long long>(malloc_usable_size(p));
  long long seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p) in_use -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::string diamond(int steps) {
  std::string s = "(given a0)\n(given b0)\n";
  for (int i = 0; i < steps; ++i)
    s += fmt::format("(normally ra{0} (and a{0} b{0}) a{1})\n(normally rb{0} (and a{0} b{0}) b{1})\n", i, i + 1);
  return s;
}

std::string chain(int rules) {
  std::string s = "(given c0)\n";
  for (int i = 0; i < rules; ++i) s += fmt::format("(always s{0} c{0} c{1})\n", i, i + 1);
  return s;
}

// Explains `literal` to `depth` and writes the JSON report; the heap peak
// is counted above what was in use before.
void run(const char* name, const skav::reason::VaultReasoning& vr, const std::string& literal, std::uint64_t depth) {
  const long long base = in_use.load();
  peak = base;
  const double t0 = now_ms();
  auto answer = skav::reason::explain_literal(vr, literal, depth);
  std::size_t bytes = 0;
  if (answer)
    if (auto* e = std::get_if<skav::reason::LiteralExplanation>(&*answer))
      if (e->proof_tree)
        if (auto text = skav::json::to_pretty(*e->proof_tree)) bytes = text->size();
  const double ms = now_ms() - t0;
  std::printf("%-34s depth %-7llu %9.1f ms  peak heap %7.2f MB  JSON %9zu bytes%s\n", name,
              static_cast<unsigned long long>(depth), ms, (peak.load() - base) / 1048576.0, bytes,
              answer ? "" : "  (failed)");
}

skav::reason::VaultReasoning reasoning(const std::string& content) {
  skav::types::TvlBlock b;
  b.source_file = "Bench.md";
  b.source_page = "Bench";
  b.start_line = 1;
  b.content = content;
  auto vr = skav::reason::reason_over_blocks({b});
  if (!vr) {
    std::fprintf(stderr, "%s\n", vr.error().report().c_str());
    std::exit(1);
  }
  return std::move(*vr);
}

}  // namespace

int main() {
  const auto d = reasoning(diamond(1000));
  run("diamond chain, 1,000 steps", d, "a1000", 5);
  run("diamond chain, 1,000 steps", d, "a1000", 1000000);
  const auto c = reasoning(chain(100000));
  {
    // The part of the figures below that is one reasoning run over the theory.
    const double t0 = now_ms();
    auto again = torvane::core::reason_default(c.theory);
    std::printf("%-34s one reasoning run  %9.1f ms%s\n", "chain, 100,000 rules", now_ms() - t0,
                again ? "" : " (failed)");
  }
  run("chain, 100,000 rules", c, "c100000", 5);
  run("chain, 100,000 rules", c, "c100000", 1000000);
  return 0;
}
