// Finds the functions a header under `src/` declares that nothing names:
// no call, no address taken, anywhere in the C++ files of the trees given.
// A plain scan of the code's words, comments and literals left out: a
// function is declared where its name follows a type and precedes "(";
// every other place the name stands is a use. Overloads share a name, so
// one used overload keeps them all. Prints one line per function,
// "file:line: NAME ...", and fails when there is any.
//
//   unused_check ROOT ALLOWED TREE...
//
// ROOT holds the trees (the headers looked at are ROOT/src's); ALLOWED
// lists the names kept on purpose, one a line with its reason
// ("name  reason"; "#" starts a comment).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "code_text.hpp"

namespace fs = std::filesystem;

namespace {

using layering::code_only;
using layering::read_all;

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Words before a name that make it a call or a value, not a declaration.
const std::set<std::string, std::less<>> kNotTypes = {
    "return",   "co_return", "co_await", "co_yield", "throw",    "else",  "do",  "case",   "new",          "delete",
    "sizeof",   "alignof",   "decltype", "typeid",   "noexcept", "not",   "and", "or",     "explicit",     "operator",
    "requires", "goto",      "typename", "using",    "if",       "while", "for", "switch", "static_assert"};

struct Token {
  std::string_view text;
  std::size_t at;
};

std::vector<Token> tokens(std::string_view code) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < code.size();) {
    const char c = code[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (is_word_char(c)) {
      std::size_t end = i;
      while (end < code.size() && is_word_char(code[end])) ++end;
      out.push_back({code.substr(i, end - i), i});
      i = end;
    } else if ((c == ':' || c == '-') && i + 1 < code.size() && code[i + 1] == (c == ':' ? ':' : '>')) {
      out.push_back({code.substr(i, 2), i});
      i += 2;
    } else {
      out.push_back({code.substr(i, 1), i});
      ++i;
    }
  }
  return out;
}

bool is_identifier(std::string_view t) {
  return !t.empty() && (std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_');
}

// Whether token k (a name followed by "(") stands where a function is
// declared or defined: after a type, possibly as Class::name. A type's
// closing ">", "*" or "&" is written against it (`Result<T> f(`,
// `T& f(`), an operator stands apart (`a > f(`, `a && f(`).
bool declares(std::string_view code, const std::vector<Token>& t, std::size_t k) {
  std::size_t p = k;
  // Class::name, ns::Class::name
  while (p >= 2 && t[p - 1].text == "::" && is_identifier(t[p - 2].text)) p -= 2;
  if (p == 0) return false;
  const Token& before = t[p - 1];
  if (before.text == ">" || before.text == "*" || before.text == "&") {
    const char against = before.at > 0 ? code[before.at - 1] : ' ';
    return is_word_char(against) || against == '>';
  }
  return is_identifier(before.text) && !kNotTypes.contains(before.text);
}

struct Site {
  std::string file;
  std::size_t line;
};

std::size_t line_of(const std::string& text, std::size_t at) {
  return static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
}

bool is_cpp(const fs::path& p) {
  const std::string e = p.extension().string();
  return e == ".cpp" || e == ".hpp" || e == ".h" || e == ".cc" || e == ".inc";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: unused_check ROOT ALLOWED TREE...\n");
    return 2;
  }
  const fs::path root = argv[1];
  std::map<std::string, std::string, std::less<>> allowed;
  {
    std::ifstream in(argv[2]);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 2;
    }
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string name, reason;
      words >> name;
      std::getline(words, reason);
      if (!name.empty()) allowed.emplace(name, reason);
    }
  }
  std::vector<fs::path> files;
  for (int i = 3; i < argc; ++i) {
    const fs::path tree = root / argv[i];
    if (!fs::is_directory(tree)) {
      std::fprintf(stderr, "no folder %s\n", tree.string().c_str());
      return 2;
    }
    for (const auto& e : fs::recursive_directory_iterator(tree))
      if (e.is_regular_file() && is_cpp(e.path())) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  const fs::path src = fs::weakly_canonical(root / "src");
  std::map<std::string, Site, std::less<>> declared;  // by name: the first header declaring it
  std::set<std::string, std::less<>> used;
  for (const fs::path& file : files) {
    const std::string text = read_all(file);
    const std::string code = code_only(text);
    const std::vector<Token> t = tokens(code);
    const std::string ext = file.extension().string();
    const fs::path canonical = fs::weakly_canonical(file);
    const bool src_header = (ext == ".hpp" || ext == ".h") && canonical.string().rfind(src.string() + "/", 0) == 0;
    for (std::size_t k = 0; k < t.size(); ++k) {
      if (!is_identifier(t[k].text)) continue;
      const bool call_form = k + 1 < t.size() && t[k + 1].text == "(";
      if (call_form && declares(code, t, k)) {
        if (src_header && !declared.contains(t[k].text))
          declared.emplace(std::string(t[k].text),
                           Site{fs::relative(canonical, fs::weakly_canonical(root)).string(), line_of(text, t[k].at)});
        continue;
      }
      used.emplace(t[k].text);
    }
  }
  int faults = 0;
  for (const auto& [name, site] : declared) {
    if (used.contains(name) || allowed.contains(name) || name == "main") continue;
    std::printf("%s:%zu: %s is declared but nothing calls it\n", site.file.c_str(), site.line, name.c_str());
    ++faults;
  }
  for (const auto& [name, reason] : allowed) {
    if (!declared.contains(name) || used.contains(name)) {
      std::printf("%s: allowed as unused, but it is %s\n", name.c_str(),
                  declared.contains(name) ? "used" : "not declared");
      ++faults;
    }
  }
  return faults == 0 ? 0 : 1;
}
