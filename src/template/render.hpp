// The renderer's entry, for the environment. Internal to the engine.
#pragma once

#include <memory>
#include <string>

#include "template/ast.hpp"

namespace skav::templating {

TResult<std::string> render_template(const Environment& env, const std::shared_ptr<const Template>& t,
                                     const Value& context);

}  // namespace skav::templating
