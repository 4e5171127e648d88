#include "site/build_cache.hpp"

#include "base/json/json.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace skav::site {

namespace {

constexpr std::string_view kFormat = "skav-site-cache";
constexpr std::uint64_t kVersion = 1;
// Far more than any vault has pages: a larger file is not ours.
constexpr std::size_t kMaxCacheBytes = 512u << 20;

void write_stamp(json::Writer& w, const fs::FileIdentity& s) {
  w.unsigned_integer(s.size);
  w.unsigned_integer(s.device);
  w.unsigned_integer(s.inode);
  w.integer(s.mtime_sec);
  w.unsigned_integer(s.mtime_nsec);
  w.integer(s.ctime_sec);
  w.unsigned_integer(s.ctime_nsec);
}

constexpr std::size_t kStampFields = 7;

bool read_u64(const json::Value& v, std::uint64_t& out) {
  if (v.kind() == json::Value::Kind::U64) {
    out = v.as_u64();
    return true;
  }
  return false;
}
bool read_i64(const json::Value& v, std::int64_t& out) {
  if (v.kind() == json::Value::Kind::I64) {
    out = v.as_i64();
    return true;
  }
  if (v.kind() == json::Value::Kind::U64 && v.as_u64() <= std::uint64_t(INT64_MAX)) {
    out = std::int64_t(v.as_u64());
    return true;
  }
  return false;
}

// Seven numbers of `a` from `at`.
bool read_stamp(const json::Value::Array& a, std::size_t at, fs::FileIdentity& s) {
  if (a.size() < at + kStampFields) return false;
  std::uint64_t mns = 0, cns = 0;
  if (!read_u64(a[at], s.size) || !read_u64(a[at + 1], s.device) || !read_u64(a[at + 2], s.inode) ||
      !read_i64(a[at + 3], s.mtime_sec) || !read_u64(a[at + 4], mns) || !read_i64(a[at + 5], s.ctime_sec) ||
      !read_u64(a[at + 6], cns) || mns >= 1'000'000'000 || cns >= 1'000'000'000)
    return false;
  s.mtime_nsec = std::uint32_t(mns);
  s.ctime_nsec = std::uint32_t(cns);
  return true;
}

// Only looked at, never written through, so the path needs no check
// beyond its own form.
std::optional<fs::FileIdentity> stamp_of(const OutputDir& out, std::string_view rel) {
  if (!is_safe_output_path(rel)) return std::nullopt;
  std::string path = out.root();
  if (!path.empty() && path.back() != '/') path += '/';
  path += rel;
  return fs::file_identity(path);
}

}  // namespace

BuildCache::BuildCache(BuildCache&&) noexcept = default;
BuildCache& BuildCache::operator=(BuildCache&&) noexcept = default;
BuildCache::~BuildCache() = default;

BuildCache BuildCache::load(const OutputDir& out) {
  BuildCache cache;
  cache.out_ = &out;
  auto path = out.path_of(kBuildCacheFile);
  if (!path) return cache;
  auto id = fs::file_identity(*path);
  if (!id || id->size > kMaxCacheBytes) return cache;
  auto head = fs::read_file(*path);
  if (!head || head->size() > kMaxCacheBytes) return cache;
  auto doc = json::from_text<json::Value>(*head);
  if (!doc || !doc->is_object()) return cache;
  const json::Value* format = doc->find("format");
  const json::Value* version = doc->find("version");
  if (!format || !format->is_string() || format->as_string() != kFormat || !version ||
      version->kind() != json::Value::Kind::U64 || version->as_u64() != kVersion)
    return cache;
  // An entry that does not read as one of ours is left out; the rest stand.
  if (const json::Value* pages = doc->find("pages"); pages && pages->is_object()) {
    for (const auto& [slug, entry] : pages->as_object()) {
      const json::Value* key = entry.find("key");
      const json::Value* files = entry.find("files");
      if (!key || !key->is_string() || !files || !files->is_array()) continue;
      Page page{.key = key->as_string(), .files = {}};
      bool ok = true;
      for (const json::Value& f : files->as_array()) {
        if (!f.is_array() || f.as_array().empty() || !f.as_array()[0].is_string() ||
            !is_safe_output_path(f.as_array()[0].as_string())) {
          ok = false;
          break;
        }
        fs::FileIdentity stamp;
        if (!read_stamp(f.as_array(), 1, stamp)) {
          ok = false;
          break;
        }
        page.files.emplace_back(f.as_array()[0].as_string(), stamp);
      }
      if (ok) cache.old_pages_.insert_or_assign(slug, std::move(page));
    }
  }
  if (const json::Value* search = doc->find("search"); search && search->is_object()) {
    const json::Value* file = search->find("file");
    const json::Value* df = search->find("df");
    const json::Value* docs = search->find("docs");
    Search record;
    bool ok = file && file->is_array() && read_stamp(file->as_array(), 0, record.file) && df && df->is_array() &&
              df->as_array().size() == 2 && read_u64(df->as_array()[0], record.layout.df_offset) &&
              read_u64(df->as_array()[1], record.layout.df_length) && docs && docs->is_array();
    if (ok) {
      record.layout.docs.reserve(docs->as_array().size());
      for (const json::Value& d : docs->as_array()) {
        SearchIndexLayout::Doc entry;
        if (!d.is_array() || d.as_array().size() != 4 || !d.as_array()[0].is_string() ||
            !read_u64(d.as_array()[1], entry.offset) || !read_u64(d.as_array()[2], entry.length) ||
            !read_u64(d.as_array()[3], entry.dl)) {
          ok = false;
          break;
        }
        entry.key = d.as_array()[0].as_string();
        record.layout.docs.push_back(std::move(entry));
      }
    }
    if (ok) cache.old_search_ = std::move(record);
  }
  if (const json::Value* spliced = doc->find("spliced"); spliced && spliced->is_object()) {
    for (const auto& [rel, entry] : spliced->as_object()) {
      Splice s;
      if (!is_safe_output_path(rel) || !entry.is_array() || entry.as_array().size() != kStampFields + 4 ||
          !read_stamp(entry.as_array(), 0, s.file) || !entry.as_array()[kStampFields].is_string() ||
          !read_u64(entry.as_array()[kStampFields + 1], s.record.offset) ||
          !read_u64(entry.as_array()[kStampFields + 2], s.record.length) ||
          !entry.as_array()[kStampFields + 3].is_array())
        continue;
      bool ok = true;
      for (const json::Value& f : entry.as_array()[kStampFields + 3].as_array()) {
        std::uint64_t v = 0;
        ok = ok && read_u64(f, v);
        s.record.figures.push_back(v);
      }
      if (!ok) continue;
      s.record.key = entry.as_array()[kStampFields].as_string();
      cache.old_spliced_.insert_or_assign(rel, std::move(s));
    }
  }
  if (const json::Value* copies = doc->find("brotli"); copies && copies->is_object()) {
    for (const auto& [rel, entry] : copies->as_object()) {
      Copy c;
      if (!is_safe_output_path(rel) || !entry.is_array() || !read_stamp(entry.as_array(), 0, c.file) ||
          !read_stamp(entry.as_array(), kStampFields, c.copy))
        continue;
      cache.old_copies_.insert_or_assign(rel, c);
    }
  }
  return cache;
}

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

void BuildCache::keep_page(std::string_view slug) {
  auto it = old_pages_.find(slug);
  if (it == old_pages_.end()) return;
  std::lock_guard guard(*lock_);
  new_pages_.insert_or_assign(it->first, it->second);
}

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
  new_pages_.insert_or_assign(std::move(slug), std::move(page));
}

std::optional<std::uint64_t> BuildCache::brotli_fresh(std::string_view rel, const fs::FileIdentity& file,
                                                      const fs::FileIdentity& copy) const {
  {
    // Made earlier in this build.
    std::lock_guard guard(*lock_);
    if (auto now = new_copies_.find(rel); now != new_copies_.end() && now->second.file == file && now->second.copy == copy)
      return copy.size;
  }
  auto it = old_copies_.find(rel);
  if (it == old_copies_.end() || !(it->second.file == file) || !(it->second.copy == copy)) return std::nullopt;
  return copy.size;
}

void BuildCache::record_brotli(std::string rel, const fs::FileIdentity& file, const fs::FileIdentity& copy) {
  std::lock_guard guard(*lock_);
  new_copies_.insert_or_assign(std::move(rel), Copy{file, copy});
}

const SearchIndexLayout* BuildCache::search_layout(const fs::FileIdentity& file) const {
  if (!old_search_ || !(old_search_->file == file)) return nullptr;
  return &old_search_->layout;
}

void BuildCache::record_search(const fs::FileIdentity& file, SearchIndexLayout layout) {
  std::lock_guard guard(*lock_);
  new_search_ = Search{file, std::move(layout)};
}

std::optional<BuildCache::Spliced> BuildCache::spliced(std::string_view rel, const fs::FileIdentity& file) const {
  auto it = old_spliced_.find(rel);
  if (it == old_spliced_.end() || !(it->second.file == file)) return std::nullopt;
  return it->second.record;
}

void BuildCache::record_spliced(std::string rel, const fs::FileIdentity& file, Spliced record) {
  std::lock_guard guard(*lock_);
  new_spliced_.insert_or_assign(std::move(rel), Splice{file, std::move(record)});
}

Status BuildCache::save(const OutputDir& out) const {
  json::Writer w(json::Layout::Compact);
  w.begin_object();
  w.key("format");
  w.string(kFormat);
  w.key("version");
  w.unsigned_integer(kVersion);
  w.key("pages");
  w.begin_object();
  {
    std::lock_guard guard(*lock_);
    for (const auto& [slug, page] : new_pages_) {
      w.key(slug);
      w.begin_object();
      w.key("key");
      w.string(page.key);
      w.key("files");
      w.begin_array();
      for (const auto& [rel, stamp] : page.files) {
        w.begin_array();
        w.string(rel);
        write_stamp(w, stamp);
        w.end_array();
      }
      w.end_array();
      w.end_object();
    }
    w.end_object();
    w.key("brotli");
    w.begin_object();
    for (const auto& [rel, c] : new_copies_) {
      w.key(rel);
      w.begin_array();
      write_stamp(w, c.file);
      write_stamp(w, c.copy);
      w.end_array();
    }
    w.end_object();
    if (new_search_) {
      w.key("search");
      w.begin_object();
      w.key("file");
      w.begin_array();
      write_stamp(w, new_search_->file);
      w.end_array();
      w.key("df");
      w.begin_array();
      w.unsigned_integer(new_search_->layout.df_offset);
      w.unsigned_integer(new_search_->layout.df_length);
      w.end_array();
      w.key("docs");
      w.begin_array();
      for (const auto& d : new_search_->layout.docs) {
        w.begin_array();
        w.string(d.key);
        w.unsigned_integer(d.offset);
        w.unsigned_integer(d.length);
        w.unsigned_integer(d.dl);
        w.end_array();
      }
      w.end_array();
      w.end_object();
    }
    w.key("spliced");
    w.begin_object();
    for (const auto& [rel, sp] : new_spliced_) {
      w.key(rel);
      w.begin_array();
      write_stamp(w, sp.file);
      w.string(sp.record.key);
      w.unsigned_integer(sp.record.offset);
      w.unsigned_integer(sp.record.length);
      w.begin_array();
      for (std::uint64_t f : sp.record.figures) w.unsigned_integer(f);
      w.end_array();
      w.end_array();
    }
  }
  w.end_object();
  w.end_object();
  if (w.failed()) return fail("writing the build cache");
  // Not one of the site's files: written beside them, never counted.
  auto path = out.path_of(kBuildCacheFile);
  if (!path) return fail(std::move(path.error()));
  fs::WriteOptions options;
  options.durable = false;
  return fs::write_file_atomic(*path, w.take(), options);
}

}  // namespace skav::site
