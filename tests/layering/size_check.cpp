// Keeps the size bounds of the code: no C++ file over MAX_FILE lines and no
// function over MAX_FUNCTION lines (from the line its signature starts on to
// the line of its closing brace), but for those its allow-list names.
// Prints one line per fault, "file:line: ...", and fails when there is any.
//
//   size_check ROOT ALLOWED MAX_FILE MAX_FUNCTION TREE...
//
// ALLOWED lists what may pass a bound, one a line with its reason:
// "path  reason" for a file, "path:name  reason" for a function ("#"
// starts a comment). An entry that no longer passes its bound is a fault
// too, so the list only shrinks; an entry outside the trees looked at is
// left to the run that looks there.
//
// A function is found from the braces of the code with comments and
// literals blanked: a "{" at namespace or class level whose head (the code
// since the last ";", "{" or "}" there) holds a "(" and ends in ")", a
// qualifier or a trailing return type opens one, and everything up to its
// "}" belongs to it (lambdas and local classes included). A "{" whose head
// ends in a name is a member's braced initialiser: the head carries on.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "code_text.hpp"

namespace fs = std::filesystem;

namespace {

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The code with every preprocessor line blanked too: a macro's braces are
// no function.
std::string without_directives(std::string code) {
  bool line_start = true;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '\n') {
      line_start = true;
    } else if (line_start && c == '#') {
      while (i < code.size() && (code[i] != '\n' || (i > 0 && code[i - 1] == '\\'))) {
        if (code[i] != '\n') code[i] = ' ';
        ++i;
      }
      line_start = true;
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      line_start = false;
    }
  }
  return code;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view first_word(std::string_view s) {
  std::size_t end = 0;
  while (end < s.size() && is_word_char(s[end])) ++end;
  return s.substr(0, end);
}

std::string_view last_word(std::string_view s) {
  std::size_t start = s.size();
  while (start > 0 && is_word_char(s[start - 1])) --start;
  return s.substr(start);
}

enum class Brace { Function, Initialiser, Other };

const std::set<std::string, std::less<>> kBlockWords = {"if",    "for",   "while", "switch",    "catch",
                                                        "do",    "else",  "try",   "namespace", "struct",
                                                        "class", "union", "enum",  "extern"};
const std::set<std::string, std::less<>> kQualifiers = {"const", "noexcept", "override",
                                                        "final", "mutable",  "volatile"};

// What a "{" at namespace or class level opens, from its head.
Brace classify(std::string_view head) {
  head = trimmed(head);
  if (head.empty() || head.find('(') == std::string_view::npos) return Brace::Other;
  if (kBlockWords.contains(first_word(head))) return Brace::Other;
  const std::size_t close = head.rfind(')');
  if (close != std::string_view::npos && head.find("->", close) != std::string_view::npos) return Brace::Function;
  std::string_view tail = head;
  while (kQualifiers.contains(last_word(tail))) tail = trimmed(tail.substr(0, tail.size() - last_word(tail).size()));
  while (!tail.empty() && tail.back() == '&') tail = trimmed(tail.substr(0, tail.size() - 1));
  if (!tail.empty() && tail.back() == ')') return Brace::Function;
  if (!tail.empty() && (is_word_char(tail.back()) || tail.back() == '>')) return Brace::Initialiser;
  return Brace::Other;
}

struct Function {
  std::string name;
  std::size_t first_line;
  std::size_t lines;
};

// The name a function's head declares: the word before its first "(" at
// the head's top, with its class ("Class::name").
std::string name_of(std::string_view head) {
  head = trimmed(head);
  std::size_t paren = head.find('(');
  if (paren == std::string_view::npos) return "?";
  std::string_view before = trimmed(head.substr(0, paren));
  std::size_t start = before.size();
  while (start > 0 && (is_word_char(before[start - 1]) || before[start - 1] == ':' || before[start - 1] == '~'))
    --start;
  const std::string_view name = before.substr(start);
  return name.empty() ? "(lambda)" : std::string(name);
}

std::vector<Function> functions(const std::string& code) {
  std::vector<Function> out;
  std::vector<Brace> stack;
  std::size_t head_start = 0;
  std::size_t line = 1;
  std::size_t function_depth = 0;  // the stack's size once inside a function; 0 outside
  std::size_t function_line = 0;
  std::string function_name;
  const auto line_at = [&](std::size_t at) {
    return static_cast<std::size_t>(std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
  };
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '\n') ++line;
    if (function_depth != 0) {
      if (c == '{') stack.push_back(Brace::Other);
      if (c == '}' && !stack.empty()) {
        stack.pop_back();
        if (stack.size() < function_depth) {
          out.push_back({function_name, function_line, line - function_line + 1});
          function_depth = 0;
          head_start = i + 1;
        }
      }
      continue;
    }
    if (c == ';') {
      head_start = i + 1;
    } else if (c == '{') {
      const std::string_view head(code.data() + head_start, i - head_start);
      const Brace kind = classify(head);
      stack.push_back(kind);
      if (kind == Brace::Function) {
        function_depth = stack.size();
        std::size_t first = head_start;
        while (first < i && std::isspace(static_cast<unsigned char>(code[first]))) ++first;
        function_line = line_at(first);
        function_name = name_of(head);
      } else if (kind == Brace::Other) {
        head_start = i + 1;
      }
    } else if (c == '}') {
      const Brace kind = stack.empty() ? Brace::Other : stack.back();
      if (!stack.empty()) stack.pop_back();
      if (kind == Brace::Other) head_start = i + 1;
    }
  }
  return out;
}

bool is_cpp(const fs::path& p) {
  const std::string e = p.extension().string();
  return e == ".cpp" || e == ".hpp" || e == ".h" || e == ".c" || e == ".cc" || e == ".inc";
}

std::size_t count_lines(const std::string& text) {
  const auto n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return !text.empty() && text.back() != '\n' ? n + 1 : n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: size_check ROOT ALLOWED MAX_FILE MAX_FUNCTION TREE...\n");
    return 2;
  }
  const fs::path root = argv[1];
  const std::size_t max_file = std::strtoul(argv[3], nullptr, 10);
  const std::size_t max_function = std::strtoul(argv[4], nullptr, 10);
  std::map<std::string, bool, std::less<>> allowed;  // entry -> whether it still passes its bound
  {
    std::istringstream in(layering::read_all(argv[2]));
    if (!fs::is_regular_file(argv[2])) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 2;
    }
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string entry;
      words >> entry;
      if (!entry.empty()) allowed.emplace(entry, false);
    }
  }
  std::vector<fs::path> files;
  for (int i = 5; i < argc; ++i) {
    const fs::path tree = root / argv[i];
    if (!fs::is_directory(tree)) {
      std::fprintf(stderr, "no folder %s\n", tree.string().c_str());
      return 2;
    }
    for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && it->path().filename() == "node_modules") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && is_cpp(it->path())) files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  int faults = 0;
  const auto report = [&](const std::string& entry, const std::string& message) {
    if (const auto a = allowed.find(entry); a != allowed.end()) {
      a->second = true;
      return;
    }
    std::printf("%s\n", message.c_str());
    ++faults;
  };
  for (const fs::path& file : files) {
    const std::string rel = fs::relative(file, root).generic_string();
    const std::string text = layering::read_all(file);
    if (const std::size_t n = count_lines(text); n > max_file)
      report(rel, rel + ":1: " + std::to_string(n) + " lines, over " + std::to_string(max_file));
    for (const Function& f : functions(without_directives(layering::code_only(text))))
      if (f.lines > max_function)
        report(rel + ":" + f.name, rel + ":" + std::to_string(f.first_line) + ": " + f.name + " is " +
                                       std::to_string(f.lines) + " lines, over " + std::to_string(max_function));
  }
  const auto looked_at = [&](const std::string& entry) {
    for (int i = 5; i < argc; ++i)
      if (entry.rfind(std::string(argv[i]) + "/", 0) == 0) return true;
    return false;
  };
  for (const auto& [entry, passes] : allowed) {
    if (passes || !looked_at(entry)) continue;
    std::printf("%s: allowed over its bound, but it is within it or gone\n", entry.c_str());
    ++faults;
  }
  return faults == 0 ? 0 : 1;
}
