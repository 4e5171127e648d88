// `cmake --install` and the Debian package put the program, its man page
// and its completions where a system looks for them, and what they put
// there runs.
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace skav::testing {
namespace {

namespace stdfs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out, err;
};

Ran run(const std::vector<std::string>& argv) {
  proc::Command c(argv.front());
  c.args({argv.begin() + 1, argv.end()});
  c.env_remove("DESTDIR");
  auto r = c.run();
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  return {r->status.code.value_or(-1), r->out, r->err};
}

Ran shell(const std::string& script) { return run({"/bin/sh", "-c", script}); }

std::string version_line() { return run({SKAV_BINARY, "--version"}).out; }

// The build line of scripts/run.sh, as the README's set-up runs it before
// `cmake --install`.
std::string run_sh_build_line() {
  const std::string script = read(std::string(SKAV_SOURCE_DIR) + "/scripts/run.sh");
  for (std::size_t at = 0, end; at < script.size(); at = end + 1) {
    end = script.find('\n', at);
    if (end == std::string::npos) end = script.size();
    const std::string line = script.substr(at, end - at);
    if (line.starts_with("cmake --build ")) return line;
  }
  return {};
}

// The README's order: `bash scripts/run.sh`, then `cmake --install`. With a
// program newer than the man page and completions made from it, run.sh's
// build makes them again, so the install puts in what the program says.
TEST(Install, RunShBuildsEverythingTheInstallPutsIn) {
  std::string line = run_sh_build_line();
  ASSERT_FALSE(line.empty());
  if (auto n = line.find("\"$(nproc)\""); n != std::string::npos) line.replace(n, 10, "2");
  const std::string bin = std::string(SKAV_BUILD_DIR) + "/src/main/skav";
  stdfs::last_write_time(bin, stdfs::file_time_type::clock::now());
  const Ran built = run({"/bin/bash", "-c", "cd '" SKAV_SOURCE_DIR "' && BUILD_DIR='" SKAV_BUILD_DIR "' && " + line});
  ASSERT_EQ(built.status, 0) << line << "\n" << built.out << built.err;
  for (const char* f : {"skav.1", "skav.bash", "_skav", "skav.fish"})
    EXPECT_GE(stdfs::last_write_time(std::string(SKAV_BUILD_DIR) + "/share/" + f), stdfs::last_write_time(bin))
        << f << " is older than the program: " << line;
}

// CI compiles every benchmark, so that none rots unseen; a build made with
// them holds each one.
TEST(Ci, BuildsEveryBenchmark) {
  const std::string script = read(std::string(SKAV_SOURCE_DIR) + "/scripts/test.sh");
  const std::size_t ci = script.find("if [[ -n ${CI:-} ]]; then");
  ASSERT_NE(ci, std::string::npos);
  const std::size_t flags_end = script.find(')', script.find("ci_flags=(", ci));
  EXPECT_NE(script.substr(ci, flags_end - ci).find("-DSKAV_BUILD_BENCH=ON"), std::string::npos)
      << "the CI configuration leaves the benchmarks out";

  const std::string cache = read(std::string(SKAV_BUILD_DIR) + "/CMakeCache.txt");
  if (cache.find("SKAV_BUILD_BENCH:BOOL=ON") == std::string::npos) GTEST_SKIP() << "built without the benchmarks";
  const std::regex target(R"(add_executable\((\w+))");
  std::size_t found = 0;
  for (const auto& e : stdfs::directory_iterator(std::string(SKAV_SOURCE_DIR) + "/bench")) {
    if (e.path().extension() != ".cmake") continue;
    const std::string text = read(e.path().string());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), target); it != std::sregex_iterator(); ++it, ++found)
      EXPECT_TRUE(stdfs::exists(std::string(SKAV_BUILD_DIR) + "/bench/" + (*it)[1].str())) << (*it)[1].str();
  }
  EXPECT_GE(found, 20u);
}

TEST(Install, PutsTheStrippedProgramItsManPageAndCompletionsUnderThePrefix) {
  TempDir p;
  const Ran installed = run({SKAV_CMAKE, "--install", SKAV_BUILD_DIR, "--prefix", p.path()});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  const Ran version = run({p / "bin/skav", "--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, version_line());
  EXPECT_EQ(shell("readelf -S --wide '" + p / "bin/skav" + "' | grep -c '\\.debug_'").out, "0\n")
      << "the installed program keeps no debug information";

  // The man page is the one `skav man` prints, and man reads it.
  EXPECT_EQ(read(p / "share/man/man1/skav.1"), run({SKAV_BINARY, "man"}).out);
  const Ran man = shell("man -l '" + p / "share/man/man1/skav.1" + "' 2>&1 | head");
  EXPECT_NE(man.out.find("skav"), std::string::npos) << man.out;
  EXPECT_NE(man.out.find("SYNOPSIS"), std::string::npos) << man.out;
  // Every page of skav's it points to ("skav-index(1)") is installed
  // beside it.
  const Ran shown = shell("MANWIDTH=2000 man -l '" + p / "share/man/man1/skav.1" + "' 2>/dev/null | col -b");
  ASSERT_EQ(shown.status, 0);
  const std::regex named(R"((skav[a-z0-9_.-]*)\(([1-8])\))");
  for (auto it = std::sregex_iterator(shown.out.begin(), shown.out.end(), named); it != std::sregex_iterator(); ++it) {
    const std::string page = (*it)[1].str() + "." + (*it)[2].str();
    const std::string at = p / ("share/man/man" + (*it)[2].str() + "/" + page);
    EXPECT_TRUE(stdfs::exists(at)) << "the man page names " << (*it)[0] << ", not installed";
  }
  // The subcommands are still listed, as the words to type.
  EXPECT_NE(shown.out.find("skav links"), std::string::npos) << shown.out;

  // bash completes a subcommand from the installed script.
  const Ran words = run({"bash", "-c",
                         "source '" + p / "share/bash-completion/completions/skav" +
                             "'\nCOMP_WORDS=(skav se); COMP_CWORD=1; COMP_LINE='skav se'; COMP_POINT=7\n"
                             "f=$(complete -p skav | sed -n 's/.*-F \\([^ ]*\\).*/\\1/p')\n"
                             "\"$f\" skav se skav; echo \"${COMPREPLY[*]}\""});
  EXPECT_EQ(words.out, "search serve\n") << words.err;

  EXPECT_EQ(read(p / "share/zsh/vendor-completions/_skav"), run({SKAV_BINARY, "completions", "zsh"}).out);
  EXPECT_EQ(read(p / "share/fish/vendor_completions.d/skav.fish"), run({SKAV_BINARY, "completions", "fish"}).out);
}

TEST(DebianPackage, DependsOnTheLinkedLibrariesAndInstallsSkavIntoUsrBin) {
  if (geteuid() != 0) GTEST_SKIP() << "dpkg -i needs root";
  if (run({"dpkg", "-s", "skav"}).status == 0) GTEST_SKIP() << "a skav package is installed already; left alone";
  TempDir out;
  const Ran packed =
      run({SKAV_CPACK, "-G", "DEB", "-B", out.path(), "--config", std::string(SKAV_BUILD_DIR) + "/CPackConfig.cmake"});
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  std::string deb;
  for (const auto& e : stdfs::directory_iterator(out.path()))
    if (e.path().extension() == ".deb") deb = e.path().string();
  ASSERT_FALSE(deb.empty()) << packed.out;

  const std::string depends = run({"dpkg-deb", "-f", deb, "Depends"}).out;
  for (const char* lib : {"libc6", "libstdc++6", "libxapian30"})
    EXPECT_NE(depends.find(lib), std::string::npos) << depends;

  const Ran installed = run({"dpkg", "-i", deb});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const Ran version = run({"/usr/bin/skav", "--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, version_line());
  EXPECT_TRUE(stdfs::exists("/usr/share/man/man1/skav.1") || stdfs::exists("/usr/share/man/man1/skav.1.gz"));
  EXPECT_TRUE(stdfs::exists("/usr/share/bash-completion/completions/skav"));

  const Ran removed = run({"dpkg", "-r", "skav"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(stdfs::exists("/usr/bin/skav"));
}

}  // namespace
}  // namespace skav::testing
