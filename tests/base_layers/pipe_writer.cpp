// Writes far more than a pipe holds, then says so on standard error; when
// the reader goes away first, the process must end quietly before that.
#include <string>
#include <string_view>

#include <unistd.h>

#include "base/output.hpp"

int main(int argc, char** argv) {
  skav::install_process_defaults();
  if (argc > 1 && std::string_view(argv[1]) == "--report-terminal") {
    // Standard output may have been closed by the parent.
    skav::write_stderr(skav::is_terminal(STDOUT_FILENO) ? "terminal\n" : "not a terminal\n");
    skav::write_stdout("lost\n");
    skav::write_stderr("still running\n");
    return 0;
  }
  const std::string line(1023, 'x');
  for (int i = 0; i < 16384; ++i) skav::write_stdout(line + "\n");
  skav::write_stderr("finished writing\n");
  return 3;
}
