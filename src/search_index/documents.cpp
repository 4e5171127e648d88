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

using namespace detail;

namespace {

std::uint64_t fnv1a64(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Stored values: page name and path live in value slots, which a query
// reads without touching the rest of the document. The body is indexed
// only: no query reads it back (results are shown from the page itself),
// so it is not stored.
void store(Xapian::Document& doc, Field field, const FieldHandles& fields, const std::string& value) {
  if (field != fields.body) doc.add_value(field.slot, value);
}

}  // namespace

namespace detail {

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

}  // namespace detail

std::string fingerprint_of(const types::ParsedFile& file) {
  // The time as the index cache stores it (seconds in a double), so that a
  // record read back from the cache has the fingerprint of the fresh one.
  std::string out = fmt::format("{}\x1f", types::file_time_to_seconds(file.mtime));
  if (file.file_merkle) out += file.file_merkle->root_hash.to_hex();
  out += '\x1f';
  out += file.page_name;
  return out;
}

std::vector<types::ParsedFile> index_records(std::span<const types::ParsedFile> files) {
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

}  // namespace skav::search_index
