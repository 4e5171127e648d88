// Runs template cases through python3-jinja2 (tests/template/oracle.py) as
// the reference, for the differential tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "support/temp_dir.hpp"

namespace skav::templating::testing {

struct Case {
  std::map<std::string, std::string> templates;
  std::string entry;
  json::Value context;
  json::Value globals = json::Value::Object{};  // the environment's globals
  // Top-level context strings that come marked safe, as a render
  // operation hands them over.
  std::vector<std::string> safe = {};
};

struct Outcome {
  bool ok = false;
  std::string out;
};

// The Python that has jinja2: the system's own (Debian's python3-jinja2)
// first, else whatever python3 the search path finds; empty when none has.
inline std::string oracle_python() {
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    std::string cmd = std::string(py) + " -c 'import jinja2' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return py;
  }
  return {};
}

// Whether this run is a CI job, where a missing oracle is a failure.
inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string_view(ci) != "false" && std::string_view(ci) != "0";
}

// Skips the test when python3-jinja2 is missing, except under CI, where
// the comparison must run.
#define SKAV_REQUIRE_ORACLE()                                                                      \
  do {                                                                                             \
    if (::skav::templating::testing::oracle_python().empty()) {                                    \
      if (::skav::templating::testing::under_ci()) FAIL() << "python3-jinja2 is missing under CI"; \
      GTEST_SKIP() << "python3-jinja2 is not installed; the oracle comparison is skipped";         \
    }                                                                                              \
  } while (0)

// The oracle's outcome for every case, or nullopt when it could not run.
// Cases with the same templates share one set, compiled once.
inline std::optional<std::vector<Outcome>> run_oracle(const std::vector<Case>& cases, const std::string& script) {
  json::Value sets = json::Value::Array{};
  json::Value list = json::Value::Array{};
  std::vector<const std::map<std::string, std::string>*> seen;
  for (const auto& c : cases) {
    std::size_t set = 0;
    while (set < seen.size() && *seen[set] != c.templates) ++set;
    if (set == seen.size()) {
      seen.push_back(&c.templates);
      json::Value templates = json::Value::Object{};
      for (const auto& [name, src] : c.templates) templates[name] = src;
      sets.push_back(std::move(templates));
    }
    json::Value item = json::Value::Object{};
    item["set"] = static_cast<std::int64_t>(set);
    item["entry"] = c.entry;
    item["context"] = c.context;
    item["globals"] = c.globals;
    if (!c.safe.empty()) {
      json::Value safe = json::Value::Array{};
      for (const std::string& k : c.safe) safe.push_back(k);
      item["safe"] = std::move(safe);
    }
    list.push_back(std::move(item));
  }
  json::Value input = json::Value::Object{};
  input["sets"] = std::move(sets);
  input["cases"] = std::move(list);
  skav::testing::TempDir dir;
  const std::string in = dir.file("in.json"), out = dir.file("out.json");
  {
    auto text = json::to_compact(input);
    if (!text) return std::nullopt;
    dir.write("in.json", *text);
  }
  std::string python = oracle_python();
  if (python.empty()) return std::nullopt;
  std::string cmd = python + " '" + script + "' '" + in + "' '" + out + "'";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  auto parsed = json::from_text<json::Value>(dir.read("out.json"));
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Outcome> results;
  for (const auto& r : parsed->as_array()) {
    const json::Value* ok = r.find("ok");
    const json::Value* text = r.find("out");
    if (!ok || !text || !ok->is_bool() || !text->is_string()) return std::nullopt;
    results.push_back(Outcome{ok->as_bool(), text->as_string()});
  }
  if (results.size() != cases.size()) return std::nullopt;
  return results;
}

}  // namespace skav::templating::testing
