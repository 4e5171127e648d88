#include "search_index/index.hpp"
#include "search_index/index_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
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

namespace detail {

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
// The description of whatever a library call threw.
std::string describe(const Xapian::Error& e) { return e.get_description(); }

Error library_error(const Xapian::Error& e, std::string context) {
  return Error(describe(e)).context(std::move(context));
}

Error std_error(const std::exception& e, std::string context) { return Error(e.what()).context(std::move(context)); }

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
Xapian::Database open_reader(const std::string& dir, bool first_shard_only, std::vector<Xapian::Database>* shards) {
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

Result<SearchIndex> make_handle(std::string dir, Schema schema) {
  auto fields = resolve_fields(schema);
  if (!fields) return fail(std::move(fields.error()));
  return SearchIndex{std::move(dir), std::move(schema), *fields};
}

Result<Writer> open_writer(const std::string& dir, OpenFailure& why) {
  why = OpenFailure::None;
  // The index is written only into a directory of its own, never through a
  // link to somewhere else.
  if (struct stat st{}; ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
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
  const std::string context = existing ? fmt::format("opening existing search index at {}", dir)
                                       : fmt::format("creating search index at {}", dir);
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

// The scratch directory of a build from nothing, beside the index. Only
// the holder of the index's writer lock uses it, so whatever is found
// there is a leftover of a build that stopped and is removed.
std::string scratch_dir(const std::string& dir) { return dir + ".build"; }

Status clear_scratch(const std::string& scratch) {
  if (struct stat st{}; ::lstat(scratch.c_str(), &st) != 0) return {};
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
  const auto failed = [&] {
    return fail(Error::from_errno(errno).context(fmt::format("replacing search index at {}", dir)));
  };
  if (::rename(dir.c_str(), aside.c_str()) != 0) return failed();
  if (::rename(fresh.c_str(), dir.c_str()) != 0) {
    Status status = failed();
    // The old index goes back rather than leaving none.
    (void)::rename(aside.c_str(), dir.c_str());
    return status;
  }
  return {};
}

}  // namespace detail

using namespace detail;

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

}  // namespace skav::search_index
