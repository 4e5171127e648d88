/*
 * Gathers what the flush of live documents needs from the server's shared state into one
 * environment. Its callbacks keep shared pointers to the state or its parts, and the index
 * callbacks read the index on each call, so they follow a newly installed vault.
 */
#include "web/services/live_flush.hpp"

#include "http/message.hpp"
#include "vault/change.hpp"
#include "vault/root_identity.hpp"
#include "vault/vault.hpp"
#include "web/services/access.hpp"
#include "web/services/vault_index.hpp"

namespace skav::web {

collab::FlushEnv flush_env(const std::shared_ptr<AppState>& state, LogSink log) {
  collab::FlushEnv env;
  env.vault_root = *state->vault_root;
  env.theme = state->theme;
  env.exclude = state->scan.exclude;
  env.include_hidden = state->scan.include_hidden;
  env.store = state->crdt_store;
  env.wal = state->wal;
  // The set is created once and kept in the state, so later environments share it instead of each
  // recording writes in a set of its own.
  if (!state->self_writes) state->self_writes = std::make_shared<collab::SelfWriteSet>();
  env.self_writes = state->self_writes;
  if (env.store) {
    env.store->set_before_write([writes = state->self_writes, root = state->root_id](const std::string& path,
                                                                                     std::string_view bytes) -> Status {
      // The root check comes first: a refused write returns its error and leaves no entry in the
      // set.
      if (root)
        if (Status in_place = root->check(); !in_place) return in_place;
      writes->insert(path, bytes);
      return {};
    });
  }
  env.hooks = std::make_shared<collab::SaveHookWorker>(log);
  env.find_page = page_paths(state->index);
  env.files_under = [index = state->index](std::string_view folder) {
    std::vector<std::string> out;
    // The added slash makes "notes" match "notes/a.md" but not "notes2/a.md".
    const std::string prefix = std::string(folder) + "/";
    for (const types::ParsedFile& f : index->read()->files())
      if (f.path.starts_with(prefix)) out.push_back(f.path);
    return out;
  };
  env.install = [state](std::shared_ptr<const vault::LoadedVault> v) { install(*state, std::move(v)); };
  if (state->access) env.acl = std::make_shared<const acl::AclContext>(state->access->control().context());
  env.git = state->git;
  env.root_id = state->root_id;
  env.hub = state->ws_hub;
  env.current_root_hash = [index = state->index]() -> std::optional<std::string> {
    return vault::vault_root_hex(index->read()->files());
  };
  env.log = std::move(log);
  return env;
}

}  // namespace skav::web
