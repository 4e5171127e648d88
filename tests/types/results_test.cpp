/*
 * Pins the JSON form of result records by comparing their compact encoding, whole or in part, with
 * literal text, so that key order, null handling and left-out keys cannot change unnoticed. Two
 * helpers feed the comparisons: one encodes a record directly, the other goes through a
 * json::Value, which brings the keys out in alphabetical order. One drift record is also parsed
 * back and compared with the original.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/json/json.hpp"
#include "types/results.hpp"

namespace skav::types {
namespace {

// A failed encoding is recorded without stopping the test and gives an empty string, so the
// caller's own comparison fails too instead of dereferencing an empty result.
template <class T>
std::string results_compact(const T& v) {
  auto t = json::to_compact(v);
  EXPECT_TRUE(t.has_value());
  return t ? *t : std::string();
}

// Goes from record to json::Value to Writer, so the order of keys comes from the value and not
// from the record's own encoding.
template <class T>
std::string sorted(const T& v) {
  auto value = json::to_value(v);
  EXPECT_TRUE(value.has_value());
  json::Writer w;
  json::write_value(w, *value);
  return w.take();
}

TEST(ResultJson, LinkGraphRecords) {
  EXPECT_EQ(results_compact(OrphanPage{"Lonely", 0}), R"({"page":"Lonely","forward_links":0})");
  // 70000 does not fit in 16 bits, so a line number must be held in a wider type to come out
  // unchanged.
  EXPECT_EQ(results_compact(DeadLink{"Home", 70000, "Missing"}),
            R"({"source":"Home","line":70000,"target":"Missing"})");
  // In a default record the counters are written as 0 and the empty list as [], neither being left
  // out or null.
  EXPECT_EQ(results_compact(GraphStats{}), R"({"pages":0,"links":0,"unique_targets":0,"dead_links":0,"orphans":0,)"
                                           R"("ambiguous_links":0,"connected_components":0,"most_linked":[]})");
  // Only the nested list is compared for this record; its seven counters are not.
  GraphStats s{3, 4, 2, 1, 1, 0, 2, {{"Hub", 3}}};
  EXPECT_NE(results_compact(s).find(R"("most_linked":[{"page":"Hub","backlink_count":3}])"), std::string::npos);
  EXPECT_EQ(results_compact(LinkPath{"A", "B", 1, {"A", "B"}}), R"({"from":"A","to":"B","hops":1,"path":["A","B"]})");
}

TEST(ResultJson, DriftRecords) {
  // A variant is written as one flat object: "type" names the alternative and comes first, then
  // the alternative's own fields follow.
  EXPECT_EQ(results_compact(DriftKind(drift::SectionDrift{"Intro"})),
            R"({"type":"SectionDrift","section_heading":"Intro"})");
  EXPECT_EQ(results_compact(DriftKind(drift::ExplicitDrift{"rule r", "[[a^b]]"})),
            R"({"type":"ExplicitDrift","construct":"rule r","source_ref":"[[a^b]]"})");
  DriftDiagnostic d{"notes/a.md", 12, drift::SectionDrift{"Plan"}, DriftSeverity::Warning, "prose changed"};
  EXPECT_EQ(results_compact(d), R"({"file":"notes/a.md","tvl_line":12,"drift_type":{"type":"SectionDrift",)"
                                R"("section_heading":"Plan"},"severity":"Warning","message":"prose changed"})");
  // Reading back must pick the right alternative from the nested "type" key, as equality covers
  // the variant too.
  EXPECT_EQ(json::from_text<DriftDiagnostic>(results_compact(d)).value(), d);
  EXPECT_EQ(results_compact(DriftSeverity::Info), R"("Info")");
}

TEST(ResultJson, DiagnosticSortedThroughAValue) {
  Diagnostic d{DiagnosticLevel::Warning, "m", "a.md", 1, 2};
  EXPECT_EQ(results_compact(d), R"({"level":"Warning","message":"m","file":"a.md","line":1,"column":2})");
  // The same five fields as above, but level, message, file, line, column has become column, file,
  // level, line, message.
  EXPECT_EQ(sorted(d), R"({"column":2,"file":"a.md","level":"Warning","line":1,"message":"m"})");
}

TEST(ResultJson, SearchRecords) {
  SearchHit hit{"Page", "page.md", 3, 4, std::nullopt, std::nullopt, std::nullopt, 1.5};
  // Absent optionals differ by record: the three of the response leave no key at all, while the
  // three of the hit are written as null.
  SearchResponse plain{"q", 7, std::nullopt, std::nullopt, std::nullopt, {hit}};
  EXPECT_EQ(results_compact(plain), R"({"query":"q","total_matches":7,"results":[{"page":"Page","path":"page.md",)"
                                    R"("line":3,"column":4,"context":null,"heading":null,"heading_level":null,)"
                                    R"("score":1.5}]})");
  // The first and third optionals are set and appear; the second stays empty and again leaves no
  // key.
  SearchResponse near{"q", 0, std::string("Hub"), std::nullopt, std::uint64_t{5}, {}};
  EXPECT_EQ(results_compact(near),
            R"({"query":"q","total_matches":0,"near":"Hub","neighbourhood_size":5,"results":[]})");
  // JSON has no number for NaN, so the score is written as null.
  hit.score = std::numeric_limits<double>::quiet_NaN();
  hit.heading = "H";
  hit.heading_level = 2;
  EXPECT_NE(results_compact(hit).find(R"("heading":"H","heading_level":2,"score":null})"), std::string::npos);
}

TEST(ResultJson, HistoryRecords) {
  VaultHistoryEntry e{"zzkk", "2025-03-04T10:20:30+01:00", std::nullopt, 2, 3, SnapshotDelta{{"New"}, {}, 1, 0}};
  EXPECT_EQ(results_compact(e), R"({"change_id":"zzkk","timestamp":"2025-03-04T10:20:30+01:00","vault_root_hash":null,)"
                                R"("total_pages":2,"total_links":3,"delta":{"pages_added":["New"],"pages_removed":[],)"
                                R"("links_added":1,"links_removed":0}})");
  // Sorting reaches nested objects as well: inside delta the links_ keys now precede the pages_
  // keys.
  EXPECT_EQ(sorted(e), R"({"change_id":"zzkk","delta":{"links_added":1,"links_removed":0,"pages_added":["New"],)"
                       R"("pages_removed":[]},"timestamp":"2025-03-04T10:20:30+01:00","total_links":3,)"
                       R"("total_pages":2,"vault_root_hash":null})");
  // Each co-author pair becomes an array of two strings, not an object with names.
  PageHistoryEntry p{"zz", "t", "Ann", "ann@example.org", {{"Bob", "bob@example.org"}}, 1, 0, true, std::nullopt};
  EXPECT_EQ(results_compact(p),
            R"({"change_id":"zz","timestamp":"t","author_name":"Ann","author_email":"ann@example.org",)"
            R"("co_authors":[["Bob","bob@example.org"]],"link_count":1,"backlink_count":0,)"
            R"("is_orphan":true,"delta":null})");
  p.co_authors.clear();
  p.delta = PageDelta{true, false, {"A"}, {}, {}, {"B"}, true};
  EXPECT_NE(results_compact(p).find(R"("co_authors":[],)"), std::string::npos);
  EXPECT_NE(
      results_compact(p).find(R"("delta":{"appeared":true,"disappeared":false,"links_added":["A"],"links_removed":[],)"
                              R"("backlinks_added":[],"backlinks_removed":["B"],"content_modified":true})"),
      std::string::npos);
  EXPECT_EQ(results_compact(VaultTrend{}),
            R"({"trend":[],"recent_changes":[],"oldest":null,"newest":null,"epoch":null,)"
            R"("snapshot_count":0,"unique_states":0})");
  // The age is signed: -1 must survive as it is and not be clamped or wrapped.
  PageEvolution ev{"a", "b", -1, 2, {{"t", 1, 2}}, {}};
  EXPECT_EQ(results_compact(ev),
            R"({"created_at":"a","last_changed":"b","age_days":-1,"stable_days":2,)"
            R"("link_trend":[{"timestamp":"t","link_count":1,"backlink_count":2}],"recent_changes":[]})");
  EXPECT_EQ(results_compact(VaultTrendPoint{"t", 1, 2}), R"({"timestamp":"t","total_pages":1,"total_links":2})");
  // The C++ literal holds real line breaks, while the raw string below holds a backslash and an n,
  // so this checks the escaping.
  GitCommitInfo g{"abcdef1", "abcdef1234", "Ann", "ann@example.org", 1700000000, "Fix", "Fix\n\nbody"};
  EXPECT_EQ(results_compact(g),
            R"({"commit_id":"abcdef1","full_oid":"abcdef1234","author":"Ann","email":"ann@example.org",)"
            R"("timestamp":1700000000,"summary":"Fix","message":"Fix\n\nbody"})");
}

}  // namespace
}  // namespace skav::types
