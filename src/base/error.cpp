#include "base/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace skav {

Error Error::from_errno(int err) {
  return Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

Error Error::context(std::string outer) const& {
  Error e = *this;
  return std::move(e).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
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

std::string Error::report() const {
  std::string out = "Error: " + chain_.front();
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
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
  return out;
}

}  // namespace skav
