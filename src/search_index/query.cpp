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
      for (const auto& [slot, field] :
           {std::pair{fields.path.slot, &IndexMatch::path}, std::pair{fields.page_name.slot, &IndexMatch::page_name}}) {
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
  const unsigned threads =
      out.size() < kMatchesPerThread ? 1u : static_cast<unsigned>(std::min<std::size_t>(count, usable_cores()));
  if (crew != nullptr) crew->parallel_for(count, threads, read_shard);
  else parallel_for(count, threads, read_shard);
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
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
