#include "main/commands/lifecycle.hpp"

namespace skav::main {

void run_post_index_hooks(const LoadedVault& /*vault*/, bool /*verbose*/) {}

void run_post_check_hooks(const LoadedVault& /*vault*/, const std::string& /*theme*/, bool /*verbose*/) {}

}  // namespace skav::main
