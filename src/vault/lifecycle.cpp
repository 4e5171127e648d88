#include "vault/lifecycle.hpp"

namespace skav::vault {

void run_post_index_hooks(const LoadedVault& /*vault*/, bool /*verbose*/, const LogSink& /*log*/) {}

void run_post_check_hooks(const LoadedVault& /*vault*/, const std::string& /*theme*/, bool /*verbose*/,
                          const LogSink& /*log*/) {}

}  // namespace skav::vault
