/*
 * Decides which names and places the site build may use, and refuses a build before its output
 * would collide with something else. check_page_slugs guards the names the build writes itself,
 * check_public_names the files to be copied in, and check_output_location the vault and the public
 * directory. All three return a Refused error at the first conflict they find. The remaining
 * functions derive relative roots, folder lists and the vault's name from plain strings.
 */
#include "site/layout.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/string_map.hpp"
#include "base/text/text.hpp"
#include "site/output.hpp"
#include "site/search/shards.hpp"

namespace skav::site {

namespace {

// The array size has to equal the number of names: a larger size would leave empty entries at the
// end, and is_reserved_root_name would then match the empty name.
constexpr std::array<std::string_view, 19> kRootNames = {"index.html",
                                                         "_graph.html",
                                                         "_history.html",
                                                         "og.png",
                                                         "pages.json",
                                                         "search-index.json",
                                                         "graph-index.json",
                                                         "history-index.json",
                                                         "sitemap.xml",
                                                         "llms.txt",
                                                         "robots.txt",
                                                         "_headers",
                                                         "_static",
                                                         "help",
                                                         "tag-cloud",
                                                         ".skav-site",
                                                         "_redirects",
                                                         "_search",
                                                         "_pages"};

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty slug gives one empty part.
// check_page_slugs relies on this to notice doubled, leading and trailing slashes. The parts are
// views into the slug and must not outlive it.
std::vector<std::string_view> segments(std::string_view slug) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = slug.find('/', start);
    out.push_back(slug.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The path made absolute and resolved through the part of it that exists;
// the rest is appended as written (with "." and ".." taken lexically).
std::string resolved(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs.front() != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) abs = std::string(buf) + "/" + abs;
  }
  std::vector<std::string> tail;
  std::string head = abs;
  // Walks up until realpath succeeds, putting the names it drops into tail with the deepest first.
  // If /v is a link to /data/v and /v/new/site does not exist yet, head stops at /v, tail holds
  // "site" and "new", and the result is /data/v/new/site.
  while (true) {
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string out(real);
      std::free(real);
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
        // An empty name comes from a trailing or doubled slash.
        if (it->empty() || *it == ".") continue;
        if (*it == "..") {
          const std::size_t slash = out.rfind('/');
          // Going up from a folder directly below the root, or from the root itself, ends at "/"
          // and never at an empty string.
          out = slash == 0 || slash == std::string::npos ? "/" : out.substr(0, slash);
          continue;
        }
        if (out.back() != '/') out += '/';
        out += *it;
      }
      return out;
    }
    const std::size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return abs;
    tail.push_back(head.substr(slash + 1));
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// `inner` equals `outer` or lies below it.
bool within(std::string_view inner, std::string_view outer) {
  // The root needs its own case because it already ends in a slash, so the separator test below
  // would look one character too far. That test is what keeps /site-old from counting as inside
  // /site.
  if (outer == "/") return true;
  return inner == outer ||
         (inner.size() > outer.size() && inner.substr(0, outer.size()) == outer && inner[outer.size()] == '/');
}

}  // namespace

bool is_reserved_root_name(std::string_view name) {
  for (std::string_view r : kRootNames)
    if (name == r) return true;
  return false;
}

// Takes ASCII digits only. Without allow_zero_lead "07" is refused while a lone "0" passes.
static bool is_decimal(std::string_view s, bool allow_zero_lead = false) {
  if (s.empty() || (!allow_zero_lead && s.size() > 1 && s.front() == '0')) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::size_t> listing_number(std::string_view slug) {
  if (!slug.starts_with("_pages/")) return std::nullopt;
  std::string_view rest = slug.substr(7);
  rest = rest.substr(0, rest.find('/'));
  // At most 18 digits always fit in 64 bits, so stoull cannot throw for overflow. "_pages/12/x"
  // gives 12, while "_pages/02" and "_pages/1" give nothing.
  if (!is_decimal(rest) || rest.size() > 18) return std::nullopt;
  const std::size_t n = std::stoull(std::string(rest));
  return n >= 2 ? std::optional<std::size_t>(n) : std::nullopt;
}

// Expects the path of the file itself, with nothing after its name; leading zeros are allowed, so
// "_search/007.js" matches. Callers holding a longer slug have to cut it first, as
// check_page_slugs does.
bool is_search_file(std::string_view rel) {
  if (!rel.starts_with("_search/")) return false;
  const std::string_view name = rel.substr(8);
  if (name == "meta.json" || name == "meta.js") return true;
  if (name.ends_with(".js")) return is_decimal(name.substr(0, name.size() - 3), true);
  return name.ends_with(".json") && is_decimal(name.substr(0, name.size() - 5), true);
}

bool is_page_output_name(std::string_view segment) {
  // substr stops at the end of a shorter segment, so short names need no length test. "index.css"
  // matches, but "index" does not.
  return segment == "_history.html" || segment == "og.png" || segment.substr(0, 6) == "index.";
}

Status check_page_slugs(const engine::VaultIndex& index) {
  const auto& files = index.files();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& slug = index.file_slugs()[i];
    const std::vector<std::string_view> parts = segments(slug);
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const std::string_view s = parts[k];
      if (s.empty() || s == "." || s == "..")
        return fail(
            ErrorKind::Refused,
            fmt::format("page {} has the slug \"{}\", which does not name a folder of the site; rename the file",
                        fs::escaped_path(files[i].path), fs::escaped_path(slug)));
      // The page's own folder holds index.html and its siblings; a
      // nested page of such a name would collide with them. Below _pages/
      // and _search/ only the listing pages and the search files the
      // build writes there can collide, checked below.
      const bool reserved =
          k == 0 ? is_reserved_root_name(s) && s != "help" && s != "tag-cloud" && s != "_pages" && s != kSearchShardDir
                 : is_page_output_name(s) || s == ".skav-site";
      if (reserved)
        return fail(ErrorKind::Refused,
                    fmt::format("page {} has the slug \"{}\", which the site build writes itself; rename the file",
                                fs::escaped_path(files[i].path), fs::escaped_path(slug)));
    }
    // A listing page the home page's listing needs (an upper bound: every
    // file listed), or a search file of that name.
    const std::size_t listings = std::max<std::size_t>(1, (files.size() + kListingPageSize - 1) / kListingPageSize);
    // The count is rounded up and is at least 1. With three listing pages the slug "_pages/3" is
    // refused, while "_pages/4" is left to the page.
    const auto listing = listing_number(slug);
    // Finds the second slash, so that a page below a search file's name is caught as well:
    // "_search/12.js/notes" is judged as "_search/12.js". With one slash the search gives npos and
    // the whole slug is judged; with none, npos + 1 wraps to 0 and the outcome is the same.
    const std::size_t cut = slug.find('/', slug.find('/') + 1);
    if ((listing && *listing <= listings) || is_search_file(std::string_view(slug).substr(0, cut)))
      return fail(ErrorKind::Refused,
                  fmt::format("page {} has the slug \"{}\", which the site build writes itself; rename the file",
                              fs::escaped_path(files[i].path), fs::escaped_path(slug)));
    // Found here, before anything is written, rather than by the writer
    // part-way through the build.
    if (!is_safe_output_path(slug.empty() ? std::string("index.html") : slug + "/index.html"))
      return fail(ErrorKind::Refused,
                  fmt::format("page {} has the slug \"{}\", which cannot name a folder of the site; rename the file",
                              fs::escaped_path(files[i].path), fs::escaped_path(slug)));
  }
  return {};
}

// Calls itself for each subfolder, with rel_dir growing alongside dir: the path on disk is used
// for reading and for the message, the relative one for judging the name in the site.
Status check_public_names(const std::string& dir, const std::string& rel_dir) {
  auto entries = fs::list_dir(dir);
  if (!entries) return {};  // the copy reports what cannot be listed
  for (const fs::DirEntry& e : *entries) {
    const std::string path = fs::join_path(dir, e.name);
    const std::string rel = fs::join_path(rel_dir, e.name);
    struct stat st {};
    // lstat describes a symbolic link itself, so a link matches neither branch below and the
    // recursion cannot loop through one. An entry that cannot be examined is passed over.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (Status s = check_public_names(path, rel); !s) return s;
    } else if (S_ISREG(st.st_mode) && !is_safe_output_path(rel)) {
      return fail(ErrorKind::Refused,
                  fmt::format("the --public file {} cannot be written into the site under its name; rename it",
                              fs::escaped_path(path)));
    }
  }
  return {};
}

Status check_output_location(const std::string& vault_root, const std::string& out_dir,
                             const std::optional<std::string>& public_dir,
                             const std::vector<types::ParsedFile>& files) {
  // Both sides are resolved before comparing, so that links, relative paths and ".." cannot make
  // one folder look like two. The output folder need not exist yet.
  const std::string root = resolved(vault_root);
  const std::string out = resolved(out_dir);
  if (within(root, out))
    return fail(ErrorKind::Refused, fmt::format("refusing to build into {}: it is the vault or a folder that holds it",
                                                fs::escaped_path(out_dir)));
  if (public_dir) {
    const std::string pub = resolved(*public_dir);
    // The reverse of the vault test: here the output must not lie in the directory that is copied
    // from, or the copy's source would contain its own destination.
    if (within(out, pub))
      return fail(ErrorKind::Refused, fmt::format("refusing to build into {}: it lies inside the --public directory {}",
                                                  fs::escaped_path(out_dir), fs::escaped_path(*public_dir)));
  }
  if (within(out, root) && out != root) {
    // The closing slash limits the match to whole folder names. For the vault /v and the output
    // /v/site this is "site/", which matches "site/a.md" but not "site-notes.md". A root of "/"
    // has no separator left to skip.
    const std::string rel = out.substr(root.size() + (root == "/" ? 0 : 1)) + "/";
    for (const types::ParsedFile& f : files)
      if (f.path.compare(0, rel.size(), rel) == 0)
        return fail(ErrorKind::Refused, fmt::format("refusing to build into {}: it holds pages of the vault ({})",
                                                    fs::escaped_path(out_dir), fs::escaped_path(f.path)));
  }
  return {};
}

// A page lies in a folder named by its whole slug, so there is one step up per segment: "a/b" is
// written at a/b/index.html and gets "../../".
std::string page_root_path(std::string_view slug) {
  if (slug.empty()) return "./";
  std::string out;
  for (std::size_t n = segments(slug).size(); n > 0; --n) out += "../";
  return out;
}

// Lists the folders above each slug, but not the slug itself: "a/b/c" gives "a" and "a/b". Each
// folder appears once, where it is first met, so parents come before their children.
std::vector<std::string> folder_paths(const std::vector<std::string>& slugs) {
  std::vector<std::string> out;
  StringSet seen;
  for (const std::string& slug : slugs) {
    for (std::size_t pos = slug.find('/'); pos != std::string::npos; pos = slug.find('/', pos + 1)) {
      std::string folder = slug.substr(0, pos);
      // The set takes a copy of the name, which leaves the string free to be moved into the list
      // afterwards.
      if (seen.insert(folder).second) out.push_back(std::move(folder));
    }
  }
  return out;
}

std::string vault_name_of(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // Trailing slashes are gone by now, so "/home/notes/" gives "notes". The root "/" keeps its
  // slash, leaves an empty last part and falls back to "vault".
  const std::size_t slash = root.rfind('/');
  std::string_view last = slash == std::string_view::npos ? root : root.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "vault";
  return text::decode_lossy(last);
}

}  // namespace skav::site
