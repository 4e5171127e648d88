// Renders bench/template/page.html (laid into base.html) for generated page
// contexts: one thread, then all cores sharing the compiled templates, then
// python3-jinja2 on the same template and contexts (one core), and checks
// that both wrote the same bytes.
// Usage: template_bench [contexts]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/json/json.hpp"
#include "template/environment.hpp"

namespace json = skav::json;
namespace tpl = skav::templating;

namespace {

// Some entries hold multi-byte UTF-8 or HTML special characters, so these reach titles, tags and
// body text in the contexts.
const char* const kWords[] = {"alpha",  "beta",    "gamma",   "notes", "plan", "research", "daily", "projects", "ideas",
                              "review", "meeting", "archive", "café",  "über", "naïve",    "<tag>", "R&D"};

// Joins n random words with single spaces, using one draw from rng per word. Zero gives an empty
// string and leaves rng untouched.
std::string words(std::mt19937_64& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

// Uses three draws: two for the title and one for a slug from notes/0 to notes/4999. Slugs can
// repeat.
json::Value ref(std::mt19937_64& rng) {
  json::Value r = json::Value::Object{};
  r["title"] = words(rng, 2);
  r["slug"] = "notes/" + std::to_string(rng() % 5000);
  return r;
}

json::Value vault_pages(std::mt19937_64& rng) {
  json::Value pages = json::Value::Array{};
  for (int i = 0; i < 40; ++i) pages.push_back(ref(rng));
  return pages;
}

// Builds the context for page n. Everything but the slug and the fixed strings comes from rng in a
// set order, so adding, removing or moving a draw changes every later value and every later
// context.
json::Value page_context(std::mt19937_64& rng, const json::Value& pages, int n) {
  json::Value page = json::Value::Object{};
  page["title"] = words(rng, 3);
  page["slug"] = "notes/" + std::to_string(n);
  json::Value folders = json::Value::Array{};
  // k is drawn once, when the loop starts, giving 0 to 2 folders. The loops below set their
  // lengths the same way.
  for (int i = 0, k = static_cast<int>(rng() % 3); i < k; ++i) folders.push_back(words(rng, 1));
  page["folders"] = std::move(folders);
  page["word_count"] = static_cast<std::int64_t>(rng() % 3000);
  // About one page in four gets no modified_days key at all, so the template has to cope with its
  // absence. The note key below is likewise present on only about one page in five.
  if (rng() % 4) page["modified_days"] = static_cast<std::int64_t>(rng() % 400);
  json::Value tags = json::Value::Array{};
  // 0 to 4 tags, of which about one in five starts with "draft-".
  for (int i = 0, k = static_cast<int>(rng() % 5); i < k; ++i)
    tags.push_back(rng() % 5 ? words(rng, 1) : "draft-" + words(rng, 1));
  page["tags"] = std::move(tags);
  json::Value headings = json::Value::Array{};
  for (int i = 0, k = static_cast<int>(rng() % 8); i < k; ++i) {
    json::Value h = json::Value::Object{};
    h["level"] = static_cast<std::int64_t>(rng() % 4 + 1);
    h["text"] = words(rng, 3);
    // The loop index keeps heading ids distinct within a page, even when two headings have the
    // same text.
    h["id"] = "h-" + std::to_string(i);
    headings.push_back(std::move(h));
  }
  page["headings"] = std::move(headings);
  std::string html;
  // 3 to 12 paragraphs of 25 words each. The words go in unescaped, so "<tag>" and "R&D" stand in
  // the HTML as they are.
  for (int i = 0, k = static_cast<int>(rng() % 10 + 3); i < k; ++i) html += "<p>" + words(rng, 25) + "</p>\n";
  page["html"] = html;
  if (rng() % 5 == 0) page["note"] = words(rng, 6);
  json::Value backlinks = json::Value::Array{};
  for (int i = 0, k = static_cast<int>(rng() % 6); i < k; ++i) {
    json::Value b = ref(rng);
    b["snippet"] = words(rng, 12);
    backlinks.push_back(std::move(b));
  }
  page["backlinks"] = std::move(backlinks);
  json::Value outlinks = json::Value::Array{};
  for (int i = 0, k = static_cast<int>(rng() % 6); i < k; ++i) outlinks.push_back(ref(rng));
  page["outlinks"] = std::move(outlinks);

  json::Value ctx = json::Value::Object{};
  ctx["page"] = std::move(page);
  json::Value vault = json::Value::Object{};
  vault["name"] = "Bench <Vault>";
  // Every context carries the same 40 page references, made once in main.
  vault["pages"] = pages;
  ctx["vault"] = std::move(vault);
  ctx["root"] = "../";
  ctx["index_file"] = "index.html";
  json::Value search = json::Value::Array{};
  for (int i = 0; i < 10; ++i) search.push_back(ref(rng));
  ctx["search"] = std::move(search);
  return ctx;
}

// Returns an empty string when the file can't be opened, so the caller notices a missing file only
// when parsing the text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the running hash, so feeding outputs one after another gives the same value as hashing
// them joined together. The result therefore depends on render order. The multiplication wraps
// modulo 2^64.
std::uint64_t fnv1a(std::uint64_t h, std::string_view s) {
  // Reading bytes as unsigned char keeps those above 127, as in UTF-8 text, from being
  // sign-extended before the xor.
  for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::string dir = std::string(SKAV_SOURCE_DIR) + "/bench/template";
  // A fixed seed makes each run with the same count render the same contexts.
  std::mt19937_64 rng(26);
  json::Value pages = vault_pages(rng);
  json::Value contexts = json::Value::Array{};
  for (int i = 0; i < count; ++i) contexts.push_back(page_context(rng, pages, i));
  // A reference into contexts, which must stay unchanged while the renders below use it.
  const auto& list = contexts.as_array();

  tpl::Environment env(tpl::directory_loader(dir));
  // Loads the template before the clock starts, so a template that can't be loaded ends the
  // program with its message and not in the middle of a timing.
  if (auto t = env.get_template("page.html"); !t) {
    std::fprintf(stderr, "%s\n", t.error().message().c_str());
    return 1;
  }

  // One core.
  std::uint64_t digest = 0xCBF29CE484222325ull;
  std::size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (const auto& ctx : list) {
    auto out = env.render("page.html", ctx);
    if (!out) {
      std::fprintf(stderr, "%s\n", out.error().message().c_str());
      return 1;
    }
    bytes += out->size();
    // Hashing lies inside the timed loop, so its cost is part of the one-thread figure.
    digest = fnv1a(digest, *out);
  }
  double ours = seconds_since(start);
  std::printf("skav, 1 thread:  %d renders in %.3f s = %.0f renders/s (%.1f MB written)\n", count, ours, count / ours,
              bytes / 1e6);

  // Every core, one shared environment.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // Shared work counter: each worker claims the next context by incrementing it.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The post-increment is atomic, so no index goes to two threads. A worker stops at its first
      // index past the end, so with 8 threads and 10,000 contexts the counter finishes at 10,008.
      for (std::size_t i; (i = next++) < list.size();)
        if (!env.render("page.html", list[i])) failed = true;
    });
  }
  // Joining must come before reading the time and the failed flag, since only then are all renders
  // done. Outputs of this pass are dropped, not hashed, and only failure is recorded.
  for (auto& t : pool) t.join();
  double shared = seconds_since(start);
  std::printf("skav, %u threads: %d renders in %.3f s = %.0f renders/s%s\n", threads, count, shared, count / shared,
              failed ? " (FAILURES)" : "");

  // The rival.
  std::string ctx_path = "/tmp/skav-template-bench-" + std::to_string(getpid()) + ".json";
  {
    auto text = json::to_compact(contexts);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before Python reads it.
    std::ofstream(ctx_path, std::ios::binary) << *text;
  }
  std::string out_path = ctx_path + ".out";
  // Tries the system Python first, then the one on the PATH, and runs the script with the first
  // that can import jinja2. Its exit status is passed on, and 3 means neither had the module.
  std::string cmd = "for py in /usr/bin/python3 python3; do if $py -c 'import jinja2' 2>/dev/null; then $py '" +
                    std::string(SKAV_SOURCE_DIR) + "/bench/template_bench.py' '" + std::string(SKAV_SOURCE_DIR) +
                    "/tests/template/oracle.py' '" + dir + "' '" + ctx_path + "' > '" + out_path +
                    "'; exit $?; fi; done; exit 3";
  int rc = std::system(cmd.c_str());
  std::remove(ctx_path.c_str());
  // Any nonzero status ends the program with success, as the comparison is optional and the
  // figures for skav are already printed.
  if (rc != 0) {
    std::printf("python3-jinja2: not available, no comparison\n");
    std::remove(out_path.c_str());
    return 0;
  }
  auto result = json::from_text<json::Value>(read_file(out_path));
  std::remove(out_path.c_str());
  if (!result || !result->find("seconds")) {
    std::printf("python3-jinja2: unreadable result\n");
    return 1;
  }
  double theirs = result->find("seconds")->to_double();
  // Sixteen hex digits for 64 bits, plus the terminating zero.
  char hex[17];
  // Zero-padded lower-case hex, so the script must write its digest in the same form: 0x1f becomes
  // 000000000000001f.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  bool same = result->find("digest")->as_string() == hex;
  std::printf("jinja2, 1 thread: %d renders in %.3f s = %.0f renders/s\n", count, theirs, count / theirs);
  // The time ratio is also the speed ratio, as both sides render the same contexts: 6 s against
  // 0.5 s prints 12.0x.
  std::printf("one core: skav is %.1fx jinja2; outputs %s\n", theirs / ours, same ? "identical" : "DIFFER");
  // Differing output makes the benchmark fail, however fast it ran.
  return same ? 0 : 1;
}
