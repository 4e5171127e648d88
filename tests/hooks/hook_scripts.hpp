// A scratch directory for hook programs written by the tests, removed at
// the end; scripts are written executable.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace skav::hooks::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skav-hooks-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }

  std::string write(const std::string& rel, const std::string& text, unsigned mode = 0644) const {
    const std::string p = file(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string script(const std::string& rel, const std::string& text) const { return write(rel, text, 0755); }
  std::string read(const std::string& rel) const {
    std::ifstream in(file(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

// A python3 hook speaking the protocol: the handshake, then `probe`
// answered with `probe`, `run` with the payload upper-cased (strings) or
// echoed, and `shutdown` ending it. `extra` is python run before the loop.
inline std::string python_hook(const std::string& probe_json = R"({"type":"probe_result","skav_ast":"1.0","hook":"py","version":"0.1","stages":["transform"],"ready":true})",
                               const std::string& extra = "") {
  return "#!/usr/bin/python3\n"
         "import sys, json, os\n" +
         extra +
         "print(json.dumps({'skav_ast': 1, 'hook': 'py', 'version': '0.1', 'ready': True}), flush=True)\n"
         "for line in sys.stdin:\n"
         "    m = json.loads(line)\n"
         "    t = m['type']\n"
         "    if t == 'shutdown':\n"
         "        break\n"
         "    if t == 'probe':\n"
         "        print(" + std::string("'") + probe_json + "'" + ", flush=True)\n"
         "    elif t == 'init':\n"
         "        print(json.dumps({'type': 'result', 'payload': m['stage']}), flush=True)\n"
         "    elif t == 'run':\n"
         "        p = m['payload']\n"
         "        if isinstance(p, str): p = p.upper()\n"
         "        print(json.dumps({'type': 'result', 'payload': p, 'template_vars': {'slug': m['page_slug'], 'deadline': m['deadline_ms']}}), flush=True)\n"
         "        sys.stderr.write('ran ' + m['page_slug'] + '\\n'); sys.stderr.flush()\n";
}

}  // namespace skav::hooks::testing
