/*
 * Checks the file layer against a real file system: atomic and staged writes, whole and partial
 * reads, file identity, locks, path helpers and directory creation. Many tests set up their files
 * with write_file_atomic and then look at the result through stat or std::filesystem, so that a
 * mistake in the layer is not hidden by the layer itself. Errors from reads and writes are checked
 * in two parts: the outer message names the action and the path, and the last message of the chain
 * gives the underlying reason. Lookups that may find nothing, and lock attempts that may find the
 * lock busy, report this as a success holding an empty value.
 */
#include "base/fs/fs.hpp"
#include "base/fs/read_into.hpp"

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = skav::fs;

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type that
// st_mode also carries. As stat follows links, a link would give its target's mode.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Listed through the standard library and not through the layer under test, then sorted because
// directory order is not fixed.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "index.json";
  ASSERT_TRUE(fs::write_file_atomic(path, "first"));
  ASSERT_TRUE(fs::write_file_atomic(path, "second, longer"));
  EXPECT_EQ(*fs::read_file(path), "second, longer");
  // The directory must hold the target and nothing else, so a temporary file left by either write
  // would show here.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"index.json"});
}

// Spans copied from another file and bytes written, some larger than the
// stretches sent to the disk as they come, land in order and whole,
// durable or not.
TEST(AtomicWrite, StagedCopiesOfLargeSpans) {
  TempDir dir;
  std::string source(std::size_t{21} << 20, '\0');
  // The letters step by 7 modulo 26, with one extra step for each 4096 bytes, so that a block
  // copied from the wrong place is noticed. Index 0 gives 'a' and index 1 gives 'h'; index 4096
  // gives (28672 + 1) % 26 = 21, which is 'v', where the plain pattern would give 'u'.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const std::string from = dir.path() + "/from";
  ASSERT_TRUE(fs::write_file_atomic(from, source));
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const bool durable : {true, false}) {
    const std::string to = dir.path() + (durable ? "/durable" : "/plain");
    auto staged = fs::StagedFile::create(to, fs::WriteOptions{.durable = durable});
    ASSERT_TRUE(staged);
    // The arguments are the descriptor, the offset in the source and the length. Offset 5 and
    // three bytes past 17 MiB keep both ends of the span off block boundaries.
    ASSERT_TRUE(staged->copy_from(fd, 5, (std::uint64_t{17} << 20) + 3));
    ASSERT_TRUE(staged->write("|"));
    // This goes back to offset 1 after the long copy, so the offset given must decide what is
    // read, not how far the earlier copy got.
    ASSERT_TRUE(staged->copy_from(fd, 1, 9));
    // Four writes of 3 MiB, starting at 0, 3, 6 and 9 MiB of the source, make up the 12 MiB
    // expected at the end.
    for (std::size_t at = 0; at < (std::size_t{12} << 20); at += std::size_t{3} << 20)
      ASSERT_TRUE(staged->write(std::string_view(source).substr(at, std::size_t{3} << 20)));
    ASSERT_TRUE(staged->commit());
    EXPECT_EQ(fs::read_file(to).value(), source.substr(5, (std::size_t{17} << 20) + 3) + "|" + source.substr(1, 9) +
                                             source.substr(0, std::size_t{12} << 20))
        << durable;
  }
  ::close(fd);
}

// Appends after a seek go over what stands there, copies included, and a
// truncate cuts off what is left past them.
TEST(AtomicWrite, StagedWritesAfterASeek) {
  TempDir dir;
  const std::string from = dir / "from";
  ASSERT_TRUE(fs::write_file_atomic(from, "0123456789"));
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string to = dir / "to";
  auto staged = fs::StagedFile::create(to);
  ASSERT_TRUE(staged);
  // Sixteen letters to start with. After the seek to 3, "XY" replaces "de" and the copied "789"
  // replaces "fgh", which leaves the position at 8. Cutting at 10 keeps "ij" from the first write
  // and drops "klmnop", so the file reads "abcXY789ij".
  ASSERT_TRUE(staged->write("abcdefghijklmnop"));
  ASSERT_TRUE(staged->seek(3));
  ASSERT_TRUE(staged->write("XY"));
  ASSERT_TRUE(staged->copy_from(fd, 7, 3));
  ASSERT_TRUE(staged->truncate(10));
  staged->start_writeback();
  ASSERT_TRUE(staged->commit());
  EXPECT_EQ(fs::read_file(to).value(), "abcXY789ij");
  ::close(fd);
}

TEST(AtomicWrite, ModeBits) {
  TempDir dir;
  // The umask belongs to the whole process and decides the mode of new files, so it is fixed here
  // and the old value put back at the end. With 022, a default file of 0666 comes out as 0644.
  const mode_t old = ::umask(022);
  const std::string plain = dir / "plain";
  ASSERT_TRUE(fs::write_file_atomic(plain, "x"));
  EXPECT_EQ(mode_of(plain), 0644u);

  // A replaced file keeps its mode.
  ::chmod(plain.c_str(), 0640);
  // No mode is given, and 0640 is not what a new file would get under this umask, so it can only
  // come from the file being replaced.
  ASSERT_TRUE(fs::write_file_atomic(plain, "y"));
  EXPECT_EQ(mode_of(plain), 0640u);

  const std::string script = dir / "hook";
  fs::WriteOptions program;
  program.mode = 0755;
  ASSERT_TRUE(fs::write_file_atomic(script, "#!/bin/sh\n", program));
  EXPECT_EQ(mode_of(script), 0755u);

  // Neither parent exists yet. A secret write makes them as 0700, so the directories are as
  // private as the 0600 file inside.
  const std::string secret = dir / "collab/keys/server.key";
  fs::WriteOptions private_file;
  private_file.secret = true;
  private_file.create_parents = true;
  ASSERT_TRUE(fs::write_file_atomic(secret, "k", private_file));
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(mode_of(dir / "collab"), 0700u);
  EXPECT_EQ(mode_of(dir / "collab/keys"), 0700u);
  // A secret written over a readable file ends up private.
  private_file.create_parents = false;
  // The file stands at 0640 here, so for a secret the private mode wins over the rule that a
  // replaced file keeps its mode.
  ASSERT_TRUE(fs::write_file_atomic(plain, "s", private_file));
  EXPECT_EQ(mode_of(plain), 0600u);
  ::umask(old);
}

TEST(AtomicWrite, FailureNamesThePathAndLeavesNothing) {
  TempDir dir;
  // The parent directory does not exist and create_parents is not set, so the write has nowhere to
  // put its file.
  const std::string path = dir / "missing/out.json";
  auto r = fs::write_file_atomic(path, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to write " + path);
  EXPECT_EQ(r.error().chain().back(), "No such file or directory (os error 2)");
  // The failed write made neither the missing parent nor a temporary file beside it.
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(ReadFile, ErrorsAndAbsence) {
  TempDir dir;
  const std::string missing = dir / "nope";
  auto r = fs::read_file(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read " + missing);
  EXPECT_EQ(r.error().chain().back(), "No such file or directory (os error 2)");

  // Two layers to test: the outer result says whether the lookup worked, the inner optional
  // whether there was a file. Only a missing file gives the empty optional.
  auto opt = fs::read_file_if_exists(missing);
  ASSERT_TRUE(opt);
  EXPECT_FALSE(*opt);

  auto dir_read = fs::read_file_if_exists(dir.path());
  ASSERT_FALSE(dir_read);  // a directory is not absent: reading it fails
  EXPECT_EQ(dir_read.error().chain().back(), "Is a directory (os error 21)");

  const std::string bin = dir / "bin";
  // The byte 0xFF cannot occur in UTF-8. read_file hands it back as it is, while read_text_file
  // refuses the same file.
  std::ofstream(bin) << "ok\xff";
  EXPECT_EQ(*fs::read_file(bin), "ok\xff");
  auto text = fs::read_text_file(bin);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().chain().back(), "stream did not contain valid UTF-8");

  EXPECT_EQ(*fs::read_file_head(bin, 2), "ok");
  // The count is an upper limit: asking for 100 bytes of a three-byte file gives the three, and
  // asking for 0 gives an empty string, not an error.
  EXPECT_EQ(*fs::read_file_head(bin, 100), "ok\xff");
  EXPECT_EQ(*fs::read_file_head(bin, 0), "");
  auto head = fs::read_file_head(missing, 4);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message(), "failed to read " + missing);
}

// The reusing reader fails as read_text_file does and gives each file its
// own bytes, whatever the buffer held before.
TEST(ReadFile, IntoAReusedBufferAsReadTextFile) {
  TempDir dir;
  const std::string long_file = dir / "long", short_file = dir / "short", empty = dir / "empty", bin = dir / "bin",
                    missing = dir / "nope";
  std::ofstream(long_file) << std::string(100000, 'x') << "\xc3\xa9";
  std::ofstream(short_file) << "ok";
  std::ofstream(empty) << "";
  std::ofstream(bin) << "ok\xff";
  std::string buffer = "left over";
  // The order matters: the buffer goes from 100002 bytes to 2, then to 0, then back to 100002, so
  // bytes left from a longer file or a size not grown again would show.
  for (const std::string& path : {long_file, short_file, empty, long_file}) {
    struct stat st {};
    ASSERT_TRUE(fs::read_text_file_into(path, buffer, &st)) << path;
    EXPECT_EQ(buffer, *fs::read_text_file(path)) << path;
    // The stat handed back must describe the file just read, so its size is checked against the
    // bytes in the buffer.
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), buffer.size()) << path;
  }
  // Three kinds of failure: text that is not UTF-8, no file, and a directory. Here the stat
  // argument is left out, as it is optional.
  for (const std::string& path : {bin, missing, dir.path()}) {
    auto whole = fs::read_text_file(path);
    skav::Status into = fs::read_text_file_into(path, buffer);
    ASSERT_FALSE(whole) << path;
    ASSERT_FALSE(into) << path;
    EXPECT_EQ(into.error().message(), whole.error().message()) << path;
    EXPECT_EQ(into.error().chain(), whole.error().chain()) << path;
  }
  // A FIFO in a file's place is refused at once, never waited on.
  const std::string fifo = dir / "fifo";
  // Nobody opens the other end, so an ordinary blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  skav::Status into = fs::read_text_file_into(fifo, buffer);
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error().message(), "failed to read " + fifo);
  EXPECT_EQ(into.error().chain().back(), "not a regular file");
}

TEST(FileIdentity, RegularFilesOnly) {
  TempDir dir;
  const std::string file = dir / "index.json";
  ASSERT_TRUE(fs::write_file_atomic(file, "first"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "sub", dir / "to-dir");
  std::filesystem::create_symlink(file, dir / "to-file");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  // Links are followed before the type is judged: to-dir fails because it ends at a directory, and
  // dangling because it ends at nothing.
  for (const char* name : {"missing", "sub", "to-dir", "fifo", "dangling"}) {
    EXPECT_EQ(fs::file_identity(dir / name), std::nullopt) << name;
  }
  // A link to a file is that file.
  EXPECT_EQ(fs::file_identity(dir / "to-file"), fs::file_identity(file));
}

TEST(FileIdentity, FieldsFollowTheFileThroughRewrites) {
  TempDir dir;
  const std::string file = dir / "index.json";
  ASSERT_TRUE(fs::write_file_atomic(file, "first"));
  // A modification time unlike the change time, so the two cannot be mixed up.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 123}};
  // The access time is left alone and the modification time set to 1000 s and 123 ns. The call
  // itself moves the change time to now, so the stat that the fields are compared with has to come
  // after it.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);

  const auto first = fs::file_identity(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 5u);
  EXPECT_EQ(first->device, st.st_dev);
  EXPECT_EQ(first->inode, st.st_ino);
  EXPECT_EQ(first->mtime_sec, 1000);
  EXPECT_EQ(first->mtime_nsec, 123u);
  EXPECT_EQ(first->ctime_sec, st.st_ctim.tv_sec);
  EXPECT_EQ(first->ctime_nsec, static_cast<std::uint32_t>(st.st_ctim.tv_nsec));

  // Rewritten in place to the same size: the same inode, a new time.
  std::ofstream(file, std::ios::trunc) << "fresh";
  // "fresh" has five bytes like "first", so inode and size both stay equal and only the times tell
  // that the content changed. The modification time leaves the 1000 set above for the present.
  const auto in_place = fs::file_identity(file);
  ASSERT_TRUE(in_place);
  EXPECT_EQ(in_place->inode, first->inode);
  EXPECT_EQ(in_place->size, first->size);
  EXPECT_NE(in_place->mtime_sec, first->mtime_sec);

  // Replaced through a rename: another inode.
  ASSERT_TRUE(fs::write_file_atomic(file, "second"));
  const auto replaced = fs::file_identity(file);
  ASSERT_TRUE(replaced);
  // The old file still holds its inode while the new one is being written, so the two numbers
  // cannot be the same.
  EXPECT_NE(replaced->inode, first->inode);
  EXPECT_EQ(replaced->size, 6u);
}

TEST(FileLock, ExclusiveLocksConflictAcrossOpensAndProcesses) {
  TempDir dir;
  const std::string path = dir / "lock";
  auto held = fs::FileLock::acquire(path);
  ASSERT_TRUE(held) << held.error().report();

  // A second open in the same process conflicts too, so holding the lock gives no right to take it
  // again. A busy lock is not an error: the result is good and the value inside it empty.
  auto second = fs::FileLock::try_acquire(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  // Another process cannot take it either (flock(1) exits 1 when busy).
  auto other = skav::proc::Command("flock").args({"-n", path, "true"}).run();
  // The run counts as a success though the command exits with 1; the exit code is found in the
  // status.
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status.code, 1);

  // The new lock is taken first and then assigned over the old one, and that assignment is what
  // gives up the lock on path.
  held = fs::FileLock::acquire(dir / "unrelated");  // releases the first lock
  ASSERT_TRUE(held);
  auto again = fs::FileLock::try_acquire(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

TEST(FileLock, SharedLocksCoexist) {
  TempDir dir;
  const std::string path = dir / "lock";
  // The lock lasts as long as the object that holds it, so a and b must both stay alive until the
  // exclusive attempt below.
  auto a = fs::FileLock::acquire(path, fs::FileLock::Mode::Shared);
  ASSERT_TRUE(a);
  auto b = fs::FileLock::try_acquire(path, fs::FileLock::Mode::Shared);
  ASSERT_TRUE(b && *b);
  // Without a mode the lock asked for is exclusive, and it is refused while shared locks are held.
  auto c = fs::FileLock::try_acquire(path);
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

TEST(FileLock, ErrorNamesThePath) {
  // The lock file's parent directory does not exist, and acquire does not create it.
  auto r = fs::FileLock::acquire("/nonexistent-dir/lock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to lock /nonexistent-dir/lock");
}

TEST(Paths, StoredRecordPaths) {
  // Only a whole component of ".." is refused: "a..b.md" and "..hidden/x.md" pass, while "a/.."
  // fails even though it would not leave the root. Empty and absolute paths are refused too. The
  // last case needs its explicit length of 3, as a plain literal would end at the NUL and become
  // the valid path "a".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"notes/a.md", true},    {"a.md", true},  {"./a.md", true},       {"a..b.md", true},
      {"..hidden/x.md", true}, {"", false},     {"/etc/passwd", false}, {"../a.md", false},
      {"a/../../b", false},    {"a/..", false}, {"..", false},          {std::string("a\0b", 3), false},
  };
  for (const auto& [p, ok] : cases) EXPECT_EQ(fs::is_safe_relative_path(p), ok) << p;
}

TEST(Paths, Utf8) {
  EXPECT_TRUE(fs::is_utf8_path("notes/é.md"));
  EXPECT_FALSE(fs::is_utf8_path("notes/\xff.md"));
  // A byte that is not valid UTF-8 is shown as \x and two capital hex digits, and a real backslash
  // is doubled so that it cannot be taken for such an escape. The byte 0xC3 would begin a two-byte
  // character, but a dot follows, so it is escaped alone. The control character 0x1B becomes its
  // visible symbol at 0x2400 + 0x1B.
  const std::vector<std::pair<std::string, std::string>> shown = {
      {"caf\xe9.md", "caf\\xE9.md"},
      {"a\\b/\xc3.md", "a\\\\b/\\xC3.md"},
      {"ok/é\x1b.md", "ok/é\u241B.md"},
  };
  for (const auto& [raw, text] : shown) EXPECT_EQ(fs::escaped_path(raw), text) << text;
}

TEST(Paths, ParentDir) {
  // A bare name has the parent ".", and a file directly under the root has "/". A trailing slash
  // is ignored, so "/a/b/" gives "/a". Double slashes are not tidied: "a//b" is cut at the last
  // slash and keeps the other one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b/c.md", "a/b"}, {"c.md", "."}, {"/c.md", "/"}, {"/a/b/", "/a"}, {"a//b", "a/"},
  };
  for (const auto& [p, parent] : cases) EXPECT_EQ(fs::parent_dir(p), parent) << p;
}

// A slash is put in only when the directory is not empty and does not already end in one. An empty
// directory gives the bare name, as "/a.md" would turn a relative path into an absolute one.
TEST(Paths, JoinPath) {
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  } cases[] = {
      {"", "a.md", "a.md"}, {"notes", "a.md", "notes/a.md"}, {"notes/", "a.md", "notes/a.md"}, {"/", "a", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(fs::join_path(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

TEST(CreateDirs, NestedAndOverAFile) {
  TempDir dir;
  ASSERT_TRUE(fs::create_dirs(dir / "a/b/c"));
  ASSERT_TRUE(fs::create_dirs(dir / "a/b/c"));  // exists: fine
  std::ofstream(dir / "file") << "x";
  // A regular file stands where a directory is needed. The error names that component, "file", and
  // not the longer path that was asked for.
  auto r = fs::create_dirs(dir / "file/sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to create directory " + (dir / "file"));
}

}  // namespace
