/*
 * Runs full-text searches in two ways: search() for a request that may come with a loaded vault,
 * and search_served() over an index that is already open. search() first turns a near page into a
 * set of page names, then fills the search options, then searches either the live root or, for a
 * vault loaded at a snapshot, a temporary copy of that state's texts. The copy must exist until
 * the search returns, which the scope of its ScratchDir ensures. Neighbourhood figures and the
 * snapshot record are added last.
 */
#include "query/search.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/text/shown.hpp"
#include "history/jj_backend.hpp"
#include "query/pages.hpp"
#include "scanner/comments.hpp"
#include "scanner/page.hpp"
#include "search/search.hpp"

namespace skav::query {

namespace {

// A folder of its own under the system's temporary directory, removed with
// everything in it when this goes.
class ScratchDir {
 public:
  static Result<ScratchDir> make() {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "skav-at-XXXXXX").string();
    // Checked before mkdtemp: on failure the temporary path is empty, and the pattern would name a
    // folder relative to the working directory.
    if (ec) return fail(Error(ec.message()).context("finding the temporary directory"));
    // mkdtemp replaces the trailing XXXXXX in the string itself, so afterwards pattern holds the
    // real path, which is what the object keeps.
    if (!::mkdtemp(pattern.data())) return fail(Error("cannot create " + pattern).context("searching a snapshot"));
    return ScratchDir(std::move(pattern));
  }
  // Empties the source explicitly, as a moved-from string has no guaranteed content; otherwise its
  // destructor could remove the folder the new owner still uses.
  ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload does not throw for a file system failure, which would end the
    // program from a destructor. A folder that cannot be removed is left behind silently.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The snapshot's own page texts laid out under `dir`, so that the search
// reads the state the snapshot recorded, not today's files. The records'
// paths were checked when the historical index was read (relative, no
// "..").
Status lay_out_snapshot(const vault::LoadedVault& loaded, const std::string& dir) {
  // Reads loaded.snapshot without a check, so call this only for a vault that has one.
  auto files = history::SnapshotFiles::open(loaded.root, loaded.snapshot->commit_id);
  if (!files) return fail(std::move(files.error()).context("reading the snapshot's files"));
  for (const types::ParsedFile& f : loaded.files) {
    // Two layers: the Result tells whether the read failed, the value inside whether the snapshot
    // has the file.
    auto bytes = files->read(f.path);
    if (!bytes) return fail(std::move(bytes.error()).context("reading " + text::shown(f.path) + " from the snapshot"));
    if (!*bytes) continue;  // not recorded: searched as an empty page
    const std::string target = (std::filesystem::path(dir) / f.path).string();
    // A scratch copy, thrown away after the search: nothing to keep safe.
    if (Status s = fs::write_file_atomic(
            target, **bytes,
            {.create_parents = true, .durable = false, .remove_stale_temps = false, .replaces_nothing = true});
        !s)
      return s;
  }
  return {};
}

}  // namespace

Result<SearchResult> search(const SearchRequest& request, const vault::LoadedVault* loaded) {
  std::optional<std::string> near_page;
  std::unordered_set<std::string> neighbourhood;
  if (request.near) {
    if (!loaded) return fail(Error("a search near a page needs the loaded vault"));
    auto resolved = resolve_near(*loaded, *request.near);
    if (!resolved) return fail(std::move(resolved.error()));
    near_page = std::move(*resolved);
    // A radius beyond the node count reaches every page anyway.
    const auto radius =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(request.depth, std::numeric_limits<std::uint32_t>::max()));
    // Only the graph walk is timed, not the name lookup before it.
    const auto start = std::chrono::steady_clock::now();
    auto pages = loaded->graph.neighbourhood(*near_page, radius);
    const std::uint64_t bfs_ms = vault::whole_ms(std::chrono::steady_clock::now() - start);
    if (!pages) return fail(std::move(pages.error()));
    neighbourhood = std::move(*pages);
    if (request.verbose) {
      vault::log_line(request.log, "near: " + text::shown(*near_page));
      vault::log_line(request.log, fmt::format("depth: {}", request.depth));
      vault::log_line(request.log, fmt::format("neighbourhood size: {}", neighbourhood.size()));
      vault::log_line(request.log, fmt::format("BFS time: {}ms", bfs_ms));
    }
  }

  search::SearchOptions options;
  options.query = request.query;
  options.context = static_cast<std::size_t>(request.context);
  // Saturates where size_t has 32 bits: a plain cast would turn 4294967296 into 0.
  options.limit =
      static_cast<std::size_t>(std::min<std::uint64_t>(request.limit, std::numeric_limits<std::size_t>::max()));
  options.path = request.path;
  options.case_sensitive = request.case_sensitive;
  // Not moved, since the size of the set is needed again after the search.
  if (near_page) options.pages = neighbourhood;
  Result<types::SearchResponse> found;
  // A vault loaded without a snapshot takes the other branch, like no vault at all.
  if (loaded && loaded->snapshot) {
    // A past state: its own texts, indexed apart from the vault's index.
    auto scratch = ScratchDir::make();
    if (!scratch) return fail(std::move(scratch.error()));
    if (Status s = lay_out_snapshot(*loaded, scratch->path()); !s) return fail(std::move(s.error()));
    search::VaultAccess access;
    // Hands over the files already parsed at load instead of walking the scratch folder. The
    // captured pointer is the caller's and is used within this call.
    access.scan = [loaded]() -> Result<std::vector<types::ParsedFile>> { return loaded->files; };
    access.prose_ranges = [](std::string_view text) { return scanner::published_prose_ranges(text); };
    access.notice = [](std::string_view) {};
    found = search::search_vault(scratch->path(), options, access);
  } else {
    found = search::search_vault(request.root, options, request.scan);
  }
  if (!found) return fail(search::failure_error(found.error()));
  types::SearchResponse response = std::move(*found);
  // Reports the depth as asked for, not the capped radius: 5000000000 is shown in full though the
  // walk used 4294967295. It must run before the response's fields are moved out below.
  if (near_page) search::mark_neighbourhood(response, *near_page, request.depth, neighbourhood.size());
  return SearchResult{std::move(response.query),
                      response.total_matches,
                      std::move(response.near),
                      response.depth,
                      response.neighbourhood_size,
                      std::move(response.results),
                      loaded ? loaded->snapshot : std::nullopt};
}

Result<types::SearchResponse> search_served(const search_index::SearchIndex& index,
                                            const ServedSearchRequest& request) {
  search::SearchOptions options;
  options.query = request.query;
  options.context = 80;
  // Brings the limit into range instead of refusing it: 0 becomes 1, and 5000 becomes 1000.
  options.limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(request.limit, 1, kMaxServedLimit));
  options.snippets = search::SnippetForm::Plain;
  options.hidden = request.hidden;
  options.unseen = request.unseen;
  options.first_hit_per_page = request.first_hit_per_page;
  return search::search_open_index(index, request.root, options,
                                   [](std::string_view text) { return scanner::published_prose_ranges(text); });
}

}  // namespace skav::query
