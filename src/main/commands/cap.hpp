// The `cap` group: the records of its verbs, its definition and its
// mapping. Its handler `cmd_cap` and the verbs' fronts are in
// main/commands/cap/, a file a verb.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/cli/value_sets.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

namespace cap {
struct Genkey {};
struct Invite {
  std::string name;
  std::string cohort;
  std::optional<std::string> expires;
  std::optional<std::string> pages;
  std::optional<std::string> recipient;
  std::optional<std::string> via;
  bool split_key = false;
  std::optional<std::string> site_url;
  std::string slug;
};
struct List {
  std::optional<std::string> cohort;
  OutputFormat output = OutputFormat::Auto;
};
struct Revoke {
  std::string grant_id;
};
struct Rotate {
  std::string cohort;
};
struct Finalise {
  std::string grant_id;
  bool rotate_grant = false;
};
struct Share {
  std::string grant_id;
};
struct Check {
  bool public_safety = false;
};
struct Sweep {};
struct Pair {
  bool grantor = false;
  bool grantee = false;
  std::optional<std::string> peer;
  std::optional<std::string> phrase;  // a secret: never shown in help
  std::optional<std::string> pubkey;
};
struct AuditDiff {
  std::optional<std::string> old_ref;
  std::optional<std::string> new_ref;
  std::optional<std::string> corpus;       // a directory path
  std::optional<std::string> corpus_root;  // a directory path
};
struct RotateSigningKey {};
struct EmergencyShutdown {};
}  // namespace cap

using CapCommands =
    std::variant<cap::Genkey, cap::Invite, cap::List, cap::Revoke, cap::Rotate, cap::Finalise, cap::Share, cap::Check,
                 cap::Sweep, cap::Pair, cap::AuditDiff, cap::RotateSigningKey, cap::EmergencyShutdown>;

struct Cap {
  CapCommands command;
};

cli::Command cap_command();
mapping::Mapped<Cap> cap_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

}  // namespace skav::main
