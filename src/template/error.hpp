// A failed template load or render, with the template and line it arose in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "base/error.hpp"

namespace skav::templating {

class TemplateError {
 public:
  enum class Kind : std::uint8_t {
    Syntax,            // the template does not parse
    NotFound,          // no template of that name
    Undefined,         // an attribute or item of an undefined value
    InvalidOperation,  // a value used in a way it does not support
    UnknownFilter,
    UnknownTest,
    TooDeep,  // include, extends, import or macro calls nested too deeply
  };

  TemplateError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The template the error arose in (empty when unknown) and its 1-based
  // line (0 when unknown).
  const std::string& name() const { return name_; }
  std::size_t line() const { return line_; }
  // Fills in the place where it is not known yet.
  TemplateError& at(std::string_view name, std::size_t line);

  // "<kind>: <detail> (in <name>:<line>)"; the place is left out where
  // unknown.
  std::string message() const;
  // The same as an error of the program's own type.
  Error to_error() const;

 private:
  Kind kind_;
  std::string detail_;
  std::string name_;
  std::size_t line_ = 0;
};

template <class T>
using TResult = tl::expected<T, TemplateError>;

inline tl::unexpected<TemplateError> template_fail(TemplateError::Kind kind, std::string detail) {
  return tl::unexpected<TemplateError>(TemplateError(kind, std::move(detail)));
}

}  // namespace skav::templating
