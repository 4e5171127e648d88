// The statuses of the write roads follow the cause's kind: a name no file
// may have, a body over its limit, a full disk and a vault folder moved or
// gone under the server are never the server's own 500, and a vault
// folder that is not where it was takes no write on any road.
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "routes_fixture.hpp"

namespace skav::web {
namespace {

using testing::RouteVault;

struct Writes : RouteVault {
  Writes() : RouteVault(false), me(login("owner-1")) {}
  http::Response send(http::Method method, const std::string& path, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request q = request(method, path);
    q.headers.add("Cookie", me.cookie);
    q.headers.add("X-CSRF-Token", me.csrf);
    for (const auto& [k, v] : headers) q.headers.add(k, v);
    q.body = std::move(body);
    return testing::with_sent_body(app->handle(q));
  }
  // The roads that write a page, or beside it.
  std::vector<std::pair<std::string, http::Response>> every_road(const std::string& name, const std::string& body) {
    return {{"raw PUT", send(http::Method::Put, "/" + name, body)},
            {"API PUT", send(http::Method::Put, "/api/pages/" + name, body, {{"X-Create", "true"}})},
            {"comment", send(http::Method::Post, "/api/comments/" + name, R"({"text":"hello"})",
                             {{"Content-Type", "application/json"}})}};
  }
  Login me;
};

TEST(WriteStatus, ANameTooLongIsTheRequestsFaultAndABodyOverTheLimitIs413) {
  Writes w;
  for (const std::string& name : {std::string(300, 'a'), "notes/" + std::string(256, 'b')}) {
    for (const auto& [road, r] : w.every_road(name, "text\n")) {
      // No page can have such a name, so a comment on it finds none.
      if (road == "comment") {
        EXPECT_EQ(r.status, 404) << road << ": " << r.body;
        continue;
      }
      EXPECT_EQ(r.status, 400) << road << ": " << r.body;
      EXPECT_NE(r.body.find("File name too long"), std::string::npos) << road << ": " << r.body;
    }
  }
  const std::string big(10'485'761, 'x');
  EXPECT_EQ(w.send(http::Method::Put, "/Other", big).status, 413);
  EXPECT_EQ(w.send(http::Method::Put, "/api/pages/Other", big).status, 413);
}

// A folder of the vault on a small file system of its own, filled up.
class FullFolder {
 public:
  explicit FullFolder(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (mounted_) std::ofstream(dir + "/fill.bin") << std::string(60 * 1024, 'f');
  }
  ~FullFolder() {
    if (mounted_) ::umount(dir_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(WriteStatus, AFullDiskIs507) {
  Writes w;
  FullFolder full(w.vault.root() + "/full");
  if (!full.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string body(32 * 1024, 'y');
  const http::Response raw = w.send(http::Method::Put, "/full/page", body);
  EXPECT_EQ(raw.status, 507) << raw.body;
  EXPECT_NE(raw.body.find("No space left on device"), std::string::npos) << raw.body;
  const http::Response api = w.send(http::Method::Put, "/api/pages/full/page", body, {{"X-Create", "true"}});
  EXPECT_EQ(api.status, 507) << api.body;
  EXPECT_FALSE(std::filesystem::exists(w.vault.root() + "/full/page.md"));
}

// The vault made read-only for the server: a read-only mount of itself
// where the process may mount (root, whom file modes do not stop), else
// every folder and file without write permission.
class ReadOnlyVault {
 public:
  explicit ReadOnlyVault(const std::string& root) : root_(root) {
    if (::geteuid() == 0) {
      mounted_ = ::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) == 0;
      if (mounted_ && ::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        ::umount(root.c_str());
        mounted_ = false;
      }
      reason_ = "Read-only file system (os error 30)";
      held_ = mounted_;
      return;
    }
    using std::filesystem::perms;
    constexpr perms kWrite = perms::owner_write | perms::group_write | perms::others_write;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      std::filesystem::permissions(e.path(), kWrite, std::filesystem::perm_options::remove);
    std::filesystem::permissions(root, kWrite, std::filesystem::perm_options::remove);
    reason_ = "Permission denied (os error 13)";
    held_ = true;
  }
  ~ReadOnlyVault() {
    if (mounted_) ::umount(root_.c_str());
  }
  bool held() const { return held_; }
  // What the file system says to a write.
  const std::string& reason() const { return reason_; }

 private:
  std::string root_, reason_;
  bool mounted_ = false, held_ = false;
};

// Nothing the server may write: every write road answers 403 with what it
// could not write and why, and the vault stays as it was.
TEST(WriteStatus, AVaultTheServerMayNotWriteIs403AndSaysWhatAndWhy) {
  Writes w;
  // The comments' signing key exists before the vault turns read-only.
  ASSERT_EQ(
      w.send(http::Method::Post, "/api/comments/Other", R"({"text":"first"})", {{"Content-Type", "application/json"}})
          .status,
      200);
  const std::string before = w.vault.read("Other.md");
  ReadOnlyVault locked(w.vault.root());
  if (!locked.held()) GTEST_SKIP() << "the vault cannot be made read-only here";
  struct Case {
    std::string road;
    http::Response answer;
    std::string body;  // the whole body, or for JSON its message
  };
  const std::string why = locked.reason();
  auto roads = w.every_road("Other", "changed\n");
  std::vector<Case> cases = {
      {"raw PUT", roads[0].second, "Write failed: Other.md: " + why},
      {"API PUT", roads[1].second, "write failed: Other.md: " + why},
      {"comment", roads[2].second, "failed to post comment: " + why},
      {"raw PUT in a new folder", w.send(http::Method::Put, "/notes/new", "text\n"),
       "Cannot create directory: notes: " + why},
      {"API PUT in a new folder", w.send(http::Method::Put, "/api/pages/notes/new", "text\n", {{"X-Create", "true"}}),
       "cannot create directory: notes: " + why},
      {"API DELETE", w.send(http::Method::Delete, "/api/pages/Other", ""), "delete failed: Other.md: " + why},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer.status, 403) << c.road << ": " << c.answer.body;
    if (c.road.starts_with("raw")) EXPECT_EQ(c.answer.body, c.body) << c.road;
    else EXPECT_EQ(c.answer.body, R"({"ok":false,"error":{"code":"FORBIDDEN","message":")" + c.body + "\"}}") << c.road;
  }
  EXPECT_EQ(w.vault.read("Other.md"), before);
  EXPECT_FALSE(std::filesystem::exists(w.vault.root() + "/notes"));
}

TEST(WriteStatus, AVaultFolderMovedOrGoneTakesNoWriteOnAnyRoad) {
  Writes w;
  const std::string root = w.vault.root();
  const std::string moved = root + "-moved";
  std::filesystem::rename(root, moved);
  const auto refused_everywhere = [&](const std::string& when) {
    for (const auto& [road, r] : w.every_road("Other", "changed\n")) {
      EXPECT_EQ(r.status, 404) << when << ", " << road << ": " << r.body;
      EXPECT_NE(r.body.find("the vault folder"), std::string::npos) << when << ", " << road << ": " << r.body;
    }
    const http::Response del = w.send(http::Method::Delete, "/api/pages/Other", "");
    EXPECT_EQ(del.status, 404) << when << ": " << del.body;
  };
  refused_everywhere("moved");
  EXPECT_FALSE(std::filesystem::exists(root)) << "no stray folder at the old path";
  // Another folder in its place is not the vault either.
  std::filesystem::create_directory(root);
  refused_everywhere("replaced");
  EXPECT_TRUE(std::filesystem::is_empty(root));
  std::filesystem::remove(root);
  std::ifstream in(moved + "/Other.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# Other\n\nBack to [[Public]].\n");
  // Back where it was, the vault takes writes again.
  std::filesystem::rename(moved, root);
  EXPECT_EQ(w.send(http::Method::Put, "/Other", "changed\n").status, 200);
}

}  // namespace
}  // namespace skav::web
