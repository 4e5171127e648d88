// Rendering real text: a programming book as written (prose, listings,
// tables and the authors' own HTML), the same with every "<" escaped, that
// escaped page with one line of HTML at its top, and the Markdown found
// under /usr/share/doc, each beside cmark-gfm on the same bytes. Rounds
// alternate: cmark-gfm, the renderer, and the renderer with the whole
// page's output cleaned as before (the writer's output parsed again with
// the sanitiser); min and median of each, and the load.
//
//   real_text_bench [BOOK_DIR] [ROUNDS]
//   (BOOK_DIR default: ../shared/data/rust-book beside the repository)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include "base/fs/fs.hpp"
#include "markdown/events.hpp"
#include "render/render.hpp"
#include "render/sanitise.hpp"
#include "render/writer.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using skav::bench::Clock;
using skav::bench::seconds_since;

// Parses and writes the whole text with cmark-gfm, setup and teardown included. Without
// CMARK_OPT_UNSAFE the library leaves the author's raw HTML out of its output.
std::size_t cmark_html(const std::string& text) {
  cmark_parser* p = cmark_parser_new(CMARK_OPT_DEFAULT);
  // Extensions are found by name only after main has registered them, and must be attached before
  // the text is fed. A name that is not found is passed over.
  for (const char* name : {"table", "strikethrough", "autolink", "tagfilter", "tasklist"})
    if (cmark_syntax_extension* e = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(p, e);
  cmark_parser_feed(p, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(p);
  // The extension list belongs to the parser, so the parser is freed only after rendering. The
  // returned string is the caller's to free.
  char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(p));
  const std::size_t n = std::char_traits<char>::length(html);
  free(html);
  cmark_node_free(doc);
  cmark_parser_free(p);
  return n;
}

// The page as it was rendered before: one writer over the pieces, then
// the whole output cleaned when it holds author HTML.
class Stream final : public skav::markdown::PieceReader {
 public:
  // Keeps references to sub and ctx, so both must outlive the Stream.
  Stream(const skav::render::Substituted& sub, const skav::render::LinkContext& ctx)
      : sub_(sub), ctx_(ctx), stream_(sub, ctx, cfg_) {}
  bool piece(std::span<const skav::markdown::Event> events) override { return stream_.feed(events); }
  // Drops the output written so far and begins with an empty writer; without this, events fed
  // again after a restart would appear twice.
  void restart() override { stream_ = skav::render::HtmlStream(sub_, ctx_, cfg_); }
  skav::render::WriterResult finish() { return stream_.finish(); }

 private:
  const skav::render::Substituted& sub_;
  const skav::render::LinkContext& ctx_;
  // Declared before stream_ because members are built in this order and stream_ is constructed
  // from it.
  skav::render::WriterConfig cfg_;
  skav::render::HtmlStream stream_;
};

// The older path, kept for comparison: wikilinks are substituted, the pieces go through one
// writer, and the finished page is cleaned in one go. A page without author HTML skips the
// cleaning and costs only the writer.
std::size_t whole_page_cleaned(const std::string& page, const skav::render::LinkContext& ctx) {
  const skav::render::Substituted sub = skav::render::substitute_wikilinks(page, 0);
  Stream stream(sub, ctx);
  skav::markdown::parse_pieces(sub.body, skav::render::render_options(), stream);
  skav::render::WriterResult w = stream.finish();
  return w.raw_html ? skav::render::clean_rendered_html(w.html).size() : w.html.size();
}

// Joins the .md files below dir. A file that cannot be read is skipped, and a directory that
// cannot be opened gives an empty string. The limit is tested after each file, so the text may
// pass it by part of the last one.
std::string joined_markdown(const fs::path& dir, std::size_t limit = std::string::npos) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; it != end;
       it.increment(ec))
    if (it->is_regular_file(ec) && it->path().extension() == ".md") files.push_back(it->path());
  // Directory order is unspecified; sorting gives the same joined text on each run over the same
  // files.
  std::sort(files.begin(), files.end());
  std::string out;
  for (const fs::path& f : files) {
    if (auto text = skav::fs::read_file(f.string())) out += *text;
    if (out.size() >= limit) break;
  }
  return out;
}

// Keeps the first three fields by finding the third space: "0.50 0.40 0.30 1/200 99" is cut at
// offset 14, giving "0.50 0.40 0.30".
std::string loadavg() {
  auto s = skav::fs::read_file("/proc/loadavg");
  return s ? s->substr(0, s->find(' ', s->find(' ', s->find(' ') + 1) + 1)) : "?";
}

// Takes a copy because it sorts. Seven times give the element at index 3; an even count gives the
// upper of the two middle ones. The vector must not be empty, so at least one round is needed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path book = argc > 1 ? fs::path(argv[1]) : fs::path();
  // The loop does not stop at a match, so if both directories exist the second one is used.
  if (book.empty())
    for (const char* up : {"/../../shared/data/rust-book", "/../../../shared/data/rust-book"})
      if (fs::is_directory(std::string(SKAV_BENCH_DIR) + up)) book = std::string(SKAV_BENCH_DIR) + up;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::string once = book.empty() ? std::string() : joined_markdown(book);
  if (once.empty()) {
    std::fprintf(stderr, "the shared book (../shared/data/rust-book) is not on this machine\n");
    return 1;
  }
  struct Row {
    const char* name;
    std::string text;
    std::vector<double> cmark, ours, before;
  };
  std::string book4;
  for (int i = 0; i < 4; ++i) book4 += once;
  std::string escaped;
  escaped.reserve(book4.size() + book4.size() / 16);
  // Each "<" grows from one byte to four, and no tag can open in the result. The reserve above
  // only spares regrowth; the string may still exceed it.
  for (char c : book4) c == '<' ? escaped += "&lt;" : escaped += c;
  std::vector<Row> rows;
  rows.push_back({"book joined 4x, as written", book4, {}, {}, {}});
  rows.push_back({"book joined 4x, every < escaped", escaped, {}, {}, {}});
  // A single tag is enough to make this a page with author HTML, so its cost can be compared with
  // the same text without the tag.
  rows.push_back({"the same, one <span>x</span> line on top", "<span>x</span>\n\n" + escaped, {}, {}, {}});
  // Stops reading after about 16 MiB; the row is left out when no Markdown is found.
  if (std::string doc = joined_markdown("/usr/share/doc", 16u << 20); !doc.empty())
    rows.push_back({"/usr/share/doc/**/*.md joined", std::move(doc), {}, {}, {}});

  // Must come before the first cmark_html call, or the extension lookups there find nothing.
  cmark_gfm_core_extensions_ensure_registered();
  const skav::render::PageLinks links;
  // An empty link table and the same prefix and suffix as the render_page_html call below, so both
  // paths are given the same links to resolve.
  const skav::render::LinkContext ctx{.links = links, .denied = nullptr, .prefix = "/", .suffix = "", .page_dir = ""};
  const std::string load_before = loadavg();
  // The three renderers take turns on each row within a round, so a slow change in the machine's
  // load falls on all of them rather than on one.
  for (int r = 0; r < rounds; ++r)
    for (Row& row : rows) {
      auto t = Clock::now();
      (void)cmark_html(row.text);
      row.cmark.push_back(seconds_since(t));
      t = Clock::now();
      (void)skav::render::render_page_html(row.text, links, "/", "");
      row.ours.push_back(seconds_since(t));
      t = Clock::now();
      (void)whole_page_cleaned(row.text, ctx);
      row.before.push_back(seconds_since(t));
    }
  std::printf("%d alternating rounds, load %s before, %s after\n", rounds, load_before.c_str(), loadavg().c_str());
  for (const Row& row : rows) {
    // Minimum is divided by minimum and median by median, so a ratio below 1 means faster than
    // cmark-gfm on that measure.
    const auto mn = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    std::printf("%s (%.1f MB)\n", row.name, static_cast<double>(row.text.size()) / 1e6);
    std::printf("  cmark-gfm                 min %7.1f ms  median %7.1f ms\n", mn(row.cmark) * 1e3,
                median(row.cmark) * 1e3);
    std::printf("  skav                      min %7.1f ms  median %7.1f ms  %.2fx / %.2fx cmark-gfm\n",
                mn(row.ours) * 1e3, median(row.ours) * 1e3, mn(row.ours) / mn(row.cmark),
                median(row.ours) / median(row.cmark));
    std::printf("  skav, whole page cleaned  min %7.1f ms  median %7.1f ms  %.2fx / %.2fx cmark-gfm\n",
                mn(row.before) * 1e3, median(row.before) * 1e3, mn(row.before) / mn(row.cmark),
                median(row.before) / median(row.cmark));
  }
  return 0;
}
