/*
 * Remembers between site builds what the last one wrote, so that pages, Brotli copies, search
 * data, spliced files, links and page facts that still match need not be made again. load() fills
 * the old_ members from the cache file, the lookups compare their entries with current keys or
 * file identities, and the record and keep methods fill the new_ members under one lock. save()
 * writes the new_ members alone, so whatever a build neither records nor keeps is forgotten.
 * prepare_save() may serialize the sections a Brotli pass leaves alone ahead of time; a generation
 * counter tells save() whether that work still holds.
 */
#include "site/build_cache.hpp"

#include <array>
#include <cstring>
#include <functional>
#include <type_traits>

#include "base/bytes.hpp"
#include "base/parallel.hpp"
#include "types/file_bytes.hpp"

namespace skav::site {

namespace {

// A binary file, read in one go: the cache of a large site holds tens of
// thousands of entries, and parsing them as JSON would cost a rebuild more
// than it saves. Numbers are bytes::Writer's 8-byte little-endian words;
// texts are their length as one, then their bytes. After the magic, the
// lengths of the sections (pages, Brotli copies, search layout, spliced
// files, pieces, link table, page facts), then the sections.
constexpr std::string_view kMagic = "skav-site-cache\x07";
// Far more than any vault has pages: a larger file is not ours.
constexpr std::size_t kMaxCacheBytes = 512u << 20;

// Writes what In reads back. Nothing in the bytes names a field, so both must go through the
// fields in the same order. The text "ab" takes 10 bytes: the word 2, then two characters.
class Out {
 public:
  void u64(std::uint64_t v) { w_.u64(v); }
  void text(std::string_view s) {
    w_.u64(s.size());
    w_.raw(s);
  }
  // Seven words in the order In::stamp() reads them. The signed seconds go through an unsigned
  // cast and back, which keeps times before 1970 intact.
  void stamp(const fs::FileIdentity& s) {
    u64(s.size);
    u64(s.device);
    u64(s.inode);
    u64(static_cast<std::uint64_t>(s.mtime_sec));
    u64(s.mtime_nsec);
    u64(static_cast<std::uint64_t>(s.ctime_sec));
    u64(s.ctime_nsec);
  }
  // No length goes first, so the reader has to know the size already, as it does for the magic.
  void raw(std::string_view s) { w_.raw(s); }
  std::string take() { return std::move(w_.out); }

 private:
  bytes::Writer w_;
};

// Every read fails once the bytes run out or hold what no writer wrote;
// the reader then reads nothing more.
class In {
 public:
  explicit In(std::string_view bytes) : r_(bytes) {}
  bool ok() const { return r_.ok(); }
  bool at_end() const { return r_.at_end(); }
  std::uint64_t u64() { return r_.u64(); }
  // A count of entries, each taking at least `least` bytes.
  std::uint64_t count(std::size_t least) {
    // Keeps a damaged count from causing a huge reserve or a long loop: with 100 bytes left and
    // entries of at least 24, a count of 4 passes and 5 fails. Dividing avoids the overflow that
    // multiplying n could bring. Callers still test ok(), as a reader that had failed before gets
    // here too.
    const std::uint64_t n = r_.u64();
    if (r_.ok() && n > r_.remaining() / least) {
      r_.fail();
      return 0;
    }
    return n;
  }
  // Copies the bytes, since the entries outlive the file buffer that load() reads from.
  std::string text() { return std::string(r_.bytes(r_.u64())); }
  fs::FileIdentity stamp() {
    fs::FileIdentity s;
    s.size = u64();
    s.device = u64();
    s.inode = u64();
    s.mtime_sec = static_cast<std::int64_t>(u64());
    const std::uint64_t mns = u64();
    s.ctime_sec = static_cast<std::int64_t>(u64());
    const std::uint64_t cns = u64();
    // Checked as full words, before the narrowing to 32 bits: 2^32 + 5 would otherwise be cut to 5
    // and pass for a valid time.
    if (mns >= 1'000'000'000 || cns >= 1'000'000'000) r_.fail();
    s.mtime_nsec = static_cast<std::uint32_t>(mns);
    s.ctime_nsec = static_cast<std::uint32_t>(cns);
    return s;
  }
  // Consumes the magic when it matches; a mismatch fails the reader, so the reads that follow fail
  // as well.
  bool prefix(std::string_view magic) {
    if (r_.ok() && r_.bytes(magic.size()) == magic) return true;
    r_.fail();
    return false;
  }

 private:
  bytes::Reader r_;
};

// The seven words of a stamp, 56 bytes. It goes into the least entry sizes given to In::count(),
// so it has to follow Out::stamp().
constexpr std::size_t kStampBytes = 7 * 8;

// Only looked at, never written through, so the path needs no check
// beyond its own form.
std::optional<fs::FileIdentity> stamp_of(const OutputDir& out, std::string_view rel) {
  // An unsafe path counts as a file that cannot be looked at, which callers take as not fresh.
  if (!is_safe_output_path(rel)) return std::nullopt;
  std::string path = out.root();
  if (!path.empty() && path.back() != '/') path += '/';
  path += rel;
  return fs::file_identity(path);
}

// What `get` makes of the entry of `rel` made earlier in this build
// (looked at under `lock`, as the pass adds to it), else of the last
// build's, where `stands` holds of it.
template <typename Map, typename Stands, typename Get>
auto made_or_last(std::shared_mutex& lock, const Map& made, const Map& last, std::string_view rel, Stands stands,
                  Get get) -> std::optional<std::invoke_result_t<Get, const typename Map::mapped_type&>> {
  {
    // An entry made in this build whose identities do not hold falls through to the last build's.
    // `get` runs under the lock and its result is returned by value, so nothing refers into `made`
    // once the lock is gone.
    std::shared_lock guard(lock);
    if (auto it = made.find(rel); it != made.end() && stands(it->second)) return get(it->second);
  }
  // Read without the lock: the maps passed here as `last`, the old copies and pieces, are not
  // changed by the keep and record methods.
  if (auto it = last.find(rel); it != last.end() && stands(it->second)) return get(it->second);
  return std::nullopt;
}

// Moves the entries of `keys` found in the last build's `from` to the
// next build's `to`; the caller holds the lock.
template <typename Map>
void move_over(Map& from, Map& to, const std::vector<std::string_view>& keys) {
  // A key that is missing or listed twice is skipped when the search fails.
  for (std::string_view key : keys)
    if (auto it = from.find(key); it != from.end()) {
      // Extracting the node gives a key that can be moved from, so neither the key nor the entry
      // is copied. Afterwards `from` no longer answers for this key.
      auto node = from.extract(it);
      to.insert_or_assign(std::move(node.key()), std::move(node.mapped()));
    }
}

}  // namespace

BuildCache::BuildCache(BuildCache&&) noexcept = default;
BuildCache& BuildCache::operator=(BuildCache&&) noexcept = default;
BuildCache::~BuildCache() = default;

void BuildCache::remove_old(const OutputDir& out) { remove_own_file(out, kOldBuildCacheFile, kMagic); }

// Each failure gives an empty cache, with which the build simply makes everything again. Even that
// one has out_ set, as record_page() does nothing without it. Only the address of `out` is kept,
// so it must outlive the cache.
BuildCache BuildCache::load(const OutputDir& out, const std::string& file) {
  BuildCache cache;
  cache.out_ = &out;
  auto id = fs::file_identity(file);
  // The size is tested before reading, to avoid loading a huge file, and again on the bytes read,
  // as the file may have changed in between.
  if (!id || id->size > kMaxCacheBytes) return cache;
  types::FileBytes bytes;
  if (!bytes.read(file) || bytes.text().size() > kMaxCacheBytes) return cache;
  In head(bytes.text());
  if (!head.prefix(kMagic)) return cache;
  // The sections' lengths, then the sections, each read on a core of its
  // own: a large site's cache holds tens of thousands of entries.
  std::array<std::string_view, kSections> sections;
  // The first section starts after the 16 bytes of magic and seven 8-byte lengths, at byte 72.
  std::uint64_t at = kMagic.size() + 8 * kSections;
  for (std::string_view& section : sections) {
    const std::uint64_t length = head.u64();
    // The length is compared with the whole size first, so that the subtraction cannot wrap;
    // adding `at` and `length` instead could overflow on a damaged length.
    if (!head.ok() || length > bytes.text().size() || at > bytes.text().size() - length) return cache;
    section = bytes.text().substr(at, length);
    at += length;
  }
  // The sections must fill the file exactly: bytes left over at the end make it unusable, just as
  // a cut-off file is.
  if (at != bytes.text().size()) return cache;
  // Any entry that does not read as one of ours leaves the whole cache
  // empty; an entry that reads but names a path the site may not hold is
  // left out.
  BuildCache read;
  read.out_ = &out;
  // In the order of the writers in make_sections(). Each reader fills an old_ member of its own,
  // which is why they can run side by side without a lock.
  const std::array<std::function<bool(In&)>, kSections> readers = {
      [&](In& in) {
        // The least page is three words, 24 bytes: the lengths of slug and key, and the count of
        // files.
        for (std::uint64_t n = in.count(24); in.ok() && n > 0; --n) {
          std::string slug = in.text();
          Page page{.key = in.text(), .files = {}};
          bool safe = true;
          for (std::uint64_t k = in.count(8 + kStampBytes); in.ok() && k > 0; --k) {
            std::string rel = in.text();
            const fs::FileIdentity stamp = in.stamp();
            // One unsafe path drops the whole page, but its remaining files are still read, so
            // that the next entry starts at the right byte.
            safe = safe && is_safe_output_path(rel);
            page.files.emplace_back(std::move(rel), stamp);
          }
          if (in.ok() && safe) read.old_pages_.insert_or_assign(std::move(slug), std::move(page));
        }
        return in.ok();
      },
      [&](In& in) {
        for (std::uint64_t n = in.count(8 + 2 * kStampBytes); in.ok() && n > 0; --n) {
          std::string rel = in.text();
          // Braces evaluate from left to right, so the file's stamp is read before the copy's, as
          // they were written.
          Copy c{in.stamp(), in.stamp()};
          if (in.ok() && is_safe_output_path(rel)) read.old_copies_.insert_or_assign(std::move(rel), c);
        }
        return in.ok();
      },
      [&](In& in) {
        // The first word tells whether a layout follows. With 0 the section ends here and still
        // counts as good.
        if (in.u64() != 1 || !in.ok()) return in.ok();
        Search search;
        search.file = in.stamp();
        search.layout.df_offset = in.u64();
        search.layout.df_length = in.u64();
        // At least 32 bytes a document: the length of its key and three numbers.
        const std::uint64_t docs = in.count(32);
        search.layout.docs.reserve(in.ok() ? docs : 0);
        for (std::uint64_t k = 0; in.ok() && k < docs; ++k) {
          SearchIndexLayout::Doc d;
          d.key = in.text();
          d.offset = in.u64();
          d.length = in.u64();
          d.dl = in.u64();
          search.layout.docs.push_back(std::move(d));
        }
        if (in.ok()) read.old_search_ = std::move(search);
        return in.ok();
      },
      [&](In& in) {
        // The 40 bytes are five words: the lengths of path and key, the offset, the length and the
        // count of figures.
        for (std::uint64_t n = in.count(40 + kStampBytes); in.ok() && n > 0; --n) {
          std::string rel = in.text();
          Splice sp;
          sp.file = in.stamp();
          sp.record.key = in.text();
          sp.record.offset = in.u64();
          sp.record.length = in.u64();
          for (std::uint64_t k = in.count(8); in.ok() && k > 0; --k) sp.record.figures.push_back(in.u64());
          if (in.ok() && is_safe_output_path(rel)) read.old_spliced_.insert_or_assign(std::move(rel), std::move(sp));
        }
        return in.ok();
      },
      [&](In& in) {
        for (std::uint64_t n = in.count(32 + kStampBytes); in.ok() && n > 0; --n) {
          std::string rel = in.text();
          PackedCopy pc;
          pc.copy = in.stamp();
          pc.pieces.quality = in.u64();
          pc.pieces.window = in.u64();
          // A piece takes at least 40 bytes: the length of its digest and four numbers.
          for (std::uint64_t k = in.count(40); in.ok() && k > 0; --k) {
            PackedPiece p;
            p.digest = in.text();
            p.offset = in.u64();
            p.packed_offset = in.u64();
            p.packed_length = in.u64();
            p.length = in.u64();
            pc.pieces.pieces.push_back(std::move(p));
          }
          for (std::uint64_t k = in.count(8); in.ok() && k > 0; --k) pc.pieces.places.push_back(in.u64());
          if (in.ok() && is_safe_output_path(rel)) read.old_pieces_.insert_or_assign(std::move(rel), std::move(pc));
        }
        return in.ok();
      },
      [&](In& in) {
        // A flag as in the search section: 0 means that no link table was saved.
        if (in.u64() != 1 || !in.ok()) return in.ok();
        Links links;
        links.key = in.text();
        links.table.digest = in.text();
        const std::uint64_t n = in.count(24);
        links.table.entries.reserve(in.ok() ? n : 0);
        // The three texts of an entry are read within braces, which fixes their order; 24 bytes is
        // the least for their three lengths.
        for (std::uint64_t k = 0; in.ok() && k < n; ++k)
          links.table.entries.push_back({in.text(), in.text(), in.text()});
        if (in.ok()) read.old_links_ = std::move(links);
        return in.ok();
      },
      [&](In& in) {
        // Five texts, hence at least five lengths or 40 bytes. The path here is only a key to look
        // facts up by, not a file of the site, so it gets no output path check.
        for (std::uint64_t n = in.count(40); in.ok() && n > 0; --n) {
          std::string path = in.text();
          Facts f;
          f.stamp = in.text();
          f.facts.digest = in.text();
          f.facts.frontmatter = in.text();
          f.facts.description = in.text();
          if (in.ok()) read.old_facts_.insert_or_assign(std::move(path), std::move(f));
        }
        return in.ok();
      },
  };
  // An array of bool gives each thread an element of its own to write, which the packed bits of a
  // vector<bool> would not.
  std::array<bool, kSections> good{};
  parallel_for(kSections, usable_cores(), [&](std::size_t k) {
    In in(sections[k]);
    // Bytes left in a section mean that its counts and its contents disagree, which spoils the
    // cache as a failed read does.
    good[k] = readers[k](in) && in.at_end();
  });
  for (bool g : good)
    if (!g) return cache;
  return read;
}

// Fresh means the same key and, for every file recorded, the same identity on disk now; a page
// recorded without files never is. `files` is filled only on success and otherwise left as it was.
// This reads old_pages_ without the lock, so it must not run alongside keep_pages(), which takes
// entries out.
bool BuildCache::page_fresh(std::string_view slug, std::string_view key, std::vector<std::string>* files) const {
  if (!out_) return false;
  auto it = old_pages_.find(slug);
  if (it == old_pages_.end() || it->second.key != key || it->second.files.empty()) return false;
  for (const auto& [rel, stamp] : it->second.files) {
    auto now = stamp_of(*out_, rel);
    if (!now || !(*now == stamp)) return false;
  }
  if (files) {
    files->clear();
    for (const auto& f : it->second.files) files->push_back(f.first);
  }
  return true;
}

// Copies the entry, unlike keep_pages(), so page_fresh() can still find it afterwards and
// old_pages_ stays unchanged for other threads.
void BuildCache::keep_page(std::string_view slug) {
  auto it = old_pages_.find(slug);
  if (it == old_pages_.end()) return;
  std::lock_guard guard(*lock_);
  ++generation_;
  new_pages_.insert_or_assign(it->first, it->second);
}

// Moves the entries, which spares copying a large site's pages. page_fresh() then returns false
// for these slugs, so ask it first.
void BuildCache::keep_pages(const std::vector<std::string_view>& slugs) {
  std::lock_guard guard(*lock_);
  ++generation_;
  move_over(old_pages_, new_pages_, slugs);
}

// Call it once the files are in place, since their identities are taken here. That happens before
// the lock, so looking at files does not hold up other threads.
void BuildCache::record_page(std::string slug, std::string key, const std::vector<std::string>& files) {
  if (!out_) return;
  Page page{.key = std::move(key), .files = {}};
  for (const std::string& rel : files) {
    auto stamp = stamp_of(*out_, rel);
    // A file that cannot be looked at leaves the page to be made again.
    if (!stamp) return;
    page.files.emplace_back(rel, *stamp);
  }
  std::lock_guard guard(*lock_);
  ++generation_;
  new_pages_.insert_or_assign(std::move(slug), std::move(page));
}

// Gives the copy's size when both the file and its copy are those recorded together; a change to
// either one gives nothing.
std::optional<std::uint64_t> BuildCache::brotli_fresh(std::string_view rel, const fs::FileIdentity& file,
                                                      const fs::FileIdentity& copy) const {
  return made_or_last(
      *lock_, new_copies_, old_copies_, rel, [&](const Copy& c) { return c.file == file && c.copy == copy; },
      [&](const Copy&) { return copy.size; });
}

// generation_ stays as it is, here and in the other methods for copies and pieces: save() always
// writes those two sections anew, so a change to them does not spoil what prepare_save() made.
void BuildCache::record_brotli(std::string rel, const fs::FileIdentity& file, const fs::FileIdentity& copy) {
  std::lock_guard guard(*lock_);
  new_copies_.insert_or_assign(std::move(rel), Copy{file, copy});
}

// Takes the lock once for the whole batch. A record with an empty path is skipped, so a caller may
// leave unused slots in the vector.
void BuildCache::record_brotli_all(std::vector<CopyRecord> records) {
  std::lock_guard guard(*lock_);
  new_copies_.reserve(new_copies_.size() + records.size());
  for (CopyRecord& r : records)
    if (!r.rel.empty()) new_copies_.insert_or_assign(std::move(r.rel), Copy{r.file, r.copy});
}

// Asks the other way round from brotli_fresh(): given only the copy's identity, it tells which
// state of the file that copy was recorded with.
std::optional<fs::FileIdentity> BuildCache::copied_from(std::string_view rel, const fs::FileIdentity& copy) const {
  return made_or_last(
      *lock_, new_copies_, old_copies_, rel, [&](const Copy& c) { return c.copy == copy; },
      [](const Copy& c) { return c.file; });
}

// Answers from the last build only. The pointer leads into this cache, so it must not be used
// after the cache is moved or destroyed.
const SearchIndexLayout* BuildCache::search_layout(const fs::FileIdentity& file) const {
  if (!old_search_ || !(old_search_->file == file)) return nullptr;
  return &old_search_->layout;
}

// A layout is saved only if it is recorded here, so a build that reuses the search file as it
// stands must record it again.
void BuildCache::record_search(const fs::FileIdentity& file, SearchIndexLayout layout) {
  std::lock_guard guard(*lock_);
  ++generation_;
  new_search_ = Search{file, std::move(layout)};
}

// Looks at the last build's records alone; one made by record_spliced() in this build is not found
// until the next.
std::optional<BuildCache::Spliced> BuildCache::spliced(std::string_view rel, const fs::FileIdentity& file) const {
  auto it = old_spliced_.find(rel);
  if (it == old_spliced_.end() || !(it->second.file == file)) return std::nullopt;
  return it->second.record;
}

void BuildCache::record_spliced(std::string rel, const fs::FileIdentity& file, Spliced record) {
  std::lock_guard guard(*lock_);
  ++generation_;
  new_spliced_.insert_or_assign(std::move(rel), Splice{file, std::move(record)});
}

// Unlike spliced(), this also finds what the current build has recorded, and prefers it when the
// copy's identity matches.
std::optional<BuildCache::Pieces> BuildCache::pieces(std::string_view rel, const fs::FileIdentity& copy) const {
  return made_or_last(
      *lock_, new_pieces_, old_pieces_, rel, [&](const PackedCopy& p) { return p.copy == copy; },
      [](const PackedCopy& p) { return p.pieces; });
}

void BuildCache::record_pieces(std::string rel, const fs::FileIdentity& copy, Pieces pieces) {
  std::lock_guard guard(*lock_);
  new_pieces_.insert_or_assign(std::move(rel), PackedCopy{copy, std::move(pieces)});
}

void BuildCache::keep_pieces(std::string_view rel, const fs::FileIdentity& copy) {
  auto it = old_pieces_.find(rel);
  if (it == old_pieces_.end() || !(it->second.copy == copy)) return;
  std::lock_guard guard(*lock_);
  // try_emplace leaves an entry this build has already recorded in place, so older pieces cannot
  // replace newer ones.
  new_pieces_.try_emplace(it->first, it->second);
}

// The key must match exactly, else the caller has to build the table afresh.
std::optional<LinkTable> BuildCache::links(std::string_view key) const {
  if (!old_links_ || old_links_->key != key) return std::nullopt;
  return old_links_->table;
}

void BuildCache::record_links(std::string key, LinkTable table) {
  std::lock_guard guard(*lock_);
  ++generation_;
  new_links_ = Links{std::move(key), std::move(table)};
}

// The pointer leads into old_facts_ and is read without the lock: it is no longer good once
// keep_facts() has moved that entry.
const BuildCache::PageFacts* BuildCache::kept_facts(std::string_view path, std::string_view stamp) const {
  auto it = old_facts_.find(path);
  return it == old_facts_.end() || it->second.stamp != stamp ? nullptr : &it->second.facts;
}

std::optional<BuildCache::PageFacts> BuildCache::facts(std::string_view path, std::string_view stamp) const {
  const PageFacts* kept = kept_facts(path, stamp);
  return kept ? std::optional(*kept) : std::nullopt;
}

// Copies the digest alone, sparing the frontmatter and description that facts() would copy with
// it.
std::optional<std::string> BuildCache::fact_digest(std::string_view path, std::string_view stamp) const {
  const PageFacts* kept = kept_facts(path, stamp);
  return kept ? std::optional(kept->digest) : std::nullopt;
}

// Moves the facts out of the last build's map, so facts() and fact_digest() no longer find these
// paths; do the lookups first.
void BuildCache::keep_facts(const std::vector<std::string_view>& paths) {
  std::lock_guard guard(*lock_);
  ++generation_;
  move_over(old_facts_, new_facts_, paths);
}

void BuildCache::record_facts(std::string path, std::string stamp, PageFacts facts) {
  std::lock_guard guard(*lock_);
  ++generation_;
  new_facts_.insert_or_assign(std::move(path), Facts{std::move(stamp), std::move(facts)});
}

// Fills only the sections asked for and leaves the other strings untouched, which lets save() add
// the pass sections to those made ahead.
void BuildCache::make_sections(std::array<std::string, kSections>& sections, bool pass_sections,
                               bool other_sections) const {
  // The sections a Brotli pass changes: the copies and their pieces.
  constexpr std::array<bool, kSections> kPassSections = {false, true, false, false, true, false, false};
  {
    // Held by this thread until the sections are done; the workers read the maps under it without
    // locking themselves. Record and keep calls wait meanwhile.
    std::shared_lock guard(*lock_);
    // The order here, in load()'s readers and in kPassSections must agree. A change to the layout
    // also needs a different kMagic, or load() would take a file in the former layout for its own.
    const std::array<std::function<void(Out&)>, kSections> writers = {
        [&](Out& w) {
          w.u64(new_pages_.size());
          for (const auto& [slug, page] : new_pages_) {
            w.text(slug);
            w.text(page.key);
            w.u64(page.files.size());
            for (const auto& [rel, stamp] : page.files) {
              w.text(rel);
              w.stamp(stamp);
            }
          }
        },
        [&](Out& w) {
          w.u64(new_copies_.size());
          for (const auto& [rel, c] : new_copies_) {
            w.text(rel);
            w.stamp(c.file);
            w.stamp(c.copy);
          }
        },
        [&](Out& w) {
          w.u64(new_search_ ? 1 : 0);
          if (!new_search_) return;
          w.stamp(new_search_->file);
          w.u64(new_search_->layout.df_offset);
          w.u64(new_search_->layout.df_length);
          w.u64(new_search_->layout.docs.size());
          for (const auto& d : new_search_->layout.docs) {
            w.text(d.key);
            w.u64(d.offset);
            w.u64(d.length);
            w.u64(d.dl);
          }
        },
        [&](Out& w) {
          w.u64(new_spliced_.size());
          for (const auto& [rel, sp] : new_spliced_) {
            w.text(rel);
            w.stamp(sp.file);
            w.text(sp.record.key);
            w.u64(sp.record.offset);
            w.u64(sp.record.length);
            w.u64(sp.record.figures.size());
            for (std::uint64_t f : sp.record.figures) w.u64(f);
          }
        },
        [&](Out& w) {
          w.u64(new_pieces_.size());
          for (const auto& [rel, pc] : new_pieces_) {
            w.text(rel);
            w.stamp(pc.copy);
            w.u64(pc.pieces.quality);
            w.u64(pc.pieces.window);
            w.u64(pc.pieces.pieces.size());
            for (const PackedPiece& p : pc.pieces.pieces) {
              w.text(p.digest);
              w.u64(p.offset);
              w.u64(p.packed_offset);
              w.u64(p.packed_length);
              w.u64(p.length);
            }
            w.u64(pc.pieces.places.size());
            for (std::uint64_t at : pc.pieces.places) w.u64(at);
          }
        },
        [&](Out& w) {
          w.u64(new_links_ ? 1 : 0);
          if (!new_links_) return;
          w.text(new_links_->key);
          w.text(new_links_->table.digest);
          w.u64(new_links_->table.entries.size());
          for (const auto& e : new_links_->table.entries)
            for (const std::string& part : e) w.text(part);
        },
        [&](Out& w) {
          w.u64(new_facts_.size());
          for (const auto& [path, f] : new_facts_) {
            w.text(path);
            w.text(f.stamp);
            w.text(f.facts.digest);
            w.text(f.facts.frontmatter);
            w.text(f.facts.description);
          }
        },
    };
    parallel_for(kSections, usable_cores(), [&](std::size_t k) {
      // With pass_sections false and other_sections true, as prepare_save() calls it, sections 1
      // and 4 are skipped and 0, 2, 3, 5 and 6 are made.
      if (kPassSections[k] ? !pass_sections : !other_sections) return;
      Out w;
      writers[k](w);
      sections[k] = w.take();
    });
  }
}

void BuildCache::prepare_save() {
  auto ahead = std::make_unique<Ahead>();
  {
    std::shared_lock guard(*lock_);
    // Noted before the sections are made. If a page is recorded in between, the counter goes from,
    // say, 5 to 6 while this keeps 5, and save() makes the sections again; noting it afterwards
    // could hide a change they lack.
    ahead->generation = generation_;
  }
  // Called without the lock, as make_sections() takes it itself and a shared_mutex must not be
  // locked twice by one thread.
  make_sections(ahead->sections, false, true);
  std::lock_guard guard(*lock_);
  ahead_ = std::move(ahead);
}

Status BuildCache::save(const std::string& file) const {
  std::array<std::string, kSections> sections;
  bool others_made = false;
  {
    std::lock_guard guard(*lock_);
    // Equal generations mean that no page, search, splice, link or fact entry has changed since
    // prepare_save(), so its sections can be moved out as they are.
    if (ahead_ && ahead_->generation == generation_) {
      sections = std::move(ahead_->sections);
      others_made = true;
    }
    // Dropped whether used or outdated: its strings may have been moved from, so a second save()
    // must make every section itself.
    ahead_.reset();
  }
  // The copies and pieces are always made now, as they may have changed without raising
  // generation_.
  make_sections(sections, true, !others_made);
  Out head;
  head.raw(kMagic);
  // load() finds where each section starts by adding up these lengths, so all sections must be
  // finished before the head is written.
  for (const std::string& section : sections) head.u64(section.size());
  const std::string head_bytes = head.take();
  fs::WriteOptions options;
  // A cache that is lost or cut short costs only a fuller rebuild, as load() then returns an empty
  // one.
  options.durable = false;
  return fs::write_file_atomic_pieces(
      file,
      [&](const fs::PieceSink& sink) -> Status {
        // Head and sections go to the sink one after another, without being joined into one large
        // string; the first failure ends the write and is returned.
        if (Status s = sink(head_bytes); !s) return s;
        for (const std::string& section : sections)
          if (Status s = sink(section); !s) return s;
        return {};
      },
      options);
}

}  // namespace skav::site
