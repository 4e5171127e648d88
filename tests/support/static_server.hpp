// A folder served over loopback HTTP by Debian's python3, for pages whose
// scripts fetch files or need real absolute links. The server picks a free
// port and ends with the returned child.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/proc/proc.hpp"

namespace skav::testing {

struct StaticServer {
  proc::Child child;
  std::string base;  // "http://127.0.0.1:<port>/"
};

inline std::optional<StaticServer> serve_dir(const std::filesystem::path& dir) {
  const std::filesystem::path port_file = dir / ".port";
  // A folder served before holds the port of a server that is gone.
  std::error_code gone;
  std::filesystem::remove(port_file, gone);
  proc::Command c("/usr/bin/python3");
  c.args({"-c",
          "import http.server,functools,os,sys\n"
          "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
          "h.func.log_message=lambda *a:None\n"
          "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
          // Put in place whole, so the port is never read half-written.
          "open(sys.argv[2]+'.part','w').write(str(s.server_address[1]))\n"
          "os.replace(sys.argv[2]+'.part',sys.argv[2])\n"
          "s.serve_forever()\n",
          dir.string(), port_file.string()});
  c.stdout_mode(proc::Stdio::Null).stderr_mode(proc::Stdio::Null);
  auto child = c.spawn();
  if (!child) return std::nullopt;
  // A loaded machine can take seconds to start python.
  for (int i = 0; i < 400 && !std::filesystem::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(port_file);
  std::string port;
  in >> port;
  if (port.empty()) return std::nullopt;
  return StaticServer{std::move(*child), "http://127.0.0.1:" + port + "/"};
}

}  // namespace skav::testing
