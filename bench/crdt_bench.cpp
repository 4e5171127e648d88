// The live document on an editing trace of splices (bench/crdt/trace.mjs
// writes it): every op replayed as one splice, then the document encoded
// and decoded. Prints one JSON line of figures; writes the framed blob and
// the final text beside the trace for the other side to check.
// Usage: crdt_bench <ops file> <blob out> <text out>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crdt/document.hpp"
#include "timing.hpp"

namespace crdt = skav::crdt;
using skav::bench::best_of;
using skav::bench::Clock;
using skav::bench::seconds_since;

namespace {

struct Op {
  std::uint32_t pos, del;
  std::string text;
};

std::string slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: crdt_bench <ops file> <blob out> <text out>\n");
    return 2;
  }
  std::string raw = slurp(argv[1]);
  std::vector<Op> ops;
  for (std::size_t i = 0; i + 12 <= raw.size();) {
    Op o;
    std::uint32_t n;
    std::memcpy(&o.pos, raw.data() + i, 4);
    std::memcpy(&o.del, raw.data() + i + 4, 4);
    std::memcpy(&n, raw.data() + i + 8, 4);
    o.text = raw.substr(i + 12, n);
    i += 12 + n;
    ops.push_back(std::move(o));
  }
  std::string().swap(raw);

  std::unique_ptr<crdt::TextCrdtBackend> doc;
  double replay = best_of(5, [&] {
    doc = std::make_unique<crdt::TextCrdtBackend>();
    for (const auto& o : ops) {
      if (!doc->splice_text(o.pos, o.del, o.text)) {
        std::fprintf(stderr, "crdt_bench: splice failed\n");
        std::exit(1);
      }
    }
  });
  std::string blob;
  double encode = best_of(5, [&] { blob = *doc->encode(); });
  std::unique_ptr<crdt::TextCrdtBackend> back;
  double decode = best_of(5, [&] { back = std::move(*crdt::TextCrdtBackend::from_framed(blob)); });
  auto t = Clock::now();
  std::string text = back->text();
  double checkout = seconds_since(t);
  if (text != doc->text()) {
    std::fprintf(stderr, "crdt_bench: the decoded text differs\n");
    return 1;
  }
  std::ofstream(argv[2], std::ios::binary) << blob;
  std::ofstream(argv[3], std::ios::binary) << text;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "{\"ops\":%zu,\"replay_s\":%.6f,\"encode_s\":%.6f,\"decode_s\":%.6f,\"checkout_s\":%.6f,\"bytes\":%zu,"
      "\"text_bytes\":%zu,\"max_rss_kb\":%ld}\n",
      ops.size(), replay, encode, decode, checkout, blob.size(), text.size(), ru.ru_maxrss);
  return 0;
}
