#include "main/report.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json/writer.hpp"
#include "base/output.hpp"

namespace skav::main {

void report_error(const Error& e) { write_stderr(e.report()); }

void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void print_json_error(std::string_view message, int status) {
  // The envelope is an ad-hoc pair in fixed order: error, then code.
  json::Writer w(json::Layout::Pretty);
  w.begin_object();
  w.key("error");
  w.string(message);
  w.key("code");
  w.integer(status);
  w.end_object();
  std::string text = w.take();
  text += '\n';
  write_stderr(text);
  exit_process(status);
}

void exit_with(OutputMode mode, std::string_view message, int status) {
  if (mode == OutputMode::Json) print_json_error(message, status);
  std::string line = "Error: ";
  line += message;
  line += '\n';
  write_stderr(line);
  exit_process(status);
}

void exit_page_not_found(OutputMode mode, std::string_view message) {
  if (mode == OutputMode::Json) print_json_error(message, kExitFailure);
  std::string text(message);
  text +=
      "\n\nHint: run `skav list` to see all pages, or use --fuzzy for approximate matching.\n";
  write_stderr(text);
  exit_process(kExitFailure);
}

}  // namespace skav::main
