// A vault with a policy file and profiles for the access tests.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "acl/acl.hpp"
#include "base/fs/fs.hpp"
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

  AclContext context() const {
    return AclContext{root(), [this](std::string_view user) -> Result<std::optional<AclProfile>> {
                        auto it = owners_.find(std::string(user));
                        if (it == owners_.end()) return std::optional<AclProfile>();
                        AclProfile p;
                        p.owner = it->second;
                        p.role = policy_role(read_policy(), user).value_or(Role::reader);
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
