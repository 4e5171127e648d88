#include "vault/lifecycle.hpp"

namespace skav::vault {

Status run_post_index_hooks(const LoadedVault& /*vault*/, bool /*verbose*/, const LogSink& /*log*/) { return {}; }

Status run_post_check_hooks(const LoadedVault& /*vault*/, const std::string& /*theme*/, bool /*verbose*/,
                            const LogSink& /*log*/) {
  return {};
}

}  // namespace skav::vault
