/*
 * Holds one argument list for the whole process, replaced whole on each store.
 */
#include "main/process_args.hpp"

#include <utility>

namespace skav::main {

namespace {
std::vector<std::string>& stored() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void remember_process_arguments(std::vector<std::string> args) { stored() = std::move(args); }

// A later store invalidates references to its elements.
const std::vector<std::string>& process_arguments() { return stored(); }

}  // namespace skav::main
