// The page and question routes in process: a vault on disk (optionally a
// git repository), the server state over it in single-user or
// collaborative mode, and requests with bodies through the whole
// application.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "collab/self_writes.hpp"
#include "collab/store.hpp"
#include "history/git_commit.hpp"
#include "search_index/index.hpp"
#include "support/git.hpp"
#include "vault/change.hpp"
#include "vault/reindex.hpp"
#include "web/app.hpp"
#include "web/collab_fixture.hpp"
#include "web/sent_body.hpp"

namespace skav::testing {

// A log that keeps nothing: the store's documents without a disk.
class NullEditLog final : public collab::EditLog {
 public:
  // Agrees with the writes below, which drop what they are given: there is never a log to read
  // back.
  bool empty(std::string_view) const override { return true; }
  Status write_base(std::string_view, std::string_view) override { return {}; }
  Status append(std::string_view, const std::vector<collab::OpEntry>&, std::uint64_t, std::string_view) override {
    return {};
  }
  Status discard(std::string_view) override { return {}; }
  Status keep_aside(std::string_view, const std::string&) override { return {}; }
  Status restart(std::string_view, std::string_view, const std::vector<collab::OpEntry>&, std::uint64_t) override {
    return {};
  }
};

// Adds the mode, an empty self-write set, a store for live documents and a search index to the
// base vault. The constructor sets no git handle; a test that wants commits calls init_git.
struct ApiVault : CollabVault {
  explicit ApiVault(bool collab, const std::string& policy = kHiddenPolicy) : CollabVault(policy) {
    state->collab = collab;
    state->self_writes = std::make_shared<collab::SelfWriteSet>();
    state->crdt_store = std::make_shared<collab::CrdtStore>(vault.root(), std::make_shared<NullEditLog>());
    open_search();
  }

  // Builds the index on disk from the files the page index lists, then opens it. ASSERT_TRUE can
  // only return from a void function, so this is not in the constructor itself; on failure the
  // test is marked failed but its body still runs.
  void open_search() {
    auto index = state->index->read();
    ASSERT_TRUE(vault::rebuild_search_index(vault.root(), index->files()));
    auto opened = search_index::open_existing(vault.root());
    ASSERT_TRUE(opened && *opened);
    state->search = std::make_shared<const search_index::SearchIndex>(std::move(**opened));
  }

  // Commits everything present at the time of the call, so files a test wants in the first commit
  // must be written before it.
  void init_git() {
    git(vault.root(), {"init", "-q", "-b", "main"});
    git(vault.root(), {"add", "-A"});
    git(vault.root(), {"commit", "-q", "-m", "start"});
    auto repo = history::GitRepository::open(vault.root());
    ASSERT_TRUE(repo);
    state->git = std::make_shared<vault::GitHandle>(std::move(*repo));
  }

  // Rebuilds the state after the files changed by hand, keeping the mode.
  void refresh() {
    // Set aside before reload() and put back after it, so live documents and the repository carry
    // over. The self-write set starts empty again.
    const bool collab = state->collab;
    auto git_handle = state->git;
    auto store = state->crdt_store;
    reload();
    state->collab = collab;
    state->git = git_handle;
    state->crdt_store = store;
    state->self_writes = std::make_shared<collab::SelfWriteSet>();
    open_search();
  }

  // A new router over the same state each time, so one request sees what earlier ones changed.
  http::Router app() const { return web::build_app(state, {}); }

  // The output keeps git's final newline, which expected values must include.
  std::string last_commit(const std::string& format = "%s") {
    return git(vault.root(), {"log", "-1", "--format=" + format});
  }
};

struct Call {
  http::Method method = http::Method::Get;
  std::string target;  // path and query, percent-encoded
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

inline http::Response call(const http::Router& app, const Call& c) {
  http::Request q;
  q.method = c.method;
  q.method_text = std::string(http::method_name(c.method));
  q.target = c.target;
  // Only the first '?' splits. In "/api/search?q=quokka" it is at 11, giving the path
  // "/api/search" and the query "q=quokka". Without one, substr(0, npos) takes the whole target
  // and the query stays empty. Nothing is decoded here.
  const std::size_t mark = c.target.find('?');
  q.path = c.target.substr(0, mark);
  if (mark != std::string::npos) q.query = c.target.substr(mark + 1);
  q.peer = "127.0.0.1:40000";
  q.headers.add("Host", "127.0.0.1:3000");
  for (const auto& [k, v] : c.headers) q.headers.add(k, v);
  q.body = c.body;
  return with_sent_body(app.handle(q));
}

inline std::pair<std::string, std::string> bearer(const std::string& token) {
  return {"Authorization", "Bearer " + token};
}

}  // namespace skav::testing
