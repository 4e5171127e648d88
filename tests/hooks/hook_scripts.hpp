// A scratch directory for hook programs written by the tests, removed at
// the end; scripts are written executable.
#pragma once

#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace skav::hooks::testing {

using ScratchDir = ::skav::testing::TempDir;

// A python3 hook speaking the protocol: the handshake, then `probe`
// answered with `probe`, `run` with the payload upper-cased (strings) or
// echoed, and `shutdown` ending it. `extra` is python run before the loop.
inline std::string python_hook(
    const std::string& probe_json =
        R"({"type":"probe_result","skav_ast":"1.0","hook":"py","version":"0.1","stages":["transform"],"ready":true})",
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
         "        print(" +
         std::string("'") + probe_json + "'" +
         ", flush=True)\n"
         "    elif t == 'init':\n"
         "        print(json.dumps({'type': 'result', 'payload': m['stage']}), flush=True)\n"
         "    elif t == 'run':\n"
         "        p = m['payload']\n"
         "        if isinstance(p, str): p = p.upper()\n"
         "        print(json.dumps({'type': 'result', 'payload': p, 'template_vars': {'slug': m['page_slug'], "
         "'deadline': m['deadline_ms']}}), flush=True)\n"
         "        sys.stderr.write('ran ' + m['page_slug'] + '\\n'); sys.stderr.flush()\n";
}

}  // namespace skav::hooks::testing
