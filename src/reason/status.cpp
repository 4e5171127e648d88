/*
 * Turns a finished reasoning into a report: counts over the whole of it, plus the conclusions a
 * filter keeps, sorted by type and then literal. The reasoning_status overloads take the counts
 * first, through status_counts, then hand the conclusions to filter_conclusions, which copies from
 * a const list and reorders in place a list it may take. keeps is the one test behind both, and
 * leaves patterns to literal_matches. narrow_sorted applies that test without sorting, so its
 * input must already be in report order.
 */
#include "reason/status.hpp"

#include <algorithm>

#include "base/text/utf8.hpp"
#include "reason/conflicts.hpp"

namespace skav::reason {

namespace {

bool is_positive(ConclusionType t) {
  return t == ConclusionType::DefinitelyProvable || t == ConclusionType::DefeasiblyProvable;
}
bool is_definite(ConclusionType t) {
  return t == ConclusionType::DefinitelyProvable || t == ConclusionType::DefinitelyNotProvable;
}

// Whole-text match: "*" any run of characters, "?" one character (an
// ill-formed UTF-8 sequence counting as one, as it displays).
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // p and t are byte offsets. star_p is the pattern position after the last star, star_t the text
  // position up to which that star has taken; a mismatch goes back to them. For "a*bc" against
  // "abbc" the star first takes nothing, "c" then fails on the second "b", so the star takes the
  // first "b" and "bc" matches.
  std::size_t p = 0, t = 0;
  std::optional<std::size_t> star_p, star_t;
  while (t < text.size()) {
    // Tested before plain equality, so that a "*" standing in the text cannot use up the pattern's
    // star as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      t += text::decode_at(text, t).length;
      continue;
    }
    if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
      continue;
    }
    // Reached on a mismatch and also when the pattern is used up with text left; without a star to
    // widen, both are final.
    if (!star_p) return false;
    // Let the last star take one more character.
    *star_t += text::decode_at(text, *star_t).length;
    t = *star_t;
    p = *star_p;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Only stars can match nothing, so any other pattern left over means the text was too short:
  // "ab?" fails on "ab".
  return p == pattern.size();
}

}  // namespace

bool literal_matches(std::string_view pattern, std::string_view literal) {
  // "fly" keeps "can_fly", while "fly*" does not, since a wildcard makes the pattern cover the
  // whole literal. An empty pattern is found in every literal.
  if (pattern.find_first_of("*?") == std::string_view::npos) return literal.find(pattern) != std::string_view::npos;
  return wildcard_match(pattern, literal);
}

bool keeps(const ConclusionFilter& a, const SourcedConclusion& c) {
  // Flags within a pair widen and the two pairs narrow each other: positive alone keeps +D and +d,
  // positive with definite keeps +D only.
  if ((a.positive || a.negative) && !(a.positive && is_positive(c.conclusion_type)) &&
      !(a.negative && !is_positive(c.conclusion_type)))
    return false;
  if ((a.definite || a.defeasible) && !(a.definite && is_definite(c.conclusion_type)) &&
      !(a.defeasible && !is_definite(c.conclusion_type)))
    return false;
  return !a.literal || literal_matches(*a.literal, c.literal);
}

void narrow_sorted(std::vector<SourcedConclusion>& sorted, const ConclusionFilter& filter) {
  if (!filter.positive && !filter.negative && !filter.definite && !filter.defeasible && !filter.literal) return;
  std::erase_if(sorted, [&](const SourcedConclusion& c) { return !keeps(filter, c); });
}

namespace {

// The kept conclusions in their order, as positions of `all`.
std::vector<const SourcedConclusion*> kept_in_order(const std::vector<SourcedConclusion>& all,
                                                    const ConclusionFilter& a) {
  std::vector<const SourcedConclusion*> kept;
  // Pointers are sorted rather than conclusions, and hold only while `all` is not changed.
  kept.reserve(all.size());
  for (const auto& c : all)
    if (keeps(a, c)) kept.push_back(&c);
  // Stable, so conclusions equal in type and literal keep their order from `all`.
  std::stable_sort(kept.begin(), kept.end(), [](const SourcedConclusion* x, const SourcedConclusion* y) {
    if (x->conclusion_type != y->conclusion_type) return x->conclusion_type < y->conclusion_type;
    return x->literal < y->literal;
  });
  return kept;
}

}  // namespace

std::vector<SourcedConclusion> filter_conclusions(const std::vector<SourcedConclusion>& all,
                                                  const ConclusionFilter& filter) {
  const auto kept = kept_in_order(all, filter);
  std::vector<SourcedConclusion> out;
  out.reserve(kept.size());
  for (const SourcedConclusion* c : kept) out.push_back(*c);
  return out;
}

std::vector<SourcedConclusion> filter_conclusions(std::vector<SourcedConclusion>&& all,
                                                  const ConclusionFilter& filter) {
  // Filtered and ordered where they lie: a second list of millions of
  // conclusions is never made.
  std::vector<SourcedConclusion> out = std::move(all);
  all.clear();
  narrow_sorted(out, filter);
  // order[j] is the present place of the conclusion that belongs at j. Only these indexes move
  // during the sort, so the comparison reads an unchanged `out`.
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    if (out[x].conclusion_type != out[y].conclusion_type) return out[x].conclusion_type < out[y].conclusion_type;
    return out[x].literal < out[y].literal;
  });
  // out[j] takes what stood at order[j], one cycle of the permutation at a
  // time; a place done is marked by order[j] == j.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    // With b, c, a in `out`, order is 2, 0, 1: b is held, a moves to place 0, c to place 2, and b
    // fills place 1, closing the cycle.
    SourcedConclusion held = std::move(out[i]);
    std::size_t j = i;
    while (true) {
      const std::size_t k = order[j];
      order[j] = j;
      if (k == i) {
        out[j] = std::move(held);
        break;
      }
      out[j] = std::move(out[k]);
      j = k;
    }
  }
  return out;
}

namespace {

// Everything of the status but the kept conclusions.
ReasoningStatus status_counts(const VaultReasoning& vr, std::optional<std::uint64_t> conflicts = std::nullopt) {
  ReasoningStatus r;
  for (const auto& d : vr.diagnostics) {
    if (d.level == types::DiagnosticLevel::Error) {
      ++r.summary.diagnostic_errors;
      // Parse errors are known only by this message text, so rewording it where it is made would
      // silently stop the count.
      if (d.message.find("TVL parse error") != std::string::npos) ++r.parse_errors;
    } else {
      ++r.summary.diagnostic_warnings;
    }
  }
  const ReasoningSummary& s = vr.summary;
  r.theory = {s.fact_count, s.rule_count, s.defeater_count, s.superiority_count, s.source_file_count};
  r.summary.definitely_provable = s.definitely_provable;
  r.summary.definitely_not_provable = s.definitely_not_provable;
  r.summary.defeasibly_provable = s.defeasibly_provable;
  r.summary.defeasibly_not_provable = s.defeasibly_not_provable;
  r.summary.total =
      s.definitely_provable + s.definitely_not_provable + s.defeasibly_provable + s.defeasibly_not_provable;
  // A count from the caller is used as given, because the rules it was counted from may already be
  // gone.
  r.summary.unresolved_conflicts = conflicts ? *conflicts : unresolved_conflicts(vr).size();
  r.diagnostics = vr.diagnostics;
  return r;
}

}  // namespace

ReasoningStatus reasoning_status(const VaultReasoning& vr, const ConclusionFilter& filter) {
  ReasoningStatus r = status_counts(vr);
  r.conclusions = filter_conclusions(vr.conclusions, filter);
  return r;
}

ReasoningStatus reasoning_status(VaultReasoning&& vr, const ConclusionFilter& filter) {
  // The diagnostics are copied and only the conclusions are moved out, so a caller can still store
  // the diagnostics from `vr` afterwards.
  ReasoningStatus r = status_counts(vr);
  r.conclusions = filter_conclusions(std::move(vr.conclusions), filter);
  return r;
}

ReasoningStatus reasoning_status(VaultReasoning&& vr, const ConclusionFilter& filter,
                                 std::uint64_t unresolved_conflicts) {
  ReasoningStatus r = status_counts(vr, unresolved_conflicts);
  r.conclusions = filter_conclusions(std::move(vr.conclusions), filter);
  return r;
}

}  // namespace skav::reason
