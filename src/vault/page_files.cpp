/*
 * Chooses where the text of a vault's pages comes from and gathers their tags from it. Without a
 * snapshot, pages are read from disk; with one, page_reader reads the snapshot's store. For a past
 * vault, page_tags tries today's file first where the content is known to be the same, and falls
 * back on that reader.
 */
#include "vault/page_files.hpp"

#include <sys/stat.h>

#include <memory>

#include "base/fs/confined.hpp"
#include "base/string_map.hpp"
#include "base/text/utf8.hpp"
#include "history/jj_backend.hpp"
#include "scanner/frontmatter.hpp"
#include "types/index_summary.hpp"
#include "vault/tags_file.hpp"

namespace skav::vault {

scanner::PageReader page_reader(const LoadedVault& vault) {
  if (!vault.snapshot) return scanner::disk_pages(vault.root);
  // The store is opened on the first read, so a front that reads no page
  // pays nothing.
  struct Store {
    // Copies, so that the reader can outlive the vault it was made for.
    std::string root, commit_id;
    std::optional<Result<history::SnapshotFiles>> files;
  };
  auto store = std::make_shared<Store>(Store{vault.root, vault.snapshot->commit_id, std::nullopt});
  return [store](const std::string& path) -> std::optional<std::string> {
    // A failed open is kept too: it is not tried again, and each later read gives nothing at once.
    if (!store->files) store->files = history::SnapshotFiles::open(store->root, store->commit_id);
    if (!*store->files) return std::nullopt;
    auto bytes = (**store->files).read(path);
    if (!bytes || !*bytes || !text::is_valid_utf8(**bytes)) return std::nullopt;
    return std::move(**bytes);
  };
}

namespace {

// Today's cached content hash and time of each path, when the summary
// beside index.json can give them cheaply.
struct TodayRecord {
  types::Hash32 root_hash;
  types::FileTime mtime;
};
// Comes back empty when the summary cannot be read, which only means that page_tags reads each
// page from the store. Files without a content hash are left out, having nothing to compare.
StringMap<TodayRecord> today_records(const std::string& root) {
  StringMap<TodayRecord> out;
  auto summary = types::IndexSummary::open(root);
  if (!summary) return out;
  auto doc = summary->document(types::RecordParts::Lean);
  if (!doc) return out;
  for (auto& [path, f] : doc->files)
    if (f.file_merkle) out.emplace(path, TodayRecord{f.file_merkle->root_hash, f.mtime});
  return out;
}

}  // namespace

graph::TagsMap page_tags(const LoadedVault& vault) {
  if (!vault.snapshot) {
    if (vault.no_cache) return graph::page_tags(vault.root, vault.files);
    const graph::KnownTags known = known_tags(vault.root, vault.files);
    return graph::page_tags(vault.root, vault.files, &known);
  }
  const auto today = today_records(vault.root);
  auto within = std::make_shared<const fs::ConfinedRoot>(vault.root);
  // Today's text of a file untouched since today's index, by the loader's
  // own freshness rule.
  const auto untouched = [&](const std::string& path, const TodayRecord& cached) -> std::optional<std::string> {
    // The time check and the read use one descriptor, so a file replaced in between cannot lend
    // its time to another file's text.
    auto fd = within->open(path);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0) return std::nullopt;
    if (!types::file_time_matches_cached(types::file_time_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                                         cached.mtime))
      return std::nullopt;
    return scanner::read_frontmatter_text(fd->get(), path);
  };
  return graph::page_tags(vault.files, [&] {
    // A new reader for each call of this factory, since copies of one reader share a store handle.
    scanner::PageReader past = page_reader(vault);
    return graph::RecordText([&, past](const types::ParsedFile& f) -> std::optional<std::string> {
      // A page with hash H in the snapshot is read from disk if today's record for its path also
      // has H and the file's time still matches. A different hash, no record, a touched file or a
      // page without a hash goes to the store.
      if (const auto now = f.file_merkle ? today.find(f.path) : today.end();
          now != today.end() && now->second.root_hash == f.file_merkle->root_hash)
        if (auto text = untouched(f.path, now->second)) return text;
      return past(f.path);
    });
  });
}

}  // namespace skav::vault
