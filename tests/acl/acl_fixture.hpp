// A vault with a policy file and profiles for the access tests.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "acl/acl.hpp"
#include "base/fs/fs.hpp"
#include "base/text/text.hpp"
#include "support/temp_dir.hpp"

namespace skav::acl::testing {

class AclVault {
 public:
  AclVault() { fs::create_dirs(dir_.path() + "/.skav/collab"); }

  const std::string& root() const { return dir_.path(); }
  std::string policy() const { return policy_path(root()); }

  void write_policy(const std::string& text) const {
    std::ofstream(policy(), std::ios::binary | std::ios::trunc) << text;
  }
  std::string read_policy() const {
    auto t = fs::read_file_if_exists(policy());
    return t && *t ? **t : std::string();
  }

  // A profile for `user`; its role is read from the policy file on every
  // question, as the users library does.
  void add_user(const std::string& user, bool owner = false) { owners_[user] = owner; }

  // The role the policy's first valid `(given (role "<user>" <role>))` line
  // gives the user, as the users library reads it; reader otherwise.
  static Role role_in(const std::string& policy, std::string_view user) {
    std::istringstream lines(policy);
    for (std::string raw; std::getline(lines, raw);) {
      std::string_view line = text::trim_white_space(raw);
      if (!line.starts_with("(given (role ")) continue;
      const std::size_t a = line.find('"');
      const std::size_t b = a == std::string_view::npos ? a : line.find('"', a + 1);
      if (b == std::string_view::npos || line.substr(a + 1, b - a - 1) != user) continue;
      std::string_view rest = text::trim_white_space(line.substr(b + 1));
      while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
      const std::string role = text::to_lower(text::trim_white_space(rest));
      if (role == "reader") return Role::reader;
      if (role == "editor") return Role::editor;
      if (role == "admin") return Role::admin;
    }
    return Role::reader;
  }

  AclContext context() const {
    return AclContext{root(), [this](std::string_view user) -> Result<std::optional<AclProfile>> {
                        auto it = owners_.find(std::string(user));
                        if (it == owners_.end()) return std::optional<AclProfile>();
                        AclProfile p;
                        p.owner = it->second;
                        p.role = role_in(read_policy(), user);
                        return std::optional<AclProfile>(p);
                      }};
  }

 private:
  skav::testing::TempDir dir_;
  std::map<std::string, bool> owners_;
};

inline types::TvlBlock page_block(const std::string& path, const std::string& page, const std::string& content) {
  types::TvlBlock b;
  b.source_file = path;
  b.source_page = page;
  b.start_line = 3;
  b.end_line = 5;
  b.content = content;
  return b;
}

}  // namespace skav::acl::testing
