// Writes far more than a pipe holds, then says so on standard error; when
// the reader goes away first, the process must end quietly before that.
#include <string>

#include "base/output.hpp"

int main() {
  skav::install_process_defaults();
  const std::string line(1023, 'x');
  for (int i = 0; i < 16384; ++i) skav::write_stdout(line + "\n");
  skav::write_stderr("finished writing\n");
  return 3;
}
