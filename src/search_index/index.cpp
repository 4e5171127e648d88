#include "search_index/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <exception>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <xapian.h>

#include "base/fs/confined.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/parallel.hpp"
#include "base/text/utf8.hpp"
#include "search_index/analyzer.hpp"
#include "search_index/query_parser.hpp"
#include "types/state_dir.hpp"

namespace skav::search_index {

namespace {

// Glass writes this file when it creates a database; its presence means an
// index exists in the directory.
constexpr const char* kVersionFile = "iamglass";
// An index built in parts keeps them side by side as shards instead of
// merging them: this file holds their count, and shard i is the database
// in the subdirectory named i. Document n of the whole is document
// (n - 1) / count + 1 of shard (n - 1) % count, which is how the library
// numbers several databases read as one, so every document keeps its id
// and every query its answers. Without the file the directory is one
// database.
constexpr const char* kShardsFile = "shards";
constexpr std::size_t kMaxShards = 256;
// The schema lives in the database's metadata: one field name per line.
constexpr const char* kSchemaKey = "skav.schema";
constexpr const char* kSchemaText = "page_name\npath\nbody\n";
// The analysis and document layout the documents were made with; documents
// of another format are all made anew.
constexpr const char* kFormatKey = "skav.format";
constexpr const char* kFormatText = "3";
// The state of the records of the last complete build (state_of).
constexpr const char* kStateKey = "skav.state";
// The value slot of a document's fingerprint (fingerprint_of), beyond the
// slots of the schema's fields.
constexpr Xapian::valueno kFingerprintSlot = 16;
// Term prefix of the exact page name; body terms carry no prefix and are
// lower case, so they never start with an upper-case letter.
constexpr std::string_view kPageNamePrefix = "XP";
constexpr std::string_view kLongPageNamePrefix = "XH";
// Glass refuses terms longer than 245 bytes.
constexpr std::size_t kMaxTermBytes = 245;

std::string join(std::string_view root, std::string_view rel) {
  std::string out(root);
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::uint64_t fnv1a64(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The exact-name term. A name too long for a term is kept by a prefix of
// it and a hash of the whole, which tells long names apart in practice.
std::string page_name_term(std::string_view name) {
  if (kPageNamePrefix.size() + name.size() <= kMaxTermBytes) {
    std::string t(kPageNamePrefix);
    t += name;
    return t;
  }
  std::string t(kLongPageNamePrefix);
  t += name.substr(0, 200);
  t += fmt::format("\x1f{:016x}", fnv1a64(name));
  return t;
}

// The description of whatever a library call threw.
std::string describe(const Xapian::Error& e) { return e.get_description(); }

Error library_error(const Xapian::Error& e, std::string context) {
  return Error(describe(e)).context(std::move(context));
}

Error std_error(const std::exception& e, std::string context) {
  return Error(e.what()).context(std::move(context));
}

// Stored values: page name and path live in value slots, which a query
// reads without touching the rest of the document. The body is indexed
// only: no query reads it back (results are shown from the page itself),
// so it is not stored.
void store(Xapian::Document& doc, Field field, const FieldHandles& fields, const std::string& value) {
  if (field != fields.body) doc.add_value(field.slot, value);
}

// The fields a schema text names, one a line.
Schema schema_of(std::string_view text) {
  Schema schema;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) schema.fields.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return schema;
}

Schema read_schema(const Xapian::Database& db) { return schema_of(db.get_metadata(kSchemaKey)); }

Xapian::Query body_clause(const QueryClause& c) {
  if (c.terms.size() == 1) return Xapian::Query(c.terms.front());
  // Words dropped by the analysis leave gaps in the positions; the window
  // spans them so the phrase still matches the text it came from.
  const auto window = static_cast<Xapian::termcount>(c.positions.back() - c.positions.front() + 1);
  return Xapian::Query(Xapian::Query::OP_PHRASE, c.terms.begin(), c.terms.end(), window);
}

Xapian::Query clause_query(const QueryClause& c) {
  if (c.field == QueryClause::Field::PageName) return Xapian::Query(page_name_term(c.terms.front()));
  return body_clause(c);
}

Xapian::Query combine(Xapian::Query::op op, const std::vector<Xapian::Query>& parts) {
  if (parts.size() == 1) return parts.front();
  return Xapian::Query(op, parts.begin(), parts.end());
}

// Should clauses are alternatives; with required clauses present they only
// add to the score; excluded clauses remove documents.
Xapian::Query build_query(const ParsedQuery& parsed) {
  std::vector<Xapian::Query> should, must, must_not;
  for (const QueryClause& c : parsed.clauses) {
    switch (c.occur) {
      case Occur::Should: should.push_back(clause_query(c)); break;
      case Occur::Must: must.push_back(clause_query(c)); break;
      case Occur::MustNot: must_not.push_back(clause_query(c)); break;
    }
  }
  Xapian::Query positive;
  if (!must.empty() && !should.empty()) {
    positive = Xapian::Query(Xapian::Query::OP_AND_MAYBE, combine(Xapian::Query::OP_AND, must),
                             combine(Xapian::Query::OP_OR, should));
  } else if (!must.empty()) {
    positive = combine(Xapian::Query::OP_AND, must);
  } else if (!should.empty()) {
    positive = combine(Xapian::Query::OP_OR, should);
  } else {
    return Xapian::Query();  // matches nothing
  }
  if (must_not.empty()) return positive;
  return Xapian::Query(Xapian::Query::OP_AND_NOT, positive, combine(Xapian::Query::OP_OR, must_not));
}

// The largest version file the library reads whole; its real size is a
// few hundred bytes. The tables are read a block at a time.
constexpr std::uint64_t kMaxVersionFile = std::uint64_t{1} << 20;

// Every file of a database directory, looked at (lstat) before the library
// opens any of them: one that is not a regular file (a FIFO would hold its
// open() for ever) or an oversized version file is damage, found here
// rather than waited on. Subdirectories are shards or parts, checked on
// their own.
Status check_database_files(const std::string& dir) {
  auto entries = fs::list_dir(dir);
  if (!entries) {
    if (entries.error().code == ENOENT) return {};  // the library says what is missing
    return fail(entries.error().error().context(fmt::format("listing {}", dir)));
  }
  for (const fs::DirEntry& e : *entries) {
    const std::string path = join(dir, e.name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path));
    if (e.name == kVersionFile && static_cast<std::uint64_t>(st.st_size) > kMaxVersionFile)
      return fail(fmt::format("{} is larger than {} bytes", path, kMaxVersionFile));
  }
  return {};
}

// The same, as the library's own report of a damaged database, so that
// readers and the writer treat it as they treat one the library found.
void require_database_files(const std::string& dir) {
  if (Status s = check_database_files(dir); !s) throw Xapian::DatabaseCorruptError(s.error().message());
}

// The databases an index directory holds, in shard order.
Result<std::vector<std::string>> database_dirs_in(const std::string& dir) {
  if (Status s = check_database_files(dir); !s) return fail(std::move(s.error()));
  // The count in decimal and a line break.
  auto text = fs::read_state_file(join(dir, kShardsFile), 16);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::vector<std::string>{dir};
  const std::string& t = **text;
  std::size_t count = 0;
  const auto [end, failed] = std::from_chars(t.data(), t.data() + t.size(), count);
  if (failed != std::errc() || end + 1 != t.data() + t.size() || *end != '\n' || count == 0 || count > kMaxShards)
    return fail(fmt::format("invalid shard list in {}", join(dir, kShardsFile)));
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(join(dir, std::to_string(i)));
  return out;
}

// The index in `dir` as one database for reading, or its first shard
// alone, which holds the metadata; throws as the library does. Naming the
// backend keeps the library from following stub files, which could point
// it at other databases or programs.
Xapian::Database open_reader(const std::string& dir, bool first_shard_only = false,
                             std::vector<Xapian::Database>* shards = nullptr) {
  auto dirs = database_dirs_in(dir);
  if (!dirs) throw Xapian::DatabaseCorruptError(dirs.error().report());
  for (const std::string& d : *dirs) require_database_files(d);
  if (dirs->size() == 1 || first_shard_only) {
    Xapian::Database db(dirs->front(), Xapian::DB_BACKEND_GLASS);
    if (shards != nullptr) shards->assign(1, db);
    return db;
  }
  Xapian::Database db;
  for (const std::string& d : *dirs) {
    Xapian::Database shard(d, Xapian::DB_BACKEND_GLASS);
    db.add_database(shard);
    if (shards != nullptr) shards->push_back(std::move(shard));
  }
  return db;
}

// Below this many matches their values are read on one thread.
constexpr std::size_t kMatchesPerThread = 512;

// The path and page name of each match, from the value streams of the
// shards the matches lie in, a forward walk per slot and shard, the shards
// side by side. `shards` are the databases `db` reads as one: each is
// walked by one thread alone, and neither they nor `db` are copied while
// the threads run (the library's handles count their owners unlocked).
void read_match_values(const std::vector<Xapian::Database>& shards, const Xapian::MSet& mset,
                       const FieldHandles& fields, Crew* crew, std::vector<IndexMatch>& out) {
  const std::size_t count = shards.size();
  // Document n of the whole is document (n - 1) / count + 1 of shard
  // (n - 1) % count.
  std::vector<std::vector<std::pair<Xapian::docid, std::size_t>>> by_shard(count);
  for (auto it = mset.begin(); it != mset.end(); ++it) {
    const Xapian::docid n = *it;
    by_shard[(n - 1) % count].emplace_back(static_cast<Xapian::docid>((n - 1) / count + 1), out.size());
    out.push_back(IndexMatch{{}, {}, it.get_weight()});
  }
  std::vector<std::exception_ptr> failed(count);
  const auto read_shard = [&](std::size_t s) {
    try {
      auto& ids = by_shard[s];
      std::sort(ids.begin(), ids.end());
      for (const auto& [slot, field] : {std::pair{fields.path.slot, &IndexMatch::path},
                                        std::pair{fields.page_name.slot, &IndexMatch::page_name}}) {
        Xapian::ValueIterator v = shards[s].valuestream_begin(slot);
        const Xapian::ValueIterator end = shards[s].valuestream_end(slot);
        for (const auto& [id, at] : ids) {
          if (v == end) break;
          if (v.get_docid() < id) v.skip_to(id);
          if (v != end && v.get_docid() == id) out[at].*field = *v;
        }
      }
    } catch (...) {
      failed[s] = std::current_exception();
    }
  };
  const unsigned threads = out.size() < kMatchesPerThread ? 1u : static_cast<unsigned>(std::min<std::size_t>(count, usable_cores()));
  if (crew != nullptr) crew->parallel_for(count, threads, read_shard);
  else parallel_for(count, threads, read_shard);
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
}

Result<SearchIndex> make_handle(std::string dir, Schema schema) {
  auto fields = resolve_fields(schema);
  if (!fields) return fail(std::move(fields.error()));
  return SearchIndex{std::move(dir), std::move(schema), *fields};
}

}  // namespace

std::string index_dir(std::string_view vault_root) { return join(types::state_dir(std::string(vault_root)), "search"); }

Result<std::vector<std::string>> database_dirs(std::string_view vault_root) {
  return database_dirs_in(index_dir(vault_root));
}

Result<FieldHandles> resolve_fields(const Schema& schema) {
  auto find = [&](std::string_view name) -> Result<Field> {
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      if (schema.fields[i] == name) return Field{static_cast<std::uint32_t>(i)};
    }
    return fail(fmt::format("field '{}' missing from search schema", name));
  };
  FieldHandles out;
  auto page_name = find("page_name");
  if (!page_name) return fail(std::move(page_name.error()));
  auto path = find("path");
  if (!path) return fail(std::move(path.error()));
  auto body = find("body");
  if (!body) return fail(std::move(body.error()));
  return FieldHandles{*page_name, *path, *body};
}

std::vector<std::string_view> prose_slices(std::string_view text, const std::vector<ByteRange>& ranges) {
  std::vector<std::string_view> out;
  out.reserve(ranges.size());
  for (const auto& [start, end] : ranges) {
    if (start >= text.size() || end <= start) {
      out.emplace_back();
      continue;
    }
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

Result<std::optional<SearchIndex>> open_existing(std::string_view vault_root) {
  std::string dir = index_dir(vault_root);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::optional<SearchIndex>();
  const std::string context = fmt::format("opening search index at {}", dir);
  if (!S_ISDIR(st.st_mode)) return fail(Error::from_errno(ENOTDIR).context(context));
  Schema schema;
  std::size_t documents = 0;
  try {
    const Xapian::Database db = open_reader(dir);
    schema = read_schema(db);
    documents = db.get_doccount();
  } catch (const Xapian::Error& e) {
    return fail(library_error(e, context));
  } catch (const std::exception& e) {
    return fail(std_error(e, context));
  }
  auto handle = make_handle(std::move(dir), std::move(schema));
  if (!handle) return fail(std::move(handle.error()));
  handle->documents = documents;
  return std::optional<SearchIndex>(std::move(*handle));
}

namespace {

// The writer's side of one build: the open database, and whether it was
// created by this build.
struct Writer {
  std::optional<Xapian::WritableDatabase> db;  // all shards as one
  // Each shard on its own: transactions are begun and committed shard by
  // shard, the first shard, which holds the metadata, last.
  std::vector<Xapian::WritableDatabase> shards;
  SearchIndex handle;
};

enum class OpenFailure : std::uint8_t { None, Lock, Damaged, Other };

Result<Writer> open_writer(const std::string& dir, OpenFailure& why) {
  why = OpenFailure::None;
  // The index is written only into a directory of its own, never through a
  // link to somewhere else.
  if (struct stat st {}; ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    why = OpenFailure::Other;
    return fail(Error("it is a symbolic link").context(fmt::format("creating search index directory {}", dir)));
  }
  if (auto made = fs::create_dirs(dir); !made) {
    why = OpenFailure::Other;
    return fail(std::move(made.error()).context(fmt::format("creating search index directory {}", dir)));
  }
  Writer w;
  // Opening the database for writing takes the directory's writer lock.
  const bool sharded = path_exists(join(dir, kShardsFile));
  const bool existing = sharded || path_exists(join(dir, kVersionFile));
  const std::string context =
      existing ? fmt::format("opening existing search index at {}", dir) : fmt::format("creating search index at {}", dir);
  std::vector<std::string> dirs{dir};
  if (sharded) {
    auto listed = database_dirs_in(dir);
    if (!listed) {
      why = OpenFailure::Damaged;
      return fail(std::move(listed.error()).context(context));
    }
    dirs = std::move(*listed);
  }
  try {
    if (existing) {
      for (const std::string& d : dirs) {
        require_database_files(d);
        w.shards.emplace_back(d, Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS);
      }
    } else {
      // The schema goes in at once, so that a first build which stops early
      // still leaves a valid, empty index. That commit does not wait for
      // the disk (a build from nothing replaces the empty index whole, and
      // a damaged one is built anew); the build's own commits do.
      {
        Xapian::WritableDatabase made(dir, Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS | Xapian::DB_NO_SYNC);
        made.set_metadata(kSchemaKey, kSchemaText);
        made.commit();
      }
      w.shards.emplace_back(dir, Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS);
    }
    if (w.shards.size() == 1) {
      w.db.emplace(w.shards.front());
    } else {
      w.db.emplace();
      for (const Xapian::WritableDatabase& shard : w.shards) w.db->add_database(shard);
    }
  } catch (const Xapian::DatabaseLockError& e) {
    why = OpenFailure::Lock;
    return fail(library_error(e, "creating index writer"));
  } catch (const Xapian::Error& e) {
    why = existing ? OpenFailure::Damaged : OpenFailure::Other;
    return fail(library_error(e, context));
  } catch (const std::exception& e) {
    why = OpenFailure::Other;
    return fail(std_error(e, context));
  }
  Schema schema;
  try {
    schema = read_schema(*w.db);
  } catch (const Xapian::Error& e) {
    why = OpenFailure::Damaged;
    return fail(library_error(e, fmt::format("opening existing search index at {}", dir)));
  }
  auto handle = make_handle(dir, schema);
  if (!handle) {
    // An index of another schema is not ours to replace.
    why = OpenFailure::Other;
    return fail(std::move(handle.error()));
  }
  w.handle = std::move(*handle);
  return w;
}

// The stored documents by path: the one document of each path with its
// fingerprint, and every other document (a second one of a path, one of
// an older format) to delete.
struct Present {
  struct Doc {
    Xapian::docid id = 0;
    std::string fingerprint;
    bool claimed = false;
  };
  std::unordered_map<std::string, Doc> by_path;
  std::vector<Xapian::docid> stray;
};

Present present_documents(Xapian::WritableDatabase& db, const FieldHandles& fields, bool fresh_format) {
  Present out;
  std::unordered_map<Xapian::docid, std::string> fingerprints;
  for (auto it = db.valuestream_begin(kFingerprintSlot); it != db.valuestream_end(kFingerprintSlot); ++it)
    fingerprints.emplace(it.get_docid(), *it);
  std::unordered_map<Xapian::docid, std::string> paths;
  for (auto it = db.valuestream_begin(fields.path.slot); it != db.valuestream_end(fields.path.slot); ++it)
    paths.emplace(it.get_docid(), *it);
  std::unordered_set<std::string> doubled;
  for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
    const Xapian::docid id = *it;
    const auto path = paths.find(id);
    const auto fp = fingerprints.find(id);
    if (!fresh_format || path == paths.end() || fp == fingerprints.end()) {
      out.stray.push_back(id);
      continue;
    }
    auto [slot, added] = out.by_path.emplace(path->second, Present::Doc{id, fp->second});
    if (!added) {
      out.stray.push_back(id);
      doubled.insert(path->second);
    }
  }
  for (const std::string& p : doubled) {
    out.stray.push_back(out.by_path[p].id);
    out.by_path.erase(p);
  }
  return out;
}

// The scratch directory of a build from nothing, beside the index. Only
// the holder of the index's writer lock uses it, so whatever is found
// there is a leftover of a build that stopped and is removed.
std::string scratch_dir(const std::string& dir) { return dir + ".build"; }

Status clear_scratch(const std::string& scratch) {
  if (struct stat st {}; ::lstat(scratch.c_str(), &st) != 0) return {};
  if (Status removed = fs::remove_tree(scratch); !removed)
    return fail(std::move(removed.error()).context(fmt::format("removing search index directory {}", scratch)));
  return {};
}

// Puts the directory `fresh` where `dir` is in one step, so that a reader
// sees either the old index or the new one; the old one ends up at
// `fresh`. Where the file system cannot swap, two renames do, leaving a
// moment with no index, which readers take as one still to be built.
Status swap_in(const std::string& fresh, const std::string& dir, const std::string& aside) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS)
    return fail(Error::from_errno(errno).context(fmt::format("replacing search index at {}", dir)));
  const auto failed = [&] { return fail(Error::from_errno(errno).context(fmt::format("replacing search index at {}", dir))); };
  if (::rename(dir.c_str(), aside.c_str()) != 0) return failed();
  if (::rename(fresh.c_str(), dir.c_str()) != 0) {
    Status status = failed();
    // The old index goes back rather than leaving none.
    (void)::rename(aside.c_str(), dir.c_str());
    return status;
  }
  return {};
}

std::size_t parts_wanted(const BuildOptions& options) { return options.parts ? options.parts : usable_cores(); }

// Whether a build from nothing of `count` records is written in parts, and
// in how many. One part is one database, packed tight as the parts are.
bool in_parts(const BuildOptions& options, std::size_t count) {
  return count >= std::max<std::size_t>(options.parallel_from, 1) && parts_wanted(options) > 1;
}
std::size_t parts_for(const BuildOptions& options, std::size_t count) {
  const std::size_t wanted = options.parts ? options.parts : shards_for(count, options.bytes);
  return std::clamp<std::size_t>(wanted, 1, std::min(count, kMaxShards));
}

}  // namespace

std::size_t shards_for(std::size_t records, std::uint64_t bytes) {
  // Each shard carries some blocks of every table of its own, tens of
  // kilobytes, which a small vault's few pages a shard do not outweigh,
  // and a shard of under a MiB of pages takes too little writing for one
  // more thread to save time.
  constexpr std::size_t kRecordsPerShard = 256;
  constexpr std::uint64_t kBytesPerShard = std::uint64_t{1} << 20;
  std::size_t wanted = records / kRecordsPerShard;
  if (bytes > 0) wanted = std::min<std::size_t>(wanted, static_cast<std::size_t>(bytes / kBytesPerShard));
  return std::clamp<std::size_t>(wanted, 1, usable_cores());
}

// A record whose document is made anew, with the document it replaces.
// (Outside the anonymous namespace: StreamedBuild's state holds them.)
struct PendingDocument {
  const types::ParsedFile* file;
  std::string fingerprint;
  std::optional<Xapian::docid> old;
};

namespace {

using Pending = PendingDocument;

struct Made {
  std::optional<Xapian::Document> doc;
  std::optional<Error> error;
};

// The document of one record: its prose as the caller kept it, or read
// and cut from the file.
Made make_document(const fs::ConfinedRoot& within, const FieldHandles& fields, const ProseRangesFn& prose_ranges,
                   const BuildOptions& options, const Pending& p) {
  const types::ParsedFile& file = *p.file;
  const auto context = [&] { return fmt::format("reading {} for indexing", file.path); };
  if (!fs::is_safe_relative_path(file.path))
    return {std::nullopt, Error("path is not a relative path inside the vault").context(context())};
  std::optional<std::string> given = options.prose_of ? options.prose_of(file) : std::nullopt;
  Result<std::string> text = given ? Result<std::string>(std::string()) : within.read_text(file.path);
  if (!text) return {std::nullopt, std::move(text.error()).context(context())};
  try {
    std::string body;
    if (given) {
      body = std::move(*given);
    } else if (prose_ranges) {
      for (std::string_view slice : prose_slices(*text, prose_ranges(*text))) body += slice;
    } else {
      body = std::move(*text);
    }
    Xapian::Document doc;
    doc.add_boolean_term(page_name_term(file.page_name));
    for_each_block_token(body, [&](std::string&& term, std::uint32_t position) {
      if (term.size() <= kMaxTermBytes) doc.add_posting(term, position + 1);
    });
    store(doc, fields.page_name, fields, file.page_name);
    store(doc, fields.path, fields, text::decode_lossy(file.path));
    doc.add_value(kFingerprintSlot, p.fingerprint);
    return {std::move(doc), std::nullopt};
  } catch (const Xapian::Error& e) {
    return {std::nullopt, library_error(e, fmt::format("indexing {}", file.path))};
  } catch (const std::exception& e) {
    return {std::nullopt, std_error(e, fmt::format("indexing {}", file.path))};
  }
}

using Metadata = std::vector<std::pair<std::string, std::string>>;

// A build from nothing of many documents, written into <scratch>/index:
// the records are dealt out in turn to several threads, each writing the
// documents of one shard under the ids that make the shards read as one
// the very documents one writer would give (see kShardsFile), and packing
// its shard tight when done. Nothing merges them: a merge would read and
// write the whole index again on one thread. The result holds the same
// documents, ids, statistics and metadata as the one-writer build, so
// every query ranks alike.
//
// `next(at)` gives record `at` (waiting for it where the records are still
// coming), or nullptr when the build is given up; `metadata()` gives the
// index's metadata (nullptr likewise), which the first shard takes in
// before its last commit. On failure the scratch directory is removed.
template <class Next, class Make, class MetadataOf>
Status write_parts(const std::string& scratch, std::size_t parts, Xapian::docid first_id, std::size_t count,
                   const Next& next, const Make& make, const MetadataOf& metadata, const BuildOptions& options,
                   std::size_t done_before, std::size_t total) {
  const std::string built = scratch + "/index";
  if (Status made = fs::create_dirs(built); !made)
    return fail(std::move(made.error()).context(fmt::format("creating search index directory {}", scratch)));
  const auto cleanup = [&] { (void)fs::remove_tree(scratch); };

  const auto part_dir = [&](std::size_t part) { return fmt::format("{}/{}", scratch, part); };
  // One shard is the index itself.
  const auto shard_dir = [&](std::size_t part) { return parts == 1 ? built : join(built, std::to_string(part)); };
  // Each writer holds its postings in memory until it flushes them. All
  // of them together hold about 2,400 documents' worth: a quarter of what
  // one writer would (the library flushes every 10,000 by default), which
  // at 100,000 pages was some 90 MB of a first index's peak, and which the
  // parts write no slower (smaller batches stay in cache).
  constexpr std::size_t kDocumentsHeld = 2400;
  const std::size_t flush_every = std::max<std::size_t>(kDocumentsHeld / parts, 256);

  std::mutex progress_lock;
  std::size_t done = done_before;
  // The first failure of each part, by record: the earliest of them is the
  // one a record-by-record build would meet.
  struct Failure {
    std::size_t at = 0;
    Error error;
  };
  std::vector<std::optional<Failure>> failures(parts);
  const auto failed_at = [&](std::size_t at) {
    const Pending* p = at < count ? next(at) : nullptr;
    return p ? fmt::format("indexing {}", p->file->path) : std::string("committing search index");
  };
  const Error given_up("search index build given up");
  parallel_for(parts, static_cast<unsigned>(parts), [&](std::size_t part) {
    // Record `at` has the id first_id + at, which lies in shard
    // (id - 1) % parts as its document (id - 1) / parts + 1.
    std::size_t at = (part + parts - (first_id - 1) % parts) % parts;
    try {
      {
        // The part as it is written needs neither crash safety nor readers.
        Xapian::WritableDatabase db(part_dir(part), Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS |
                                                        Xapian::DB_NO_SYNC | Xapian::DB_DANGEROUS);
        for (std::size_t written = 0; at < count; at += parts) {
          const Pending* p = next(at);
          if (!p) {
            failures[part] = Failure{at, given_up};
            return;
          }
          if (options.progress) {
            std::lock_guard held(progress_lock);
            options.progress(done++, total);
          }
          auto made = make(*p);
          if (made.error) {
            failures[part] = Failure{at, std::move(*made.error)};
            return;
          }
          const Xapian::docid id = first_id + static_cast<Xapian::docid>(at);
          db.replace_document((id - 1) / parts + 1, *made.doc);
          if (++written % flush_every == 0) db.commit();
        }
        at = count;
        if (part == 0) {
          const Metadata* meta = metadata();
          if (!meta) {
            failures[part] = Failure{at, given_up};
            return;
          }
          for (const auto& [key, value] : *meta) db.set_metadata(key, value);
        }
        db.commit();
        db.close();
      }
      // Packed into its place, its blocks full, as a merge would leave it.
      Xapian::Database part_db(part_dir(part), Xapian::DB_BACKEND_GLASS);
      part_db.compact(shard_dir(part), Xapian::DBCOMPACT_NO_RENUMBER);
      (void)fs::remove_tree(part_dir(part));
    } catch (const Xapian::Error& e) {
      failures[part] = Failure{at, library_error(e, failed_at(at))};
    } catch (const std::exception& e) {
      failures[part] = Failure{at, std_error(e, failed_at(at))};
    }
  });
  std::optional<Failure>* first = nullptr;
  for (auto& f : failures)
    if (f && (!first || f->at < (*first)->at)) first = &f;
  if (first) {
    cleanup();
    return fail(std::move((*first)->error));
  }
  if (options.progress) options.progress(total, total);

  if (parts > 1) {
    if (Status listed = fs::write_file_atomic(join(built, kShardsFile), fmt::format("{}\n", parts)); !listed) {
      cleanup();
      return fail(std::move(listed.error()).context("committing search index"));
    }
  }
  return {};
}

// write_parts over records all at hand, the result put in place of the
// (empty) index at `dir`.
template <class Make>
Result<BuildReport> build_in_parts(const std::string& dir, Xapian::docid first_id, const std::vector<Pending>& pending,
                                   const Make& make, const Metadata& metadata, const BuildOptions& options,
                                   std::size_t done_before, std::size_t total) {
  const std::string scratch = scratch_dir(dir);
  if (Status cleared = clear_scratch(scratch); !cleared) return fail(std::move(cleared.error()));
  Status written = write_parts(
      scratch, parts_for(options, pending.size()), first_id, pending.size(),
      [&](std::size_t at) { return &pending[at]; }, make, [&] { return &metadata; }, options, done_before, total);
  if (!written) return fail(std::move(written.error()));
  if (Status swapped = swap_in(scratch + "/index", dir, scratch + "/old"); !swapped) {
    (void)fs::remove_tree(scratch);
    return fail(std::move(swapped.error()));
  }
  BuildReport report;
  report.added = pending.size();
  return report;
}

// What a build reads of one record, hashed: its path alone (which document
// is the record's) and with all that fingerprint_of holds (whether that
// document is still as it was made). Equal fingerprints give equal prints.
struct RecordPrint {
  std::uint64_t path = 0, print = 0;
};

std::uint64_t mix64(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

std::uint64_t hash_bytes(std::string_view s, std::uint64_t seed) {
  std::uint64_t h = mix64(seed ^ (s.size() * 0x9e3779b97f4a7c15ULL));
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, 8);
    h = mix64(h ^ w) + 0x9e3779b97f4a7c15ULL;
  }
  std::uint64_t w = 0;
  if (i < s.size()) std::memcpy(&w, s.data() + i, s.size() - i);
  return mix64(h ^ w);
}

RecordPrint print_of(const types::ParsedFile& file) {
  RecordPrint p;
  p.path = hash_bytes(file.path, 0x70617468ULL);
  // The time as fingerprint_of takes it: the cache's seconds in a double.
  const double seconds = types::file_time_to_seconds(file.mtime);
  std::uint64_t bits = 0;
  std::memcpy(&bits, &seconds, sizeof bits);
  std::uint64_t h = mix64(p.path ^ bits);
  if (file.file_merkle) {
    h = hash_bytes(std::string_view(reinterpret_cast<const char*>(file.file_merkle->root_hash.bytes.data()),
                                    file.file_merkle->root_hash.bytes.size()),
                   h + 1);
  }
  p.print = hash_bytes(file.page_name, h);
  return p;
}

std::vector<RecordPrint> prints_of(const std::vector<types::ParsedFile>& files) {
  std::vector<RecordPrint> out(files.size());
  parallel_batches(files.size(), 2048, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = print_of(files[i]);
  });
  return out;
}

// state_of over the records' prints: two independent hashes of every
// print in record order (the order decides the document order). The text
// starts with a letter an older build's state never has.
std::string state_text(const std::vector<RecordPrint>& prints) {
  std::uint64_t a = hash_bytes(kFormatText, 1), b = hash_bytes(kFormatText, 2);
  for (const RecordPrint& p : prints) {
    a = mix64(a ^ p.print) * 0x100000001b3ULL + p.path;
    b = mix64(b + p.print * 0x9e3779b97f4a7c15ULL) ^ mix64(p.path + 0x632be59bd9b4e019ULL);
  }
  return fmt::format("p{}:{:016x}{:016x}", prints.size(), a, b);
}

// Beside the index, what it holds as of its last commit: each shard's
// revision then, the state it recorded, and per record of that build, in
// record order, its print and its document. The next build takes the
// documents to keep, replace and delete from it instead of reading every
// stored document, but only while every shard is still at the revision
// written there: a commit made since (an older program's, or a build
// stopped between its commits) leaves it stale, and the stored documents
// are compared in full as before. It is written after the commit and
// without waiting for the disk: one lost or cut short is only stale.
constexpr const char* kKnownFile = "skav.records";
constexpr std::uint64_t kKnownMagic = 0x31636572766b73ULL;  // "skvrec1"

struct Known {
  std::vector<Xapian::rev> revisions;
  std::string state;
  struct Entry {
    RecordPrint print;
    Xapian::docid id = 0;
  };
  std::vector<Entry> entries;
};

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
template <class T>
bool take(std::string_view& in, T& v) {
  if (in.size() < sizeof v) return false;
  std::memcpy(&v, in.data(), sizeof v);
  in.remove_prefix(sizeof v);
  return true;
}

std::string known_text(const Known& k) {
  std::string out;
  out.reserve(64 + k.revisions.size() * 8 + k.state.size() + k.entries.size() * 20);
  put(out, kKnownMagic);
  put(out, static_cast<std::uint32_t>(k.revisions.size()));
  for (Xapian::rev r : k.revisions) put(out, static_cast<std::uint64_t>(r));
  put(out, static_cast<std::uint32_t>(k.state.size()));
  out += k.state;
  put(out, static_cast<std::uint64_t>(k.entries.size()));
  for (const Known::Entry& e : k.entries) {
    put(out, e.print.path);
    put(out, e.print.print);
    put(out, static_cast<std::uint32_t>(e.id));
  }
  put(out, hash_bytes(out, kKnownMagic));
  return out;
}

std::optional<Known> parse_known(std::string_view in) {
  if (in.size() < 8) return std::nullopt;
  std::uint64_t sum = 0;
  std::memcpy(&sum, in.data() + in.size() - 8, 8);
  in.remove_suffix(8);
  if (hash_bytes(in, kKnownMagic) != sum) return std::nullopt;
  Known k;
  std::uint64_t magic = 0, count = 0;
  std::uint32_t shards = 0, state_size = 0;
  if (!take(in, magic) || magic != kKnownMagic || !take(in, shards) || shards > kMaxShards) return std::nullopt;
  for (std::uint32_t i = 0; i < shards; ++i) {
    std::uint64_t r = 0;
    if (!take(in, r)) return std::nullopt;
    k.revisions.push_back(static_cast<Xapian::rev>(r));
  }
  if (!take(in, state_size) || in.size() < state_size) return std::nullopt;
  k.state.assign(in.substr(0, state_size));
  in.remove_prefix(state_size);
  if (!take(in, count) || count > in.size() / 20 || in.size() != count * 20) return std::nullopt;
  k.entries.resize(count);
  for (Known::Entry& e : k.entries) {
    std::uint32_t id = 0;
    take(in, e.print.path);
    take(in, e.print.print);
    take(in, id);
    e.id = id;
  }
  return k;
}

// The file, when it is there, whole and still true of these shards.
std::optional<Known> read_known(const std::string& dir, const std::vector<Xapian::WritableDatabase>& shards,
                                const std::string& state) {
  auto text = fs::read_state_file(join(dir, kKnownFile), std::uint64_t{1} << 30);
  if (!text || !*text) return std::nullopt;
  auto known = parse_known(**text);
  if (!known || known->state != state || known->revisions.size() != shards.size()) return std::nullopt;
  for (std::size_t i = 0; i < shards.size(); ++i)
    if (shards[i].get_revision() != known->revisions[i]) return std::nullopt;
  return known;
}

void write_known(const std::string& dir, const Known& known) {
  fs::WriteOptions options;
  options.durable = false;
  (void)fs::write_file_atomic(join(dir, kKnownFile), known_text(known), options);
}

// After a build from nothing: document n is record n - 1's.
void write_known_from_nothing(const std::string& dir, const std::vector<RecordPrint>& prints, Xapian::docid first_id,
                              const std::string& state) {
  try {
    std::vector<Xapian::Database> shards;
    (void)open_reader(dir, false, &shards);
    Known known;
    for (const Xapian::Database& shard : shards) known.revisions.push_back(shard.get_revision());
    known.state = state;
    known.entries.reserve(prints.size());
    for (std::size_t i = 0; i < prints.size(); ++i)
      known.entries.push_back({prints[i], first_id + static_cast<Xapian::docid>(i)});
    write_known(dir, known);
  } catch (const Xapian::Error&) {
  }
}

Result<BuildReport> build_in(const std::string& vault_root, Writer& w, const std::vector<types::ParsedFile>& files,
                             const ProseRangesFn& prose_ranges, const BuildOptions& options) {
  Xapian::WritableDatabase& db = *w.db;
  const FieldHandles fields = w.handle.fields;
  BuildReport report;
  // Whatever ends the build before the commit drops the transaction, and
  // with it every change made so far.
  // Set while the changes come from the last build's record list: a build
  // that fails then drops the list, so the next one compares in full.
  bool from_known = false;
  auto abandon = [&](Error e) -> Result<BuildReport> {
    if (from_known) (void)::unlink(join(w.handle.dir, kKnownFile).c_str());
    for (Xapian::WritableDatabase& shard : w.shards) {
      try {
        shard.cancel_transaction();
      } catch (...) {
      }
    }
    try {
      db.close();
    } catch (...) {
    }
    return fail(std::move(e));
  };

  const std::vector<RecordPrint> prints = prints_of(files);
  const std::string state = state_text(prints);
  // The document of each record once the build is done.
  std::vector<Xapian::docid> ids(files.size(), 0);
  std::vector<Xapian::docid> to_delete;
  Present present;
  std::optional<Known> known;
  try {
    for (Xapian::WritableDatabase& shard : w.shards) shard.begin_transaction(true);
    const bool fresh_format = db.get_metadata(kFormatKey) == kFormatText;
    if (fresh_format) known = read_known(w.handle.dir, w.shards, db.get_metadata(kStateKey));
    if (!known) present = present_documents(db, fields, fresh_format);
  } catch (const Xapian::Error& e) {
    return abandon(library_error(e, "creating index writer"));
  }

  const fs::ConfinedRoot within{std::string(vault_root)};
  const std::size_t total = files.size();
  std::size_t done = 0;
  // The records whose documents are made anew, in record order, with the
  // document each replaces.
  std::vector<Pending> pending;
  const auto keep = [&](std::size_t i, Xapian::docid id) {
    if (options.progress) options.progress(done, total);
    ++done;
    ++report.kept;
    ids[i] = id;
  };
  if (known) {
    // The last build's records by path; a path twice (or two paths of one
    // hash) in either list is left to the full comparison.
    struct Slot {
      const Known::Entry* entry;
      bool claimed;
    };
    std::unordered_map<std::uint64_t, Slot> by_path;
    by_path.reserve(known->entries.size());
    for (const Known::Entry& e : known->entries)
      if (!by_path.emplace(e.print.path, Slot{&e, false}).second) known.reset();
    if (known) {
      std::unordered_set<std::uint64_t> seen;
      seen.reserve(files.size());
      for (const RecordPrint& p : prints)
        if (!seen.insert(p.path).second) known.reset();
    }
    if (known) {
      from_known = true;
      for (std::size_t i = 0; i < files.size(); ++i) {
        std::optional<Xapian::docid> old;
        if (auto it = by_path.find(prints[i].path); it != by_path.end()) {
          it->second.claimed = true;
          old = it->second.entry->id;
          if (it->second.entry->print.print == prints[i].print) {
            keep(i, *old);
            continue;
          }
        }
        pending.push_back({&files[i], fingerprint_of(files[i]), old});
      }
      for (const auto& [path, slot] : by_path)
        if (!slot.claimed) to_delete.push_back(slot.entry->id);
    } else {
      try {
        present = present_documents(db, fields, true);
      } catch (const Xapian::Error& e) {
        return abandon(library_error(e, "creating index writer"));
      }
    }
  }
  if (!known) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const types::ParsedFile& file = files[i];
      std::string fingerprint = fingerprint_of(file);
      std::optional<Xapian::docid> old;
      if (auto it = present.by_path.find(file.path); it != present.by_path.end() && !it->second.claimed) {
        it->second.claimed = true;
        old = it->second.id;
        if (it->second.fingerprint == fingerprint) {
          keep(i, *old);
          continue;
        }
      }
      pending.push_back({&file, std::move(fingerprint), old});
    }
    for (const auto& [path, doc] : present.by_path)
      if (!doc.claimed) to_delete.push_back(doc.id);
    to_delete.insert(to_delete.end(), present.stray.begin(), present.stray.end());
  }

  // Documents are made on every core a batch at a time (reading, prose
  // and tokens are most of the work), then written in record order, so the
  // first failure is the one a record-by-record build would meet.
  const auto make = [&](const Pending& p) { return make_document(within, fields, prose_ranges, options, p); };
  // A build from nothing of many records writes on several threads.
  const bool from_nothing = known ? known->entries.empty() : present.by_path.empty() && present.stray.empty();
  if (from_nothing && in_parts(options, pending.size())) {
    Xapian::docid first_id = 1;
    Metadata metadata;
    try {
      first_id = db.get_lastdocid() + 1;
      metadata = {{kSchemaKey, db.get_metadata(kSchemaKey)}, {kFormatKey, kFormatText}, {kStateKey, state}};
    } catch (const Xapian::Error& e) {
      return abandon(library_error(e, "creating index writer"));
    }
    auto built = build_in_parts(w.handle.dir, first_id, pending, make, metadata, options, done, total);
    // The empty index this writer holds is either replaced now or stays.
    try {
      for (Xapian::WritableDatabase& shard : w.shards) shard.cancel_transaction();
      db.close();
    } catch (...) {
    }
    if (built) {
      (void)fs::remove_tree(scratch_dir(w.handle.dir));
      if (pending.size() == files.size()) write_known_from_nothing(w.handle.dir, prints, first_id, state);
    }
    return built;
  }

  constexpr std::size_t kBatch = 512;
  const unsigned threads = usable_cores();
  std::vector<Made> made;
  for (std::size_t begin = 0; begin < pending.size(); begin += kBatch) {
    const std::size_t n = std::min(kBatch, pending.size() - begin);
    made.assign(n, Made{});
    parallel_for(n, n < 8 ? 1u : threads, [&](std::size_t i) { made[i] = make(pending[begin + i]); });
    for (std::size_t i = 0; i < n; ++i) {
      if (options.progress) options.progress(done, total);
      ++done;
      if (made[i].error) return abandon(std::move(*made[i].error));
      const Pending& p = pending[begin + i];
      try {
        const std::size_t at = static_cast<std::size_t>(p.file - files.data());
        if (p.old) {
          db.replace_document(*p.old, *made[i].doc);
          ids[at] = *p.old;
          ++report.replaced;
        } else {
          ids[at] = db.add_document(*made[i].doc);
          ++report.added;
        }
      } catch (const Xapian::Error& e) {
        return abandon(library_error(e, fmt::format("indexing {}", p.file->path)));
      } catch (const std::exception& e) {
        return abandon(std_error(e, fmt::format("indexing {}", p.file->path)));
      }
    }
  }
  if (options.progress) options.progress(total, total);

  try {
    for (Xapian::docid id : to_delete) {
      db.delete_document(id);
      ++report.deleted;
    }
    // The state goes in with the documents it describes: a build that
    // stops before the commit leaves the old state with the old documents.
    // Read from the first shard alone, like every reader's metadata.
    w.shards.front().set_metadata(kFormatKey, kFormatText);
    w.shards.front().set_metadata(kStateKey, state);
  } catch (const Xapian::Error& e) {
    return abandon(library_error(e, "committing search index"));
  }
  try {
    // The first shard, which records the state, commits last: a build
    // that stops between two commits leaves the old state, so the next
    // one finds the index out of date and compares every document.
    for (std::size_t i = w.shards.size(); i-- > 0;) w.shards[i].commit_transaction();
  } catch (const Xapian::Error& e) {
    return abandon(library_error(e, "committing search index"));
  }
  Known now;
  try {
    for (const Xapian::WritableDatabase& shard : w.shards) now.revisions.push_back(shard.get_revision());
  } catch (const Xapian::Error&) {
    now.revisions.clear();
  }
  try {
    db.close();
  } catch (const Xapian::Error& e) {
    return fail(library_error(e, "committing search index"));
  }
  if (!now.revisions.empty()) {
    now.state = state;
    now.entries.resize(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) now.entries[i] = {prints[i], ids[i]};
    write_known(w.handle.dir, now);
  }
  return report;
}

// BM25 with each term's part rounded to a multiple of 2^-36. A sharded
// index sums a document's parts in an order each shard picks from its own
// term counts, so the unrounded sums of one document differ in the last
// bits with the number of shards (the cores of the machine that built it),
// and near-equal pages swap places. Sums of such multiples are exact below
// 2^17, far above any query's score, so every order gives one score.
class GridBM25Weight : public Xapian::BM25Weight {
 public:
  static constexpr double kGrid = 0x1p36;
  static double on_grid(double w) { return std::nearbyint(w * kGrid) / kGrid; }

  GridBM25Weight* clone() const override { return new GridBM25Weight(); }
  double get_sumpart(Xapian::termcount wdf, Xapian::termcount doclen, Xapian::termcount uniqterms) const override {
    return on_grid(Xapian::BM25Weight::get_sumpart(wdf, doclen, uniqterms));
  }
  // A bound still at or above every rounded part.
  double get_maxpart() const override { return Xapian::BM25Weight::get_maxpart() + 1 / kGrid; }
};

// GridBM25Weight over the collection without some of its documents: the
// documents left out are given as the relevance set, which Xapian counts
// per term (get_reltermfreq) and as a whole (get_rset_size); it is not
// weighted by here.
// The arithmetic is BM25Weight's with its default parameters (k1 1, k2 0,
// k3 1, b 0.5, min_normlen 0.5) over the visible documents' count and
// total length, so a document scores what it would score in an index
// built without them.
class VisibleBM25Weight : public Xapian::Weight {
 public:
  explicit VisibleBM25Weight(Xapian::totallength visible_length) : visible_length_(visible_length) {
    need_stat(COLLECTION_SIZE);
    need_stat(RSET_SIZE);
    need_stat(TERMFREQ);
    need_stat(RELTERMFREQ);
    need_stat(AVERAGE_LENGTH);
    need_stat(WDF);
    need_stat(WDF_MAX);
    need_stat(DOC_LENGTH);
    need_stat(DOC_LENGTH_MIN);
    need_stat(WQF);
  }
  VisibleBM25Weight* clone() const override { return new VisibleBM25Weight(visible_length_); }
  void init(double factor) override {
    const double n = static_cast<double>(get_collection_size() - get_rset_size());
    const double tf = static_cast<double>(get_termfreq() - get_reltermfreq());
    double tw = (n - tf + 0.5) / (tf + 0.5);
    if (tw < 2) tw = tw * 0.5 + 1;
    termweight_ = std::log(tw) * factor;
    const double wqf = get_wqf();
    termweight_ *= 2 * wqf / (1 + wqf);
    const double average = n > 0 ? static_cast<double>(visible_length_) / n : 0;
    len_factor_ = average != 0 ? 1 / average : 0;
  }
  double get_sumpart(Xapian::termcount wdf, Xapian::termcount doclen, Xapian::termcount) const override {
    return GridBM25Weight::on_grid(part(wdf, doclen));
  }
  double get_maxpart() const override {
    return part(get_wdf_upper_bound(), get_doclength_lower_bound()) + 1 / GridBM25Weight::kGrid;
  }
  double get_sumextra(Xapian::termcount, Xapian::termcount) const override { return 0; }
  double get_maxextra() const override { return 0; }

 private:
  double part(Xapian::termcount wdf, Xapian::termcount doclen) const {
    const double normlen = std::max(doclen * len_factor_, 0.5);
    const double w = wdf;
    const double denom = normlen * 0.5 + 0.5 + w;
    return termweight_ * (w * 2 / denom);
  }
  Xapian::totallength visible_length_;
  double termweight_ = 0;
  double len_factor_ = 0;
};

// The documents stored with one of the paths: their ids in the whole,
// and every id the match decider may meet them under.
struct Unseen {
  std::set<std::string> paths;  // as the documents store them
  std::set<Xapian::docid> whole;
  std::set<Xapian::docid> ids;
};

Unseen unseen_documents(const std::vector<Xapian::Database>& shards, const FieldHandles& fields,
                        const UnseenPaths& paths) {
  Unseen out;
  for (const std::string& p : paths) out.paths.insert(text::decode_lossy(p));
  const Xapian::docid count = static_cast<Xapian::docid>(shards.size());
  for (Xapian::docid s = 0; s < count; ++s)
    for (auto v = shards[s].valuestream_begin(fields.path.slot); v != shards[s].valuestream_end(fields.path.slot); ++v)
      if (out.paths.count(*v)) {
        out.whole.insert((v.get_docid() - 1) * count + s + 1);
        out.ids.insert(v.get_docid());
      }
  out.ids.insert(out.whole.begin(), out.whole.end());
  return out;
}

// Over several shards the decider meets a document under its shard's own
// id, which other shards give to seen documents: a document met under an
// id an unseen one has, in the whole or in its shard, is judged by its
// stored path.
class UnseenDecider : public Xapian::MatchDecider {
 public:
  UnseenDecider(const Unseen& unseen, Xapian::valueno slot) : unseen_(unseen), slot_(slot) {}
  bool operator()(const Xapian::Document& doc) const override {
    return !unseen_.ids.count(doc.get_docid()) || !unseen_.paths.count(doc.get_value(slot_));
  }

 private:
  const Unseen& unseen_;
  Xapian::valueno slot_;
};

}  // namespace

std::string fingerprint_of(const types::ParsedFile& file) {
  // The time as the index cache stores it (seconds in a double), so that a
  // record read back from the cache has the fingerprint of the fresh one.
  std::string out = fmt::format("{}\x1f", types::file_time_to_seconds(file.mtime));
  if (file.file_merkle) out += file.file_merkle->root_hash.to_hex();
  out += '\x1f';
  out += file.page_name;
  return out;
}

std::vector<types::ParsedFile> index_records(const std::vector<types::ParsedFile>& files) {
  std::vector<types::ParsedFile> out(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const types::ParsedFile& f = files[i];
    types::ParsedFile& copy = out[i];
    copy.path = f.path;
    copy.page_name = f.page_name;
    copy.mtime = f.mtime;
    if (f.file_merkle) copy.file_merkle.emplace().root_hash = f.file_merkle->root_hash;
  }
  return out;
}

std::string state_of(const std::vector<types::ParsedFile>& files) { return state_text(prints_of(files)); }

Result<std::optional<std::string>> built_state(const SearchIndex& index) {
  try {
    Xapian::Database db = open_reader(index.dir, true);
    if (db.get_metadata(kFormatKey) != kFormatText) return std::optional<std::string>();
    std::string state = db.get_metadata(kStateKey);
    if (state.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(state));
  } catch (const Xapian::Error& e) {
    return fail(library_error(e, fmt::format("opening search index at {}", index.dir)));
  }
}

namespace {

// The fields an index made now has.
FieldHandles fresh_fields() { return *resolve_fields(schema_of(kSchemaText)); }

bool same_record(const types::ParsedFile& a, const types::ParsedFile& b) {
  if (a.path != b.path || a.page_name != b.page_name || a.mtime != b.mtime) return false;
  if (a.file_merkle.has_value() != b.file_merkle.has_value()) return false;
  return !a.file_merkle || a.file_merkle->root_hash == b.file_merkle->root_hash;
}

}  // namespace

struct StreamedBuild::State {
  std::string dir, scratch;
  BuildOptions options;
  std::function<void(std::size_t, std::size_t)> progress;
  ProseRangesFn prose_ranges;
  std::size_t count = 0, parts = 0;
  FieldHandles fields;
  std::optional<fs::ConfinedRoot> within;

  struct Slot {
    types::ParsedFile record;
    PendingDocument pending{};
    bool given = false;
  };
  std::vector<Slot> slots;
  // Record `at` belongs to the part at % parts, which alone waits for it.
  struct Lane {
    std::mutex lock;
    std::condition_variable ready;
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  std::mutex meta_lock;
  std::condition_variable meta_ready;
  std::optional<Metadata> metadata;
  std::atomic<bool> given_up{false}, reporting{false}, finished{false};
  std::optional<Status> written;
  std::optional<BackgroundTask> writing;

  const Pending* next(std::size_t at) {
    Lane& lane = *lanes[at % parts];
    std::unique_lock held(lane.lock);
    lane.ready.wait(held, [&] { return slots[at].given || given_up.load(); });
    return slots[at].given ? &slots[at].pending : nullptr;
  }
  const Metadata* metadata_of() {
    std::unique_lock held(meta_lock);
    meta_ready.wait(held, [&] { return metadata.has_value() || given_up.load(); });
    return metadata ? &*metadata : nullptr;
  }
  // Stops the writers and removes what they wrote.
  void give_up() {
    given_up = true;
    for (auto& lane : lanes) {
      { std::lock_guard held(lane->lock); }
      lane->ready.notify_all();
    }
    { std::lock_guard held(meta_lock); }
    meta_ready.notify_all();
    if (writing) writing->wait();
    (void)fs::remove_tree(scratch);
  }
};

StreamedBuild::StreamedBuild(std::shared_ptr<State> state) : state_(std::move(state)) {}

StreamedBuild::~StreamedBuild() {
  if (state_ && !state_->finished) state_->give_up();
}

std::unique_ptr<StreamedBuild> StreamedBuild::start(std::string_view vault_root, std::size_t expected,
                                                    ProseRangesFn prose_ranges, BuildOptions options) {
  if (!in_parts(options, expected)) return nullptr;
  auto st = std::make_shared<State>();
  st->dir = index_dir(vault_root);
  st->scratch = scratch_dir(st->dir);
  if (!types::create_state_dirs(std::string(vault_root), types::state_dir(std::string(vault_root)))) return nullptr;
  if (!clear_scratch(st->scratch)) return nullptr;
  st->count = expected;
  st->parts = parts_for(options, expected);
  st->fields = fresh_fields();
  st->within.emplace(std::string(vault_root));
  st->prose_ranges = std::move(prose_ranges);
  st->progress = std::move(options.progress);
  st->options = std::move(options);
  // Progress is said once the records are final: before, the walk's own
  // count is the one on the line.
  if (st->progress)
    st->options.progress = [raw = st.get()](std::size_t done, std::size_t total) {
      if (raw->reporting) raw->progress(done, total);
    };
  st->slots.resize(expected);
  for (std::size_t i = 0; i < st->parts; ++i) st->lanes.push_back(std::make_unique<State::Lane>());
  st->writing.emplace([raw = st.get()] {
    raw->written = write_parts(
        raw->scratch, raw->parts, 1, raw->count, [raw](std::size_t at) { return raw->next(at); },
        [raw](const Pending& p) { return make_document(*raw->within, raw->fields, raw->prose_ranges, raw->options, p); },
        [raw] { return raw->metadata_of(); }, raw->options, 0, raw->count);
  });
  return std::unique_ptr<StreamedBuild>(new StreamedBuild(std::move(st)));
}

void StreamedBuild::give(std::size_t at, const types::ParsedFile& record) {
  State& st = *state_;
  if (at >= st.count) return;
  State::Slot& slot = st.slots[at];
  types::ParsedFile& copy = slot.record;
  copy.path = record.path;
  copy.page_name = record.page_name;
  copy.mtime = record.mtime;
  if (record.file_merkle) copy.file_merkle.emplace().root_hash = record.file_merkle->root_hash;
  slot.pending = Pending{&copy, fingerprint_of(copy), std::nullopt};
  State::Lane& lane = *st.lanes[at % st.parts];
  {
    std::lock_guard held(lane.lock);
    slot.given = true;
  }
  lane.ready.notify_one();
}

std::optional<BuildReport> StreamedBuild::finish(const std::vector<types::ParsedFile>& files) {
  State& st = *state_;
  st.finished = true;
  const auto give_up = [&]() -> std::optional<BuildReport> {
    st.give_up();
    return std::nullopt;
  };
  if (files.size() != st.count) return give_up();
  for (std::size_t i = 0; i < files.size(); ++i) {
    bool given = false;
    {
      std::lock_guard held(st.lanes[i % st.parts]->lock);
      given = st.slots[i].given;
    }
    if (!given || !same_record(st.slots[i].record, files[i])) return give_up();
  }
  st.reporting = true;
  const std::vector<RecordPrint> prints = prints_of(files);
  const std::string state = state_text(prints);
  {
    std::lock_guard held(st.meta_lock);
    st.metadata = Metadata{{kSchemaKey, kSchemaText}, {kFormatKey, kFormatText}, {kStateKey, state}};
  }
  st.meta_ready.notify_all();
  st.writing->wait();
  if (!st.written || !*st.written) return give_up();
  // As update takes it: the directory's writer, on an index with nothing in it.
  OpenFailure why = OpenFailure::None;
  auto writer = open_writer(st.dir, why);
  if (!writer) return give_up();
  const auto close = [&] {
    try {
      writer->db->close();
    } catch (...) {
    }
  };
  bool empty = false;
  try {
    empty = writer->db->get_lastdocid() == 0 && writer->db->get_doccount() == 0 &&
            writer->db->get_metadata(kSchemaKey) == kSchemaText;
  } catch (const Xapian::Error&) {
  }
  if (!empty || !swap_in(st.scratch + "/index", st.dir, st.scratch + "/old")) {
    close();
    return give_up();
  }
  close();
  (void)fs::remove_tree(st.scratch);
  write_known_from_nothing(st.dir, prints, 1, state);
  BuildReport report;
  report.added = st.count;
  return report;
}

Result<BuildReport> update(std::string_view vault_root, const std::vector<types::ParsedFile>& files,
                           const ProseRangesFn& prose_ranges, const BuildOptions& options) {
  const std::string root(vault_root);
  const std::string dir = index_dir(vault_root);
  if (Status made = types::create_state_dirs(root, types::state_dir(root)); !made)
    return fail(std::move(made.error()).context(fmt::format("creating search index directory {}", dir)));
  std::optional<Error> damage;
  // What cannot be opened or read is only a cache: it is removed and built
  // anew from the records.
  auto start_over = [&](Error why) -> Result<Writer> {
    damage = std::move(why);
    if (Status removed = fs::remove_tree(dir); !removed)
      return fail(std::move(removed.error()).context(fmt::format("removing search index directory {}", dir)));
    OpenFailure ignored = OpenFailure::None;
    return open_writer(dir, ignored);
  };

  OpenFailure why = OpenFailure::None;
  auto writer = open_writer(dir, why);
  // Something other than a directory where the index belongs is damage too.
  struct stat st {};
  const bool not_a_dir = ::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  if (!writer && options.replace_damaged &&
      (why == OpenFailure::Damaged || (why == OpenFailure::Other && not_a_dir))) {
    writer = start_over(std::move(writer.error()));
  }
  if (!writer) return fail(std::move(writer.error()));
  auto report = build_in(root, *writer, files, prose_ranges, options);
  // Damage found only while reading the stored documents.
  if (!report && options.replace_damaged && !damage && report.error().message() == "creating index writer" &&
      report.error().chain().back().find("DatabaseCorruptError") != std::string::npos) {
    writer = start_over(std::move(report.error()));
    if (!writer) return fail(std::move(writer.error()));
    report = build_in(root, *writer, files, prose_ranges, options);
  }
  if (!report) return report;
  report->recreated = damage.has_value();
  if (damage) report->damage = damage->report();
  return report;
}

Result<SearchIndex> rebuild(std::string_view vault_root, const std::vector<types::ParsedFile>& files,
                            const ProseRangesFn& prose_ranges) {
  const std::string root(vault_root);
  if (Status made = types::create_state_dirs(root, types::state_dir(root)); !made)
    return fail(std::move(made.error()).context(fmt::format("creating search index directory {}", index_dir(root))));
  OpenFailure why = OpenFailure::None;
  auto writer = open_writer(index_dir(vault_root), why);
  if (!writer) return fail(std::move(writer.error()));
  SearchIndex handle = writer->handle;
  auto built = build_in(root, *writer, files, prose_ranges, BuildOptions{});
  if (!built) return fail(std::move(built.error()));
  return handle;
}

Result<std::vector<IndexMatch>> query(const SearchIndex& index, std::string_view query_text, std::size_t limit,
                                      Crew* crew) {
  return query(index, query_text, limit, UnseenPaths{}, crew);
}

Result<std::vector<IndexMatch>> query(const SearchIndex& index, std::string_view query_text, std::size_t limit,
                                      const UnseenPaths& unseen, Crew* crew) {
  const std::string shown(query_text);
  auto parsed = parse_query(query_text);
  if (!parsed) return fail(std::move(parsed.error()).context(fmt::format("parsing query {}", shown)));

  Xapian::Query q;
  try {
    q = build_query(*parsed);
  } catch (const Xapian::Error& e) {
    return fail(library_error(e, fmt::format("parsing query {}", shown)));
  }

  enum class Stage { Open, Search, Retrieve };
  Stage stage = Stage::Open;
  auto run = [&]() -> std::vector<IndexMatch> {
    stage = Stage::Open;
    std::vector<Xapian::Database> shards;
    Xapian::Database db = open_reader(index.dir, false, &shards);
    std::vector<IndexMatch> out;
    if (q.empty() || limit == 0) return out;
    stage = Stage::Search;
    Xapian::Enquire enquire(db);
    enquire.set_query(q);
    const auto want = static_cast<Xapian::doccount>(std::min<std::size_t>(limit, 0xFFFFFFFFu));
    Xapian::MSet mset;
    const Unseen hidden = unseen.empty() ? Unseen{} : unseen_documents(shards, index.fields, unseen);
    if (hidden.whole.empty()) {
      enquire.set_weighting_scheme(GridBM25Weight());
      mset = enquire.get_mset(0, want);
    } else {
      Xapian::totallength length = db.get_total_length();
      Xapian::RSet rset;
      for (const Xapian::docid id : hidden.whole) {
        rset.add_document(id);
        length -= db.get_doclength(id);
      }
      enquire.set_weighting_scheme(VisibleBM25Weight(length));
      const UnseenDecider decider(hidden, index.fields.path.slot);
      mset = enquire.get_mset(0, want, &rset, &decider);
    }
    stage = Stage::Retrieve;
    out.reserve(mset.size());
    read_match_values(shards, mset, index.fields, crew, out);
    return out;
  };
  auto context = [&]() -> std::string {
    switch (stage) {
      case Stage::Open: return "creating index reader";
      case Stage::Search: return fmt::format("searching for {}", shown);
      case Stage::Retrieve: return fmt::format("retrieving document for query {}", shown);
    }
    return {};
  };

  // A rebuild that commits while we read discards the revision being read;
  // one more attempt reads the new one.
  for (int attempt = 0;; ++attempt) {
    try {
      return run();
    } catch (const Xapian::DatabaseModifiedError& e) {
      if (attempt == 1) return fail(library_error(e, context()));
    } catch (const Xapian::Error& e) {
      return fail(library_error(e, context()));
    } catch (const std::exception& e) {
      return fail(std_error(e, context()));
    }
  }
}

}  // namespace skav::search_index
