// The trees of a snapshot's files.
#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "history/jj_parts.hpp"

namespace skav::history::jj {

using detail::libgit2_error;

// Walks the sorted file list once: `at` is shared by every level of the recursion, and each folder
// leaves it just past its own files. With no files and nothing to reuse, the top becomes an empty
// tree.
Result<git_oid> TreeMaker::make() {
  std::size_t at = 0;
  auto top = folder("", at);
  if (!top) return top;
  // A folder is added only after those inside it ("a/b", then "a", then ""), so the list needs
  // sorting to be by path.
  std::sort(trees.begin(), trees.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return top;
}

// As git orders a tree: a folder's name as though "/" followed it.
bool TreeMaker::git_order(const Item& a, const Item& b) {
  // The file "a.b" sorts before folder "a" ('.' is below '/'), but the file "a0" sorts after it
  // ('0' is above '/').
  const std::size_t n = std::min(a.name.size(), b.name.size());
  if (int c = std::memcmp(a.name.data(), b.name.data(), n); c != 0) return c < 0;
  const auto next = [n](const Item& x) -> unsigned char {
    return x.name.size() > n ? static_cast<unsigned char>(x.name[n]) : x.mode == GIT_FILEMODE_TREE ? '/' : 0;
  };
  return next(a) < next(b);
}

// The check libgit2 makes of an entry it puts in a tree; a folder's name
// is checked with the id of a file inside it.
Status TreeMaker::check(std::string_view name, const git_oid& id, std::uint32_t mode, bool name_only) {
  // A folder's name comes up once in each parent that holds it, and one check of the name serves
  // them all.
  if (name_only && !checked_names_.emplace(name).second) return {};
  if (!builder_.p) {
    if (int rc = git_treebuilder_new(builder_.out(), repo_, nullptr); rc != 0) return fail(libgit2_error(rc));
  }
  const std::string n(name);
  if (int rc = git_treebuilder_insert(nullptr, builder_.get(), n.c_str(), &id, static_cast<git_filemode_t>(mode));
      rc != 0) {
    Error failed = libgit2_error(rc);
    // libgit2 says only "invalid object" where the store is damaged; the
    // object's own read says which and where.
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (int hrc = git_odb_read_header(&size, &type, odb_, &id); hrc != 0) failed = libgit2_error(hrc);
    return fail(std::move(failed));
  }
  // The builder serves only for its checks and its entries are never written, so emptying it just
  // bounds its memory.
  if (git_treebuilder_entrycount(builder_.get()) >= 4096) git_treebuilder_clear(builder_.get());
  return {};
}

// The tree of folder `key` ("" for the top, else "a/b"), whose files
// start at `at`; `at` ends past them.
Result<git_oid> TreeMaker::folder(const std::string& key, std::size_t& at) {
  const std::size_t skip = key.empty() ? 0 : key.size() + 1;
  // The '/' must follow the key, so "ab/x" is not taken as inside "a". Path order keeps a folder's
  // files in one run.
  const auto inside = [&](std::size_t k) {
    if (k >= files_.size()) return false;
    const std::string_view p = files_[k].path;
    return key.empty() || (p.size() > skip && p.starts_with(key) && p[key.size()] == '/');
  };
  // `dirty_` is read only when there is an old cache, so the two must be given together. A clean
  // folder whose tree id is unknown is made anew below.
  if (old_ && !dirty_->contains(key)) {
    if (const git_oid* id = old_->tree_of(key)) {
      while (inside(at)) ++at;
      return *id;
    }
  }
  std::vector<Item> items;
  // Items point at these ids, so each has its own allocation: growing the vector moves the
  // pointers, not the ids.
  std::vector<std::unique_ptr<git_oid>> made;
  while (inside(at)) {
    const TreeFile& f = files_[at];
    const std::string_view rest = f.path.substr(skip);
    const std::size_t slash = rest.find('/');
    const bool check = old_ == nullptr || f.read;
    if (slash == std::string_view::npos) {
      if (check) {
        if (Status s = this->check(rest, f.stamp->id, f.stamp->mode, false); !s) return fail(std::move(s.error()));
      }
      items.push_back({rest, f.stamp->mode, &f.stamp->id});
      ++at;
      continue;
    }
    const std::string_view name = rest.substr(0, slash);
    if (check) {
      if (Status s = this->check(name, f.stamp->id, f.stamp->mode, true); !s) return fail(std::move(s.error()));
    }
    // For key "a" and path "a/b/c", `skip` is 2 and `slash` 1, so the subfolder's key is the first
    // 3 characters, "a/b". The call moves `at` past that whole subfolder.
    auto sub = folder(std::string(f.path.substr(0, skip + slash)), at);
    if (!sub) return sub;
    made.push_back(std::make_unique<git_oid>(*sub));
    items.push_back({name, GIT_FILEMODE_TREE, made.back().get()});
  }
  std::sort(items.begin(), items.end(), git_order);
  std::string body;
  for (const Item& i : items) {
    // The mode goes in as octal without a leading zero, "40000" for a folder, and the id as 20 raw
    // bytes; other spellings would change the tree's hash.
    body += fmt::format("{:o} ", i.mode);
    body += i.name;
    body += '\0';
    body.append(reinterpret_cast<const char*>(i.id->id), GIT_OID_RAWSZ);
  }
  git_oid id;
  if (int rc = git_odb_write(&id, odb_, body.data(), body.size(), GIT_OBJECT_TREE); rc != 0)
    return fail(libgit2_error(rc));
  trees.emplace_back(key, id);
  return id;
}

std::unordered_set<std::string> changed_folders(const StatCache& old, const std::vector<TreeFile>& now) {
  std::unordered_set<std::string> out;
  // A change alters the tree of each folder above it: "a/b/c" marks "", "a" and "a/b".
  const auto mark = [&](std::string_view p) {
    out.emplace();
    for (std::size_t j = p.find('/'); j != std::string_view::npos; j = p.find('/', j + 1)) out.emplace(p.substr(0, j));
  };
  std::size_t i = 0, k = 0;
  while (i < now.size() || k < old.files.size()) {
    if (k == old.files.size() || (i < now.size() && now[i].path < old.files[k].first)) {
      mark(now[i++].path);
    } else if (i == now.size() || old.files[k].first < now[i].path) {
      mark(old.files[k++].first);
    } else {
      // Times are not compared: a file touched but with the same mode and blob leaves its folders
      // clean.
      const FileStamp& a = *now[i].stamp;
      const FileStamp& b = old.files[k].second;
      if (a.mode != b.mode || !git_oid_equal(&a.id, &b.id)) mark(now[i].path);
      ++i, ++k;
    }
  }
  return out;
}

}  // namespace skav::history::jj
