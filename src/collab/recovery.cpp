// The start-up replay of write-ahead logs. A log starts from its base (the
// document as it was before the log's first batch), so the replay never
// depends on what the file became meanwhile; when the file changed since
// the base, that change is merged in as an outside edit.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "collab/flush.hpp"
#include "crdt/document.hpp"
#include "hooks/lifecycle/lifecycle.hpp"
#include "types/state_dir.hpp"

namespace skav::collab {

namespace {

constexpr std::string_view kPrefix = "[skav] WAL recovery";

using Doc = std::unique_ptr<crdt::TextCrdtBackend>;

// The document the log starts from: its base, else (a log written before
// bases were kept) the page's file.
Result<Doc> load_base(const FlushEnv& env, std::string_view page) {
  auto blob = fs::read_file_if_exists(base_path(env.wal->dir(), page));
  if (!blob) return fail(std::move(blob.error()));
  if (!*blob) return env.store->load_doc_from_disk(page);
  auto doc = crdt::TextCrdtBackend::from_framed(**blob);
  if (!doc) return fail(std::move(doc.error()));
  return std::move(*doc);
}

// The file's text as the live document would hold it; none when the file
// is gone.
Result<std::optional<std::string>> file_text(const std::string& path) {
  auto bytes = fs::read_state_file(path, fs::kNoSizeLimit);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return std::optional<std::string>();
  auto doc = crdt::TextCrdtBackend::from_markdown(**bytes);
  if (!doc) return fail(std::move(doc.error()));
  return std::optional<std::string>((*doc)->to_markdown());
}

struct Replayed {
  Doc doc;
  std::uint64_t ops = 0;
  std::uint64_t batches = 0;
};

Replayed replay(const FlushEnv& env, std::string_view page, const crdt::TextCrdtBackend& base) {
  Replayed r{base.fork_as(crdt::next_fork_agent())};
  WalReplay logged = env.wal->replay(page);
  for (const std::string& w : logged.warnings) log_line(env.log, w);
  for (const auto& batch : logged.batches) {
    ++r.batches;
    r.ops += batch.size();
    if (auto st = apply_batch(*r.doc, batch); !st) {
      log_line(env.log, fmt::format("{}: op apply failed for {}: {}", kPrefix, page, st.error().one_line()));
    }
  }
  return r;
}

Status write_copy(const FlushEnv& env, std::string_view page, const std::string& markdown) {
  const std::string path = recovery_copy_path(env.vault_root, page);
  if (auto st = types::create_state_dirs(env.vault_root, fs::parent_dir(path)); !st) return st;
  return fs::write_file_atomic(path, markdown);
}

// The file changed since the base: its change goes in as an outside
// edit, forked from the base so both sides share its history. The log
// then restarts from the file, so that neither a crash nor the next start
// merges that change a second time.
Status merge_outside(const FlushEnv& env, std::string_view page, const crdt::TextCrdtBackend& base,
                     const std::string& base_text, const std::string& file, crdt::TextCrdtBackend& doc) {
  auto outside = base.fork_as(crdt::process_agent("external"));
  if (auto st = apply_batch(*outside, text_change(base_text, file)); !st) return st;
  if (auto st = doc.merge(*outside); !st) return st;
  auto blob = outside->encode();
  if (!blob) return fail(std::move(blob.error()));
  const Sequence seq = env.wal->sequence(page);
  if (auto st = env.wal->keep_sequence(page, seq); !st) return st;
  return env.wal->restart(page, *blob, text_change(outside->to_markdown(), doc.to_markdown()), seq.version,
                          kServerClientId);
}

// True when the page waits in the store for its flush.
bool recover_page(const FlushEnv& env, const std::string& page) {
  if (env.find_page) {
    if (auto rel = env.find_page(page)) env.store->register_file_path(page, fs::join_path(env.vault_root, *rel));
  }
  auto base = load_base(env, page);
  if (!base) {
    log_line(env.log, fmt::format("{}: failed to load {}: {}", kPrefix, page, base.error().one_line()));
    return false;
  }
  Replayed r = replay(env, page, **base);
  log_line(env.log, fmt::format("{}: replayed {} ops ({} batches) for {}", kPrefix, r.ops, r.batches, page));

  const std::string path = env.store->file_path_of(page);
  auto file = file_text(path);
  if (!file) {
    log_line(env.log, fmt::format("{}: failed to load {}: {}", kPrefix, page, file.error().one_line()));
    return false;
  }
  const std::string base_text = (*base)->to_markdown();
  const std::string replayed = r.doc->to_markdown();
  auto drop_log = [&] {
    // The versions of the log's batches stay, for the editors coming back.
    Status st = env.wal->keep_sequence(page, env.wal->sequence(page));
    if (st) st = env.wal->discard(page);
    if (!st) {
      log_line(env.log, fmt::format("{}: truncate failed for {}: {}", kPrefix, page, st.error().one_line()));
    }
  };
  if (*file == replayed || replayed == base_text) {
    // Nothing the file lacks, or nothing the log changed: a flush wrote
    // the file and stopped before its log was gone, or no batch applied.
    drop_log();
    return false;
  }
  if (!*file && !base_text.empty()) {
    // Deleted while the server was down: the edits are kept aside, and
    // the page stays deleted.
    if (auto st = write_copy(env, page, replayed); !st) {
      log_line(env.log, fmt::format("{}: failed to keep {}: {}", kPrefix, page, st.error().one_line()));
      return false;
    }
    log_line(env.log, fmt::format("{}: {} was deleted; its edits are in {}", kPrefix, page,
                                  recovery_copy_path(env.vault_root, page)));
    drop_log();
    return false;
  }
  if (*file && *file != base_text) {
    if (auto st = write_copy(env, page, replayed); !st) {
      log_line(env.log, fmt::format("{}: failed to keep {}: {}", kPrefix, page, st.error().one_line()));
      return false;
    }
    if (auto st = merge_outside(env, page, **base, base_text, **file, *r.doc); !st) {
      log_line(env.log, fmt::format("{}: failed to merge {}: {}", kPrefix, page, st.error().one_line()));
      return false;
    }
    log_line(env.log, fmt::format("{}: {} changed on disk; merged, the replayed text is in {}", kPrefix, page,
                                  recovery_copy_path(env.vault_root, page)));
  }
  if (auto st = env.store->install_recovered(page, std::move(r.doc)); !st) {
    log_line(env.log, fmt::format("{}: failed to load {}: {}", kPrefix, page, st.error().one_line()));
    return false;
  }
  return true;
}

}  // namespace

std::string recovery_copy_path(const std::string& vault_root, std::string_view page) {
  std::string name;
  for (char c : page) {
    if (c == '/') name += "--";
    else name.push_back(c);
  }
  return fs::join_path(fs::join_path(types::state_dir(vault_root), "recovery"), name + ".md");
}

void recover_all(const FlushEnv& env) {
  env.wal->settle_restarts();
  const std::vector<std::string> pages = env.wal->list_pending();
  if (pages.empty()) return;
  log_line(env.log, fmt::format("{}: found {} pending WAL(s)", kPrefix, pages.size()));
  std::vector<std::string> waiting;
  for (const std::string& page : pages) {
    if (recover_page(env, page)) waiting.push_back(page);
  }
  // One re-index, search update and snapshot for all of them. A page
  // whose write failed keeps its log: it holds the only copy of the edits.
  for (const FlushResult& r : flush_pages(env, waiting)) {
    for (const std::string& w : r.warnings)
      log_line(env.log, fmt::format("{} flush warning ({}): {}", kPrefix, r.page, w));
    log_line(env.log, fmt::format("{}: flushed {}", kPrefix, r.page));
  }
}

}  // namespace skav::collab
