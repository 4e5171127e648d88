#include "search_index/index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include <fmt/format.h>
#include <xapian.h>

#include "base/fs/confined.hpp"
#include "base/fs/fs.hpp"
#include "base/text/utf8.hpp"
#include "search_index/analyzer.hpp"
#include "search_index/query_parser.hpp"

namespace skav::search_index {

namespace {

// Glass writes this file when it creates a database; its presence means an
// index exists in the directory.
constexpr const char* kVersionFile = "iamglass";
// The schema lives in the database's metadata: one field name per line.
constexpr const char* kSchemaKey = "skav.schema";
constexpr const char* kSchemaText = "page_name\npath\nbody\n";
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
// reads without touching the rest of the document; the body text goes in
// the document data, which is compressed and never loaded by a query.
void store(Xapian::Document& doc, Field field, const FieldHandles& fields, const std::string& value) {
  if (field == fields.body) doc.set_data(value);
  else doc.add_value(field.slot, value);
}

Schema read_schema(const Xapian::Database& db) {
  Schema schema;
  const std::string text = db.get_metadata(kSchemaKey);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) schema.fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return schema;
}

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

Result<SearchIndex> make_handle(std::string dir, Schema schema) {
  auto fields = resolve_fields(schema);
  if (!fields) return fail(std::move(fields.error()));
  return SearchIndex{std::move(dir), std::move(schema), *fields};
}

}  // namespace

std::string index_dir(std::string_view vault_root) { return join(join(vault_root, ".skav"), "search"); }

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
  try {
    // Naming the backend keeps the library from following stub files,
    // which could point it at other databases or programs.
    Xapian::Database db(dir, Xapian::DB_BACKEND_GLASS);
    schema = read_schema(db);
  } catch (const Xapian::Error& e) {
    return fail(library_error(e, context));
  } catch (const std::exception& e) {
    return fail(std_error(e, context));
  }
  auto handle = make_handle(std::move(dir), std::move(schema));
  if (!handle) return fail(std::move(handle.error()));
  return std::optional<SearchIndex>(std::move(*handle));
}

Result<SearchIndex> rebuild(std::string_view vault_root, const std::vector<types::ParsedFile>& files,
                            const ProseRangesFn& prose_ranges) {
  std::string dir = index_dir(vault_root);
  if (auto made = fs::create_dirs(dir); !made) {
    return fail(std::move(made.error()).context(fmt::format("creating search index directory {}", dir)));
  }

  // Opening the database for writing takes the directory's writer lock.
  std::optional<Xapian::WritableDatabase> db;
  const bool existing = path_exists(join(dir, kVersionFile));
  try {
    if (existing) {
      db.emplace(dir, Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS);
    } else {
      db.emplace(dir, Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
      // The schema goes in at once, so that a first build which stops early
      // still leaves a valid, empty index.
      db->set_metadata(kSchemaKey, kSchemaText);
      db->commit();
    }
  } catch (const Xapian::DatabaseLockError& e) {
    return fail(library_error(e, "creating index writer"));
  } catch (const Xapian::Error& e) {
    return fail(library_error(
        e, existing ? fmt::format("opening existing search index at {}", dir) : fmt::format("creating search index at {}", dir)));
  } catch (const std::exception& e) {
    return fail(std_error(e, existing ? fmt::format("opening existing search index at {}", dir)
                                      : fmt::format("creating search index at {}", dir)));
  }

  Schema schema;
  try {
    schema = read_schema(*db);
  } catch (const Xapian::Error& e) {
    return fail(library_error(e, fmt::format("opening existing search index at {}", dir)));
  }
  auto handle = make_handle(dir, schema);
  if (!handle) return handle;
  const FieldHandles fields = handle->fields;

  // Whatever ends the rebuild before the commit drops the transaction, and
  // with it every change made so far.
  auto abandon = [&](Error e) -> Result<SearchIndex> {
    try {
      db->cancel_transaction();
    } catch (...) {
    }
    try {
      db->close();
    } catch (...) {
    }
    return fail(std::move(e));
  };

  try {
    db->begin_transaction(true);
    std::vector<Xapian::docid> old;
    for (auto it = db->postlist_begin(""); it != db->postlist_end(""); ++it) old.push_back(*it);
    for (Xapian::docid id : old) db->delete_document(id);
  } catch (const Xapian::Error& e) {
    return abandon(library_error(e, "creating index writer"));
  }

  const fs::ConfinedRoot within{std::string(vault_root)};
  for (const types::ParsedFile& file : files) {
    const std::string context = fmt::format("reading {} for indexing", file.path);
    if (!fs::is_safe_relative_path(file.path)) {
      return abandon(Error("path is not a relative path inside the vault").context(context));
    }
    auto text = within.read_text(file.path);
    if (!text) return abandon(std::move(text.error()).context(context));

    std::string body;
    if (prose_ranges) {
      for (std::string_view slice : prose_slices(*text, prose_ranges(*text))) body += slice;
    } else {
      body = std::move(*text);
    }

    try {
      Xapian::Document doc;
      doc.add_boolean_term(page_name_term(file.page_name));
      for_each_token(body, [&](std::string&& term, std::uint32_t position) {
        if (term.size() <= kMaxTermBytes) doc.add_posting(term, position + 1);
      });
      store(doc, fields.page_name, fields, file.page_name);
      store(doc, fields.path, fields, text::decode_lossy(file.path));
      store(doc, fields.body, fields, body);
      db->add_document(doc);
    } catch (const Xapian::Error& e) {
      return abandon(library_error(e, fmt::format("indexing {}", file.path)));
    } catch (const std::exception& e) {
      return abandon(std_error(e, fmt::format("indexing {}", file.path)));
    }
  }

  try {
    db->commit_transaction();
  } catch (const Xapian::Error& e) {
    return abandon(library_error(e, "committing search index"));
  }
  try {
    db->close();
  } catch (const Xapian::Error& e) {
    return fail(library_error(e, "committing search index"));
  }
  return handle;
}

Result<std::vector<IndexMatch>> query(const SearchIndex& index, std::string_view query_text, std::size_t limit) {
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
    Xapian::Database db(index.dir, Xapian::DB_BACKEND_GLASS);
    std::vector<IndexMatch> out;
    if (q.empty() || limit == 0) return out;
    stage = Stage::Search;
    Xapian::Enquire enquire(db);
    enquire.set_query(q);
    enquire.set_weighting_scheme(Xapian::BM25Weight());
    const auto want = static_cast<Xapian::doccount>(std::min<std::size_t>(limit, 0xFFFFFFFFu));
    Xapian::MSet mset = enquire.get_mset(0, want);
    stage = Stage::Retrieve;
    out.reserve(mset.size());
    for (auto it = mset.begin(); it != mset.end(); ++it) {
      const Xapian::Document doc = it.get_document();
      out.push_back(IndexMatch{doc.get_value(index.fields.page_name.slot), doc.get_value(index.fields.path.slot),
                               it.get_weight()});
    }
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
