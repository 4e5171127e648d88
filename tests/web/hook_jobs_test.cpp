// The lifecycle-hook jobs of the web server: on-save and on-access-request
// with real sh hooks that dump their environment and standard input, and
// the bounded job queue.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "support/temp_dir.hpp"
#include "user/profile.hpp"
#include "web/services/hook_jobs.hpp"

namespace skav::web {
namespace {

using ::skav::testing::TempDir;

// Dumps the hook's environment and standard input beside the vault pages.
constexpr const char* kDumpHook =
    "#!/bin/sh\n"
    "env > \"$SKAV_VAULT_ROOT/dump.env\"\n"
    "cat > \"$SKAV_VAULT_ROOT/dump.stdin\"\n";

// Collects what a hook run or the queue logs. The mutex guards the appends, since a sink may be
// called from several threads; the tests read the lines without it once the work is over.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function holds a pointer to this object, so the object must outlive every user of
  // the sink. The queue tests declare it before the queue for that reason.
  HookLog sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
};

// A variable of the process for the length of a test.
class ScopedEnv {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may no longer be
  // valid after the environment changes.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // A variable that was unset is removed again, not left as an empty string, so later tests in
  // this process see what they would have seen without this one.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must live as long as the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A line break is put before both the dump and the name, so a match begins at the start of a line,
// the first line included. The equals sign keeps SKAV_HOOK from matching SKAV_HOOK_DEPTH=1. Should
// the value end the text without a line break, the length becomes very large and substr stops at
// the end.
std::string env_value(const std::string& dump, const std::string& name) {
  const std::string key = "\n" + name + "=";
  const std::string text = "\n" + dump;
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return "<unset>";
  const std::size_t start = at + key.size();
  return text.substr(start, text.find('\n', start) - start);
}

// The tests lean on these contents: two pages in the context, and a Notes.md of exactly 8 bytes,
// which is the content length one of them passes in.
void vault_with_pages(const TempDir& vault) {
  vault.write("Home.md", "# Home\n\nSee [[Notes]].\n");
  vault.write("Notes.md", "# Notes\n");
}

TEST(SaveHooks, FreshChainCompactContextAndNoUser) {
  TempDir vault;
  vault_with_pages(vault);
  vault.script(".skav/hooks/on-save", kDumpHook);
  // The process itself claims a depth of 5. The hook must still see 1, since a save through the
  // web starts a new chain and does not continue one as 6.
  const ScopedEnv depth("SKAV_HOOK_DEPTH", "5");
  // Set in the process so that its absence from the hook's environment proves it was held back.
  const ScopedEnv secret("SKAV_SERVER_KEY_SEED", "do not pass on");
  Lines out;
  SaveHookInput in;
  in.vault_root = vault.path();
  in.saved_file = "Notes.md";
  in.saved_page = "Notes";
  in.content_length = 8;
  // The run returns after the hook has ended, which is why the dump files can be read straight
  // away.
  run_save_hooks(in, out.sink());
  EXPECT_TRUE(out.lines.empty());

  const std::string env = vault.read("dump.env");
  EXPECT_EQ(env_value(env, "SKAV_HOOK_DEPTH"), "1");
  EXPECT_EQ(env_value(env, "SKAV_SAVED_FILE"), "Notes.md");
  EXPECT_EQ(env_value(env, "SKAV_SAVED_PAGE"), "Notes");
  EXPECT_EQ(env_value(env, "SKAV_HOOK"), "on-save");
  EXPECT_EQ(env_value(env, "SKAV_SERVER_KEY_SEED"), "<unset>");

  const std::string stdin_text = vault.read("dump.stdin");
  EXPECT_EQ(stdin_text.find('\n'), std::string::npos) << "one compact line";
  auto ctx = json::from_text<json::Value>(stdin_text);
  ASSERT_TRUE(ctx);
  EXPECT_EQ((*ctx)["hook"].as_string(), "on-save");
  EXPECT_TRUE((*ctx)["user"].is_null());
  json::Value& saved = (*ctx)["saved"];
  EXPECT_EQ(saved["file"].as_string(), "Notes.md");
  EXPECT_EQ(saved["content_length"].as_u64(), 8u);
  // A web save says outright that it was no outside change.
  ASSERT_NE(saved.find("is_external"), nullptr) << stdin_text;
  EXPECT_EQ(saved["is_external"], json::Value(false));
  // This looks at the raw text, because the parsed value would not show the order of the members
  // or that is_external closes the object.
  EXPECT_NE(stdin_text.find(R"("content_length":8,"is_external":false})"), std::string::npos) << stdin_text;
  EXPECT_EQ((*ctx)["pages"].as_array().size(), 2u);
  // The key must be left out altogether in a save's context, not sent as null.
  EXPECT_EQ(stdin_text.find("\"access_request\""), std::string::npos);
}

TEST(SaveHooks, KnownUserAndMissingProfile) {
  TempDir vault;
  vault_with_pages(vault);
  vault.script(".skav/hooks/on-save", kDumpHook);
  user::UserProfile owner;
  owner.id = "ann-1234abcd";
  owner.name = "Ann";
  owner.created_at = "2026-01-01T00:00:00Z";
  owner.owner = true;
  // The profile has to be on disk before the hooks run, since the input carries just the id and
  // the name and roles come from the vault.
  ASSERT_TRUE(user::save_profile(vault.path(), owner));
  SaveHookInput in;
  in.vault_root = vault.path();
  in.saved_file = "Home.md";
  in.saved_page = "Home";
  in.user_id = owner.id;
  run_save_hooks(in);
  auto ctx = json::from_text<json::Value>(vault.read("dump.stdin"));
  ASSERT_TRUE(ctx);
  // The owner flag shows up as the role admin. The flag itself and the creation time are not
  // passed to the hook.
  EXPECT_EQ(json::to_compact((*ctx)["user"]).value(),
            R"({"id":"ann-1234abcd","is_agent":false,"name":"Ann","roles":["admin"]})");

  // An id with no profile does not stop the hook. The dump from the first run named Ann, so a null
  // user also proves that the second run took place and replaced it.
  in.user_id = "ghost-00000000";
  run_save_hooks(in);
  ctx = json::from_text<json::Value>(vault.read("dump.stdin"));
  ASSERT_TRUE(ctx);
  EXPECT_TRUE((*ctx)["user"].is_null());
}

TEST(SaveHooks, NoHookMeansNoWorkAndFailuresAreWarnings) {
  TempDir vault;
  vault_with_pages(vault);
  Lines out;
  SaveHookInput in;
  in.vault_root = vault.path();
  in.saved_file = "Home.md";
  in.saved_page = "Home";
  // No hook script exists yet, and that is a normal state which logs nothing.
  run_save_hooks(in, out.sink());
  EXPECT_TRUE(out.lines.empty());

  vault.script(".skav/hooks/on-save", "#!/bin/sh\necho oops >&2\nexit 2\n");
  run_save_hooks(in, out.sink());
  // A failing hook gives one warning with its exit code, then its standard error indented by two
  // spaces. The call itself reports nothing else to the caller.
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{"warning: on-save hook 'on-save' (vault) exited with code 2", "  stderr: oops"}));

  out.lines.clear();
  // The length 5 is given because the literal would otherwise end at the null byte after Ho. An
  // environment variable cannot hold such a byte, so the hook is not started and one warning is
  // logged.
  in.saved_page = std::string("Ho\0me", 5);
  run_save_hooks(in, out.sink());
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_TRUE(out.lines[0].starts_with("warning: on-save hook not run")) << out.lines[0];
}

TEST(AccessRequestHooks, PrettyContextAndEnvironment) {
  TempDir vault;
  vault_with_pages(vault);
  vault.script(".skav/hooks/on-access-request", kDumpHook);
  const ScopedEnv depth("SKAV_HOOK_DEPTH", "7");
  Lines out;
  AccessRequestHookInput in;
  in.vault_root = vault.path();
  in.user_id = "bob-00000001";
  in.user_name = "Bob";
  in.page = "Notes";
  run_access_request_hooks(in, out.sink());
  EXPECT_TRUE(out.lines.empty());

  const std::string env = vault.read("dump.env");
  EXPECT_EQ(env_value(env, "SKAV_HOOK_DEPTH"), "1");
  EXPECT_EQ(env_value(env, "SKAV_ACCESS_REQUEST_USER"), "bob-00000001");
  EXPECT_EQ(env_value(env, "SKAV_ACCESS_REQUEST_PAGE"), "Notes");

  const std::string stdin_text = vault.read("dump.stdin");
  // Unlike the save context, which is one compact line, this one is indented by two spaces and
  // begins with the hook's name.
  EXPECT_TRUE(stdin_text.starts_with("{\n  \"hook\": \"on-access-request\",\n")) << stdin_text.substr(0, 80);
  // The top-level user stays null even though the requester is known; the id and name stand in
  // access_request.
  EXPECT_NE(stdin_text.find("\n  \"user\": null,\n"), std::string::npos);
  auto ctx = json::from_text<json::Value>(stdin_text);
  ASSERT_TRUE(ctx);
  json::Value& request = (*ctx)["access_request"];
  EXPECT_EQ(request["user_id"].as_string(), "bob-00000001");
  EXPECT_EQ(request["user_name"].as_string(), "Bob");
  EXPECT_EQ(request["page"].as_string(), "Notes");
  // A UTC time to the second, such as 2026-01-01T00:00:00Z, has 20 characters: 10 for the date, 8
  // for the time, and the T and Z.
  EXPECT_EQ(request["requested_at"].as_string().size(), 20u);
  EXPECT_EQ(ctx->find("saved"), nullptr);

  in.page = std::string("No\0tes", 6);
  run_access_request_hooks(in, out.sink());
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_TRUE(out.lines[0].starts_with("warning: on-access-request hook not run")) << out.lines[0];
}

TEST(HookJobQueue, RunsFourAtATimeAndDropsPastSixtyFourWaiting) {
  Lines out;
  std::atomic<int> running{0}, peak{0}, done{0};
  std::mutex gate_mu;
  std::condition_variable gate;
  bool open = false;
  std::size_t accepted = 0;
  {
    // The queue is declared after the counters, the mutex and the gate that its jobs refer to, so
    // it is destroyed before them.
    HookJobQueue queue(kHookJobWorkers, kHookJobQueueCapacity, out.sink());
    for (int i = 0; i < 100; ++i) {
      accepted += queue.submit([&] {
        const int now = ++running;
        // Raises the peak to now if it is higher. A failed exchange loads the current peak into p,
        // so the loop ends as soon as another thread has stored a value at least as large.
        for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {}
        std::unique_lock lock(gate_mu);
        // Each job parks here, so no worker becomes free during the 100 submissions and the
        // waiting line can fill up.
        gate.wait(lock, [&] { return open; });
        --running;
        ++done;
      });
    }
    // Four are held running and 64 wait: the other 32 were dropped.
    {
      // The flag changes under the mutex, so a job cannot check it, find it false and then miss
      // the notification before it sleeps.
      std::lock_guard lock(gate_mu);
      open = true;
    }
    gate.notify_all();
    // Waits up to about 2.5 seconds, 500 times 5 ms, while the queue still exists. The count of
    // finished jobs then does not hang on how the destructor treats waiting ones.
    for (int i = 0; i < 500 && done < static_cast<int>(accepted); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LE(peak.load(), 4);
  // The count depends on how soon workers pick up jobs. If none had started before the loop ended,
  // 64 would be accepted; with all four busy it is 64 + 4 = 68.
  EXPECT_GE(accepted, 64u);
  EXPECT_LE(accepted, 68u);
  EXPECT_EQ(done.load(), static_cast<int>(accepted));
  // Each refused job logs one warning, so 68 accepted jobs leave 32 lines.
  EXPECT_EQ(out.lines.size(), 100 - accepted);
  for (const std::string& l : out.lines) EXPECT_EQ(l, kHookQueueFullWarning);
}

TEST(HookJobQueue, BurstOfSavesRunsAtMostFourHooks) {
  TempDir vault;
  vault_with_pages(vault);
  // Each run holds a directory of its own while it sleeps, and records how
  // many such directories it saw. They live under .skav, out of the
  // hook's own vault scan.
  vault.script(".skav/hooks/on-save",
               "#!/bin/sh\n"
               "mkdir -p .skav/running; d=$(mktemp -d .skav/running/XXXXXX)\n"
               "ls .skav/running | wc -l >> counts\n"
               "sleep 0.1\n"
               "rmdir \"$d\"\n");
  Lines out;
  std::size_t accepted = 0;
  {
    HookJobQueue queue(kHookJobWorkers, kHookJobQueueCapacity, out.sink());
    SaveHookInput in;
    in.vault_root = vault.path();
    in.saved_file = "Home.md";
    in.saved_page = "Home";
    // The input is captured by value, as the job runs later on a worker thread. The hooks get no
    // sink here, so the lines collected can come only from the queue.
    for (int i = 0; i < 100; ++i) accepted += queue.submit([in] { run_save_hooks(in); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t runs = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string counts = vault.read("counts");
      // Every hook run appends one line, so the number of line breaks is the number of runs that
      // have got as far as counting. With 68 runs, four at a time and 0.1 seconds each, this takes
      // at least 1.7 seconds.
      runs = static_cast<std::size_t>(std::count(counts.begin(), counts.end(), '\n'));
      if (runs >= accepted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(runs, accepted);
  }
  EXPECT_EQ(out.lines.size(), 100 - accepted);
  const std::string counts = vault.read("counts");
  std::size_t start = 0, most = 0;
  while (start < counts.size()) {
    const std::size_t nl = counts.find('\n', start);
    // Some versions of wc pad the number with spaces in front; stoul skips them.
    most = std::max<std::size_t>(most, std::stoul(counts.substr(start, nl - start)));
    start = nl + 1;
  }
  // A run makes its own directory before it counts, so it sees at least itself. More than 4 would
  // mean that hooks overlapped beyond the number of workers.
  EXPECT_GE(most, 1u);
  EXPECT_LE(most, 4u);
}

}  // namespace
}  // namespace skav::web
