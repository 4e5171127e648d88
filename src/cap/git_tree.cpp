/*
 * Lists the Markdown blobs of a git ref and reads their contents through two git commands.
 * git_ls_tree_files cuts the listing into paths and object ids; git_read_blobs feeds those ids to
 * a single cat-file process and cuts its output by the sizes in the headers. A failed run or
 * truncated output is an error in both, so a partial result is not returned. The blobs come back
 * index for index with the files passed in.
 */
#include "cap/git_tree.hpp"

#include <charconv>
#include <string_view>
#include <unordered_map>

#include "base/proc/proc.hpp"
#include "base/text/utf8.hpp"
#include "config/common.hpp"

namespace skav::cap {

Result<std::vector<GitTreeFile>> git_ls_tree_files(const std::string& root, const std::string& ref) {
  if (!ref.empty() && ref.front() == '-') {
    return fail(ErrorKind::Usage, "refusing git ref " + config::quoted(ref) + ": a ref may not begin with \"-\"");
  }
  proc::Command c("git");
  c.args({"-C", root, "ls-tree", "-r", "-z", "--end-of-options", ref});
  auto r = c.run();
  if (!r) return fail(Error(r.error().reason()).context("running git ls-tree"));
  if (!r->status.success()) return fail("git ls-tree failed for ref " + ref);
  // The loop below accepts a last entry without its NUL, so a listing cut off inside a path has to
  // be refused here.
  if (r->out_truncated) return fail("git ls-tree printed more than the output limit for ref " + ref);
  // "<mode> SP <type> SP <oid> TAB <path> NUL" per entry.
  std::vector<GitTreeFile> files;
  std::string_view out = r->out;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view entry = out.substr(start, end - start);
    start = end + 1;
    std::size_t tab = entry.find('\t');
    std::size_t sp1 = entry.find(' ');
    // Without the guard, npos + 1 would wrap to 0 and the search would start again at the front.
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : entry.find(' ', sp1 + 1);
    // Paths may contain spaces, so a second space found after the tab belongs to the path and
    // means a field is missing.
    if (tab == std::string_view::npos || sp2 == std::string_view::npos || sp2 > tab) {
      return fail("git ls-tree gave an entry it should not for ref " + ref);
    }
    std::string_view type = entry.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view path = entry.substr(tab + 1);
    // With -r a submodule is still listed, as type "commit"; it has no contents to read here. The
    // suffix test is case-sensitive.
    if (type != "blob" || !path.ends_with(".md")) continue;
    // For "100644 blob 3f2a", a tab and "a b.md", sp2 is 11 and tab is 16, so the id is the 4
    // characters from 12. Lossy decoding may alter a path that is not UTF-8, which does no harm to
    // reading, as blobs are fetched by id.
    files.push_back({std::string(text::decode_lossy(path)), std::string(entry.substr(sp2 + 1, tab - sp2 - 1))});
  }
  return files;
}

Result<std::vector<std::string>> git_ls_tree_names(const std::string& root, const std::string& ref) {
  auto files = git_ls_tree_files(root, ref);
  if (!files) return tl::unexpected(std::move(files.error()));
  std::vector<std::string> names;
  names.reserve(files->size());
  for (GitTreeFile& f : *files) names.push_back(std::move(f.path));
  return names;
}

Result<std::vector<std::string>> git_read_blobs(const std::string& root, const std::vector<GitTreeFile>& files) {
  std::vector<std::string> blobs;
  if (files.empty()) return blobs;
  // A page unchanged between two trees is one object: ask for it once.
  std::unordered_map<std::string_view, std::size_t> first_of;
  std::vector<std::size_t> asked;
  std::string input;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The keys are views of the ids in files, which outlives the map; emplace succeeds only for
    // the first index of an id.
    if (first_of.emplace(files[i].oid, i).second) {
      asked.push_back(i);
      input += files[i].oid;
      input += '\n';
    }
  }
  proc::Command c("git");
  c.args({"-C", root, "cat-file", "--batch", "--buffer"});
  c.stdin_data(std::move(input));
  c.output_limit(kGitBlobOutputLimit);
  auto r = c.run();
  if (!r) return fail(Error(r.error().reason()).context("running git cat-file"));
  if (!r->status.success()) return fail("git cat-file failed: " + r->status.describe());
  if (r->out_truncated) return fail("git cat-file printed more than 1 GiB; the pages are not audited");
  std::string_view out = r->out;
  std::size_t at = 0;
  std::vector<std::string_view> contents(files.size());
  // git answers in the order of the requests, so walking asked in that same order pairs each
  // header with its file.
  for (std::size_t i : asked) {
    const GitTreeFile& f = files[i];
    auto unreadable = [&] { return fail("git cat-file could not read " + f.path + " (" + f.oid + ")"); };
    // "<oid> blob <size> LF <contents> LF", or "<oid> missing LF".
    std::size_t lf = out.find('\n', at);
    if (lf == std::string_view::npos) return unreadable();
    std::string_view header = out.substr(at, lf - at);
    std::string prefix = f.oid + " blob ";
    // Requiring the requested id and the type catches a "missing" reply, another kind of object
    // and output that has slipped out of step.
    if (!header.starts_with(prefix)) return unreadable();
    std::string_view digits = header.substr(prefix.size());
    std::size_t size = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (ec != std::errc() || end != digits.data() + digits.size()) return unreadable();
    std::size_t body = lf + 1;
    // The contents may hold line feeds themselves, so the size decides where they end. With body
    // 50 and size 12, the output needs 63 bytes and byte 62 must be the closing line feed.
    if (out.size() < body + size + 1 || out[body + size] != '\n') return unreadable();
    contents[i] = out.substr(body, size);
    at = body + size + 1;
  }
  blobs.reserve(files.size());
  // If files 0 and 2 share an id, only contents[0] was filled, and both results are made from it.
  for (const GitTreeFile& f : files) blobs.push_back(text::decode_lossy(contents[first_of[f.oid]]));
  return blobs;
}

}  // namespace skav::cap
