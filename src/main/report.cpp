#include "main/report.hpp"

#include "base/json/writer.hpp"
#include "base/output.hpp"
#include "graph/pages.hpp"

namespace skav::main {

int exit_status(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Usage:
    case ErrorKind::Invalid:
      return kExitUsage;
    case ErrorKind::Failure:
    case ErrorKind::NotFound:
    case ErrorKind::Conflict:
    case ErrorKind::Refused:
      break;
  }
  return kExitFailure;
}

void print_json_error(std::string_view message, int status, std::string_view hint) {
  // The envelope is an ad-hoc record in fixed order: error, hint, code.
  json::Writer w(json::Layout::Pretty);
  w.begin_object();
  w.key("error");
  w.string(message);
  if (!hint.empty()) {
    w.key("hint");
    w.string(hint);
  }
  w.key("code");
  w.integer(status);
  w.end_object();
  std::string text = w.take();
  text += '\n';
  write_stderr(text);
}

namespace {

// The hint of a table text that is the message and the hint of a name
// several pages share: the JSON form carries that one too.
std::string_view hint_of(const Error& e) {
  if (e.form() != ErrorForm::Text) return {};
  std::string_view t = e.table_text();
  const std::string head = e.message() + "\n\nHint: ";
  if (!t.starts_with(head)) return {};
  t.remove_prefix(head.size());
  while (t.ends_with('\n')) t.remove_suffix(1);
  return graph::is_several_pages_hint(t) ? t : std::string_view();
}

}  // namespace

void report_error(const Error& e, OutputMode mode) {
  switch (e.form()) {
    case ErrorForm::Chain:
      write_stderr(e.report());
      return;
    case ErrorForm::Problem:
    case ErrorForm::Text:
      if (mode == OutputMode::Json) {
        print_json_error(e.message(), exit_status(e.kind()), hint_of(e));
      } else if (e.form() == ErrorForm::Text) {
        write_stderr(e.table_text());
      } else {
        write_stderr("Error: " + e.message() + "\n");
      }
      return;
    case ErrorForm::Reported:
      return;
  }
}

}  // namespace skav::main
