// The user's guide is checked against the program: the fenced `console`
// blocks of README.md and of each page of docs/ run in order on one copy of
// examples/ per page and must print what they show, and every relative link leads to a file or heading
// that exists.
//
// A console block is a list of `$ skav ...` lines, each followed by what it
// prints (standard output, then standard error). In the shown output a
// placeholder such as <TIME>, <PORT> or <HASH> stands for one piece of a
// line that changes from run to run, and a line `...` for any number of
// lines. The commands run as a user types them at a terminal (a pipe in a
// command stays a pipe, so piped output is what a pipe gets), in a folder
// holding examples/, so `-d examples/vault` names the example vault.
//
// A `text` block whose command starts a server (`serve`, `mcp --transport
// http`) runs too: on a free port, its first lines must be what the block
// shows (a port in one of its URLs stands for the one bound), a `$ curl`
// step after it asks the running server, and the server is stopped by its
// process id.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"
#include "support/child_output.hpp"
#include "support/temp_dir.hpp"

namespace skav::testing {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a terminal shows of the bytes written to it: colour and erase
// sequences take no room, and a carriage return starts the line again.
std::string as_shown(const std::string& bytes) {
  std::string out, line;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < bytes.size() && !(bytes[end] >= '@' && bytes[end] <= '~')) ++end;
      i = end;
    } else if (c == '\r') {
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
      line.clear();
    } else if (c == '\n') {
      out += line + "\n";
      line.clear();
    } else {
      line += c;
    }
  }
  return out + line;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    out.push_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The guide's pages, README.md first, by path below the source folder.
std::vector<std::string> guide_pages() {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(stdfs::path(SKAV_SOURCE_DIR) / "docs"))
    if (e.path().extension() == ".md") out.push_back("docs/" + e.path().filename().string());
  std::sort(out.begin(), out.end());
  out.insert(out.begin(), "README.md");
  return out;
}

std::string test_name_of(const std::string& page) {
  std::string name;
  for (char c : page) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

struct Step {
  std::string command;
  std::vector<std::string> shown;
  int line = 0;  // of the command in its page
};

struct Block {
  int line = 0;  // of the opening fence
  std::vector<Step> steps;
};

// The blocks of a page fenced as `kind` ("console", "text"); the lines of
// other blocks are passed over, so a fence inside them opens nothing.
std::vector<Block> blocks_of(const std::vector<std::string>& lines, std::string_view kind) {
  std::vector<Block> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("```")) continue;
    const bool wanted = std::string_view(lines[i]).substr(3) == kind;
    Block b{static_cast<int>(i + 1), {}};
    for (++i; i < lines.size() && !lines[i].starts_with("```"); ++i) {
      if (!wanted) continue;
      if (lines[i].starts_with("$ ")) {
        b.steps.push_back({lines[i].substr(2), {}, static_cast<int>(i + 1)});
      } else if (!b.steps.empty()) {
        b.steps.back().shown.push_back(lines[i]);
      }
    }
    if (wanted) out.push_back(std::move(b));
  }
  return out;
}

std::vector<Block> console_blocks(const std::vector<std::string>& lines) { return blocks_of(lines, "console"); }

// A shown line as a pattern: placeholders match one or more characters.
std::regex pattern_of(const std::string& shown) {
  static const std::regex placeholder("<[A-Z][A-Z0-9_]*>");
  std::string re;
  std::size_t at = 0;
  const auto escape = [&](std::string_view text) {
    for (char c : text) {
      if (std::strchr("\\^$.|?*+()[]{}", c)) re += '\\';
      re += c;
    }
  };
  for (std::sregex_iterator it(shown.begin(), shown.end(), placeholder), end; it != end; ++it) {
    escape(std::string_view(shown).substr(at, it->position() - at));
    re += ".+?";
    at = it->position() + it->length();
  }
  escape(std::string_view(shown).substr(at));
  return std::regex(re);
}

bool matches(const std::vector<std::string>& shown, std::size_t s, const std::vector<std::string>& got, std::size_t g) {
  if (s == shown.size()) return g == got.size();
  if (shown[s] == "...") {
    for (std::size_t k = g; k <= got.size(); ++k)
      if (matches(shown, s + 1, got, k)) return true;
    return false;
  }
  return g < got.size() && std::regex_match(got[g], pattern_of(shown[s])) && matches(shown, s + 1, got, g + 1);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// A command run as a user runs it: in `cwd`, the built skav first on the
// PATH, none of skav's settings from the environment, a 100-column
// terminal in UTC.
void as_a_user(proc::Command& c, const std::string& cwd) {
  for (const char* name :
       {"SKAV_DIR", "SKAV_NO_CACHE", "NO_COLOR", "SKAV_HOSTNAME", "SKAV_SERVER_KEY_SEED", "SKAV_CAP_SITE_URL",
        "SKAV_CAP_PAIR_PHRASE", "SKAV_PORT", "SKAV_FORMAT", "SKAV_INSECURE_COLLAB"})
    c.env_remove(name);
  c.env("COLUMNS", "100");
  c.env("TZ", "UTC");
  const std::string bin = stdfs::path(SKAV_BINARY).parent_path().string();
  c.env("PATH", bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  c.cwd(cwd);
}

class ConsoleBlocks : public ::testing::TestWithParam<std::string> {};

// What one step printed, as a terminal shows it.
std::vector<std::string> run_step(const Step& step, const std::string& cwd) {
  // As typed at a terminal: `script` gives the command a terminal of its
  // own, and a pipe in the command stays a pipe.
  proc::Command c("script");
  c.args({"-qefc", "stty cols 100 2>/dev/null; " + step.command, "/dev/null"});
  as_a_user(c, cwd);
  auto r = c.run();
  EXPECT_TRUE(r.has_value());
  return r ? lines_of(as_shown(r->out)) : std::vector<std::string>{};
}

// A reader follows a page from its top: its blocks run in order on one copy
// of examples/, so a block sees what the blocks above it did (an `index`
// above makes a search find its index).
TEST_P(ConsoleBlocks, PrintWhatTheyShow) {
  const std::string page = GetParam();
  const auto blocks = console_blocks(lines_of(slurp(stdfs::path(SKAV_SOURCE_DIR) / page)));
  // A time on a whole second is written without its fraction, which
  // narrows a table around it (one run in a thousand): a page whose
  // mismatch is in a step showing a <TIME> runs once more, on a fresh copy.
  for (int attempt = 1;; ++attempt) {
    TempDir work;
    stdfs::copy(stdfs::path(SKAV_SOURCE_DIR) / "examples", work.path() + "/examples", stdfs::copy_options::recursive);
    bool again = false;
    for (const Block& block : blocks) {
      for (const Step& step : block.steps) {
        SCOPED_TRACE(page + ":" + std::to_string(step.line) + ": $ " + step.command);
        ASSERT_TRUE(step.command.starts_with("skav ")) << "a console block runs skav";
        const std::vector<std::string> got = run_step(step, work.path());
        std::vector<std::string> shown = step.shown;
        while (!shown.empty() && shown.back().empty()) shown.pop_back();
        if (matches(shown, 0, got, 0)) continue;
        if (attempt == 1 && joined(step.shown).find("<TIME>") != std::string::npos) {
          again = true;
          break;
        }
        ADD_FAILURE() << "shown:\n" << joined(step.shown) << "printed:\n" << joined(got);
      }
      if (again) break;
    }
    if (!again) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Guide, ConsoleBlocks, ::testing::ValuesIn(guide_pages()),
                         [](const auto& info) { return test_name_of(info.param); });

// --- servers --------------------------------------------------------------------

std::vector<std::string> words_of(const std::string& command) {
  std::vector<std::string> out;
  std::istringstream in(command);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Whether a shown command starts one of skav's servers.
bool starts_a_server(const std::string& command) {
  const auto w = words_of(command);
  if (w.empty() || w[0] != "skav") return false;
  const auto has = [&](std::string_view word) { return std::find(w.begin(), w.end(), word) != w.end(); };
  const auto http = std::adjacent_find(
      w.begin(), w.end(), [](const std::string& a, const std::string& b) { return a == "--transport" && b == "http"; });
  return has("serve") || (has("mcp") && http != w.end());
}

// The command as the test runs it: the guide's VAULT is the example vault,
// and the server takes a free port.
std::string runnable(const std::string& command) {
  std::vector<std::string> w = words_of(command);
  bool port = false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == "VAULT") w[i] = "examples/vault";
    if (w[i] == "--port" && i + 1 < w.size()) {
      w[i + 1] = "0";
      port = true;
    }
  }
  if (!port) w.push_back("--port"), w.push_back("0");
  std::string out;
  for (const std::string& s : w) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The port of a server's URL made a placeholder, so that a line shown with
// one port matches a line printed with another.
std::string port_masked(const std::string& line) {
  static const std::regex port(R"((://(localhost|127\.0\.0\.1)):[0-9]+)");
  return std::regex_replace(line, port, "$1:<PORT>");
}

// The server's URLs in `text` with the port it bound.
std::string with_port(const std::string& text, const std::string& port) {
  static const std::regex shown(R"(://(localhost|127\.0\.0\.1):[0-9]+)");
  std::string out;
  std::size_t at = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), shown), end; it != end; ++it) {
    out += text.substr(at, it->position() - at) + "://" + (*it)[1].str() + ":" + port;
    at = it->position() + it->length();
  }
  return out + text.substr(at);
}

std::vector<std::string> port_masked(std::vector<std::string> lines) {
  for (std::string& l : lines) l = port_masked(l);
  return lines;
}

// The whole lines of a growing output, as shown.
std::vector<std::string> whole_lines(const std::string& text) {
  return lines_of(as_shown(text.substr(0, text.rfind('\n') + 1)));
}

// Whether `got` begins with the lines `shown` shows.
bool begins_with(const std::vector<std::string>& shown, const std::vector<std::string>& got) {
  std::vector<std::string> open = shown;
  while (!open.empty() && open.back().empty()) open.pop_back();
  open.push_back("...");
  return matches(open, 0, got, 0);
}

class ServerBlocks : public ::testing::TestWithParam<std::string> {};

TEST_P(ServerBlocks, StartAsTheyShowAndAnswer) {
  using namespace std::chrono_literals;
  const std::string page = GetParam();
  for (const Block& block : blocks_of(lines_of(slurp(stdfs::path(SKAV_SOURCE_DIR) / page)), "text")) {
    if (block.steps.empty() || !starts_a_server(block.steps[0].command)) continue;
    const Step& start = block.steps[0];
    SCOPED_TRACE(page + ":" + std::to_string(start.line) + ": $ " + start.command);
    const std::vector<std::string> shown = port_masked(start.shown);
    ASSERT_FALSE(lines_of(joined(shown)).empty()) << "a server block shows what the server prints";
    TempDir work;
    stdfs::copy(stdfs::path(SKAV_SOURCE_DIR) / "examples", work.path() + "/examples", stdfs::copy_options::recursive);
    // Both streams into one, as a terminal shows them; exec keeps the
    // server's process id the child's.
    proc::Command c("sh");
    c.args({"-c", "exec " + runnable(start.command) + " 2>&1"});
    as_a_user(c, work.path());
    c.stdin_mode(proc::Stdio::Null).stdout_mode(proc::Stdio::Pipe);
    auto child = c.spawn();
    ASSERT_TRUE(child) << child.error().error().report();
    OutputPump out;
    out.start(std::move(child->stdout_pipe()));
    const bool started = out.wait_until(
        [&](const std::string& text) { return begins_with(shown, port_masked(whole_lines(text))); }, 30s);
    EXPECT_TRUE(started) << "shown:\n" << joined(start.shown) << "printed:\n" << out.text();

    static const std::regex bound(R"(://(?:localhost|127\.0\.0\.1):([0-9]+))");
    std::smatch m;
    const std::string printed = out.text();
    const bool has_port = std::regex_search(printed, m, bound);
    const std::string port = has_port ? m[1].str() : std::string();
    for (std::size_t i = 1; started && i < block.steps.size(); ++i) {
      const Step& ask = block.steps[i];
      SCOPED_TRACE(page + ":" + std::to_string(ask.line) + ": $ " + ask.command);
      ASSERT_TRUE(ask.command.starts_with("curl ")) << "a server block asks the server with curl";
      ASSERT_TRUE(has_port) << "the server printed no URL";
      proc::Command q("sh");
      q.args({"-c", with_port(ask.command, port) + " --silent --show-error"});
      as_a_user(q, work.path());
      auto r = q.run();
      ASSERT_TRUE(r.has_value());
      std::vector<std::string> want = ask.shown;
      while (!want.empty() && want.back().empty()) want.pop_back();
      EXPECT_TRUE(matches(want, 0, lines_of(r->out + r->err), 0)) << "shown:\n"
                                                                  << joined(ask.shown) << "printed:\n"
                                                                  << r->out << r->err;
    }

    // Stopped as Ctrl-C stops it.
    child->kill(SIGINT);
    const auto ended = child->wait_for(30s);
    if (!ended) child->kill(SIGKILL), child->wait();
    out.join();
    ASSERT_TRUE(ended) << "the server did not stop on SIGINT";
    EXPECT_TRUE(ended->success() || ended->signal == SIGINT) << ended->describe() << "\n" << out.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Guide, ServerBlocks, ::testing::ValuesIn(guide_pages()),
                         [](const auto& info) { return test_name_of(info.param); });

// --- links ----------------------------------------------------------------------

// A heading's anchor as GitHub makes it: lower case, punctuation other than
// '-' and '_' dropped, spaces made '-'.
std::string anchor_of(std::string_view heading) {
  std::string out;
  for (unsigned char c : heading) {
    if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80) out += static_cast<char>(std::tolower(c));
    else if (c == ' ') out += '-';
  }
  return out;
}

// The anchors of a page's headings, outside code blocks; a repeated
// heading gets -1, -2, ... as on GitHub.
std::set<std::string> anchors_of(const std::vector<std::string>& lines) {
  std::set<std::string> out;
  std::map<std::string, int> seen;
  bool code = false;
  for (const std::string& l : lines) {
    if (l.starts_with("```")) code = !code;
    if (code || !l.starts_with("#")) continue;
    const std::size_t text = l.find_first_not_of('#');
    if (text == std::string::npos || l[text] != ' ') continue;
    std::string a = anchor_of(std::string_view(l).substr(text + 1));
    const int n = seen[a]++;
    out.insert(n ? a + "-" + std::to_string(n) : a);
  }
  return out;
}

struct Link {
  std::string target;
  int line = 0;
};

// Inline links `[text](target)` outside code blocks and code spans.
std::vector<Link> links_of(const std::vector<std::string>& lines) {
  static const std::regex link(R"(\]\(([^)\s]+)\))");
  std::vector<Link> out;
  bool code = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("```")) code = !code;
    if (code) continue;
    std::string text;
    bool span = false;
    for (char c : lines[i]) {
      if (c == '`') span = !span;
      else if (!span) text += c;
    }
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it)
      out.push_back({(*it)[1].str(), static_cast<int>(i + 1)});
  }
  return out;
}

class GuideLinks : public ::testing::TestWithParam<std::string> {};

TEST_P(GuideLinks, LeadToAFileOrHeadingThatExists) {
  const stdfs::path root(SKAV_SOURCE_DIR);
  const std::string page = GetParam();
  const auto lines = lines_of(slurp(root / page));
  for (const Link& l : links_of(lines)) {
    if (l.target.find("://") != std::string::npos || l.target.starts_with("mailto:")) continue;
    SCOPED_TRACE(page + ":" + std::to_string(l.line) + ": " + l.target);
    const std::size_t hash = l.target.find('#');
    const std::string file = l.target.substr(0, hash);
    const stdfs::path target = file.empty() ? root / page : (root / page).parent_path() / file;
    ASSERT_TRUE(stdfs::exists(target)) << target;
    if (hash == std::string::npos) continue;
    ASSERT_EQ(target.extension(), ".md") << "a heading link leads into a Markdown page";
    const auto anchors = anchors_of(lines_of(slurp(target)));
    EXPECT_TRUE(anchors.contains(l.target.substr(hash + 1))) << "no such heading in " << target;
  }
}

INSTANTIATE_TEST_SUITE_P(Guide, GuideLinks, ::testing::ValuesIn(guide_pages()),
                         [](const auto& info) { return test_name_of(info.param); });

// Every source path the guide names in backticks exists: `src/vault/`,
// `tests/support/`, or one below src/ as the architecture guide writes
// them (`web/services/access.hpp`). Paths with a placeholder (`<module>`)
// or a wildcard stand for many and are left out.
std::vector<std::string> source_paths_named(const std::string& text) {
  static const std::set<std::string> kTop = {".ci",  "bench",   "cmake", "docs",  "examples",
                                             "libs", "scripts", "src",   "tests", "themes"};
  std::vector<std::string> out;
  for (std::size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open + 1)) {
    const std::size_t close = text.find('`', open + 1);
    if (close == std::string::npos) break;
    const std::string span = text.substr(open + 1, close - open - 1);
    open = close;
    const std::size_t slash = span.find('/');
    if (slash == std::string::npos || slash == 0) continue;
    if (span.find_first_of("<>*: ") != std::string::npos || span.find("...") != std::string::npos) continue;
    const std::string first = span.substr(0, slash);
    // A path out of the checkout (`../shared/...`) is the machine's, not the source's.
    if (first == ".." || first == ".") continue;
    if (kTop.contains(first) || stdfs::is_directory(stdfs::path(SKAV_SOURCE_DIR) / "src" / first)) out.push_back(span);
  }
  return out;
}

class GuidePaths : public ::testing::TestWithParam<std::string> {};

TEST_P(GuidePaths, NameFilesThatExist) {
  const stdfs::path root(SKAV_SOURCE_DIR);
  for (const std::string& named : source_paths_named(slurp(root / GetParam()))) {
    const bool found = stdfs::exists(root / named) || stdfs::exists(root / "src" / named);
    EXPECT_TRUE(found) << GetParam() << " names `" << named << "`, which is not in the source";
  }
}

INSTANTIATE_TEST_SUITE_P(Guide, GuidePaths, ::testing::ValuesIn(guide_pages()),
                         [](const auto& info) { return test_name_of(info.param); });

// The checks themselves: a block that shows the wrong output fails, a
// placeholder matches a changing piece, and headings give GitHub's anchors.
TEST(GuideChecks, PlaceholdersAndEllipsesMatchOnlyWhatTheyStandFor) {
  EXPECT_TRUE(matches({"took <TIME> ms"}, 0, {"took 12 ms"}, 0));
  EXPECT_FALSE(matches({"took <TIME> ms"}, 0, {"took  ms s"}, 0));
  EXPECT_FALSE(matches({"3 pages"}, 0, {"4 pages"}, 0));
  EXPECT_TRUE(matches({"a", "...", "z"}, 0, {"a", "b", "c", "z"}, 0));
  EXPECT_TRUE(matches({"a", "...", "z"}, 0, {"a", "z"}, 0));
  EXPECT_FALSE(matches({"a", "z"}, 0, {"a", "b", "z"}, 0));
  EXPECT_TRUE(matches({"(1+1) = [2]"}, 0, {"(1+1) = [2]"}, 0));
  const auto blocks = console_blocks(
      {"```sh", "$ rm -rf /", "```", "```console", "$ skav --version", "skav 1", "", "$ skav list", "```"});
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].steps.size(), 2u);
  EXPECT_EQ(blocks[0].steps[0].shown, (std::vector<std::string>{"skav 1", ""}));
  EXPECT_EQ(source_paths_named("`src/vault/` and `web/app.hpp`, not `tests/<module>/`, `/api/x` or `a/b`"),
            (std::vector<std::string>{"src/vault/", "web/app.hpp"}));
  EXPECT_EQ(anchors_of({"# Set up and run", "## `serve` --collab", "## Roles", "## Roles"}),
            (std::set<std::string>{"set-up-and-run", "serve---collab", "roles", "roles-1"}));
}

TEST(GuideChecks, ServerBlocksAreFoundAndTheirPortsStandForAny) {
  EXPECT_TRUE(starts_a_server("skav serve -d VAULT"));
  EXPECT_TRUE(starts_a_server("skav -d VAULT mcp --transport http --port 8765"));
  EXPECT_FALSE(starts_a_server("skav -d VAULT mcp"));
  EXPECT_FALSE(starts_a_server("skav -d VAULT invite --as Jo"));
  EXPECT_EQ(runnable("skav serve -d VAULT"), "skav serve -d examples/vault --port 0");
  EXPECT_EQ(runnable("skav -d VAULT mcp --transport http --port 8765"),
            "skav -d examples/vault mcp --transport http --port 0");
  EXPECT_TRUE(begins_with(port_masked(std::vector<std::string>{"on http://localhost:3000", ""}),
                          port_masked(std::vector<std::string>{"on http://localhost:41234", "later"})));
  EXPECT_FALSE(begins_with(port_masked(std::vector<std::string>{"on http://localhost:3000"}),
                           port_masked(std::vector<std::string>{"on http://127.0.0.1:41234"})));
  EXPECT_FALSE(begins_with({"skav serve  \xE2\x86\x92  http://localhost:<PORT>"}, {"serving on :41234"}));
  EXPECT_EQ(with_port("curl http://127.0.0.1:8765/health", "41234"), "curl http://127.0.0.1:41234/health");
  // The guide shows servers; a change that finds none is a fault here.
  std::size_t servers = 0;
  for (const std::string& page : guide_pages())
    for (const Block& b : blocks_of(lines_of(slurp(stdfs::path(SKAV_SOURCE_DIR) / page)), "text"))
      servers += !b.steps.empty() && starts_a_server(b.steps[0].command);
  EXPECT_GE(servers, 3u);
}

}  // namespace
}  // namespace skav::testing
