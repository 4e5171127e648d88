// Scan benchmark: walks and parses a generated vault on one thread and on
// every core, checks that both give the same records, and times
// `rg -c '\[\['` over the same tree for comparison.
//
//   scan_bench [VAULT_DIR]   (default: generates /tmp/skav-scan-bench with bench/gen_vault.py)
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/parallel.hpp"
#include "scanner/page.hpp"
#include "scanner/walk.hpp"
#include "timing.hpp"

namespace {

using skav::bench::best_of;

// CPU seconds this process has used, on every thread.
double cpu_seconds() {
  // RUSAGE_SELF sums over the whole process, including threads already joined, so workers that
  // finished before the call still count.
  struct rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const struct timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  // User and system time are added, so kernel work such as reading files counts too: 1.5 s user
  // and 0.25 s system give 1.75.
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = skav::bench::bench_vault(argc, argv, SKAV_BENCH_DIR);
  if (root.empty()) return 1;
  struct stat st;
  skav::scanner::ScanOptions options;
  const unsigned cores = skav::usable_cores();

  // Each run overwrites its vector, so the comparison below uses the records of the last run on
  // each side.
  std::vector<skav::types::ParsedFile> seq, par;
  double t1 = best_of(3, [&] {
    auto r = skav::scanner::walk_vault_with(root, options, skav::scanner::parse_page, 1);
    if (!r) std::abort();
    seq = std::move(*r);
  });
  // Taken after the one-thread runs, so the difference covers the parallel scans alone.
  const double cpu_before = cpu_seconds();
  double tn = best_of(5, [&] {
    auto r = skav::scanner::walk_vault_with(root, options, skav::scanner::parse_page, cores);
    if (!r) std::abort();
    par = std::move(*r);
  });
  // The divisor must match the run count given to best_of above. This is a mean over all five
  // runs, while tn is the fastest one.
  const double cpu_per_scan = (cpu_seconds() - cpu_before) / 5;
  // Vector comparison depends on order, so the walk has to return records in the same order
  // whatever the thread count.
  if (seq != par) {
    std::fprintf(stderr, "parallel scan differs from the sequential scan\n");
    return 1;
  }
  std::size_t bytes = 0, links = 0;
  for (const auto& f : seq) {
    std::string path = root + "/" + f.path;
    // A file that can't be read by stat adds nothing to the size but still counts as a page.
    if (::stat(path.c_str(), &st) == 0) bytes += static_cast<std::size_t>(st.st_size);
    links += f.links.size();
  }
  // After C++ unescaping the shell sees '\[\[' in single quotes, so rg searches for two literal
  // brackets.
  std::string rg = "rg -c '\\[\\[' " + root + " > /dev/null";
  double trg = best_of(5, [&] {
    // Only a failure to launch the command aborts. The exit status of rg, which is 1 when nothing
    // matches, is not examined.
    if (std::system(rg.c_str()) == -1) std::abort();
  });
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("files %zu, %.1f MB, %zu links\n", seq.size(), mb, links);
  std::printf("scan, 1 thread:   %8.1f ms  %9.0f pages/s  %7.1f MB/s\n", t1 * 1e3, seq.size() / t1, mb / t1);
  std::printf("scan, %2u threads: %8.1f ms  %9.0f pages/s  %7.1f MB/s\n", cores, tn * 1e3, seq.size() / tn, mb / tn);
  std::printf("scan CPU, all threads: %.2f s per scan (%.0f us per page)\n", cpu_per_scan,
              cpu_per_scan * 1e6 / static_cast<double>(std::max<std::size_t>(seq.size(), 1)));
  std::printf("rg -c '\\[\\[':     %8.1f ms  %9.0f pages/s  %7.1f MB/s\n", trg * 1e3, seq.size() / trg, mb / trg);
  // Both are best wall times: 300 ms against 100 ms prints 3.00x.
  std::printf("scan / rg: %.2fx (target: within 5x)\n", tn / trg);
  return 0;
}
