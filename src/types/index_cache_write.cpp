#include "types/cache.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/json.hpp"
#include "base/parallel.hpp"
#include "base/text/utf8.hpp"
#include "base/time/time.hpp"
#include "types/cache_parts.hpp"
#include "types/file_bytes.hpp"
#include "types/index_summary.hpp"
#include "types/paths.hpp"
#include "types/state_dir.hpp"

namespace skav::types {

namespace {

// The opening every index.json this writer makes starts with.
constexpr std::string_view kIndexHead = "{\n  \"version\": 2,\n  \"files\": {";
// What starts each member of "files": nothing deeper is indented by
// exactly four spaces, and no string holds a raw line break.
constexpr std::string_view kMemberStart = "\n    \"";

// Where the text of an unchanged record stands in the index.json being
// replaced: its place among the members, and its bytes.
struct OldText {
  std::size_t member = 0;
  std::uint64_t offset = 0, length = 0;
};

// The records of the index.json a save replaces, found by the ranges its
// summary kept or, without them, by reading the file for its members. The
// file stays open: the unchanged records are copied from it inside the
// kernel.
class OldRecords {
 public:
  ~OldRecords() {
    if (map_ != MAP_FAILED) ::munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Once the records are found: only the file itself is read after.
  void forget_records() {
    if (map_ != MAP_FAILED) ::munmap(map_, size_);
    map_ = MAP_FAILED;
    by_path_.clear();
    summary_ = nullptr;
  }
  // Whether the file still holds what it held when opened: a file is
  // replaced whole, never changed in place, by every writer of ours.
  bool unchanged() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size_ &&
           st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec;
  }
  std::optional<OldText> find(std::string_view path) const {
    if (summary_) {
      // Asked in path order: most are found one on from the last.
      const std::size_t entry = summary_->position_near(path, next_);
      if (entry == IndexSummary::npos) return std::nullopt;
      next_ = entry + 1;
      const auto range = summary_->json_range(entry);
      if (!range || range->offset > size_ || range->length > size_ - range->offset || range->length < 2)
        return std::nullopt;
      return OldText{entry, range->offset, range->length};
    }
    const auto it = by_path_.find(path);
    if (it == by_path_.end()) return std::nullopt;
    return it->second;
  }
  // Whether `next` follows `prev` in the old file exactly as it follows it
  // in the new one, with `between` (the separator and key) between them.
  bool follows(const OldText& prev, const OldText& next, std::string_view between) const {
    if (next.member != prev.member + 1 || prev.offset + prev.length + between.size() != next.offset) return false;
    // With ranges from the summary, both files come from this writer: the
    // same key stands between the same two records.
    if (summary_) return true;
    return std::string_view(static_cast<const char*>(map_) + prev.offset + prev.length, between.size()) == between;
  }

  static std::unique_ptr<OldRecords> open(const std::string& path, const CacheReuse& reuse);

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  timespec mtime_{};
  const IndexSummary* summary_ = nullptr;
  mutable std::size_t next_ = 0;  // where find looks first
  void* map_ = MAP_FAILED;
  std::unordered_map<std::string_view, OldText> by_path_;
  bool scan();
};

// The old file's records while it is still the file `reuse` names and
// every member is where this layout puts it; nothing otherwise.
std::unique_ptr<OldRecords> OldRecords::open(const std::string& path, const CacheReuse& reuse) {
  const auto id = fs::file_identity(path);
  if (!id || !(*id == reuse.identity) || id->size < kIndexHead.size()) return nullptr;
  auto old = std::make_unique<OldRecords>();
  old->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (old->fd_ < 0) return nullptr;
  struct stat st {};
  if (::fstat(old->fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != id->size ||
      static_cast<std::uint64_t>(st.st_ino) != id->inode)
    return nullptr;
  old->size_ = id->size;
  old->mtime_ = st.st_mtim;
  // A summary that kept the ranges of this very file, written beside it.
  if (reuse.summary && reuse.summary->json_range(0) && reuse.records == reuse.summary->size()) {
    old->summary_ = reuse.summary;
    return old;
  }
  if (!old->scan() || old->by_path_.size() > reuse.records) return nullptr;
  return old;
}

bool OldRecords::scan() {
  map_ = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, 0);
  if (map_ == MAP_FAILED) return false;
  const std::string_view text(static_cast<const char*>(map_), static_cast<std::size_t>(size_));
  if (!text.starts_with(kIndexHead)) return false;
  std::size_t members = 0;
  std::size_t at = text.find(kMemberStart, kIndexHead.size());
  while (at != std::string_view::npos) {
    const std::size_t key = at + kMemberStart.size();
    std::size_t end = key;
    bool escaped = false;
    while (end < text.size() && text[end] != '"') {
      if (text[end] == '\\') {
        escaped = true;
        ++end;
      }
      ++end;
    }
    if (text.substr(end, 4) != "\": {") return false;
    const std::size_t value = end + 3;
    const std::size_t next = text.find(kMemberStart, value);
    std::size_t value_end;
    if (next != std::string_view::npos) {
      if (text[next - 1] != ',') return false;
      value_end = next - 1;
    } else {
      value_end = text.find("\n  }", value);
      if (value_end == std::string_view::npos) return false;
    }
    if (value_end <= value || text[value_end - 1] != '}') return false;
    if (!escaped) by_path_.emplace(text.substr(key, end - key), OldText{members, value, value_end - value});
    ++members;
    at = next;
  }
  return true;
}

// The members of "files" for records [begin, end), as the one writer of
// the whole document writes them after some other member, with each
// value's range from the start of the text.
std::string members_text(const std::vector<const ParsedFile*>& records, std::size_t begin, std::size_t end,
                         std::vector<IndexSummary::JsonRange>& ranges, std::string& failure) {
  json::Writer w(json::Layout::Pretty);
  // At the depth of the members, past the opening of the document.
  w.begin_object();
  w.key("files");
  w.begin_object();
  w.clear_text();
  // Some member came before: these follow it after a separator.
  std::string text = ",";
  for (std::size_t i = begin; i < end; ++i) {
    const std::string_view path = records[i]->path;
    if (!text::is_valid_utf8(path)) w.fail("path contains invalid UTF-8 characters");
    w.key(path);
    ranges[i].offset = 1 + w.text().size();
    json::Codec<ParsedFile>::write(w, *records[i]);
    ranges[i].length = 1 + w.text().size() - ranges[i].offset;
  }
  if (w.failed()) {
    failure = w.error_message();
    return {};
  }
  text += w.text();
  return text;
}

// Records [from, end) after the one before them, written by members_text
// on several threads, a wave of chunks at a time so that the text is
// never held whole.
Status write_records_in_parallel(const std::vector<const ParsedFile*>& records, std::size_t from, fs::StagedFile& out,
                                 std::uint64_t& written, std::vector<IndexSummary::JsonRange>& ranges) {
  constexpr std::size_t kChunk = 64;  // records, some hundred KB of text
  const unsigned threads = usable_cores();
  const std::size_t chunks = (records.size() - from + kChunk - 1) / kChunk;
  const std::size_t wave = std::max<std::size_t>(1, 2 * threads);
  std::vector<std::string> texts(wave), failures(wave);
  for (std::size_t first = 0; first < chunks; first += wave) {
    const std::size_t n = std::min(wave, chunks - first);
    parallel_for(n, threads, [&](std::size_t k) {
      const std::size_t begin = from + (first + k) * kChunk, end = std::min(records.size(), begin + kChunk);
      texts[k] = members_text(records, begin, end, ranges, failures[k]);
    });
    for (std::size_t k = 0; k < n; ++k) {
      // The first failure in the order of the records, as one writer meets it.
      if (!failures[k].empty()) return tl::unexpected(Error(failures[k]));
      const std::size_t begin = from + (first + k) * kChunk, end = std::min(records.size(), begin + kChunk);
      for (std::size_t i = begin; i < end; ++i) ranges[i].offset += written;
      if (Status s = out.write(texts[k]); !s) return s;
      written += texts[k].size();
      std::string().swap(texts[k]);
    }
  }
  return {};
}

// A piece of the new index.json not yet written: text of its own, or a
// span of the file it replaces.
struct PendingPiece {
  std::string text;
  std::uint64_t from = 0, length = 0;  // length 0: the text
};

// Dropping the last name of a large file frees its blocks, which takes a
// while: the index.json just replaced, held open until then, is closed on
// a thread of its own. One such thread at a time (a server re-indexes again
// and again); the program joins the last as it ends.
void close_later(std::unique_ptr<OldRecords> old) {
  if (!old) return;
  struct Closer {
    std::mutex lock;
    std::thread thread;
    ~Closer() {
      if (thread.joinable()) thread.join();
    }
  };
  static Closer closer;
  std::lock_guard held(closer.lock);
  if (closer.thread.joinable()) closer.thread.join();
  try {
    closer.thread = std::thread([old = std::move(old)]() mutable { old.reset(); });
  } catch (const std::system_error&) {
    // No thread to spare: it is closed here, when `old` goes.
  }
}

}  // namespace

struct StagedIndex::Parts {
  std::string vault_root;
  std::optional<fs::StagedFile> json;
  IndexSummary::Staged summary;
  std::vector<IndexSummary::JsonRange> ranges;
  // A save that copies old text holds its pieces until its whole text is
  // made, and copies them while the summary is still being made; the file
  // replaced stays open until the new one is in place.
  std::unique_ptr<OldRecords> old;
  std::vector<PendingPiece> pending;
  std::size_t pending_text = 0;
  bool copied = false;  // some text came from the old file
  // What an early copy put in the file already, and how far it wrote.
  // `at` is where the next piece goes, `file_at` where the file's own
  // offset stands.
  std::vector<EarlyIndexCopy::Span> prefetched;
  std::uint64_t prefetched_end = 0, at = 0, file_at = 0;

  // How many of the `length` old bytes from `from`, going at `at`, the
  // early copy put there already.
  std::uint64_t in_place(std::uint64_t from, std::uint64_t length) const {
    for (const EarlyIndexCopy::Span& s : prefetched)
      if (from >= s.from && from < s.from + s.length && from - s.from == at - s.at)
        return std::min(length, s.from + s.length - from);
    return 0;
  }

  // Whether the old file is still as it was when its text was copied.
  Status old_unchanged() const {
    if (copied && !old->unchanged()) return tl::unexpected(Error("the index cache changed while it was rewritten"));
    return {};
  }
  // Writes the pieces held, in order.
  Status drain() {
    if (!pending.empty() && !old->unchanged())
      return tl::unexpected(Error("the index cache changed while it was rewritten"));
    for (PendingPiece& p : pending) {
      copied = copied || p.length;
      const std::uint64_t size = p.length ? p.length : p.text.size();
      // Old text the early copy put at this very place stays as it is.
      const std::uint64_t in_place = p.length ? this->in_place(p.from, p.length) : 0;
      if (in_place < size) {
        if (file_at != at + in_place)
          if (Status s = json->seek(at + in_place); !s) return s;
        Status s = p.length ? json->copy_from(old->fd(), p.from + in_place, p.length - in_place) : json->write(p.text);
        if (!s) return s;
        file_at = at + size;
      }
      at += size;
      std::string().swap(p.text);
    }
    pending.clear();
    pending_text = 0;
    return {};
  }
};

StagedIndex::StagedIndex(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
StagedIndex::StagedIndex(StagedIndex&&) noexcept = default;
StagedIndex& StagedIndex::operator=(StagedIndex&&) noexcept = default;
StagedIndex::~StagedIndex() = default;

Status StagedIndex::commit() {
  if (!parts_) return tl::unexpected(Error("the index cache was put in place already"));
  std::unique_ptr<Parts> parts = std::move(parts_);
  if (Status s = parts->drain(); !s) return tl::unexpected(io_reason(s.error()));
  // The early copy may reach past the end of a shorter file.
  if (parts->prefetched_end > parts->at)
    if (Status s = parts->json->truncate(parts->at); !s) return tl::unexpected(io_reason(s.error()));
  // A file changed in place after its text was copied is left as it is.
  if (Status s = parts->old_unchanged(); !s) return s;
  if (auto w = parts->json->commit(); !w) return tl::unexpected(io_reason(w.error()));
  IndexSummary::commit(parts->vault_root, parts->summary, parts->ranges);
  close_later(std::move(parts->old));
  return {};
}

struct EarlyIndexCopy::State {
  fs::FileIdentity identity;
  fs::UniqueFd from;
  std::optional<fs::StagedFile> file;
  std::atomic<bool> stop{false};
  // The spans written so far, the last one growing; guarded by `lock`
  // with the move asked for.
  std::mutex lock;
  std::vector<Span> spans{Span{}};
  std::uint64_t end = 0;
  struct Move {
    std::uint64_t cut = 0, from = 0, at = 0;
  };
  std::optional<Move> move;
  bool told = false;  // a record was told already
  bool failed = false;
  std::optional<BackgroundTask> task;
  // Declared last: stopped and joined before the rest goes.
  struct Stopper {
    State* state;
    ~Stopper() { state->finish(); }
  } stopper{this};

  void finish() {
    stop.store(true, std::memory_order_relaxed);
    if (task) task->wait();
  }
  // One step of at most `step` bytes; false when done or failed.
  bool copy_step(std::uint64_t step) {
    Span span;
    {
      std::lock_guard held(lock);
      if (move) {
        // What was copied past the moved record's start no longer holds:
        // the rest goes after the new record's text.
        Span& last = spans.back();
        last.length = std::min(last.length, move->cut > last.from ? move->cut - last.from : 0);
        spans.push_back(Span{.from = move->from, .at = move->at, .length = 0});
        move.reset();
        if (!file->seek(spans.back().at)) return failed = true, false;
      }
      span = spans.back();
    }
    const std::uint64_t next = span.from + span.length;
    if (next >= identity.size) return false;
    const std::uint64_t n = std::min(step, identity.size - next);
    if (!file->copy_from(from.get(), next, n)) return failed = true, false;
    {
      std::lock_guard held(lock);
      spans.back().length += n;
      end = std::max(end, span.at + span.length + n);
    }
    file->start_writeback();
    return true;
  }
};

EarlyIndexCopy::EarlyIndexCopy(std::unique_ptr<State> state) : state_(std::move(state)) {}
EarlyIndexCopy::~EarlyIndexCopy() = default;

std::unique_ptr<EarlyIndexCopy> EarlyIndexCopy::start(const std::string& vault_root, const fs::FileIdentity& identity,
                                                      std::uint64_t step) {
  const std::string path = CacheIndex::file_path(vault_root);
  auto state = std::make_unique<State>();
  state->identity = identity;
  state->from = fs::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!state->from || ::fstat(state->from.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !(fs::identity_of(st) == identity))
    return nullptr;
  auto file = fs::StagedFile::create(path);
  if (!file) return nullptr;
  state->file.emplace(std::move(*file));
  State* const s = state.get();
  s->task.emplace([s, step = std::max<std::uint64_t>(step, 1)] {
    // A step at a time, so that a save ready early stops it soon; each
    // step's pages start for the disk as the next is copied.
    while (!s->stop.load(std::memory_order_relaxed) && s->copy_step(step)) {}
  });
  return std::unique_ptr<EarlyIndexCopy>(new EarlyIndexCopy(std::move(state)));
}

void EarlyIndexCopy::record_parsed(const ParsedFile& fresh, const IndexSummary& old) {
  State& s = *state_;
  std::lock_guard held(s.lock);
  // Only the first record told: the text between two changed records
  // would stand at yet another place.
  if (s.told) return;
  const std::size_t entry = old.position_near(fresh.path, 0);
  if (entry == IndexSummary::npos) return;
  const auto range = old.json_range(entry);
  if (!range || range->offset > s.identity.size || range->length > s.identity.size - range->offset) return;
  std::vector<IndexSummary::JsonRange> ranges(1);
  std::string failure;
  const std::vector<const ParsedFile*> one{&fresh};
  (void)members_text(one, 0, 1, ranges, failure);
  if (!failure.empty()) return;
  const std::uint64_t after = range->offset + range->length;
  s.told = true;
  s.move = State::Move{.cut = range->offset, .from = after, .at = range->offset + ranges[0].length};
}

std::optional<EarlyIndexCopy::Taken> EarlyIndexCopy::take(const fs::FileIdentity& identity) {
  if (!state_->file) return std::nullopt;
  state_->finish();
  if (state_->failed || !(state_->identity == identity)) return std::nullopt;
  Taken taken{.file = std::move(*state_->file), .spans = std::move(state_->spans), .end = state_->end, .offset = 0};
  if (!taken.spans.empty()) taken.offset = taken.spans.back().at + taken.spans.back().length;
  state_->file.reset();
  return taken;
}

namespace {

// The records in path order without copying them; a later record with the
// same path replaces the earlier one. The walk's order mostly is path
// order already, which one look confirms.
std::vector<std::pair<std::string_view, const ParsedFile*>> by_path(const std::vector<ParsedFile>& files) {
  std::vector<std::pair<std::string_view, const ParsedFile*>> out;
  out.reserve(files.size());
  for (const ParsedFile& f : files) out.emplace_back(f.path, &f);
  const auto before = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::adjacent_find(out.begin(), out.end(), [&](const auto& a, const auto& b) { return !before(a, b); }) ==
      out.end())
    return out;
  std::stable_sort(out.begin(), out.end(), before);
  auto kept = out.begin();
  for (auto it = out.begin(); it != out.end(); ++it)
    if (it + 1 == out.end() || it[1].first != it->first) *kept++ = *it;
  out.erase(kept, out.end());
  return out;
}

}  // namespace

Status CacheIndex::save(const std::string& vault_root, const std::vector<ParsedFile>& files, const VaultRootFold& fold,
                        const AttachmentList& attachments, const CacheReuse* reuse) {
  auto staged = stage(vault_root, files, fold, attachments, reuse);
  if (!staged) return tl::unexpected(std::move(staged.error()));
  return staged->commit();
}

// The same document as CacheIndex::to_json writes, handed to the file in
// pieces as it is made, with the unchanged records' text copied from the
// old file: a large vault's cache is never held whole.
class IndexJsonText {
 public:
  explicit IndexJsonText(StagedIndex::Parts& parts) : parts_(parts), out_(*parts.json), old_(parts.old.get()) {}

  // The records in path order; `same[i]` the old text of a record that is
  // the same as it was.
  Status write(const std::vector<const ParsedFile*>& records, const std::vector<std::optional<OldText>>& same,
               const std::optional<std::string>& root_hash, const AttachmentList& attachments) {
    w_.begin_object();
    w_.key("version");
    w_.unsigned_integer(kCacheVersion);
    w_.key("files");
    w_.begin_object();
    if (Status s = write_files(records, same); !s) return s;
    w_.end_object();
    w_.key("vault_root_hash");
    json::Codec<std::optional<std::string>>::write(w_, root_hash);
    write_attachments(attachments);
    w_.end_object();
    if (w_.failed()) return tl::unexpected(Error(w_.error_message()));
    if (Status s = pass_on(0); !s) return s;
    // The old text is copied now, while the summary is still being made
    // beside it, rather than after: the copy is the longest part of a
    // small edit's save.
    return parts_.drain();
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  // Beyond this much text of their own the pieces held are written at
  // once: only a few records changed is the case worth the wait.
  static constexpr std::size_t kHeldText = std::size_t{32} << 20;

  Status hold(PendingPiece piece) {
    parts_.pending_text += piece.text.size();
    parts_.pending.push_back(std::move(piece));
    if (parts_.pending_text > kHeldText) return parts_.drain();
    return {};
  }

  Status pass_on(std::size_t at_least) {
    if (w_.failed() || w_.text().size() < at_least) return {};
    written_ += w_.text().size();
    if (old_) {
      PendingPiece piece{.text = std::string(w_.text())};
      w_.clear_text();
      return hold(std::move(piece));
    }
    if (Status s = out_.write(w_.text()); !s) return s;
    w_.clear_text();
    return {};
  }

  Status flush_run() {
    if (!run_ || w_.failed()) return {};
    const OldText piece = *run_;
    run_.reset();
    written_ += piece.length;
    if (Status s = hold(PendingPiece{.text = {}, .from = piece.offset, .length = piece.length}); !s) return s;
    return {};
  }

  // The members of "files".
  Status write_files(const std::vector<const ParsedFile*>& records, const std::vector<std::optional<OldText>>& same) {
    // With nothing to copy, the first record is written here and the
    // others in chunks on several threads, after it.
    const std::size_t in_order = old_ ? records.size() : std::min<std::size_t>(records.size(), 1);
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i == in_order) {
        if (Status s = pass_on(0); !s) return s;
        if (Status s = write_records_in_parallel(records, i, out_, written_, parts_.ranges); !s) return s;
        break;
      }
      const std::string_view path = records[i]->path;
      if (!text::is_valid_utf8(path)) w_.fail("path contains invalid UTF-8 characters");
      w_.key(path);
      IndexSummary::JsonRange& range = parts_.ranges[i];
      if (const auto& kept = same[i]) {
        w_.raw({});
        // Records that follow each other in both files are one span of the
        // old file, separators and keys included.
        if (run_ && old_->follows(*last_, *kept, w_.text())) {
          range = {written_ + run_->length + w_.text().size(), kept->length};
          run_->length = kept->offset + kept->length - run_->offset;
          last_ = kept;
          w_.clear_text();
          continue;
        }
        if (Status s = flush_run(); !s) return s;
        if (Status s = pass_on(0); !s) return s;
        range = {written_, kept->length};
        run_ = last_ = kept;
        continue;
      }
      if (Status s = flush_run(); !s) return s;
      range.offset = written_ + w_.text().size();
      json::Codec<ParsedFile>::write(w_, *records[i]);
      range.length = written_ + w_.text().size() - range.offset;
      if (Status s = pass_on(kPiece); !s) return s;
    }
    return flush_run();
  }

  // On one line, so that no member cut of the parallel reader falls in it.
  void write_attachments(const AttachmentList& attachments) {
    w_.key("attachments");
    json::Writer list(json::Layout::Compact);
    list.begin_array();
    for (const std::string& a : attachments) {
      if (!text::is_valid_utf8(a)) list.fail("path contains invalid UTF-8 characters");
      list.string(a);
    }
    list.end_array();
    if (list.failed()) w_.fail(list.error_message());
    else w_.raw(list.take());
  }

  StagedIndex::Parts& parts_;
  fs::StagedFile& out_;
  OldRecords* const old_;
  std::uint64_t written_ = 0;
  json::Writer w_{json::Layout::Pretty};
  // Old text not yet passed on, one span of the old file; it comes
  // before what the writer holds.
  std::optional<OldText> run_;
  std::optional<OldText> last_;  // the last record of the run
};

namespace {

// What a save stores, in path order: the records, which of them the new
// summary copies from the old one (taken before a leafless record is
// swapped for its whole form below), and the old text of those that are
// the same as they were.
struct ToStore {
  std::vector<const ParsedFile*> records;
  std::vector<bool> copy;
  std::vector<std::optional<OldText>> same;
};

Result<ToStore> to_store(const std::vector<std::pair<std::string_view, const ParsedFile*>>& stored,
                         const std::vector<ParsedFile>& files, const CacheReuse* reuse, OldRecords* opened) {
  const auto unchanged = [&](const ParsedFile* f) {
    return reuse && reuse->unchanged[static_cast<std::size_t>(f - files.data())];
  };
  ToStore t;
  t.records.reserve(stored.size());
  t.copy.reserve(stored.size());
  t.same.reserve(stored.size());
  for (const auto& [path, f] : stored) {
    const bool kept = unchanged(f);
    t.copy.push_back(kept && reuse->summary);
    t.same.push_back(kept && opened ? opened->find(path) : std::nullopt);
    const ParsedFile* record = f;
    if (kept && !t.same.back() && reuse->whole) {
      // Its text is written anew, so it stands whole, for the summary too.
      auto whole = reuse->whole(static_cast<std::size_t>(f - files.data()));
      if (!whole) return tl::unexpected(std::move(whole.error()));
      record = *whole;
    }
    t.records.push_back(record);
  }
  return t;
}

// The root of what is stored: a path given twice counts once.
std::optional<std::string> stored_root_hash(const std::vector<std::pair<std::string_view, const ParsedFile*>>& stored,
                                            const std::vector<ParsedFile>& files, const VaultRootFold& fold,
                                            const CacheReuse* reuse) {
  if (reuse && reuse->root_hash && stored.size() == files.size()) return *reuse->root_hash;
  std::vector<std::pair<std::string, Hash32>> roots;
  roots.reserve(stored.size());
  for (const auto& [path, f] : stored) {
    if (f->file_merkle) roots.emplace_back(std::string(path), f->file_merkle->root_hash);
  }
  if (!roots.empty() && fold) return fold(roots).to_hex();
  return std::nullopt;
}

}  // namespace

Result<StagedIndex> CacheIndex::stage(const std::string& vault_root, const std::vector<ParsedFile>& files,
                                      const VaultRootFold& fold, const AttachmentList& attachments,
                                      const CacheReuse* reuse) {
  const std::vector<std::pair<std::string_view, const ParsedFile*>> stored = by_path(files);
  if (reuse && reuse->unchanged.size() != files.size()) {
    // Leafless records are only ever written through their flags.
    if (reuse->whole) return tl::unexpected(Error("the records to save do not match their reuse flags"));
    reuse = nullptr;
  }
  std::unique_ptr<OldRecords> opened;
  if (reuse) opened = OldRecords::open(file_path(vault_root), *reuse);
  auto store = to_store(stored, files, reuse, opened.get());
  if (!store) return tl::unexpected(std::move(store.error()));
  const std::optional<std::string> root_hash = stored_root_hash(stored, files, fold, reuse);

  if (auto made = create_state_dirs(vault_root, state_dir(vault_root)); !made)
    return tl::unexpected(io_reason(made.error()));
  // The file an early copy of the same old file began, or a new one.
  std::optional<EarlyIndexCopy::Taken> early;
  if (opened && reuse->early_copy) early = reuse->early_copy->take(reuse->identity);
  auto json = early ? Result<fs::StagedFile>(std::move(early->file)) : fs::StagedFile::create(file_path(vault_root));
  // The reason alone, as the other cache writes give it.
  if (!json) return tl::unexpected(io_reason(json.error()));
  auto parts = std::make_unique<StagedIndex::Parts>();
  parts->vault_root = vault_root;
  parts->json.emplace(std::move(*json));
  if (early) {
    parts->file_at = early->offset;
    parts->prefetched_end = early->end;
    parts->copied = early->end > 0;
    parts->prefetched = std::move(early->spans);
  }
  parts->ranges.resize(store->records.size());
  // The parts hold the old file from here: pieces held past their limit
  // are drained from it while the text is still being made.
  parts->old = std::move(opened);

  // The summary is made from the same records while the JSON text is
  // written; it takes its ranges and the file's identity when put in place.
  Status written;
  run_together([&] { written = IndexJsonText(*parts).write(store->records, store->same, root_hash, attachments); },
               [&] {
                 parts->summary = IndexSummary::stage(vault_root, store->records, root_hash, attachments,
                                                      reuse ? reuse->summary : nullptr, &store->copy);
               });
  if (!written) return tl::unexpected(io_reason(written.error()));
  if (parts->old) parts->old->forget_records();
  return StagedIndex(std::move(parts));
}

namespace cache {

FileStamp FileStamp::of(const ParsedFile& fresh) {
  FileStamp s;
  s.path = fresh.path;
  s.mtime = fresh.mtime;
  if (fresh.file_merkle) s.root_hash = fresh.file_merkle->root_hash;
  return s;
}

namespace {
// The text after the last dot of the final component; none for ".x"
// and "..".
std::string_view extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return name.substr(dot + 1);
}
}  // namespace

bool keeps_cached_stamp(FileTime cached_mtime, bool merkle, std::string_view path, FileTime fresh_mtime) {
  return file_time_matches_cached(fresh_mtime, cached_mtime) && (merkle || extension(path) != "md");
}

bool keeps_cached_record(const ParsedFile& cached, std::string_view path, FileTime fresh_mtime) {
  return keeps_cached_stamp(cached.mtime, cached.file_merkle.has_value(), path, fresh_mtime);
}

ScanPlan plan_incremental_scan(const FileMap& cached, const std::vector<FileStamp>& stamps) {
  ScanPlan plan;
  for (const FileStamp& s : stamps) {
    auto it = cached.empty() ? cached.end() : cached.find(s.path);
    if (it == cached.end()) {
      plan.reparse.push_back(s.path);
      continue;
    }
    const ParsedFile& old = it->second;
    if (file_time_matches_cached(s.mtime, old.mtime)) {
      if (!keeps_cached_record(old, s.path, s.mtime)) plan.reparse.push_back(s.path);
      continue;
    }
    if (old.file_merkle && s.root_hash && old.file_merkle->root_hash == *s.root_hash) {
      plan.touched.push_back(s.path);
    } else {
      plan.reparse.push_back(s.path);
    }
  }
  return plan;
}

std::optional<std::string> vault_root_hex(const std::vector<ParsedFile>& files, const VaultRootFold& fold) {
  std::vector<std::pair<std::string, Hash32>> pairs;
  for (const ParsedFile& f : files) {
    if (f.file_merkle) pairs.emplace_back(f.path, f.file_merkle->root_hash);
  }
  if (pairs.empty() || !fold) return std::nullopt;
  return fold(pairs).to_hex();
}

Result<std::optional<std::string>> read_index_root_hash(const std::string& vault_root) {
  // The summary holds the same hash; reading it spares parsing every record.
  if (auto summary = IndexSummary::open(vault_root)) {
    const auto& hash = summary->vault_root_hash();
    if (!hash || hash->size() != 64) return std::nullopt;
    return hash;
  }
  auto doc = read_json_index(vault_root);
  if (!doc) return tl::unexpected(doc.error());
  if (!*doc || !(*doc)->vault_root_hash || (*doc)->vault_root_hash->size() != 64) return std::nullopt;
  return std::optional<std::string>(std::move(*(*doc)->vault_root_hash));
}

}  // namespace cache

}  // namespace skav::types
