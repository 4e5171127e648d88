// Checks the includes of every module against the manifest CMake writes:
// a module includes its own headers, those of the modules it declares (and
// what they bring), and only modules of lower layers. Prints one line per
// fault, "file:line: ...", and fails when there is any.
//
//   layering_check MANIFEST
//
// Manifest lines (paths relative to the manifest's folder, or absolute):
//   root DIR                   the folder file names are shown relative to
//   layer N NAME...            the modules of layer N (0 lowest)
//   module NAME DIR...         the folders holding a module's files
//   declares NAME MODULE...    the modules a library of NAME links itself
//   sees NAME MODULE...        every module whose headers NAME can reach
//   folders NAME N FOLDER...   folders of module NAME in its layer N (a file
//                              at the module's top named by its stem): a
//                              file of one includes nothing of a higher one
//   shuns NAME FOLDER WORD...  names the code of that folder of NAME never
//                              uses (comments aside)
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Module {
  std::vector<fs::path> dirs;
  std::set<std::string> declares;
  std::set<std::string> sees;
  std::map<std::string, int> folder_layer;                  // by first folder under the module's own
  std::map<std::string, std::vector<std::string>> shunned;  // by folder, as folder_layer
};

struct Manifest {
  fs::path root;
  std::map<std::string, int> layer_of;  // by top-level name
  std::map<std::string, Module> modules;
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::optional<Manifest> read_manifest(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  const fs::path base = fs::absolute(file).parent_path();
  Manifest m;
  m.root = base;
  for (std::string line; std::getline(in, line);) {
    const auto w = words(line);
    if (w.empty() || w[0].starts_with('#')) continue;
    const std::vector<std::string> rest(w.begin() + std::min<std::size_t>(2, w.size()), w.end());
    if (w[0] == "root" && w.size() == 2) {
      m.root = (base / w[1]).lexically_normal();
    } else if (w[0] == "layer" && w.size() >= 2) {
      for (const auto& name : rest) m.layer_of[name] = std::stoi(w[1]);
    } else if (w[0] == "module" && w.size() >= 2) {
      for (const auto& dir : rest) m.modules[w[1]].dirs.push_back((base / dir).lexically_normal());
    } else if (w[0] == "declares" && w.size() >= 2) {
      m.modules[w[1]].declares.insert(rest.begin(), rest.end());
    } else if (w[0] == "folders" && w.size() >= 3) {
      for (std::size_t i = 3; i < w.size(); ++i) m.modules[w[1]].folder_layer[w[i]] = std::stoi(w[2]);
    } else if (w[0] == "shuns" && w.size() >= 4) {
      auto& names = m.modules[w[1]].shunned[w[2]];
      names.insert(names.end(), w.begin() + 3, w.end());
    } else if (w[0] == "sees" && w.size() >= 2) {
      m.modules[w[1]].sees.insert(rest.begin(), rest.end());
    } else {
      std::fprintf(stderr, "%s: unreadable line: %s\n", file.c_str(), line.c_str());
      return std::nullopt;
    }
  }
  return m;
}

// "base/json" -> "base": the layer table names a module with its parts.
std::string top_of(const std::string& module) { return module.substr(0, module.find('/')); }

// The module a header path belongs to: the longest module name that is a
// leading run of its folders ("main/cli/cli.hpp" -> "main").
std::optional<std::string> module_of_include(const Manifest& m, const std::string& include) {
  std::string dir = include;
  for (auto slash = dir.rfind('/'); slash != std::string::npos; slash = dir.rfind('/')) {
    dir.resize(slash);
    if (m.modules.count(dir)) return dir;
  }
  return std::nullopt;
}

bool is_source(const fs::path& p) {
  static const std::set<std::string> kinds = {".hpp", ".cpp", ".h", ".c", ".inc"};
  return kinds.count(p.extension().string()) > 0;
}

// The files of a module: those under its folders that no module with a
// longer folder claims (the base sublayers are modules of their own).
std::vector<fs::path> files_of(const Manifest& m, const std::string& name) {
  std::set<fs::path> others;
  for (const auto& [other, mod] : m.modules)
    if (other != name)
      for (const auto& d : mod.dirs) others.insert(d);
  std::vector<fs::path> out;
  for (const auto& dir : m.modules.at(name).dirs) {
    if (!fs::is_directory(dir)) continue;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && others.count(it->path())) {
        it.disable_recursion_pending();
      } else if (it->is_regular_file() && is_source(it->path())) {
        out.push_back(it->path());
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Checker {
  const Manifest& m;
  std::vector<std::string> faults;

  std::optional<int> layer(const std::string& module) const {
    auto it = m.layer_of.find(top_of(module));
    if (it == m.layer_of.end()) return std::nullopt;
    return it->second;
  }

  std::string shown(const fs::path& p) const { return p.lexically_relative(m.root).generic_string(); }

  void fault(std::string text) { faults.push_back(std::move(text)); }

  // Whether `to` is below `from` in the layer table, or a part of the same
  // module (base/json and base/text).
  bool below(const std::string& from, const std::string& to) const {
    return top_of(from) == top_of(to) || *layer(to) < *layer(from);
  }

  // The layered folder a file of the module lies in ("routes" for
  // web/routes/account/x.cpp), by the first folder below the module's own;
  // a file at the module's top stands in the layer that names its stem
  // ("route_set" for web/route_set.cpp), if one does.
  static std::optional<std::string> folder_of(const Module& mod, const std::string& rel) {
    const auto slash = rel.find('/');
    const std::string first = rel.substr(0, slash == std::string::npos ? rel.find('.') : slash);
    if (!mod.folder_layer.count(first)) return std::nullopt;
    return first;
  }

  // The layered folder of one of the module's files.
  static std::optional<std::string> folder_of_file(const Module& mod, const fs::path& file) {
    std::optional<std::string> folder;
    for (const auto& dir : mod.dirs)
      if (auto rel = file.lexically_relative(dir).generic_string(); !rel.empty() && !rel.starts_with(".."))
        folder = folder_of(mod, rel);
    return folder;
  }

  // Whether the line's code (up to a "//" comment) names `word` whole: no
  // letter, digit, "_" or ":" joins it on either side.
  static bool names(const std::string& line, const std::string& word) {
    const std::string code = line.substr(0, line.find("//"));
    const auto joins = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; };
    for (auto at = code.find(word); at != std::string::npos; at = code.find(word, at + 1)) {
      const std::size_t end = at + word.size();
      if ((at == 0 || !joins(code[at - 1])) && (end == code.size() || !joins(code[end]))) return true;
    }
    return false;
  }

  // An include of the module's own: nothing from a folder above the file's.
  void check_folders(const std::string& name, const Module& mod, const fs::path& file, const std::string& include,
                     const std::string& where) {
    const auto from = folder_of_file(mod, file);
    const auto to = folder_of(mod, include.substr(name.size() + 1));
    if (!from || !to) return;
    const int a = mod.folder_layer.at(*from);
    const int b = mod.folder_layer.at(*to);
    if (b > a)
      fault(where + name + "/" + *from + " (folder layer " + std::to_string(a) + ") includes \"" + include + "\" of " +
            name + "/" + *to + " (folder layer " + std::to_string(b) + "), which is above it");
  }

  void check_module(const std::string& name, const Module& mod) {
    if (!layer(name)) {
      fault("module " + name + " is not in the layer table (cmake/layers.cmake)");
      return;
    }
    for (const auto& dep : mod.declares) {
      if (dep == name || !layer(dep)) continue;
      if (!below(name, dep))
        fault("module " + name + " (layer " + std::to_string(*layer(name)) + ") declares " + dep + " (layer " +
              std::to_string(*layer(dep)) + "), which is not below it");
    }
    static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
    for (const auto& file : files_of(m, name)) {
      const auto folder = folder_of_file(mod, file);
      const auto shunned = folder ? mod.shunned.find(*folder) : mod.shunned.end();
      std::ifstream in(file);
      int number = 0;
      for (std::string line; std::getline(in, line);) {
        ++number;
        if (shunned != mod.shunned.end())
          for (const std::string& word : shunned->second)
            if (names(line, word))
              fault(shown(file) + ":" + std::to_string(number) + ": " + name + "/" + *folder + " uses " + word +
                    ", which its folder shuns");
        std::smatch match;
        if (!std::regex_search(line, match, include_line)) continue;
        const std::string include = match[1];
        const auto target = module_of_include(m, include);
        if (!target) continue;
        const std::string where = shown(file) + ":" + std::to_string(number) + ": ";
        if (*target == name) {
          if (!mod.folder_layer.empty()) check_folders(name, mod, file, include, where);
          continue;
        }
        if (!mod.sees.count(*target))
          fault(where + name + " includes \"" + include + "\" of " + *target + ", which it does not declare");
        if (!layer(*target))
          fault(where + name + " includes \"" + include + "\" of " + *target + ", which has no layer");
        else if (!below(name, *target))
          fault(where + name + " (layer " + std::to_string(*layer(name)) + ") includes \"" + include + "\" of " +
                *target + " (layer " + std::to_string(*layer(*target)) + "), which is not below it");
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: layering_check MANIFEST\n");
    return 2;
  }
  const auto manifest = read_manifest(argv[1]);
  if (!manifest) {
    std::fprintf(stderr, "layering_check: cannot read %s\n", argv[1]);
    return 2;
  }
  Checker checker{*manifest, {}};
  for (const auto& [name, mod] : manifest->modules) checker.check_module(name, mod);
  for (const auto& f : checker.faults) std::printf("%s\n", f.c_str());
  if (!checker.faults.empty()) {
    std::printf("%zu layering faults\n", checker.faults.size());
    return 1;
  }
  std::printf("%zu modules include only what they declare, from lower layers\n", manifest->modules.size());
  return 0;
}
