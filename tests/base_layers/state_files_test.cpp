// What keeps state files sound when runs are killed, overlap or meet a
// hostile tree: leftover temporary files, bounded lock waits, folders that
// lead out of the vault, and decoders that meet damaged bytes.
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "base/compress/compress.hpp"
#include "base/fs/fs.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = skav::fs;
namespace compress = skav::compress;
namespace sfs = std::filesystem;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : sfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The id of a process that has ended.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

void touch(const std::string& path, long age_seconds = 0) {
  std::ofstream(path) << "partial";
  if (age_seconds > 0) {
    const long when = ::time(nullptr) - age_seconds;
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    ::utimes(path.c_str(), tv);
  }
}

TEST(AtomicWrite, RemovesOnlyStaleTemporaryFilesOfOurOwn) {
  TempDir dir;
  const pid_t dead = ended_pid();
  const pid_t self = ::getpid();
  const long day = 24 * 60 * 60;
  struct Case {
    std::string name;
    long age;
    bool removed;
  };
  const std::vector<Case> cases = {
      {fmt::format(".index.json.tmp-{}-0", dead), 0, true},   // its writer was killed
      {fmt::format(".a b.json.tmp-{}-17", dead), 0, true},    // any file name of ours
      {fmt::format(".index.json.tmp-{}-3", self), 0, false},  // a write in flight in this process
      {".index.json.tmp-1-0", 0, false},                      // a live process may still be writing
      {".index.json.tmp-1-1", 2 * day, true},                 // untouched for days: its pid was reused
      {fmt::format("index.json.tmp-{}-0", dead), 0, false},   // not our name: no leading dot
      {fmt::format(".index.json.tmp-{}", dead), 0, false},    // no counter
      {fmt::format(".index.json.tmp-{}-x", dead), 0, false},
      {".index.json.tmp--0", 0, false},
      {".notes.md", 2 * day, false},
  };
  for (const Case& c : cases) touch(dir / c.name, c.age);
  // A directory and a link under our pattern are never touched.
  sfs::create_directory(dir / fmt::format(".dir.tmp-{}-0", dead));
  sfs::create_symlink("index.json", dir / fmt::format(".link.tmp-{}-0", dead));

  ASSERT_TRUE(fs::write_file_atomic(dir / "index.json", "{}"));
  for (const Case& c : cases) EXPECT_EQ(!sfs::exists(dir / c.name), c.removed) << c.name;
  EXPECT_TRUE(sfs::is_directory(dir / fmt::format(".dir.tmp-{}-0", dead)));
  EXPECT_TRUE(sfs::is_symlink(dir / fmt::format(".link.tmp-{}-0", dead)));
  EXPECT_EQ(*fs::read_file(dir / "index.json"), "{}");
}

// A caller that tidies the folder itself asks the write not to list it.
TEST(AtomicWrite, LeavesTheFolderAloneWhenTheCallerTidiesIt) {
  TempDir dir;
  const std::string left = fmt::format(".page.html.tmp-{}-0", ended_pid());
  touch(dir / left);
  fs::WriteOptions options;
  options.remove_stale_temps = false;
  ASSERT_TRUE(fs::write_file_atomic(dir / "page.html", "<p>", options));
  EXPECT_TRUE(sfs::exists(dir / left));
  EXPECT_EQ(*fs::read_file(dir / "page.html"), "<p>");
  EXPECT_EQ(fs::remove_stale_temp_files(dir.path()), 1u);
  EXPECT_FALSE(sfs::exists(dir / left));
}

TEST(FileLock, ABoundedWaitGivesUpAndSaysOnceThatItWaits) {
  TempDir dir;
  const std::string path = dir / "run.lock";
  int waits = 0;
  {
    auto held = fs::FileLock::acquire(path);
    ASSERT_TRUE(held);
    auto second = fs::FileLock::acquire_within(path, std::chrono::milliseconds(150), [&] { ++waits; });
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(waits, 1);
  }
  auto free_now = fs::FileLock::acquire_within(path, std::chrono::milliseconds(150), [&] { ++waits; });
  ASSERT_TRUE(free_now);
  EXPECT_TRUE(free_now->has_value());
  EXPECT_EQ(waits, 1);
}

TEST(StaysInside, FoldersThatLeadOutOfTheRootAreRefused) {
  TempDir outside;
  struct Case {
    const char* what;
    void (*make)(const std::string& root, const std::string& out);
    bool refused;
  };
  const std::vector<Case> cases = {
      {"nothing there yet", [](const std::string&, const std::string&) {}, false},
      {"plain folders", [](const std::string& r, const std::string&) { sfs::create_directories(r + "/.skav/jj"); },
       false},
      {"state folder linked out",
       [](const std::string& r, const std::string& o) { sfs::create_directory_symlink(o, r + "/.skav"); }, true},
      {"store linked out",
       [](const std::string& r, const std::string& o) {
         sfs::create_directory(r + "/.skav");
         sfs::create_directory_symlink(o, r + "/.skav/jj");
       },
       true},
      {"store linked within the root",
       [](const std::string& r, const std::string&) {
         sfs::create_directories(r + "/elsewhere");
         sfs::create_directory(r + "/.skav");
         sfs::create_directory_symlink(r + "/elsewhere", r + "/.skav/jj");
       },
       false},
      {"dangling link",
       [](const std::string& r, const std::string& o) {
         sfs::create_directory(r + "/.skav");
         sfs::create_directory_symlink(o + "/missing", r + "/.skav/jj");
       },
       true},
  };
  for (const Case& c : cases) {
    TempDir root;
    c.make(root.path(), outside.path());
    auto checked = fs::check_stays_inside(root.path(), root / ".skav/jj");
    EXPECT_EQ(!checked, c.refused) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error().kind(), skav::ErrorKind::Refused) << c.what;
      EXPECT_NE(checked.error().message().find("refusing to use " + root.path() + "/.skav"), std::string::npos)
          << checked.error().message();
    }
  }
}

std::string zlib_stream(const std::string& bytes) {
  uLongf n = compressBound(bytes.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(bytes.data()),
                      bytes.size(), 6),
            Z_OK);
  out.resize(n);
  return out;
}

TEST(Compress, DamagedOrCutShortInputIsAnErrorAtEveryLength) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content += fmt::format("line {} of a page\n", i);
  const std::string zstd = compress::zstd_compress(content).value();
  const std::string zlib = zlib_stream(content);
  EXPECT_TRUE(compress::is_zstd_frame(zstd));
  EXPECT_FALSE(compress::is_zstd_frame(zlib));
  EXPECT_EQ(compress::zstd_decompress(zstd, content.size()).value(), content);
  EXPECT_EQ(compress::zlib_inflate(zlib, content.size()).value(), content);
  // One byte less room than the content needs.
  EXPECT_FALSE(compress::zstd_decompress(zstd, content.size() - 1));
  EXPECT_FALSE(compress::zlib_inflate(zlib, content.size() - 1));
  // Every cut, the way a killed writer or a full disk leaves a file.
  for (std::size_t cut = 0; cut < zstd.size(); cut += std::max<std::size_t>(1, zstd.size() / 97))
    EXPECT_FALSE(compress::zstd_decompress(zstd.substr(0, cut), 1 << 20)) << "zstd cut at " << cut;
  for (std::size_t cut = 0; cut < zlib.size(); cut += std::max<std::size_t>(1, zlib.size() / 97))
    EXPECT_FALSE(compress::zlib_inflate(zlib.substr(0, cut), 1 << 20)) << "zlib cut at " << cut;
  // A prefix needs only the start of the stream, but all of that start.
  EXPECT_EQ(compress::zlib_inflate_prefix(zlib, 10).value(), content.substr(0, 10));
  EXPECT_EQ(compress::zlib_inflate_prefix(zlib_stream("short"), 32).value(), "short");
  EXPECT_FALSE(compress::zlib_inflate_prefix(zlib.substr(0, 2), 10));
  std::string flipped = zlib;
  flipped[flipped.size() / 2] ^= 0x55;
  EXPECT_FALSE(compress::zlib_inflate(flipped, 1 << 20));
}

// Content handed over in pieces of any size makes one frame that reads
// back as the whole content, as a frame made at once does.
TEST(Compress, AFrameMadeInPiecesReadsBackWhole) {
  std::string content;
  for (int i = 0; i < 40000; ++i) content += fmt::format("record {} of a state, {}\n", i, i * 7919 % 10007);
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{7}, content.size()}) {
    compress::ZstdWriter w;
    for (std::size_t at = 0; at < content.size(); at += piece) w.add(std::string_view(content).substr(at, piece));
    const std::string frame = w.finish().value();
    EXPECT_LT(frame.size(), content.size() / 4) << piece;
    EXPECT_EQ(compress::zstd_decompress(frame, content.size()).value(), content) << piece;
  }
  compress::ZstdWriter empty;
  EXPECT_EQ(compress::zstd_decompress(empty.finish().value(), 16).value(), "");
}

// A file made in pieces is the pieces in order; a maker that fails leaves
// the old file as it was and no temporary file behind.
TEST(AtomicWrite, PiecesReplaceTheFileOnlyWhenAllAreMade) {
  TempDir dir;
  const std::string path = dir.path() + "/state";
  ASSERT_TRUE(fs::write_file_atomic(path, "old"));
  ASSERT_TRUE(fs::write_file_atomic_pieces(path, [](const fs::PieceSink& sink) -> skav::Status {
    for (const char* p : {"one ", "", "two ", "three"})
      if (skav::Status s = sink(p); !s) return s;
    return {};
  }));
  EXPECT_EQ(fs::read_file(path).value(), "one two three");
  const auto failed = fs::write_file_atomic_pieces(path, [](const fs::PieceSink& sink) -> skav::Status {
    (void)sink("half of it");
    return skav::fail("the record cannot be written");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the record cannot be written");
  EXPECT_EQ(fs::read_file(path).value(), "one two three");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state"});
}

}  // namespace
