// A vault for the cap verbs: recipients.toml with a real signing key from
// `cap genkey`, a cap secret from `cap genkey --json`, and the built skav
// run on it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"

namespace skav::testing {

struct CapKeysFromGenkey {
  std::string secret;
  std::string signing_pubkey;
};

// One genkey run per test program: a secret from its JSON form, the
// signing key's recipients form from its text form (as an operator pastes
// it).
inline const CapKeysFromGenkey& genkey_keys() {
  static const CapKeysFromGenkey keys = [] {
    CapKeysFromGenkey k;
    Run json = run_skav({"--json", "cap", "genkey"});
    auto v = json::from_text<json::Value>(json.out);
    EXPECT_TRUE(v) << json.out;
    if (v) k.secret = v->find("secret")->find("value")->as_string();
    Run text = run_skav({"cap", "genkey"});
    std::string last = text.out.substr(text.out.rfind("#   signing_pubkey = "));
    k.signing_pubkey = last.substr(last.find('"') + 1);
    k.signing_pubkey = k.signing_pubkey.substr(0, k.signing_pubkey.find('"'));
    return k;
  }();
  return keys;
}

class CapVault {
 public:
  // `cohorts` is appended to recipients.toml as written.
  explicit CapVault(const std::string& cohorts = "[[cohort]]\nid = \"eng\"\nmode = \"delegated-url\"\n") {
    dir.write("recipients.toml",
              "version = 1\n\n[vault]\nsigning_pubkey = \"" + genkey_keys().signing_pubkey + "\"\n\n" + cohorts);
  }

  Run cap(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
          bool with_secret = true) const {
    args.insert(args.begin(), {"-d", dir.path(), "cap"});
    if (with_secret) env.emplace_back("SKAV_CAP_SECRET", genkey_keys().secret);
    return run_skav(args, env);
  }
  Run invite(std::vector<std::string> extra = {}, std::vector<std::pair<std::string, std::string>> env = {}) const {
    std::vector<std::string> args = {"invite", "alice", "--cohort", "eng", "--site-url", "https://wiki.example.org"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cap(args, std::move(env));
  }

  std::string recipients() const { return dir.read("recipients.toml"); }
  std::string grants() const { return dir.read("grants.toml"); }
  bool has(const std::string& rel) const { return std::filesystem::exists(dir.file(rel)); }
  // Names in the vault directory that a failed write could leave behind.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      if (name.find("tmp") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  TempDir dir;
};

// The URL line of an invitation's standard output: the line after the
// security warning.
inline std::string url_line(const std::string& out) {
  std::size_t start = out.find("https://");
  if (start == std::string::npos) start = out.find("s://");
  if (start == std::string::npos) return {};
  return out.substr(start, out.find('\n', start) - start);
}

// The text with every time stamp that follows "at " written as "<now>".
inline std::string without_now(std::string s) {
  std::size_t at = 0;
  while ((at = s.find("at 20", at)) != std::string::npos) {
    s.replace(at + 3, 20, "<now>");
    at += 3;
  }
  return s;
}

}  // namespace skav::testing
