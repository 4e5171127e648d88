// The server's shared handle on the vault's git repository: the
// repository behind the one lock every git operation of the server holds,
// looked for again while the vault has none (vault::GitHandle).
#pragma once

#include "vault/change.hpp"

namespace skav::web {

using GitRepository = vault::GitHandle;

}  // namespace skav::web
