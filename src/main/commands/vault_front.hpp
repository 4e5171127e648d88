// How the command fronts reach the vault service: the service's options
// built from the global options and a front's own scan arguments, and the
// service's names as the fronts use them.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/output.hpp"
#include "main/cli/scan_args.hpp"
#include "scanner/walk.hpp"
#include "types/index_summary.hpp"
#include "vault/lifecycle.hpp"
#include "vault/vault.hpp"

namespace skav::main {

using vault::LoadedVault;
using vault::resolve_vault_root;
using vault::run_post_check_hooks;
using vault::scan_vault;
using vault::SnapshotRecord;
using vault::whole_ms;

// The log sink of a command run: each line on standard error.
inline vault::LogSink stderr_log() {
  return [](std::string_view line) { write_stderr(std::string(line) + "\n"); };
}

// The global options the service reads: --dir, --no-cache, --verbose and
// --at.
template <class G>
concept VaultGlobals = requires(const G& g) {
  { g.dir } -> std::convertible_to<std::string>;
  { g.no_cache } -> std::convertible_to<bool>;
  { g.verbose } -> std::convertible_to<std::uint8_t>;
  { g.at } -> std::convertible_to<std::optional<std::string>>;
};

// The walk's options: the front's own --exclude and --include-hidden (for
// the fronts that have them; none and off for the others) and --verbose.
template <VaultGlobals G>
scanner::ScanOptions scan_options(const G& g, const cmd::ScanArgs& scan = {}) {
  return {.exclude = scan.exclude, .include_hidden = scan.include_hidden, .verbose = g.verbose > 0};
}

template <VaultGlobals G>
vault::OpenOptions open_options(const G& g, const cmd::ScanArgs& scan,
                                types::RecordParts parts = types::RecordParts::Whole) {
  return {.dir = g.dir,
          .scan = scan_options(g, scan),
          .no_cache = g.no_cache,
          .at = g.at,
          .verbose = g.verbose,
          .parts = parts};
}

// For the fronts without scan arguments.
template <VaultGlobals G>
vault::OpenOptions open_options(const G& g, types::RecordParts parts = types::RecordParts::Whole) {
  return open_options(g, cmd::ScanArgs{}, parts);
}

// Keeps `v` until the process ends and gives it back: a command runs once
// per process, and handing a large vault's records back to the allocator
// one by one costs a warm query a sixth of its time. Still reachable, so
// leak checkers stay quiet.
template <class T>
const T& left_to_exit(T&& v) {
  static auto* const kept = new std::vector<std::unique_ptr<T>>();
  return *kept->emplace_back(std::make_unique<T>(std::forward<T>(v)));
}

// The same for a loaded vault of the quick queries, its cache files in
// place first.
inline const LoadedVault& kept_to_exit(LoadedVault&& v) {
  v.finish_cache_write();
  return left_to_exit(std::move(v));
}

}  // namespace skav::main
