/*
 * Computes history answers from snapshots listed newest first and the page records each one stands
 * for. Time expressions are parsed into an instant, an offset from the newest snapshot or a free
 * reference, then matched against the list. Page and vault histories summarise each state and
 * compare neighbours; trends, evolutions and JSON documents are built from the resulting rows.
 * States run parallel to snapshots by position, a null state meaning that no records are at hand.
 * Record addresses serve as identity, so states must outlive the lookups and indexes made from
 * them.
 */
#include "history/core.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/parallel.hpp"
#include "base/text/find.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "scanner/names.hpp"

namespace skav::history::core {

namespace {

constexpr std::int64_t kDay = 86400;

// --- text helpers -----------------------------------------------------------------

std::vector<std::string_view> split_ws(std::string_view s) {
  // Splits at Unicode white space, not just ASCII blanks. Bytes that do not decode count as part
  // of a word. The views point into s, which must outlive them.
  std::vector<std::string_view> words;
  std::size_t pos = 0, word_start = std::string_view::npos;
  while (pos < s.size()) {
    text::Decoded d = text::decode_at(s, pos);
    bool ws = d.valid && text::is_white_space(d.code_point);
    if (ws && word_start != std::string_view::npos) {
      words.push_back(s.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    } else if (!ws && word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += d.length;
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

std::string lower(std::string_view s) { return text::to_lower(s); }

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), ascii_digit); }

// Takes one optional plus sign and then digits only: +7 gives 7, while an empty string, -7 and a
// number too large for 64 bits give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The magnitude may be one larger below zero than above: -9223372036854775808 fits, its
    // positive counterpart does not. Subtracting from zero in unsigned arithmetic wraps to the
    // right bit pattern without signed overflow.
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - mag);
  }
  if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

// "%Y-%m-%d": a signed year, then one or two digits each of month and day.
std::optional<time::CivilDate> parse_ymd(std::string_view s) {
  std::size_t pos = 0;
  bool neg = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    neg = s[pos] == '-';
    ++pos;
  }
  // Reads up to max_digits digits at pos and fails when there are none. The caps keep the sum from
  // overflowing and also reject long fields: in 2024-123-1 the month reads as 12, and the 3 that
  // follows is not the dash required next.
  auto number = [&](std::size_t max_digits, std::int64_t& out) {
    std::size_t start = pos;
    out = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < max_digits) {
      out = out * 10 + (s[pos] - '0');
      ++pos;
    }
    return pos > start;
  };
  std::int64_t y, m, d;
  if (!number(9, y) || pos >= s.size() || s[pos] != '-') return std::nullopt;
  ++pos;
  if (!number(2, m) || pos >= s.size() || s[pos] != '-') return std::nullopt;
  ++pos;
  if (!number(2, d) || pos != s.size()) return std::nullopt;
  if (neg) y = -y;
  // The digit caps only bound month and day to 0 through 99; this check is what turns away a date
  // such as 2024-02-30.
  if (!time::is_valid_date(y, static_cast<unsigned>(m), static_cast<unsigned>(d))) return std::nullopt;
  return time::CivilDate{y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

Error out_of_range(std::string_view text) { return Error(fmt::format("time expression out of range: {}", text)); }

// Steps back whole calendar days from the local date of now and takes 00:00:00 there in now's own
// offset. With days_back 0 that is the start of today. The text is used only for the error
// message.
Result<TimeRef> midnight_minus_days(const time::DateTime& now, std::int64_t days_back, std::string_view text) {
  std::int64_t today = time::days_from_civil(now.local_date());
  auto t = time::from_local(time::civil_from_days(today - days_back), 0, 0, 0, 0, now.offset);
  if (!t) return fail(out_of_range(text));
  return TimeRef(At{*t});
}

// Monday is 0 and Sunday 6. The parser subtracts this from today's weekday, so both must number
// the days the same way.
std::optional<unsigned> weekday_index(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kDays[] = {
      {"monday", "mon"}, {"tuesday", "tue"},  {"wednesday", "wed"}, {"thursday", "thu"},
      {"friday", "fri"}, {"saturday", "sat"}, {"sunday", "sun"}};
  for (unsigned i = 0; i < 7; ++i) {
    if (name == kDays[i].first || name == kDays[i].second) return i;
  }
  return std::nullopt;
}

// Every trailing s is dropped first, so day and days are the same unit. Months and years have
// fixed lengths of 30 and 365 days: 2 months is 60 days whatever the calendar says.
std::optional<std::int64_t> unit_seconds(std::string_view word) {
  while (!word.empty() && word.back() == 's') word.remove_suffix(1);
  if (word == "second") return 1;
  if (word == "minute") return 60;
  if (word == "hour") return 3600;
  if (word == "day") return kDay;
  if (word == "week") return 7 * kDay;
  if (word == "month") return 30 * kDay;
  if (word == "year") return 365 * kDay;
  return std::nullopt;
}

std::uint64_t total_links(const std::vector<types::ParsedFile>& files) {
  std::uint64_t n = 0;
  for (const auto& f : files) n += f.links.size();
  return n;
}
// A link count the state already carries is preferred; only without one are the folded targets of
// its records added up.
std::uint64_t total_links(const StateRecords& records) {
  if (const auto counted = records.graph_links()) return *counted;
  std::uint64_t n = 0;
  for (const auto& r : records) n += r.targets_folded.size();
  return n;
}

// A state's distinct page names, sorted, and its link count: what one
// vault-level delta compares.
struct NameSummary {
  // These are views of the page names in the summarised records, so a summary is good only while
  // those records live.
  std::vector<std::string_view> names;
  std::uint64_t links = 0;
};

template <class Records>
NameSummary name_summary(const Records& records) {
  NameSummary s;
  s.names.reserve(records.size());
  for (const auto& f : records) s.names.emplace_back(f.page_name);
  std::sort(s.names.begin(), s.names.end());
  // std::unique drops only equal neighbours, hence the sort before it. Two files with one name
  // count as one name here, while the links of both go into the total.
  s.names.erase(std::unique(s.names.begin(), s.names.end()), s.names.end());
  s.links = total_links(records);
  return s;
}

// The names of `a` that `b` lacks, both sorted.
std::vector<std::string> names_missing(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // The difference is taken on views and copied into strings at the end, so the result does not
  // depend on the records any more.
  std::vector<std::string_view> diff;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(diff));
  return {diff.begin(), diff.end()};
}

// Names are compared one by one, but links only as totals, so just one of the two link figures can
// be above zero. From 10 links to 7 gives 3 removed and 0 added; replacing one link by another
// gives 0 and 0.
SnapshotDelta delta_between(const NameSummary& older, const NameSummary& newer) {
  SnapshotDelta d;
  d.pages_added = names_missing(newer.names, older.names);
  d.pages_removed = names_missing(older.names, newer.names);
  d.links_added = newer.links > older.links ? newer.links - older.links : 0;
  d.links_removed = older.links > newer.links ? older.links - newer.links : 0;
  return d;
}

// Both containers must be sorted by the same order, which std::set guarantees; the result comes
// out in that order too. An argument order of newer then older gives what was added, the reverse
// what was removed.
template <class Set>
std::vector<typename Set::value_type> minus(const Set& a, const Set& b) {
  std::vector<typename Set::value_type> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// --- the page's view of one state ---------------------------------------------------

struct PageView {
  bool exists = false;
  std::set<std::string> links;
  // May hold names while exists is false, since other pages can link a name that no file has.
  std::set<std::string> backlinkers;
  std::optional<types::Hash32> hash;
};

// What one record says of the page asked about. States share most of
// their records, so a page history works this out once per record, not
// once per record and state.
struct RecordFacts {
  bool is_page = false;
  bool links_to = false;
};
using FactCache = std::unordered_map<const StateRecord*, RecordFacts>;

// The cache is keyed by record address alone and its facts concern page_lower, so one cache serves
// a single page. A record shared by fifty states has its target list searched once.
PageView page_view(const StateRecords& state, const std::string& page_lower, FactCache& facts) {
  PageView v;
  for (const StateRecord& f : state) {
    auto [it, fresh] = facts.try_emplace(&f);
    if (fresh) {
      it->second.is_page = f.page_folded == page_lower;
      it->second.links_to = !it->second.is_page && std::find(f.targets_folded.begin(), f.targets_folded.end(),
                                                             page_lower) != f.targets_folded.end();
    }
    const RecordFacts& facts_of = it->second;
    if (facts_of.is_page) {
      // When several files carry the name, the first in the state's order supplies links and hash.
      // The later ones are skipped altogether and do not count as backlinkers either.
      if (!v.exists) {
        v.exists = true;
        v.links.insert(f.targets_folded.begin(), f.targets_folded.end());
        v.hash = f.content_hash;
      }
      continue;
    }
    if (facts_of.links_to) v.backlinkers.insert(f.page_folded);
  }
  return v;
}

// The same view through the state's lookup.
PageView page_view(const StateLookup& look, const std::string& page_lower) {
  PageView v;
  if (auto it = look.pages.find(page_lower); it != look.pages.end()) {
    // The lists are filled in state order, so the front record is the one the record-by-record
    // view would have met first.
    const StateRecord& first = *it->second.front();
    v.exists = true;
    v.links.insert(first.targets_folded.begin(), first.targets_folded.end());
    v.hash = first.content_hash;
  }
  // A page that links to itself stands in its own linker list and is left out here, as in the
  // other views.
  if (auto it = look.linkers.find(page_lower); it != look.linkers.end())
    for (const StateRecord* r : it->second)
      if (r->page_folded != page_lower) v.backlinkers.insert(r->page_folded);
  return v;
}

constexpr std::size_t kNotHeld = std::numeric_limits<std::size_t>::max();

// Where `state` holds the record `r`, found by its path: the state is in
// strict path order, so only one place can.
std::size_t place_in(const StateRecords& state, const StateRecord* r) {
  // A binary search for the first path not below that of r. With paths a, c, e and a record at c,
  // it narrows to place 1.
  std::size_t lo = 0, hi = state.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (state[mid].path < r->path) lo = mid + 1;
    else hi = mid;
  }
  // The address is compared, not the path: a state that holds another version of the same file at
  // this place does not hold r.
  return lo < state.size() && &state[lo] == r ? lo : kNotHeld;
}

// The index's records of one page: those of its name, and those of other
// pages that link it, found by looking at every distinct record once (a
// map of them by target would cost the load several times what the
// distinct records take).
struct PageRecords {
  std::vector<const StateRecord*> named;
  std::vector<const StateRecord*> linking;
};

// Only 32 bits are kept, so different names can share a value. A match is therefore just a hint,
// and page_records compares the names themselves afterwards.
std::uint32_t target_hash(std::string_view target) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(target));
}

PageRecords page_records(const RecordIndex& index, const std::string& page_lower) {
  PageRecords out;
  if (auto it = index.pages.find(page_lower); it != index.pages.end()) out.named = it->second;
  const std::uint32_t h = target_hash(page_lower);
  // Runs through the one hash table across all records and is not reset between them.
  std::size_t k = 0;
  for (std::size_t i = 0; i < index.records.size(); ++i) {
    bool maybe = false;
    // Goes to the end of the record's range even after a hit, because k must stand at the next
    // record's first hash when the loop is left.
    for (const std::size_t end = index.target_ends[i]; k < end; ++k) maybe |= index.target_hashes[k] == h;
    const StateRecord* r = index.records[i];
    if (maybe && r->page_folded != page_lower &&
        std::find(r->targets_folded.begin(), r->targets_folded.end(), page_lower) != r->targets_folded.end())
      out.linking.push_back(r);
  }
  return out;
}

// The same view through the page's records in the index.
PageView page_view(const StateRecords& state, const PageRecords& page) {
  PageView v;
  // The state's first record of that name, in path order, is the page.
  const StateRecord* first = nullptr;
  // The largest value stands for not held, so a record missing from this state can never win the
  // comparison below, and among the held ones the smallest place does.
  std::size_t first_at = kNotHeld;
  for (const StateRecord* r : page.named)
    if (const std::size_t at = place_in(state, r); at < first_at) {
      first_at = at;
      first = r;
    }
  if (first) {
    v.exists = true;
    v.links.insert(first->targets_folded.begin(), first->targets_folded.end());
    v.hash = first->content_hash;
  }
  // The linking records come from all states together; only those this very state holds count as
  // backlinkers of it.
  for (const StateRecord* r : page.linking)
    if (place_in(state, r) != kNotHeld) v.backlinkers.insert(r->page_folded);
  return v;
}

}  // namespace

// Collects each distinct record of all states once, with its folded targets as hashes. The result
// is marked usable only if every state is in strict path order, since place_in searches by path;
// otherwise an empty index is returned.
RecordIndex build_record_index(const SnapshotStates& states) {
  RecordIndex index;
  std::unordered_set<const StateRecord*> indexed;
  const auto add = [&](const StateRecord& r) {
    if (!indexed.insert(&r).second) return;
    index.records.push_back(&r);
    index.pages[r.page_folded].push_back(&r);
    // The hashes of all records lie end to end, and target_ends marks where each record's range
    // stops. Records with 2 and then 3 targets give the ends 2 and 5, so the second owns places 2
    // to 4.
    for (const std::string& t : r.targets_folded) index.target_hashes.push_back(target_hash(t));
    index.target_ends.push_back(index.target_hashes.size());
  };
  std::unordered_set<const StateRecords*> walked;
  const StateRecords* before = nullptr;
  for (const State& state : states) {
    // A state shared by several snapshots is walked once. The state before stays the last one
    // really walked, not the repeat.
    if (!state || !walked.insert(state.get()).second) continue;
    const StateRecords& cur = *state;
    const std::size_t m = before ? before->size() : 0;
    // Both in path order: a record held at the place the state before
    // holds it was indexed with that state, and a run of such records is
    // in order as it was there; the order is checked where a run breaks.
    std::size_t j = 0, matched_at = kNotHeld;
    for (std::size_t i = 0; i < cur.size(); ++i) {
      const StateRecord* r = &cur[i];
      // Skips what the state before holds at smaller paths. With a, b, c before and a, a changed b
      // and c now, the changed b stops at place 1 without matching; c then moves on to place 2 and
      // matches by address.
      if (j < m && &(*before)[j] != r)
        while (j < m && (*before)[j].path < r->path) ++j;
      const bool matched = j < m && &(*before)[j] == r;
      // True only when the previous record matched too, at the place directly before this one. The
      // pair then stood side by side in the state before, where its order was already checked.
      const bool in_run = matched && matched_at != kNotHeld && matched_at + 1 == j;
      // Equal paths fail as well, as the order has to be strict. One bad pair gives up the index
      // for all states, and callers then work without it.
      if (i > 0 && !in_run && !(cur[i - 1].path < r->path)) return {};
      if (matched) {
        matched_at = j++;
      } else {
        matched_at = kNotHeld;
        add(*r);
      }
    }
    before = &cur;
  }
  index.usable = true;
  return index;
}

// Makes a lookup for each distinct state while the budget lasts and gives the same one to every
// snapshot sharing that state. The result has one place per state, null where no lookup was made.
// The lookups hold pointers to the records and do not keep the states alive.
StateLookups build_state_lookups(const SnapshotStates& states, std::size_t record_budget) {
  StateLookups out(states.size());
  std::unordered_map<const StateRecords*, std::shared_ptr<const StateLookup>> made;
  std::size_t records = 0;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (!states[i]) continue;
    auto& look = made[states[i].get()];
    if (!look) {
      // Past the budget a state is read record by record, as without one.
      const std::size_t n = states[i]->size();
      // Only this state is passed over; a smaller one later may still fit. With a budget of 100,
      // states of 60, 50 and 30 records get lookups for the first and the third.
      if (records + n > record_budget) continue;
      records += n;
      auto l = std::make_shared<StateLookup>();
      const StateRecords& state = *states[i];
      // The two maps side by side: a build's pages wait for them.
      run_together(
          [&] {
            l->pages.reserve(n);
            for (const StateRecord& f : state) l->pages[f.page_folded].push_back(&f);
          },
          [&] {
            l->linkers.reserve(n);
            // Each record once per target however often it links it: a
            // target it named before has it last in its list already.
            for (const StateRecord& f : state)
              for (const std::string& t : f.targets_folded) {
                std::vector<const StateRecord*>& linking = l->linkers[t];
                if (linking.empty() || linking.back() != &f) linking.push_back(&f);
              }
          });
      look = std::move(l);
    }
    out[i] = look;
  }
  return out;
}

std::string fold_name(std::string_view name) { return lower(name); }

// Expects folded to have gone through fold_name already; only name is folded here. Plain ASCII
// names are compared byte by byte without making a string.
bool folds_to(std::string_view name, std::string_view folded) {
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Other names need the full folding before any comparison of lengths, since lower-casing can
  // change the number of bytes.
  if (!ascii) return lower(name) == folded;
  if (name.size() != folded.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower_char(name[i]) != folded[i]) return false;
  }
  return true;
}

// --- time expressions -------------------------------------------------------------

Result<TimeRef> parse_time_ref(std::string_view expr, const time::DateTime& now) {
  // The forms are tried from the most specific to the least, and what fits none becomes a
  // reference at the end. A malformed offset such as HEAD~x is thus no error here but text to be
  // matched against the snapshots.
  std::string_view t = text::trim_white_space(expr);
  if (t.size() == 4 && text::ascii_iequals(t, "head")) return TimeRef(HeadOffset{0});
  if (t.empty()) return fail("empty time expression");
  if (t.size() >= 6 && (t.substr(0, 5) == "HEAD~" || t.substr(0, 5) == "head~")) {
    if (auto n = parse_u64(t.substr(5))) return TimeRef(HeadOffset{*n});
  }
  if (auto dt = time::parse_rfc3339(t)) return TimeRef(At{*dt});
  if (auto date = parse_ymd(t)) {
    // A bare date means the last second of that day, so that resolving it finds the newest
    // snapshot taken on the day and not one from before it.
    auto end_of_day = time::from_local(*date, 23, 59, 59, 0, now.offset);
    if (!end_of_day) return fail(fmt::format("could not convert date {} to datetime", t));
    return TimeRef(At{*end_of_day});
  }
  std::string folded = lower(t);
  if (folded == "now") return TimeRef(At{now});
  if (folded == "today") return midnight_minus_days(now, 0, t);
  if (folded == "yesterday") {
    auto today = midnight_minus_days(now, 0, t);
    if (!today) return today;
    // Goes back exactly 24 hours from today's midnight, keeping the offset of now.
    auto y = time::add_seconds(std::get<At>(*today).instant, -kDay);
    if (!y) return fail(out_of_range(t));
    return TimeRef(At{*y});
  }
  unsigned today_wd = time::weekday_from_days(time::days_from_civil(now.local_date()));
  // Goes to Monday of the previous week. On a Wednesday, weekday 2, that is 9 days back: 2 to this
  // week's Monday and 7 more.
  if (folded == "last week") return midnight_minus_days(now, static_cast<std::int64_t>(today_wd) + 7, t);
  if (folded.rfind("last ", 0) == 0) {
    if (auto wd = weekday_index(std::string_view(folded).substr(5))) {
      int back = static_cast<int>(today_wd) - static_cast<int>(*wd);
      // Today's own weekday means a week ago, not today. On a Wednesday, last monday is 2 - 0 = 2
      // days back, last friday is 2 - 4 = -2 and so 5 days, and last wednesday is 0 and so 7.
      if (back <= 0) back += 7;
      return midnight_minus_days(now, back, t);
    }
  }
  std::vector<std::string_view> words = split_ws(folded);
  // Only the first two words and the closing ago are looked at; words between them are ignored.
  // Without a number in front, as in a week ago, the text falls through to a reference.
  if (words.size() >= 3 && words.back() == "ago") {
    auto n = parse_i64(words[0]);
    auto unit = unit_seconds(words[1]);
    if (n && unit) {
      std::int64_t span;
      // Both steps are checked because the count comes from the user: 3 days gives a span of
      // 259200 and a shift of -259200, while a huge count, or a span with no positive counterpart,
      // ends in the error.
      if (__builtin_mul_overflow(*n, *unit, &span)) return fail(out_of_range(t));
      std::int64_t neg;
      if (__builtin_sub_overflow(std::int64_t{0}, span, &neg)) return fail(out_of_range(t));
      auto at = time::add_seconds(now, neg);
      if (!at) return fail(out_of_range(t));
      return TimeRef(At{*at});
    }
  }
  return TimeRef(Ref{std::string(t)});
}

// Returns a pointer into snapshots, so the list must outlive the result and not be changed
// meanwhile. The list has to be newest first for every kind of expression.
Result<const SnapshotInfo*> resolve_time_ref(std::string_view expr, const time::DateTime& now,
                                             const std::vector<SnapshotInfo>& snapshots) {
  if (snapshots.empty()) return fail("SNAPSHOT_NOT_FOUND: no snapshots available");
  auto parsed = parse_time_ref(expr, now);
  if (!parsed) return fail(parsed.error());
  if (const At* at = std::get_if<At>(&*parsed)) {
    for (const SnapshotInfo& s : snapshots) {
      // Coming from the newest, the first snapshot not after the instant is also the closest one
      // before it.
      if (s.timestamp <= at->instant) return &s;
    }
    return fail(fmt::format("SNAPSHOT_NOT_FOUND: no snapshot at or before {}", time::to_display(at->instant)));
  }
  if (const HeadOffset* h = std::get_if<HeadOffset>(&*parsed)) {
    // Offset 0 is the newest snapshot. With three of them HEAD~2 is the oldest and HEAD~3 fails.
    if (h->n < snapshots.size()) return &snapshots[h->n];
    return fail(
        fmt::format("SNAPSHOT_NOT_FOUND: HEAD~{} is out of range (only {} snapshot(s))", h->n, snapshots.size()));
  }
  const std::string& r = std::get<Ref>(*parsed).text;
  for (const SnapshotInfo& s : snapshots) {
    // Ids match by prefix, descriptions only in full, and the newest match wins if a short prefix
    // fits several. The text is never empty, since the parser refuses empty expressions; an empty
    // prefix would match everything.
    if (s.change_id.rfind(r, 0) == 0 || s.commit_id.rfind(r, 0) == 0 || s.description == r) return &s;
  }
  return fail(fmt::format("SNAPSHOT_NOT_FOUND: no snapshot matching ref {}", r));
}

// --- vault history ------------------------------------------------------------------

std::optional<std::string> find_vault_root_hash(std::string_view description) {
  constexpr std::string_view kPrefix = "vault_root_hash=";
  for (std::string_view w : split_ws(description)) {
    // The prefix has 16 characters and the hash 64 digits, which makes 80. A token of another
    // length or with a character outside hex is passed over and the search goes on; the digits are
    // returned as written.
    if (w.size() != 80 || w.substr(0, kPrefix.size()) != kPrefix) continue;
    std::string_view hex = w.substr(kPrefix.size());
    if (std::all_of(hex.begin(), hex.end(), ascii_hex_digit)) return std::string(hex);
  }
  return std::nullopt;
}

SnapshotDelta snapshot_delta(const std::vector<types::ParsedFile>& older, const std::vector<types::ParsedFile>& newer) {
  return delta_between(name_summary(older), name_summary(newer));
}

SnapshotDelta snapshot_delta(const StateRecords& older, const StateRecords& newer) {
  return delta_between(name_summary(older), name_summary(newer));
}

// Gives one row per distinct state, newest first, each compared with the next older row. It works
// in three steps: drop repeated states, summarise each remaining one, then compare neighbours.
std::vector<VaultHistoryEntry> vault_history_rows(const std::vector<SnapshotInfo>& snapshots,
                                                  const SnapshotStates& states, std::size_t limit) {
  struct Row {
    VaultHistoryEntry entry;
    const StateRecords* state;
  };
  std::vector<Row> rows;
  // A state is one row: by the state where it is loaded (one per hash, or
  // per seen state), else by its hash.
  std::unordered_set<std::string> seen;
  std::unordered_set<const StateRecords*> seen_states;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    const SnapshotInfo& s = snapshots[i];
    const StateRecords* state = i < states.size() ? states[i].get() : nullptr;
    VaultHistoryEntry e;
    e.change_id = s.change_id;
    e.timestamp = time::to_rfc3339(s.timestamp);
    e.vault_root_hash = find_vault_root_hash(s.description);
    // The first occurrence stays, which is the newest. States A, B, A give the rows A and B. A
    // snapshot with neither a loaded state nor a hash cannot be recognised as a repeat and is
    // kept.
    if (state ? !seen_states.insert(state).second : e.vault_root_hash && !seen.insert(*e.vault_root_hash).second)
      continue;
    rows.push_back({std::move(e), state});
  }
  // Each state takes part in two deltas: summarise it once. The states
  // are independent, and a long history holds many large ones.
  std::vector<std::optional<NameSummary>> summaries(rows.size());
  // Each turn writes only to its own place in rows and summaries, both sized beforehand, so the
  // threads share nothing they change.
  parallel_batches(rows.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      const StateRecords* state = rows[j].state;
      if (state == nullptr) continue;
      summaries[j] = name_summary(*state);
      rows[j].entry.total_pages = state->size();
      rows[j].entry.total_links = summaries[j]->links;
    }
  });
  // Starts after the first pass has finished, as each delta reads two summaries. The delta goes to
  // the newer row, j - 1, so the oldest row gets none, nor does a row beside one whose state is
  // not loaded.
  parallel_batches(rows.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = std::max<std::size_t>(begin, 1); j < end; ++j)
      if (summaries[j - 1] && summaries[j]) rows[j - 1].entry.delta = delta_between(*summaries[j], *summaries[j - 1]);
  });
  std::vector<VaultHistoryEntry> out;
  // The limit is applied after the deltas, so the last row returned still has its comparison with
  // the older row cut off behind it.
  for (std::size_t j = 0; j < rows.size() && out.size() < limit; ++j) out.push_back(std::move(rows[j].entry));
  return out;
}

// Returns the states without the records of hidden pages. Snapshots that shared a state share the
// narrowed one as well, which later steps rely on when they compare states by address.
SnapshotStates without_pages(const SnapshotStates& states, const std::function<bool(std::string_view)>& unseen) {
  SnapshotStates out = states;
  std::map<const StateRecords*, State> narrowed;
  // Asked once per name: the states share most of their pages.
  std::unordered_map<std::string_view, bool> asked;
  const auto hides = [&](const std::string& name) {
    auto [it, fresh] = asked.try_emplace(name, false);
    if (fresh) it->second = unseen(name);
    return it->second;
  };
  for (State& state : out) {
    if (!state) continue;
    State& made = narrowed[state.get()];
    if (!made) {
      auto kept = std::make_shared<StateRecords>();
      // The narrowed state points at records of the full one, so the full state is handed over as
      // their owner and stays alive with them.
      const std::shared_ptr<const void> owner = state;
      for (const StateRecord& r : *state)
        if (!hides(r.page_name)) kept->push_back(&r, owner);
      made = std::move(kept);
    }
    state = made;
  }
  return out;
}

SeenHistory seen_history(const std::vector<SnapshotInfo>& snapshots, const SnapshotStates& states,
                         const std::function<bool(std::string_view)>& unseen, const std::string& vault_root) {
  SnapshotStates narrowed = without_pages(states, unseen);
  // States alike by their records are made one, found by a digest of
  // each record's path and content.
  std::unordered_map<std::size_t, std::vector<State>> by_digest;
  // Leads from a state's address to the one chosen for it, so a state shared by many snapshots is
  // digested once.
  std::map<const StateRecords*, State> one;
  for (State& state : narrowed) {
    if (!state) continue;
    State& made = one[state.get()];
    if (!made) {
      std::size_t digest = state->size();
      for (const StateRecord& r : *state) {
        digest = digest * 1'000'003u ^ std::hash<std::string>{}(r.path);
        if (r.content_hash)
          digest = digest * 1'000'003u ^
                   std::hash<std::string_view>{}(std::string_view(
                       reinterpret_cast<const char*>(r.content_hash->bytes.data()), r.content_hash->bytes.size()));
      }
      // The digest only narrows the search. States with the same digest can still differ, so they
      // are compared in full and kept side by side if they do.
      std::vector<State>& alike = by_digest[digest];
      for (const State& s : alike)
        if (*s == *state) made = s;
      if (!made) alike.push_back(made = state);
    }
    state = made;
  }
  std::vector<State> distinct;
  for (const auto& [digest, alike] : by_digest) distinct.insert(distinct.end(), alike.begin(), alike.end());
  // Comes after the merging, so that each distinct state is handled once, and before the result is
  // put together from the same shared states.
  note_graph_links(distinct, vault_root);
  SeenHistory out;
  const std::size_t m = std::min(snapshots.size(), narrowed.size());
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    const State state = i < m ? narrowed[i] : nullptr;
    // The next older snapshot recorded the same: this one would not
    // have been taken.
    if (state && i + 1 < m && narrowed[i + 1] == state) continue;
    out.snapshots.push_back(snapshots[i]);
    out.states.push_back(state);
  }
  return out;
}

namespace {

// How many of the newest snapshots `since` keeps.
Result<std::size_t> since_count(const std::vector<SnapshotInfo>& snapshots, const std::optional<std::string>& since,
                                const time::DateTime& now) {
  std::size_t k = snapshots.size();
  if (since) {
    auto parsed = parse_time_ref(*since, now);
    if (!parsed) return fail(parsed.error());
    if (const At* at = std::get_if<At>(&*parsed)) {
      // Newest first: the snapshots at or after t form a prefix.
      auto it = std::partition_point(snapshots.begin(), snapshots.end(),
                                     [&](const SnapshotInfo& s) { return s.timestamp >= at->instant; });
      // Every snapshot at or after the instant is kept, which can be none at all.
      k = static_cast<std::size_t>(it - snapshots.begin());
    } else if (const HeadOffset* h = std::get_if<HeadOffset>(&*parsed)) {
      // HEAD~2 keeps three snapshots, the named one included. Comparing before adding 1 keeps a
      // huge offset from wrapping round to 0.
      k = h->n < snapshots.size() ? static_cast<std::size_t>(h->n) + 1 : snapshots.size();
    } else {
      const std::string& r = std::get<Ref>(*parsed).text;
      std::optional<std::size_t> found;
      for (std::size_t i = 0; i < snapshots.size(); ++i) {
        if (snapshots[i].change_id.rfind(r, 0) == 0 || snapshots[i].description == r) {
          found = i;
          break;
        }
      }
      if (!found) return fail(fmt::format("SNAPSHOT_NOT_FOUND: no snapshot matching ref {}", r));
      // The named snapshot is kept as well: found at position 4, it gives a count of 5.
      k = *found + 1;
    }
  }
  return k;
}

}  // namespace

Result<std::vector<VaultHistoryEntry>> vault_history(const std::vector<SnapshotInfo>& snapshots,
                                                     const std::string& vault_root,
                                                     const std::optional<std::string>& since, std::size_t limit,
                                                     const time::DateTime& now,
                                                     const std::function<bool(std::string_view page_name)>& unseen) {
  if (unseen) {
    // Which snapshots are left depends on every state, before any cut.
    SeenHistory seen = seen_history(snapshots, load_snapshot_files(snapshots, vault_root), unseen, vault_root);
    // Counted on the snapshots that are left, so HEAD~1 means the second one the reader can see,
    // not the second one recorded.
    auto k = since_count(seen.snapshots, since, now);
    if (!k) return fail(std::move(k.error()));
    seen.snapshots.resize(*k);
    seen.states.resize(*k);
    return vault_history_rows(seen.snapshots, seen.states, limit);
  }
  auto k = since_count(snapshots, since, now);
  if (!k) return fail(std::move(k.error()));
  // Without hidden pages the cut can come first, and only the states inside it are loaded.
  std::vector<SnapshotInfo> considered(snapshots.begin(), snapshots.begin() + static_cast<std::ptrdiff_t>(*k));
  SnapshotStates states = load_snapshot_files(considered, vault_root);
  return vault_history_rows(considered, states, limit);
}

// --- page history ----------------------------------------------------------------------

std::vector<CoAuthor> parse_co_authors(std::string_view description) {
  std::vector<CoAuthor> out;
  std::size_t pos = 0;
  // The bound includes the end itself: after a last line without a newline, pos becomes size + 1
  // and the loop stops. An empty description gives one empty line, which is skipped.
  while (pos <= description.size()) {
    std::size_t nl = description.find('\n', pos);
    if (nl == std::string_view::npos) nl = description.size();
    std::string_view line = description.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_white_space(line);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !text::ascii_iequals(line.substr(0, colon), "co-authored-by")) continue;
    std::string_view value = text::trim_white_space(line.substr(colon + 1));
    // The last angle brackets of the line enclose the address, so brackets inside the name do no
    // harm. Text behind the closing one is ignored, and a line with the pair missing or reversed
    // is skipped.
    std::size_t lt = value.rfind('<'), gt = value.rfind('>');
    if (lt == std::string_view::npos || gt == std::string_view::npos || lt >= gt) continue;
    std::string_view name = text::trim_white_space(value.substr(0, lt));
    std::string_view email = text::trim_white_space(value.substr(lt + 1, gt - lt - 1));
    if (name.empty() || email.empty()) continue;
    out.push_back({std::string(name), std::string(email)});
  }
  return out;
}

// Walks the snapshots from oldest to newest, compares the page's view in each with the view
// before, and makes a row where something changed. Lookups and records only speed this up; without
// them each state is scanned. The rows are turned round at the end, newest first.
std::vector<PageHistoryEntry> page_history(std::string_view page, const std::vector<SnapshotInfo>& snapshots,
                                           const SnapshotStates& states, std::size_t limit, const StateLookups* lookups,
                                           const RecordIndex* records) {
  std::string p = lower(page);
  // An index that failed its order check is dropped, and the states are scanned instead.
  if (records && !records->usable) records = nullptr;
  const PageRecords own = records ? page_records(*records, p) : PageRecords{};
  std::size_t m = std::min(snapshots.size(), states.size());
  std::vector<PageHistoryEntry> rows;
  std::optional<PageView> prev;
  static const PageView kNone;
  FactCache facts;
  // Snapshots that record the same state share it: its view is made once.
  const StateRecords* viewed = nullptr;
  PageView last_view;
  for (std::size_t idx = m; idx-- > 0;) {
    // A state that is not loaded leaves prev as it was, so the next loaded one is compared across
    // the gap.
    if (!states[idx]) continue;
    if (states[idx].get() != viewed) {
      // The choice is made for each state: its own lookup if there is one, as a budget may have
      // left it out, then the index, then the scan.
      const StateLookup* look = lookups && idx < lookups->size() ? (*lookups)[idx].get() : nullptr;
      last_view = look      ? page_view(*look, p)
                  : records ? page_view(*states[idx], own)
                            : page_view(*states[idx], p, facts);
      viewed = states[idx].get();
    }
    // A copy, because cur is moved into prev at the end of the turn while last_view may serve the
    // next snapshot too.
    PageView cur = last_view;
    const PageView& before = prev ? *prev : kNone;
    PageDelta d;
    d.links_added = minus(cur.links, before.links);
    d.links_removed = minus(before.links, cur.links);
    d.backlinks_added = minus(cur.backlinkers, before.backlinkers);
    d.backlinks_removed = minus(before.backlinkers, cur.backlinkers);
    bool row = false;
    if (!prev) {
      // The oldest loaded state gives a row only if the page is in it; all its links then count as
      // added, being compared with an empty view.
      row = cur.exists;
      d.appeared = cur.exists;
    } else if (!prev->exists && cur.exists) {
      row = true;
      d.appeared = true;
    } else if (prev->exists && !cur.exists) {
      row = true;
      d.disappeared = true;
    } else if (prev->exists && cur.exists) {
      // Counts as modified only when both hashes are known; a missing hash is no sign of change.
      d.content_modified = cur.hash && prev->hash && *cur.hash != *prev->hash;
      row = cur.links != prev->links || cur.backlinkers != prev->backlinkers || d.content_modified;
    } else {
      // The page is in neither state, yet others may have begun or stopped linking its name, and
      // that alone makes a row.
      row = cur.backlinkers != prev->backlinkers;
    }
    if (row) {
      const SnapshotInfo& s = snapshots[idx];
      PageHistoryEntry e;
      e.change_id = s.change_id;
      e.timestamp = time::to_rfc3339(s.timestamp);
      e.author_name = s.author_name;
      e.author_email = s.author_email;
      e.co_authors = parse_co_authors(s.description);
      e.link_count = cur.links.size();
      e.backlink_count = cur.backlinkers.size();
      e.is_orphan = e.link_count == 0 && e.backlink_count == 0;
      e.delta = std::move(d);
      rows.push_back(std::move(e));
    }
    prev = std::move(cur);
  }
  std::reverse(rows.begin(), rows.end());
  // Rows run newest first by now, so the limit cuts off the oldest. Their deltas are already made
  // and do not change with it.
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

std::optional<std::string> first_link_timestamp(std::string_view page, std::string_view target,
                                                const std::vector<SnapshotInfo>& snapshots,
                                                const SnapshotStates& states, std::size_t window) {
  return first_link_timestamps(page, {std::string(target)}, snapshots, states, window).front();
}

// Gives, for each target in order, the time of the oldest snapshot among the newest window ones in
// which the page links it, or nothing. All records of the page's name count here, not only the
// first.
std::vector<std::optional<std::string>> first_link_timestamps(std::string_view page,
                                                              const std::vector<std::string>& targets,
                                                              const std::vector<SnapshotInfo>& snapshots,
                                                              const SnapshotStates& states, std::size_t window,
                                                              const StateLookups* lookups, const RecordIndex* records) {
  std::vector<std::optional<std::string>> out(targets.size());
  const std::string p = lower(page);
  if (records && !records->usable) records = nullptr;
  // Each folded target with the positions of `targets` it stands for,
  // while some of them are still open.
  std::unordered_map<std::string, std::vector<std::size_t>> open;
  // Targets that differ only in case share one entry, so Note and note at positions 0 and 2 are
  // both answered by a single find.
  for (std::size_t i = 0; i < targets.size(); ++i) open[lower(targets[i])].push_back(i);
  const std::size_t m = std::min({window, snapshots.size(), states.size()});
  // Starts at the oldest snapshot in the window, so the first hit is the earliest one, and stops
  // as soon as every target has its answer.
  for (std::size_t idx = m; idx-- > 0 && !open.empty();) {
    if (!states[idx]) continue;
    const auto from = [&](const StateRecord& f) {
      for (const auto& target_folded : f.targets_folded) {
        auto it = open.find(target_folded);
        if (it == open.end()) continue;
        const std::string when = time::to_rfc3339(snapshots[idx].timestamp);
        for (std::size_t i : it->second) out[i] = when;
        // Closes the target so that newer snapshots cannot overwrite its time. A target the record
        // lists twice is simply not found the second time.
        open.erase(it);
      }
    };
    if (const StateLookup* look = lookups && idx < lookups->size() ? (*lookups)[idx].get() : nullptr) {
      if (auto it = look->pages.find(p); it != look->pages.end())
        for (const StateRecord* f : it->second) from(*f);
      continue;
    }
    if (records) {
      // The index lists the page's records from all states, so each must be shown to belong to
      // this one before its links count.
      if (auto it = records->pages.find(p); it != records->pages.end())
        for (const StateRecord* f : it->second)
          if (place_in(*states[idx], f) != kNotHeld) from(*f);
      continue;
    }
    for (const auto& f : *states[idx])
      if (f.page_folded == p) from(f);
  }
  return out;
}

// --- trends and timelines -------------------------------------------------------------

std::optional<VaultTrend> build_vault_trend(const std::vector<SnapshotInfo>& snapshots, const SnapshotStates& states) {
  if (snapshots.empty()) return std::nullopt;
  // Taken without a limit, since the oldest date and the spread of the trend need the whole
  // history.
  std::vector<VaultHistoryEntry> rows = vault_history_rows(snapshots, states, kNoLimit);
  if (rows.empty()) return std::nullopt;
  VaultTrend t;
  t.newest = rows.front().timestamp;
  t.oldest = rows.back().timestamp;
  t.epoch = t.oldest;
  std::vector<VaultTrendPoint> points;
  points.reserve(rows.size());
  // Rows run newest first but a trend is read from old to new, so they are added in reverse before
  // being thinned.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    points.push_back({it->timestamp, it->total_pages, it->total_links});
  t.trend = evenly_spaced(points, 30);
  t.recent_changes.assign(rows.begin(),
                          rows.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(10, rows.size())));
  t.snapshot_count = snapshots.size();
  // The rows already have repeats removed, so this counts the distinct states that carry a hash,
  // whereas snapshot_count includes every snapshot.
  t.unique_states = static_cast<std::uint64_t>(std::count_if(
      rows.begin(), rows.end(), [](const VaultHistoryEntry& e) { return e.vault_root_hash.has_value(); }));
  return t;
}

Result<std::optional<VaultTrend>> build_vault_trend(const std::vector<SnapshotInfo>& snapshots,
                                                    const std::string& vault_root, const time::DateTime&) {
  if (snapshots.empty()) return std::optional<VaultTrend>();
  return build_vault_trend(snapshots, load_snapshot_files(snapshots, vault_root));
}

std::optional<std::pair<std::int64_t, std::int64_t>> evolution_ages(const PageEvolution& e, const time::DateTime& now) {
  auto created = time::parse_rfc3339(e.created_at);
  auto changed = time::parse_rfc3339(e.last_changed);
  if (!created || !changed) return std::nullopt;
  auto whole_days = [&](const time::DateTime& from) -> std::int64_t {
    // A second is taken off when the nanoseconds of now are the smaller, so that only full seconds
    // count: from 9 s 500 ns to 10 s 200 ns is 0 seconds. A time in the future gives 0 days, 86399
    // seconds also 0, and 86400 one.
    std::int64_t secs = now.seconds - from.seconds - (now.nanos < from.nanos ? 1 : 0);
    return secs < 0 ? 0 : secs / kDay;
  };
  return std::pair{whole_days(*created), whole_days(*changed)};
}

// Both ages are set or neither: if a timestamp does not parse, e keeps its old values and the
// result is false.
bool set_evolution_ages(PageEvolution& e, const time::DateTime& now) {
  const auto ages = evolution_ages(e, now);
  if (!ages) return false;
  e.age_days = ages->first;
  e.stable_days = ages->second;
  return true;
}

std::optional<PageEvolution> build_page_evolution(std::string_view page, const std::vector<SnapshotInfo>& snapshots,
                                                  const SnapshotStates& states, const time::DateTime& now,
                                                  const StateLookups* lookups, const RecordIndex* records) {
  // No limit here, because the last row stands for the creation of the page and a cut would move
  // that date forward.
  std::vector<PageHistoryEntry> rows = page_history(page, snapshots, states, kNoLimit, lookups, records);
  if (rows.empty()) return std::nullopt;
  PageEvolution e;
  e.last_changed = rows.front().timestamp;
  e.created_at = rows.back().timestamp;
  // Needs both timestamps set first, and a page whose ages cannot be worked out gives no evolution
  // at all.
  if (!set_evolution_ages(e, now)) return std::nullopt;
  std::vector<PageTrendPoint> points;
  points.reserve(rows.size());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    points.push_back({it->timestamp, it->link_count, it->backlink_count});
  e.link_trend = evenly_spaced(points, 30);
  e.recent_changes.assign(rows.begin(),
                          rows.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(5, rows.size())));
  return e;
}

// Compares each snapshot with the next older one by page name and file hash, and lists the changes
// under the newer one's time. States are loaded as the walk reaches them, so a small limit reads
// only a few.
std::vector<RecentChange> vault_timeline(const std::vector<SnapshotInfo>& snapshots, const std::string& vault_root,
                                         std::size_t limit, const std::function<bool(std::string_view)>& unseen) {
  std::vector<RecentChange> out;
  if (limit == 0 || snapshots.empty()) return out;
  using PageMap = std::map<std::string, std::pair<types::Hash32, std::string>>;
  std::unordered_map<std::string, std::shared_ptr<const PageMap>> by_hash;
  auto page_map = [&](const SnapshotInfo& s) -> std::shared_ptr<const PageMap> {
    auto hash = find_vault_root_hash(s.description);
    if (!hash) return nullptr;
    if (auto it = by_hash.find(*hash); it != by_hash.end()) return it->second;
    std::shared_ptr<const PageMap> result;
    auto loaded = historical_index::load_lean(vault_root, *hash);
    if (loaded && *loaded) {
      auto map = std::make_shared<PageMap>();
      for (const auto& f : **loaded) {
        map->emplace(f.page_name,
                     std::make_pair(f.file_merkle ? f.file_merkle->root_hash : types::Hash32::zero(), f.path));
      }
      result = std::move(map);
    }
    // A failed or empty load is remembered as null too, so a missing index is not looked for again
    // at every snapshot with that hash.
    by_hash.emplace(*hash, result);
    return result;
  };
  std::vector<std::shared_ptr<const PageMap>> maps;
  maps.push_back(page_map(snapshots[0]));
  for (std::size_t i = 0; i + 1 < snapshots.size() && out.size() < limit; ++i) {
    // One map is added in each turn: the older state of this pair is the newer one of the next.
    maps.push_back(page_map(snapshots[i + 1]));
    const auto& newer = maps[i];
    const auto& older = maps[i + 1];
    // A pair with an unknown side is passed over and not bridged: if the middle one of three is
    // missing, neither pair gives changes.
    if (!newer || !older) continue;
    std::string at = time::to_rfc3339(snapshots[i].timestamp);
    const auto shown = [&](const std::string& name) { return !unseen || !unseen(name); };
    for (const auto& [name, entry] : *newer) {
      if (!shown(name)) continue;
      auto o = older->find(name);
      if (o == older->end()) {
        out.push_back({name, scanner::page_slug(entry.second), at, ChangeKind::Added});
      } else if (o->second.first != entry.first) {
        out.push_back({name, scanner::page_slug(entry.second), at, ChangeKind::Modified});
      }
    }
    // Removed pages follow the added and modified ones of the same snapshot, and their slug comes
    // from the older path, the only one there is.
    for (const auto& [name, entry] : *older) {
      if (shown(name) && newer->count(name) == 0)
        out.push_back({name, scanner::page_slug(entry.second), at, ChangeKind::Removed});
    }
  }
  // The limit is checked between pairs only, so the last pair may have gone past it.
  if (out.size() > limit) out.resize(limit);
  return out;
}

json::Value history_index_vault(const VaultTrend& trend) {
  // A missing date is written as null, so the key is there either way.
  auto opt = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); };
  json::Value vault;
  // Begun as an array so that a trend without points is still written as one.
  json::Value points = json::Value::Array{};
  for (const auto& p : trend.trend) {
    json::Value v;
    v["timestamp"] = p.timestamp;
    v["total_pages"] = p.total_pages;
    v["total_links"] = p.total_links;
    points.push_back(std::move(v));
  }
  vault["trend"] = std::move(points);
  vault["snapshot_count"] = trend.snapshot_count;
  vault["unique_states"] = trend.unique_states;
  vault["oldest"] = opt(trend.oldest);
  vault["newest"] = opt(trend.newest);
  return vault;
}

json::Value history_index_page(const PageEvolution& evo) {
  json::Value v;
  json::Value lt = json::Value::Array{};
  // The trend already holds a thinned set of points; it is thinned again to 10 for the document.
  for (const auto& p : evenly_spaced(evo.link_trend, 10)) {
    json::Value pv;
    pv["timestamp"] = p.timestamp;
    pv["link_count"] = p.link_count;
    pv["backlink_count"] = p.backlink_count;
    lt.push_back(std::move(pv));
  }
  v["link_trend"] = std::move(lt);
  v["created_at"] = evo.created_at;
  v["last_changed"] = evo.last_changed;
  return v;
}

json::Value build_history_index_document(const VaultTrend& trend,
                                         const std::vector<std::pair<std::string, PageEvolution>>& pages) {
  // Begun as an object so that a document without pages still has one under that key. A name given
  // twice keeps its last evolution.
  json::Value page_values = json::Value::Object{};
  for (const auto& [name, evo] : pages) page_values[name] = history_index_page(evo);
  json::Value doc;
  doc["vault"] = history_index_vault(trend);
  doc["pages"] = std::move(page_values);
  return doc;
}

// --- the history and diff commands ---------------------------------------------------

std::vector<TimelineEntry> timeline_entries(const std::vector<SnapshotInfo>& snapshots, std::size_t limit) {
  std::vector<TimelineEntry> out;
  // The cut takes the head of the list, so with snapshots newest first the newest ones remain.
  for (std::size_t i = 0; i < snapshots.size() && i < limit; ++i) {
    const SnapshotInfo& s = snapshots[i];
    out.push_back({s.change_id, s.commit_id, time::to_rfc3339(s.timestamp), s.description,
                   find_vault_root_hash(s.description).has_value()});
  }
  return out;
}

// Appearing and disappearing come before any counts. Otherwise two links gained and one backlink
// lost read as +2L -1B, and a delta without link changes gives the same dash as no delta.
std::string page_changes_text(const std::optional<PageDelta>& delta) {
  if (!delta) return "-";
  if (delta->appeared) return "appeared";
  if (delta->disappeared) return "disappeared";
  std::vector<std::string> pieces;
  if (!delta->links_added.empty()) pieces.push_back(fmt::format("+{}L", delta->links_added.size()));
  if (!delta->links_removed.empty()) pieces.push_back(fmt::format("-{}L", delta->links_removed.size()));
  if (!delta->backlinks_added.empty()) pieces.push_back(fmt::format("+{}B", delta->backlinks_added.size()));
  if (!delta->backlinks_removed.empty()) pieces.push_back(fmt::format("-{}B", delta->backlinks_removed.size()));
  if (pieces.empty()) return "-";
  return fmt::format("{}", fmt::join(pieces, " "));
}

DiffReport compare_states(const DiffSide& baseline, const DiffSide& current, std::optional<DiffCategory> filter,
                          DiffRef from, DiffRef to) {
  // Sorts the lists and drops repeats, both needed before minus can compare them. The sides may
  // therefore arrive in any order.
  auto as_set = [](const auto& v) {
    return std::set<typename std::decay_t<decltype(v)>::value_type>(v.begin(), v.end());
  };
  DiffReport r;
  r.from = std::move(from);
  r.to = std::move(to);
  // Without a filter every category is compared; with one, the lists of the others stay empty,
  // which does not mean that nothing changed in them.
  auto reported = [&](DiffCategory c) { return !filter || *filter == c; };
  if (reported(DiffCategory::Pages)) {
    auto b = as_set(baseline.pages), c = as_set(current.pages);
    r.pages_added = minus(c, b);
    r.pages_removed = minus(b, c);
  }
  if (reported(DiffCategory::Links)) {
    auto b = as_set(baseline.links), c = as_set(current.links);
    r.links_added = minus(c, b);
    r.links_removed = minus(b, c);
  }
  if (reported(DiffCategory::Orphans)) {
    auto b = as_set(baseline.orphans), c = as_set(current.orphans);
    r.orphans_gained = minus(c, b);
    r.orphans_resolved = minus(b, c);
  }
  if (reported(DiffCategory::DeadLinks)) {
    auto b = as_set(baseline.dead_links), c = as_set(current.dead_links);
    r.dead_links_added = minus(c, b);
    r.dead_links_resolved = minus(b, c);
  }
  return r;
}

Result<const SnapshotInfo*> select_diff_baseline(const std::vector<SnapshotInfo>& snapshots,
                                                 const std::optional<std::string>& from,
                                                 const std::optional<std::string>& since, const time::DateTime& now) {
  if (snapshots.empty()) return fail("NO_HISTORY: No snapshots found. Run `skav index` to create the first snapshot.");
  if (from || since) {
    // If both are given, from wins and since is not looked at.
    const std::string& expr = from ? *from : *since;
    auto found = resolve_time_ref(expr, now, snapshots);
    if (!found) return fail(found.error().context("resolving diff baseline " + text::escape_debug(expr, '"')));
    return *found;
  }
  // Only the default needs two snapshots; an explicit expression may well name the single one
  // there is.
  if (snapshots.size() == 1) {
    return fail(
        "NO_PREVIOUS_SNAPSHOT: only one snapshot exists; run `skav index` again after making changes to create a "
        "second snapshot to diff against.");
  }
  // The newest snapshot is at position 0, so this is the one before it.
  return &snapshots[1];
}

Error err_no_cached_baseline(const std::string& change_id, const std::string& hash) {
  return Error(
      fmt::format("No cached index for baseline snapshot {} (vault_root_hash={}). Run `skav index` at that "
                  "point in time to populate the cache.",
                  change_id, hash));
}

// Turns the snapshot into its stored records by way of the hash in its description. Having no
// hash, failing to read and having nothing stored under the hash give three separate errors.
Result<std::vector<types::ParsedFile>> load_diff_baseline(const std::string& vault_root, const SnapshotInfo& baseline) {
  auto hash = find_vault_root_hash(baseline.description);
  if (!hash) {
    return fail(
        fmt::format("Baseline snapshot {} has no vault_root_hash. Run `skav index` to populate the historical "
                    "index.",
                    baseline.change_id));
  }
  auto loaded = historical_index::load_lean(vault_root, *hash);
  if (!loaded) return fail(loaded.error().context("reading historical index cache"));
  if (!*loaded) return fail(err_no_cached_baseline(baseline.change_id, *hash));
  return std::move(**loaded);
}

}  // namespace skav::history::core
