// What the parts of the full-text index share inside this folder: the
// index's layout, the writer, the record list and the build's pieces.
// Not for use beyond it; Xapian's header stays here.
#pragma once

#include "search_index/index.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xapian.h>

#include "base/fs/confined.hpp"

namespace skav::search_index {

// A record whose document is made anew, with the document it replaces.
// (Outside the detail namespace: StreamedBuild's state holds them.)
struct PendingDocument {
  const types::ParsedFile* file;
  std::string fingerprint;
  std::optional<Xapian::docid> old;
};

namespace detail {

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

std::string join(std::string_view root, std::string_view rel);
Error library_error(const Xapian::Error& e, std::string context);
Error std_error(const std::exception& e, std::string context);
Schema schema_of(std::string_view text);
// The exact-name term of a page name.
std::string page_name_term(std::string_view name);
// The index in `dir` as one database for reading, or its first shard
// alone, which holds the metadata; throws as the library does.
Xapian::Database open_reader(const std::string& dir, bool first_shard_only = false,
                             std::vector<Xapian::Database>* shards = nullptr);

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
Result<Writer> open_writer(const std::string& dir, OpenFailure& why);

std::string scratch_dir(const std::string& dir);
Status clear_scratch(const std::string& scratch);
Status swap_in(const std::string& fresh, const std::string& dir, const std::string& aside);
bool in_parts(const BuildOptions& options, std::size_t count);
std::size_t parts_for(const BuildOptions& options, std::size_t count);

using Pending = PendingDocument;

struct Made {
  std::optional<Xapian::Document> doc;
  std::optional<Error> error;
};

// The document of one record: its prose as the caller kept it, or read
// and cut from the file.
Made make_document(const fs::ConfinedRoot& within, const FieldHandles& fields, const ProseRangesFn& prose_ranges,
                   const BuildOptions& options, const Pending& p);

using Metadata = std::vector<std::pair<std::string, std::string>>;

// A build from nothing of records all at hand, written in parts and put
// in place of the (empty) index at `dir`.
Result<BuildReport> build_in_parts(const std::string& dir, Xapian::docid first_id, const std::vector<Pending>& pending,
                                   const fs::ConfinedRoot& within, const FieldHandles& fields,
                                   const ProseRangesFn& prose_ranges, const Metadata& metadata,
                                   const BuildOptions& options, std::size_t done_before, std::size_t total);

// What a build reads of one record, hashed: its path alone (which document
// is the record's) and with all that fingerprint_of holds (whether that
// document is still as it was made). Equal fingerprints give equal prints.
struct RecordPrint {
  std::uint64_t path = 0, print = 0;
};

std::vector<RecordPrint> prints_of(const std::vector<types::ParsedFile>& files);
std::string state_text(const std::vector<RecordPrint>& prints);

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

struct Known {
  std::vector<Xapian::rev> revisions;
  std::string state;
  struct Entry {
    RecordPrint print;
    Xapian::docid id = 0;
  };
  std::vector<Entry> entries;
};

// The file, when it is there, whole and still true of these shards.
std::optional<Known> read_known(const std::string& dir, const std::vector<Xapian::WritableDatabase>& shards,
                                const std::string& state);
void write_known(const std::string& dir, const Known& known);
// After a build from nothing: document n is record n - 1's.
void write_known_from_nothing(const std::string& dir, const std::vector<RecordPrint>& prints, Xapian::docid first_id,
                              const std::string& state);

}  // namespace detail

}  // namespace skav::search_index
