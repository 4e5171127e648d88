// Runs template cases through python3-jinja2 (tests/template/oracle.py) as
// the reference, for the differential tests and the benchmark.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/json/json.hpp"

namespace skav::templating::testing {

struct Case {
  std::map<std::string, std::string> templates;
  std::string entry;
  json::Value context;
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

inline std::string temp_path(const std::string& stem) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/skav-template-" + stem + "-" + std::to_string(getpid()) + ".json";
}

// The oracle's outcome for every case, or nullopt when it could not run.
inline std::optional<std::vector<Outcome>> run_oracle(const std::vector<Case>& cases, const std::string& script) {
  json::Value list = json::Value::Array{};
  for (const auto& c : cases) {
    json::Value item = json::Value::Object{};
    json::Value templates = json::Value::Object{};
    for (const auto& [name, src] : c.templates) templates[name] = src;
    item["templates"] = std::move(templates);
    item["entry"] = c.entry;
    item["context"] = c.context;
    list.push_back(std::move(item));
  }
  std::string in = temp_path("in"), out = temp_path("out");
  {
    auto text = json::to_compact(list);
    if (!text) return std::nullopt;
    std::ofstream f(in, std::ios::binary);
    f << *text;
  }
  std::string python = oracle_python();
  if (python.empty()) return std::nullopt;
  std::string cmd = python + " '" + script + "' '" + in + "' '" + out + "'";
  int rc = std::system(cmd.c_str());
  std::remove(in.c_str());
  if (rc != 0) return std::nullopt;
  std::ifstream f(out, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::remove(out.c_str());
  auto parsed = json::from_text<json::Value>(ss.str());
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
