/*
 * Builds the error value and renders it as text. The messages form a list with the outermost
 * first; the && setters change the object and move it on, so they chain on a temporary. Wrapping
 * with context puts a message in front, keeps the kind and drops the hint, tag and exit status,
 * which belonged to the inner error.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace skav {

// Codes not singled out below keep the default kind, Failure. ENOENT is one of them: a missing
// file does not become NotFound here.
Error Error::from_errno(int err) {
  Error e(fmt::format("{} (os error {})", std::strerror(err), err));
  if (err == ENAMETOOLONG) e.kind_ = ErrorKind::NameTooLong;
  if (err == ENOSPC || err == EDQUOT) e.kind_ = ErrorKind::NoSpace;
  if (err == EADDRINUSE) e.kind_ = ErrorKind::Conflict;
  if (err == EACCES || err == EPERM || err == EROFS) e.kind_ = ErrorKind::NotPermitted;
  return e;
}

Error Error::problem(ErrorKind kind, std::string message) {
  Error e(std::move(message));
  e.kind_ = kind;
  e.form_ = ErrorForm::Problem;
  return e;
}

Error Error::with_hint(std::string hint) && {
  hint_ = std::move(hint);
  return std::move(*this);
}

Error Error::tagged(std::string tag) && {
  tag_ = std::move(tag);
  return std::move(*this);
}

Error Error::reported(ErrorKind kind) {
  Error e;
  e.kind_ = kind;
  e.form_ = ErrorForm::Reported;
  return e;
}

Error Error::reported_status(int status) {
  Error e = reported(ErrorKind::Failure);
  e.exit_status_ = status;
  return e;
}

Error Error::with_kind(ErrorKind kind) && {
  kind_ = kind;
  return std::move(*this);
}

Error Error::context(std::string outer) const& {
  Error e = *this;
  return std::move(e).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  form_ = ErrorForm::Chain;
  hint_.clear();
  tag_.clear();
  exit_status_.reset();
  return std::move(*this);
}

namespace {
// Indents every continuation line of `text` by `indent` blanks.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}
}  // namespace

std::string Error::one_line() const {
  std::string out;
  for (const std::string& m : chain_) {
    // An error made by reported() holds one empty message, so its line comes out empty.
    if (m.empty()) continue;
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + chain_.front();
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    // A single cause gets no number. A chain of three has two causes, numbered 0 and 1; the prefix
    // is 5 + 2 = 7 characters wide, hence the indent of 7 for continuation lines.
    const bool numbered = chain_.size() > 2;
    for (std::size_t i = 1; i < chain_.size(); ++i) {
      out += '\n';
      if (numbered) {
        out += fmt::format("{:>5}: ", i - 1);
        append_indented(out, chain_[i], 7);
      } else {
        out += "    ";
        append_indented(out, chain_[i], 4);
      }
    }
  }
  out += '\n';
  if (!hint_.empty()) out += "\nHint: " + hint_ + "\n";
  return out;
}

}  // namespace skav
