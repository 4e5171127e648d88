/*
 * Commits single files to a git repository through libgit2 and reads its history back: file
 * contents, diffs, recent commits, the commits of one path, and the paths changed between two
 * commits. GitRepository owns the libgit2 handle, and the functions of git_commit borrow it
 * through impl(), so a handle must outlive each call made with it. Histories of many paths come
 * from one walk kept in FileHistories: for_head takes it from the cache in the state directory or
 * walks afresh, update carries it to a moved HEAD, and of answers from memory. The readers mostly
 * return an empty result on failure, while committing and opening report an error.
 */
#include "history/git_commit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <git2.h>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "history/git_support.hpp"
#include "types/state_dir.hpp"

namespace skav::history {

using detail::libgit2_error;
using detail::Owned;

namespace {

using Commit = Owned<::git_commit, git_commit_free>;
using Tree = Owned<git_tree, git_tree_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using Blob = Owned<git_blob, git_blob_free>;
using Index = Owned<git_index, git_index_free>;
using Signature = Owned<git_signature, git_signature_free>;
using Object = Owned<git_object, git_object_free>;
using Diff = Owned<git_diff, git_diff_free>;
using Revwalk = Owned<git_revwalk, git_revwalk_free>;
using TreeBuilder = Owned<git_treebuilder, git_treebuilder_free>;

// Git separates the parts of a tree path with '/', so "notes\a.md" has to become "notes/a.md"
// before it is looked up.
std::string slashes(std::string p) {
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

// A display name as a git signature takes it: git refuses angle brackets
// and line breaks, and a name of nothing but blanks.
std::string signature_text(std::string_view text, std::string_view fallback) {
  // Line breaks become blanks before the ends are trimmed, so a trailing one goes too: "Ann <x>\n"
  // becomes "Ann x " and then "Ann x". A text such as "<>" leaves nothing, and the fallback is
  // returned.
  std::string out;
  for (char c : text) {
    if (c == '<' || c == '>' || c == '\0') continue;
    out += c == '\n' || c == '\r' ? ' ' : c;
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!out.empty() && blank(out.back())) out.pop_back();
  std::size_t start = 0;
  while (start < out.size() && blank(out[start])) ++start;
  out.erase(0, start);
  return out.empty() ? std::string(fallback) : out;
}

std::string oid_hex(const git_oid* id) {
  // One byte more than the digits, for the NUL git_oid_tostr writes: the buffer is returned as a C
  // string.
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, id);
  return buf;
}

// A complete 40-digit object id; abbreviations are not resolved.
bool parse_oid(const std::string& text, git_oid& out) {
  // git_oid_fromstrn accepts fewer digits and fills the rest with zeros, so without this check a
  // short id would silently become the id of some other object.
  if (text.size() != GIT_OID_HEXSZ) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return git_oid_fromstrn(&out, text.data(), text.size()) == 0;
}

// A null or badly encoded text is replaced whole by the fallback and not repaired, so what comes
// back is valid UTF-8 as long as the fallback is.
std::string utf8_or(const char* s, const char* fallback) {
  if (s == nullptr) return fallback;
  std::string v(s);
  return text::is_valid_utf8(v) ? v : fallback;
}

// The path made relative to the work directory; absolute paths must lie
// inside it.
Result<std::string> relative_path(git_repository* repo, const std::string& path) {
  const char* wd = git_repository_workdir(repo);
  // A relative path is taken to be relative to the work directory already. In a bare repository,
  // which has none, an absolute path passes through as well.
  if (path.empty() || path[0] != '/' || wd == nullptr) return slashes(path);
  namespace sfs = std::filesystem;
  std::error_code ec;
  // Resolving both sides lets a path that goes through a symbolic link match the work directory.
  // canonical fails for a file that no longer exists, as when its removal is being committed, and
  // the path is then compared as given.
  sfs::path file = sfs::canonical(path, ec);
  if (ec) file = sfs::path(path);
  sfs::path dir = sfs::canonical(wd, ec);
  if (ec) dir = sfs::path(wd);
  // Compared part by part and not as text, so that "/vault-old/a.md" does not count as lying
  // inside "/vault".
  auto f = file.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) {
      // libgit2_error is passed only a code, so the message is first left as libgit2's own last
      // error.
      git_error_set_str(GIT_ERROR_INVALID, fmt::format("file path {} is outside the repository working directory {}",
                                                       file.native(), dir.native())
                                               .c_str());
      return fail(libgit2_error(GIT_ERROR));
    }
    ++f;
  }
  // What follows the work directory's parts is the answer: "/vault/notes/a.md" under "/vault"
  // gives "notes/a.md".
  sfs::path rel;
  for (; f != file.end(); ++f) rel /= *f;
  return rel.generic_string();
}

}  // namespace

// Sole owner of the libgit2 handle. The pointer stays null until opening succeeds, so an Impl
// dropped after a failed open frees nothing.
struct GitRepository::Impl {
  git_repository* repo = nullptr;
  ~Impl() {
    if (repo != nullptr) git_repository_free(repo);
  }
};

GitRepository::GitRepository(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because deleting Impl needs its full definition. A
// handle that was moved from has no Impl left and may only be assigned to or destroyed.
GitRepository::GitRepository(GitRepository&&) noexcept = default;
GitRepository& GitRepository::operator=(GitRepository&&) noexcept = default;
GitRepository::~GitRepository() = default;

// libgit2 must be initialised before its first call, hence ensure_libgit2 at the top. The pointer
// open_checked returns passes to impl, which frees it from then on.
Result<GitRepository> GitRepository::discover(const std::string& path) {
  detail::ensure_libgit2();
  auto impl = std::make_unique<Impl>();
  auto repo = detail::open_checked(path, detail::OpenMode::Search);
  if (!repo) return fail(std::move(repo.error()));
  impl->repo = *repo;
  return GitRepository(std::move(impl));
}

// The same steps as discover, except that open_checked is asked for OpenMode::Exact.
Result<GitRepository> GitRepository::open(const std::string& path) {
  detail::ensure_libgit2();
  auto impl = std::make_unique<Impl>();
  auto repo = detail::open_checked(path, detail::OpenMode::Exact);
  if (!repo) return fail(std::move(repo.error()));
  impl->repo = *repo;
  return GitRepository(std::move(impl));
}

// Empty for a bare repository. libgit2 ends the directory with a separator, which is cut here,
// though a lone "/" stays as it is.
std::optional<std::string> GitRepository::workdir() const {
  const char* wd = git_repository_workdir(impl_->repo);
  if (wd == nullptr) return std::nullopt;
  std::string s(wd);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

namespace git_commit {

// Works in the order blob, tree, signature, index, commit, and returns the new commit's 40-digit
// id. The tree is built from HEAD's and not from the index, while the work tree decides whether
// the path is written or removed.
Result<std::string> commit_file(GitRepository& handle, const std::string& path, const std::string& author_name,
                                const std::string& author_id, const std::optional<std::string>& message) {
  git_repository* repo = handle.impl().repo;
  auto rel = relative_path(repo, path);
  if (!rel) return fail(rel.error());

  // The parent, unless the branch has no commit yet.
  Object head;
  Commit parent;
  // The ^{commit} suffix asks for the commit itself. On a branch without commits the lookup fails
  // and parent stays null, which the steps below take as the first commit; other failures are
  // returned.
  int rc = git_revparse_single(head.out(), repo, "HEAD^{commit}");
  if (rc == 0) {
    if (int prc = git_commit_lookup(parent.out(), repo, git_object_id(head.get())); prc != 0)
      return fail(libgit2_error(prc));
  } else if (rc != GIT_ENOTFOUND && git_repository_head_unborn(repo) != 1) {
    return fail(libgit2_error(rc));
  }

  // The file as it is in the work tree, or gone.
  const char* wd = git_repository_workdir(repo);
  if (wd == nullptr) {
    git_error_set_str(GIT_ERROR_REPOSITORY, "cannot commit a file in a bare repository");
    return fail(libgit2_error(GIT_EBAREREPO));
  }
  // libgit2's work directory ends in '/', so the two parts join without one.
  std::string full = std::string(wd) + *rel;
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link whose target is missing still counts as
  // present and is committed as a link.
  bool present = ::lstat(full.c_str(), &st) == 0;
  git_tree_update update{};
  // Only the pointer is kept, so rel must stay unchanged until git_tree_create_updated has run.
  update.path = rel->c_str();
  if (present) {
    update.action = GIT_TREE_UPDATE_UPSERT;
    if (int brc = git_blob_create_from_workdir(&update.id, repo, rel->c_str()); brc != 0)
      return fail(libgit2_error(brc));
    // The link test comes first because the permission bits of a link say nothing about its
    // target. Of a file's permissions git keeps only whether it is executable, judged here by the
    // owner's bit: 0644 gives a plain blob, 0755 an executable one.
    update.filemode = S_ISLNK(st.st_mode)           ? GIT_FILEMODE_LINK
                      : (st.st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE
                                                    : GIT_FILEMODE_BLOB;
  } else {
    update.action = GIT_TREE_UPDATE_REMOVE;
  }

  // HEAD's tree with only this path changed: other staged changes stay out.
  Tree base;
  if (parent.get() != nullptr) {
    if (int trc = git_commit_tree(base.out(), parent.get()); trc != 0) return fail(libgit2_error(trc));
  } else {
    // A first commit has no tree to start from, but the update below needs one, so an empty tree
    // is written to the object store and loaded back.
    TreeBuilder tb;
    git_oid empty;
    if (int brc = git_treebuilder_new(tb.out(), repo, nullptr); brc != 0) return fail(libgit2_error(brc));
    if (int wrc = git_treebuilder_write(&empty, tb.get()); wrc != 0) return fail(libgit2_error(wrc));
    if (int lrc = git_tree_lookup(base.out(), repo, &empty); lrc != 0) return fail(libgit2_error(lrc));
  }
  git_oid tree_id;
  rc = git_tree_create_updated(&tree_id, repo, base.get(), 1, &update);
  if (rc != 0) {
    // Removing a path HEAD never had leaves HEAD's tree as it is.
    if (!present && rc == GIT_ENOTFOUND) {
      // The commit is still made in this case, with the same tree as its parent.
      tree_id = *git_tree_id(base.get());
    } else {
      return fail(libgit2_error(rc));
    }
  }
  Tree tree;
  if (int lrc = git_tree_lookup(tree.out(), repo, &tree_id); lrc != 0) return fail(libgit2_error(lrc));

  // Made before the index is touched, so that a refused name leaves
  // nothing staged.
  Signature sig;
  const std::string email = signature_text(author_id, "skav") + "@vault";
  if (int src = git_signature_now(sig.out(), signature_text(author_name, "skav").c_str(), email.c_str()); src != 0)
    return fail(libgit2_error(src));

  // The index entry of this path follows the commit.
  Index index;
  if (int irc = git_repository_index(index.out(), repo); irc != 0) return fail(libgit2_error(irc));
  // Without this step the index would keep the old entry, and git would show the path as a staged
  // change undoing the commit. Entries of other paths stay as they were staged.
  rc = present ? git_index_add_bypath(index.get(), rel->c_str()) : git_index_remove_bypath(index.get(), rel->c_str());
  if (rc != 0) return fail(libgit2_error(rc));
  if (int wrc = git_index_write(index.get()); wrc != 0) return fail(libgit2_error(wrc));

  std::string msg;
  if (message) {
    msg = *message;
  } else {
    // The path from the work tree: "nfd/café.md" and "café.md" are two
    // pages, and the commit says which.
    msg = "edit: " + text::decode_lossy(*rel);
  }
  // Without a parent the count passed below is 0, and the null in this array is not read.
  const ::git_commit* parents[1] = {parent.get()};
  git_oid commit_id;
  // Naming "HEAD" moves the current branch to the new commit, or creates the branch if it had
  // none. libgit2 refuses when the first parent is no longer the branch's tip, so a commit made by
  // someone else in between is not lost.
  rc = git_commit_create(&commit_id, repo, "HEAD", sig.get(), sig.get(), nullptr, msg.c_str(), tree.get(),
                         parent.get() != nullptr ? 1 : 0, parents);
  if (rc != 0) return fail(libgit2_error(rc));
  return oid_hex(&commit_id);
}

// An unknown id, a missing path, a folder and content that is not UTF-8 all give an empty
// optional. An empty file gives an empty string, so callers can tell it from a missing one.
std::optional<std::string> file_at_commit(GitRepository& handle, const std::string& commit_id,
                                          const std::string& path) {
  git_repository* repo = handle.impl().repo;
  git_oid id;
  if (!parse_oid(commit_id, id)) return std::nullopt;
  Commit c;
  Tree tree;
  TreeEntry entry;
  Blob blob;
  if (git_commit_lookup(c.out(), repo, &id) != 0 || git_commit_tree(tree.out(), c.get()) != 0) return std::nullopt;
  if (git_tree_entry_bypath(entry.out(), tree.get(), slashes(path).c_str()) != 0) return std::nullopt;
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::nullopt;
  if (git_blob_lookup(blob.out(), repo, git_tree_entry_id(entry.get())) != 0) return std::nullopt;
  // The size is passed explicitly because the content may hold NUL bytes and need not end in one.
  std::string content(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                      static_cast<std::size_t>(git_blob_rawsize(blob.get())));
  if (!text::is_valid_utf8(content)) return std::nullopt;
  return content;
}

namespace {

// Receives the patch piece by piece from git_diff_print. For added, removed and context lines
// libgit2 passes the leading '+', '-' or blank apart from the text, so it is put back here; header
// pieces already hold their full text. Returning 0 lets the printing go on.
int diff_line_sink(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto& out = *static_cast<std::string*>(payload);
  if (line->origin == GIT_DIFF_LINE_ADDITION || line->origin == GIT_DIFF_LINE_DELETION ||
      line->origin == GIT_DIFF_LINE_CONTEXT) {
    out += line->origin;
  }
  std::string_view content(line->content, line->content_len);
  if (text::is_valid_utf8(content)) out.append(content);
  return 0;
}

}  // namespace

// The patch of one path against the commit's first parent. For a root commit the old side is null,
// which libgit2 reads as an empty tree, so the whole file shows as added. A bad id gives the same
// empty text as a commit that did not change the path.
std::string file_diff(GitRepository& handle, const std::string& commit_id, const std::string& path) {
  git_repository* repo = handle.impl().repo;
  std::string out;
  git_oid id;
  if (!parse_oid(commit_id, id)) return out;
  Commit c, parent;
  Tree tree, old_tree;
  if (git_commit_lookup(c.out(), repo, &id) != 0 || git_commit_tree(tree.out(), c.get()) != 0) return out;
  if (git_commit_parentcount(c.get()) > 0 && git_commit_parent(parent.out(), c.get(), 0) == 0) {
    if (git_commit_tree(old_tree.out(), parent.get()) != 0) old_tree.p = nullptr;
  }
  std::string spec = slashes(path);
  // libgit2 takes an array of plain C strings here. It points into spec, so both must live until
  // the diff is made.
  char* specs[1] = {spec.data()};
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.pathspec.strings = specs;
  opts.pathspec.count = 1;
  Diff diff;
  if (git_diff_tree_to_tree(diff.out(), repo, old_tree.get(), tree.get(), &opts) != 0) return out;
  git_diff_print(diff.get(), GIT_DIFF_FORMAT_PATCH, diff_line_sink, &out);
  return out;
}

namespace {

int count_entry(const char*, const git_tree_entry*, void* payload) {
  ++*static_cast<std::size_t*>(payload);
  return 0;
}

// What unseen_entry needs on each call, passed through the C callback's payload: the caller's
// predicate, borrowed for the length of the walk, and the number of files it has named so far.
struct TreePaths {
  const std::function<bool(std::string_view)>* unseen;
  std::size_t met = 0;
};

int unseen_entry(const char* root, const git_tree_entry* entry, void* payload) {
  auto* p = static_cast<TreePaths*>(payload);
  // root is the entry's folder with its closing '/', empty at the top, so "notes/" and "a.md" join
  // to the full path the predicate expects.
  if (git_tree_entry_type(entry) == GIT_OBJECT_BLOB && (*p->unseen)(std::string(root) + git_tree_entry_name(entry)))
    ++p->met;
  return 0;
}

// The files changed by commit `c`, and how many of them `unseen` (when
// given) names.
struct ChangedFiles {
  std::size_t all = 0;
  std::size_t unseen = 0;
};
// A merge is measured against its first parent only. Renames are not searched for, so a moved file
// counts twice, once removed and once added. If the diff fails, both counts stay 0.
ChangedFiles changed_files(git_repository* repo, ::git_commit* c,
                           const std::function<bool(std::string_view)>* unseen = nullptr) {
  ChangedFiles out;
  Tree tree;
  if (git_commit_tree(tree.out(), c) != 0) tree.p = nullptr;
  if (git_commit_parentcount(c) == 0) {
    if (tree.get() != nullptr) git_tree_walk(tree.get(), GIT_TREEWALK_PRE, count_entry, &out.all);
    if (unseen && tree.get() != nullptr) {
      TreePaths p{unseen};
      git_tree_walk(tree.get(), GIT_TREEWALK_PRE, unseen_entry, &p);
      out.unseen = p.met;
    }
    return out;
  }
  Commit parent;
  Tree old_tree;
  if (git_commit_parent(parent.out(), c, 0) == 0 && git_commit_tree(old_tree.out(), parent.get()) != 0) {
    old_tree.p = nullptr;
  }
  Diff diff;
  if (git_diff_tree_to_tree(diff.out(), repo, old_tree.get(), tree.get(), nullptr) != 0) return out;
  out.all = git_diff_num_deltas(diff.get());
  if (unseen)
    for (std::size_t i = 0; i < out.all; ++i) {
      const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
      // Either side may name an unseen file, but a delta counts once at most. That keeps unseen
      // from exceeding all, which recent_commits relies on when it subtracts the two unsigned
      // counts.
      if ((d->old_file.path && (*unseen)(d->old_file.path)) || (d->new_file.path && (*unseen)(d->new_file.path)))
        ++out.unseen;
    }
  return out;
}

}  // namespace

std::vector<RecentCommit> recent_commits(GitRepository& handle, std::size_t limit) {
  // The empty predicate reaches changed_files as a null pointer, so its count of unseen files
  // stays 0 and no commit is passed over.
  return recent_commits(handle, limit, {});
}

std::vector<RecentCommit> recent_commits(GitRepository& handle, std::size_t limit,
                                         const std::function<bool(std::string_view path)>& unseen) {
  git_repository* repo = handle.impl().repo;
  std::vector<RecentCommit> out;
  Revwalk walk;
  if (git_revwalk_new(walk.out(), repo) != 0) return out;
  // The result is not checked: in a repository without commits nothing is pushed, the walk ends at
  // once and the list is empty.
  git_revwalk_push_head(walk.get());
  git_revwalk_sorting(walk.get(), GIT_SORT_TIME);
  git_oid id;
  // A walk that keeps failing is given up on rather than retried for ever.
  constexpr int kFailuresInARow = 64;
  int failures = 0;
  // taken counts places used and not rows made. A commit that cannot be loaded uses one, while a
  // commit of unseen files alone does not, so the walk goes further back to fill the limit.
  for (std::size_t taken = 0; taken < limit;) {
    const int rc = git_revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) {
      if (++failures >= kFailuresInARow) break;
      continue;
    }
    failures = 0;
    Commit c;
    if (git_commit_lookup(c.out(), repo, &id) != 0) {
      ++taken;
      continue;
    }
    // A commit of unseen files alone was never made for this reader; one
    // that changed others too shows only those.
    const ChangedFiles files = changed_files(repo, c.get(), unseen ? &unseen : nullptr);
    // The first test matters for a commit that changed no files: there 0 equals 0, and without it
    // the commit would be hidden.
    if (files.unseen > 0 && files.unseen == files.all) continue;
    ++taken;
    RecentCommit rc_row;
    rc_row.author = utf8_or(git_commit_author(c.get())->name, "unknown");
    std::string message = utf8_or(git_commit_message(c.get()), "");
    // Without a line break find returns npos, and the whole message is the summary.
    rc_row.summary = message.substr(0, message.find('\n'));
    rc_row.time = static_cast<std::int64_t>(git_commit_time(c.get()));
    rc_row.file_count = files.all - files.unseen;
    out.push_back(std::move(rc_row));
  }
  return out;
}

namespace {

GitCommitInfo commit_info(::git_commit* c) {
  GitCommitInfo info;
  info.full_oid = oid_hex(git_commit_id(c));
  // The short form is for showing. Lookups need full_oid, because parse_oid refuses anything
  // shorter than 40 digits.
  info.commit_id = info.full_oid.substr(0, 7);
  const git_signature* a = git_commit_author(c);
  info.author = utf8_or(a->name, "unknown");
  info.email = utf8_or(a->email, "");
  // This is the committer's time, while name and email above are the author's; after a rebase the
  // two can belong to different moments.
  info.timestamp = static_cast<std::int64_t>(git_commit_time(c));
  // libgit2's summary is the first paragraph folded onto one line, so a subject broken over two
  // lines stays whole here.
  info.summary = utf8_or(git_commit_summary(c), "");
  info.message = utf8_or(git_commit_message(c), "");
  return info;
}

}  // namespace

// Lists the commits that touched one path, newest first, by comparing each commit with its first
// parent. Renames are not followed, so a moved file's history starts at the move. For many paths
// FileHistories gives such lists from a single walk.
std::vector<GitCommitInfo> file_history(GitRepository& handle, const std::string& path, std::size_t limit) {
  git_repository* repo = handle.impl().repo;
  std::vector<GitCommitInfo> out;
  Revwalk walk;
  if (git_revwalk_new(walk.out(), repo) != 0) return out;
  git_revwalk_push_head(walk.get());
  // Commits made within one second tie on time; parents still come after
  // their children.
  git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
  std::string wanted = text::decode_lossy(path);
  // An exact-path filter: the same answer as comparing every change's
  // paths, without diffing the whole tree of each commit.
  std::string spec = wanted;
  char* specs[1] = {spec.data()};
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.pathspec.strings = specs;
  opts.pathspec.count = 1;
  // Takes the path literally. Otherwise "a[1].md" would be read as a pattern and match "a1.md".
  opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  git_oid id;
  while (true) {
    int rc = git_revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) continue;
    if (out.size() >= limit) break;
    Commit c;
    if (git_commit_lookup(c.out(), repo, &id) != 0) continue;
    Tree tree;
    if (git_commit_tree(tree.out(), c.get()) != 0) tree.p = nullptr;
    bool touched = false;
    if (git_commit_parentcount(c.get()) > 0) {
      Commit parent;
      Tree old_tree;
      if (git_commit_parent(parent.out(), c.get(), 0) == 0 && git_commit_tree(old_tree.out(), parent.get()) != 0) {
        old_tree.p = nullptr;
      }
      Diff diff;
      if (git_diff_tree_to_tree(diff.out(), repo, old_tree.get(), tree.get(), &opts) == 0) {
        for (std::size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n && !touched; ++i) {
          const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
          // Even a literal path also selects what lies below it as a folder: "notes" lets
          // "notes/a.md" through. The exact comparison keeps only the path itself, on either side
          // so that a removal counts.
          if ((d->new_file.path != nullptr && wanted == d->new_file.path) ||
              (d->old_file.path != nullptr && wanted == d->old_file.path)) {
            touched = true;
          }
        }
      }
    } else if (tree.get() != nullptr) {
      TreeEntry entry;
      // A root commit has nothing to be compared with, so it touched the path if its tree holds
      // it.
      touched = git_tree_entry_bypath(entry.out(), tree.get(), wanted.c_str()) == 0;
    }
    if (!touched) continue;
    out.push_back(commit_info(c.get()));
  }
  return out;
}

// Fills and advances a FileHistories by working on its fields directly. touched_paths finds the
// paths of a commit, note files them, and walk and advance choose the commits and their order. The
// rule they keep: each list in files_ holds rising indexes into commits_, which is newest first,
// and no list is longer than limit_.
struct FileHistoriesAccess {
  // The paths one commit touched, as file_history decides it: against the
  // first parent's tree (a tree that cannot be read is empty), or every
  // entry of a root commit's tree.
  static void touched_paths(git_repository* repo, ::git_commit* c, const std::function<void(const char*)>& add) {
    Tree tree;
    if (git_commit_tree(tree.out(), c) != 0) tree.p = nullptr;
    if (git_commit_parentcount(c) == 0) {
      if (tree.get() == nullptr) return;
      // libgit2 takes a plain function pointer, so the lambda below cannot capture and gets its
      // state through this struct. The string is reused from entry to entry to save allocations.
      struct Walk {
        const std::function<void(const char*)>* add;
        std::string path;
      } w{&add, {}};
      git_tree_walk(
          tree.get(), GIT_TREEWALK_PRE,
          [](const char* root, const git_tree_entry* e, void* payload) {
            auto* w = static_cast<Walk*>(payload);
            w->path.assign(root).append(git_tree_entry_name(e));
            (*w->add)(w->path.c_str());
            return 0;
          },
          &w);
      return;
    }
    Commit parent;
    Tree old_tree;
    if (git_commit_parent(parent.out(), c, 0) == 0 && git_commit_tree(old_tree.out(), parent.get()) != 0) {
      old_tree.p = nullptr;
    }
    std::string path;
    diff_trees(repo, old_tree.get(), tree.get(), path, add);
  }

  // The files a tree-to-tree diff lists (added, removed, changed in content
  // or mode; a file that replaces a folder removes every file below it),
  // found without reading the subtrees both sides share: a commit that
  // changes a few pages reads a few trees.
  static void diff_trees(git_repository* repo, const git_tree* old_tree, const git_tree* new_tree, std::string& path,
                         const std::function<void(const char*)>& add) {
    // One path buffer serves the whole recursion. at() cuts it back to this folder's length before
    // adding a name: with base 6 for "notes/", "notes/a.md" becomes "notes/b.md". It has to be
    // called before each use, since deeper calls may have lengthened the buffer.
    const std::size_t base = path.size();
    const auto at = [&](const git_tree_entry* e) -> std::string& {
      path.resize(base);
      return path.append(git_tree_entry_name(e));
    };
    if (new_tree != nullptr) {
      for (std::size_t i = 0, n = git_tree_entrycount(new_tree); i < n; ++i) {
        const git_tree_entry* e = git_tree_entry_byindex(new_tree, i);
        const git_tree_entry* o = old_tree ? git_tree_entry_byname(old_tree, git_tree_entry_name(e)) : nullptr;
        at(e);
        // An object id is a hash of the content, so equal ids mean equal files or whole equal
        // subtrees, and nothing below needs reading. The mode is compared too because making a
        // file executable leaves its id unchanged.
        if (o != nullptr && git_oid_equal(git_tree_entry_id(o), git_tree_entry_id(e)) &&
            git_tree_entry_filemode(o) == git_tree_entry_filemode(e))
          continue;
        const bool e_tree = git_tree_entry_type(e) == GIT_OBJECT_TREE;
        const bool o_tree = o != nullptr && git_tree_entry_type(o) == GIT_OBJECT_TREE;
        if (o != nullptr && e_tree && o_tree) {
          Tree a, b;
          if (git_tree_lookup(a.out(), repo, git_tree_entry_id(o)) != 0) a.p = nullptr;
          if (git_tree_lookup(b.out(), repo, git_tree_entry_id(e)) != 0) b.p = nullptr;
          path += '/';
          diff_trees(repo, a.get(), b.get(), path, add);
        } else if (o != nullptr && !e_tree && !o_tree) {
          add(path.c_str());
        } else {
          // Either the name is new, or a file and a folder have changed places; in the latter case
          // the old side's files are listed as well as the new side's.
          if (o != nullptr) every_file(repo, o, path, add);
          // every_file may have added a '/' for a folder: when folder "a" gives way to a file "a",
          // the buffer stands at "a/" here and must become "a" again.
          at(e);
          every_file(repo, e, path, add);
        }
      }
    }
    // The first loop saw only names the new tree holds. This one adds the names that are gone, and
    // skips those on both sides as already dealt with.
    if (old_tree != nullptr) {
      for (std::size_t i = 0, n = git_tree_entrycount(old_tree); i < n; ++i) {
        const git_tree_entry* o = git_tree_entry_byindex(old_tree, i);
        if (new_tree != nullptr && git_tree_entry_byname(new_tree, git_tree_entry_name(o)) != nullptr) continue;
        at(o);
        every_file(repo, o, path, add);
      }
    }
    path.resize(base);
  }

  // The entry at `path` when it is a file, else every file below it.
  static void every_file(git_repository* repo, const git_tree_entry* e, std::string& path,
                         const std::function<void(const char*)>& add) {
    if (git_tree_entry_type(e) != GIT_OBJECT_TREE) {
      add(path.c_str());
      return;
    }
    Tree t;
    if (git_tree_lookup(t.out(), repo, git_tree_entry_id(e)) != 0) return;
    path += '/';
    // Comparing with no old tree lists everything below as new. Removed folders are listed in the
    // same way, since only the paths matter and not the kind of change.
    diff_trees(repo, nullptr, t.get(), path, add);
  }

  // Adds commit `c` as index `at` to every path it touched that has room.
  static bool note(FileHistories& h, git_repository* repo, ::git_commit* c, std::uint32_t at,
                   std::map<std::string, std::vector<std::uint32_t>>& files) {
    bool used = false;
    touched_paths(repo, c, [&](const char* path) {
      std::vector<std::uint32_t>& list = files[path];
      // A full list takes no more, and the second test keeps a path reported twice by one commit
      // from being entered twice. Paths of one commit arrive together, so looking at the last
      // index is enough.
      if (list.size() >= h.limit_ || (!list.empty() && list.back() == at)) return;
      list.push_back(at);
      used = true;
    });
    // False means that no list refers to `at`. The caller then drops the commit and gives the same
    // index to the next one, so commits_ gains only commits that some path needs.
    return used;
  }

  static FileHistories walk(GitRepository& handle, std::size_t limit) {
    git_repository* repo = handle.impl().repo;
    FileHistories h;
    h.limit_ = limit;
    h.head_ = head_commit(handle);
    Revwalk walk;
    if (limit == 0 || git_revwalk_new(walk.out(), repo) != 0) return h;
    git_revwalk_push_head(walk.get());
    // The same order as file_history. Since commits are noted in this order, each path's list
    // comes out newest first without sorting.
    git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
    git_oid id;
    while (true) {
      int rc = git_revwalk_next(&id, walk.get());
      if (rc == GIT_ITEROVER) break;
      if (rc != 0) continue;
      Commit c;
      if (git_commit_lookup(c.out(), repo, &id) != 0) continue;
      if (note(h, repo, c.get(), static_cast<std::uint32_t>(h.commits_.size()), h.files_))
        h.commits_.push_back(commit_info(c.get()));
    }
    return h;
  }

  // Commits made in a line on top of the walked HEAD come before all it
  // reached (children before parents), so they go in front.
  static bool advance(FileHistories& h, GitRepository& handle, const std::string& now) {
    git_repository* repo = handle.impl().repo;
    git_oid want, id;
    // False tells update to walk afresh. That happens when there was no HEAD before, when the way
    // back meets a merge or a root commit, or when it is longer than kMostInLine.
    if (!h.head_ || !parse_oid(*h.head_, want) || !parse_oid(now, id)) return false;
    std::vector<git_oid> line;
    constexpr std::size_t kMostInLine = 4096;
    // Follows parents from the new HEAD back to the walked one. If HEAD went from C to E by way of
    // D, line becomes E, D: newest first, as commits_ is.
    while (!git_oid_equal(&id, &want)) {
      if (line.size() >= kMostInLine) return false;
      Commit c;
      if (git_commit_lookup(c.out(), repo, &id) != 0 || git_commit_parentcount(c.get()) != 1) return false;
      line.push_back(id);
      id = *git_commit_parent_id(c.get(), 0);
    }
    std::map<std::string, std::vector<std::uint32_t>> fresh;
    std::vector<GitCommitInfo> infos;
    for (const git_oid& at : line) {
      Commit c;
      if (git_commit_lookup(c.out(), repo, &at) != 0) return false;
      if (note(h, repo, c.get(), static_cast<std::uint32_t>(infos.size()), fresh))
        infos.push_back(commit_info(c.get()));
    }
    // Up to here h is unchanged, so the earlier returns leave it usable. The new commits go in
    // front, so the old indexes move up by their number: with two new commits, index 0 becomes 2.
    const auto shift = static_cast<std::uint32_t>(infos.size());
    for (auto& [path, list] : h.files_) {
      for (std::uint32_t& i : list) i += shift;
    }
    for (auto& [path, list] : fresh) {
      std::vector<std::uint32_t>& old = h.files_[path];
      // New indexes lie below shift and old ones at or above it, so joining them keeps the list
      // rising. With a limit of 3, new 0, 1 and old 2, 5 give 0, 1, 2. Cut entries may leave
      // commits in commits_ that no list names.
      list.insert(list.end(), old.begin(), old.end());
      if (list.size() > h.limit_) list.resize(h.limit_);
      old = std::move(list);
    }
    infos.insert(infos.end(), std::make_move_iterator(h.commits_.begin()), std::make_move_iterator(h.commits_.end()));
    h.commits_ = std::move(infos);
    h.head_ = now;
    return true;
  }

  // The form of the cache file. head and limit are stored beside the data because for_head accepts
  // the file only if both match what is asked now.
  struct Stored {
    std::uint32_t version = 0;
    std::string head;
    std::uint64_t limit = 0;
    std::vector<GitCommitInfo> commits;
    std::map<std::string, std::vector<std::uint32_t>> files;
  };
};

constexpr auto json_shape(json::Of<FileHistoriesAccess::Stored>) {
  using S = FileHistoriesAccess::Stored;
  return json::record<S>("FileHistories", json::field("version", &S::version), json::field("head", &S::head),
                         json::field("limit", &S::limit), json::field("commits", &S::commits),
                         json::field("files", &S::files));
}

namespace {
// A cache with another number is ignored and written anew, so this has to change whenever the
// stored fields change their meaning.
constexpr std::uint32_t kFileHistoriesVersion = 1;
}  // namespace

std::string history_cache_file(const std::string& vault_root) {
  return types::state_dir(vault_root) + "/git-history.json";
}

FileHistories FileHistories::walk(GitRepository& repo, std::size_t limit) {
  return FileHistoriesAccess::walk(repo, limit);
}

// Uses the cache only if its version, HEAD and limit all match; in any other case it walks the
// history and replaces the file. Without a HEAD the cache is neither read nor written.
FileHistories FileHistories::for_head(GitRepository& repo, std::size_t limit, const std::string& vault_root) {
  const std::string cache_file = history_cache_file(vault_root);
  const std::optional<std::string> head = head_commit(repo);
  if (head) {
    // The outer test is for a failed read, the inner for a file that is not there. Both simply
    // lead to the walk below.
    if (auto text = fs::read_state_file(cache_file, std::uint64_t{1} << 30); text && *text) {
      if (auto stored = json::from_text<FileHistoriesAccess::Stored>(**text);
          stored && stored->version == kFileHistoriesVersion && stored->head == *head && stored->limit == limit) {
        FileHistories h;
        h.head_ = head;
        h.limit_ = limit;
        h.commits_ = std::move(stored->commits);
        h.files_ = std::move(stored->files);
        // Indexes out of range mean a damaged cache: walk again.
        const bool sound = std::all_of(h.files_.begin(), h.files_.end(), [&](const auto& entry) {
          return std::all_of(entry.second.begin(), entry.second.end(),
                             [&](std::uint32_t i) { return i < h.commits_.size(); });
        });
        if (sound) return h;
      }
    }
  }
  FileHistories h = walk(repo, limit);
  if (h.head_) {
    FileHistoriesAccess::Stored stored{kFileHistoriesVersion, *h.head_, limit, h.commits_, h.files_};
    // Failures to encode or write are ignored: the histories are already in memory, and the next
    // call can walk again.
    if (auto text = json::to_compact(stored);
        text && types::create_state_dirs(vault_root, types::state_dir(vault_root)))
      (void)fs::write_file_atomic(cache_file, *text, {.durable = false});
  }
  return h;
}

// Does nothing while HEAD stands still, including when there is none before and after. Commits
// added in a line are put in front by advance; a reset, another branch or a merge leads to a full
// walk with the same limit.
void FileHistories::update(GitRepository& repo) {
  const std::optional<std::string> now = head_commit(repo);
  if (now == head_) return;
  if (now && FileHistoriesAccess::advance(*this, repo, *now)) return;
  *this = walk(repo, limit_);
}

// Lists were cut at limit_ when they were made, so a larger limit here yields no more commits than
// that.
std::vector<GitCommitInfo> FileHistories::of(const std::string& path, std::size_t limit) const {
  std::vector<GitCommitInfo> out;
  auto it = files_.find(text::decode_lossy(path));
  if (it == files_.end()) return out;
  for (std::uint32_t i : it->second) {
    if (out.size() >= limit) break;
    out.push_back(commits_[i]);
  }
  return out;
}

// Empty on a branch without commits, where HEAD names a branch that does not exist yet. The
// reference is a plain pointer and not an Owned, so the code between getting and freeing it must
// not return early.
std::optional<std::string> head_commit(GitRepository& handle) {
  git_reference* ref = nullptr;
  if (git_repository_head(&ref, handle.impl().repo) != 0) return std::nullopt;
  std::optional<std::string> out;
  if (const git_oid* id = git_reference_target(ref)) out = oid_hex(id);
  git_reference_free(ref);
  return out;
}

namespace {

// A commit or tree that cannot be loaded leaves `tree` empty.
void commit_tree(git_repository* repo, const std::optional<std::string>& id, Tree& tree) {
  git_oid oid;
  Commit c;
  if (!id || !parse_oid(*id, oid) || git_commit_lookup(c.out(), repo, &oid) != 0) return;
  if (git_commit_tree(tree.out(), c.get()) != 0) tree.p = nullptr;
}

}  // namespace

// Lists the Markdown files that differ between two commits, as paths under base_dir. Without an
// old id the old side is empty, so every Markdown file of the new commit is listed; without a new
// id nothing is.
Result<std::vector<std::string>> changed_markdown_files(GitRepository& handle, const std::optional<std::string>& old_id,
                                                        const std::optional<std::string>& new_id,
                                                        const std::string& base_dir) {
  std::vector<std::string> out;
  if (!new_id) return out;
  git_repository* repo = handle.impl().repo;
  Tree new_tree, old_tree;
  commit_tree(repo, new_id, new_tree);
  commit_tree(repo, old_id, old_tree);
  Diff diff;
  if (int rc = git_diff_tree_to_tree(diff.out(), repo, old_tree.get(), new_tree.get(), nullptr); rc != 0) {
    return fail(libgit2_error(rc));
  }
  std::string base = base_dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Both sides of a delta are added so that removed files are listed too. For a changed file they
  // name the same path, and the search keeps it from appearing twice. With base_dir "/vault/",
  // "notes/a.md" becomes "/vault/notes/a.md".
  auto add = [&](const char* path) {
    if (path == nullptr) return;
    std::string p(path);
    if (!text::is_valid_utf8(p) || !p.ends_with(".md")) return;
    std::string joined = base + "/" + p;
    if (std::find(out.begin(), out.end(), joined) == out.end()) out.push_back(std::move(joined));
  };
  for (std::size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
    add(d->new_file.path);
    add(d->old_file.path);
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> commit_author(GitRepository& handle, const std::string& id) {
  git_oid oid;
  Commit c;
  if (!parse_oid(id, oid) || git_commit_lookup(c.out(), handle.impl().repo, &oid) != 0) return std::nullopt;
  const git_signature* who = git_commit_author(c.get());
  if (who == nullptr) return std::nullopt;
  return std::pair{utf8_or(who->name, "(unknown)"), utf8_or(who->email, "unknown")};
}

}  // namespace git_commit

}  // namespace skav::history
