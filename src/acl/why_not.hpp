// Why a permission was not granted: for each rule that could have concluded
// it, what stood in its way (body literals not proved, defeaters whose
// bodies held, superior rules that defeated it); and the short text of a
// decision's proof tag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "acl/acl.hpp"
#include "base/json/record.hpp"

namespace skav::acl {

struct Blocker {
  std::string blocker_type;  // "failed_body" or "defeated"
  std::string literal;
  std::string explanation;
  friend bool operator==(const Blocker&, const Blocker&) = default;
};

struct WhyNotEntry {
  std::string rule_label;
  std::string rule_type;  // "Strict", "Defeasible" or "Defeater"
  std::vector<Blocker> blockers;
  friend bool operator==(const WhyNotEntry&, const WhyNotEntry&) = default;
};

constexpr auto json_shape(json::Of<Blocker>) {
  return json::record<Blocker>("Blocker", json::field("blocker_type", &Blocker::blocker_type),
                               json::field("literal", &Blocker::literal),
                               json::field("explanation", &Blocker::explanation));
}
constexpr auto json_shape(json::Of<WhyNotEntry>) {
  return json::record<WhyNotEntry>("WhyNotEntry", json::field("rule_label", &WhyNotEntry::rule_label),
                                   json::field("rule_type", &WhyNotEntry::rule_type),
                                   json::field("blockers", &WhyNotEntry::blockers));
}

// One row per rule of the evaluation's theory whose head is the asked
// permission for (user, page), both in their symbol form, in theory order.
std::vector<WhyNotEntry> acl_why_not(std::string_view user, std::string_view page, Permission permission,
                                     const AclEvaluation& evaluation);

// The explanation's tag value of a proof status, by meaning: 0 +D, 1 +d,
// 2 -D, 3 -d (the reasoner's own order is +D, -D, +d, -d).
int proof_tag_value(ConclusionType t);
// "+D", "+d", "-D", "-d" for the tag values 0 to 3; empty for any other.
std::string_view proof_tag_text(int value);

}  // namespace skav::acl
