#include "main/report.hpp"

#include "base/json/writer.hpp"
#include "base/output.hpp"
#include "base/text/shown.hpp"
#include "graph/pages.hpp"
#include "query/pages.hpp"
#include "query/path.hpp"
#include "query/reason.hpp"
#include "reason/analysis.hpp"

namespace skav::main {

int exit_status(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Usage:
    case ErrorKind::Invalid: return kExitUsage;
    case ErrorKind::Failure:
    case ErrorKind::NotFound:
    case ErrorKind::Conflict:
    case ErrorKind::Refused:
    case ErrorKind::NameTooLong:
    case ErrorKind::TooLarge:
    case ErrorKind::NoSpace:
    case ErrorKind::NotPermitted: break;
  }
  return kExitFailure;
}

int exit_status(const Error& e) {
  if (auto status = e.exit_status()) return *status;
  if (e.form() == ErrorForm::Chain) return kExitFailure;
  return exit_status(e.kind());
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

// How a problem reads on standard error. Problems without a tag of their
// own take the plain form: "Error: <message>" and the hint below it.
struct ProblemShape {
  std::string_view tag;
  bool lead = true;        // "Error: " before the message
  bool shown = false;      // control characters made visible
  bool full_stop = false;  // a sentence: a full stop after the message
  bool json_hint = false;  // the JSON envelope carries the hint
};

constexpr ProblemShape kPlain{};
constexpr ProblemShape kShapes[] = {
    {.tag = query::kPageNotFoundTag, .lead = false},
    // The JSON form names the pages a name is shared by, as the table does.
    {.tag = graph::kSeveralPagesTag, .lead = false, .json_hint = true},
    {.tag = query::kNoPathTag, .lead = false, .shown = true, .full_stop = true},
    {.tag = query::kNoRuleBlocksTag, .lead = false, .shown = true, .full_stop = true},
    {.tag = reason::kInputErrorTag, .lead = false},
    {.tag = kMessageOnlyTag, .lead = false, .shown = true},
};

const ProblemShape& shape_of(const Error& e) {
  for (const ProblemShape& s : kShapes)
    if (s.tag == e.tag()) return s;
  return kPlain;
}

// The table form of a problem. A message that ends with its hint (". "
// and the hint) shows the hint on a line of its own instead.
std::string problem_text(const Error& e, const ProblemShape& shape) {
  std::string_view message = e.message();
  const std::string& hint = e.hint();
  if (!hint.empty() && message.ends_with(hint) && message.substr(0, message.size() - hint.size()).ends_with(". "))
    message.remove_suffix(hint.size() + 2);
  std::string out = shape.lead ? "Error: " : "";
  out += shape.shown ? text::shown(message) : std::string(message);
  if (shape.full_stop) out += '.';
  out += '\n';
  if (!hint.empty()) out += "\nHint: " + hint + "\n";
  return out;
}

}  // namespace

void report_error(const Error& e, OutputMode mode) {
  switch (e.form()) {
    case ErrorForm::Chain: write_stderr(e.report()); return;
    case ErrorForm::Problem: {
      const ProblemShape& shape = shape_of(e);
      if (mode == OutputMode::Json)
        print_json_error(e.message(), exit_status(e.kind()), shape.json_hint ? std::string_view(e.hint()) : "");
      else write_stderr(problem_text(e, shape));
      return;
    }
    case ErrorForm::Reported: return;
  }
}

}  // namespace skav::main
