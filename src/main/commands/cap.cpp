// `cap`: the definition of the group and of its verbs, and the mapping of
// its matches into the verb's record.
#include "main/commands/cap.hpp"

#include <string>
#include <utility>

#include "main/cli/builders.hpp"

namespace skav::main::cmd {

using namespace build;

namespace {

// The hint marks the value as a directory, but the mapping still reads it back as plain text with
// optional_string. Whether the folder exists is left to the verb's handler.
ValueParser dir_path() { return build::path_value(ValueParser::Hint::DirPath); }

// The default of --output, computed once per process as the tree is built.
const std::string& cap_list_output_default() {
  // Built from the enum's own name rather than a literal, so the default text follows the value
  // set if that name changes. The static keeps the returned reference valid after the call.
  static const std::string text(name_of(OutputFormat::Auto));
  return text;
}

// Takes no arguments, so its branch in cap_nested returns an empty record and the record's type
// alone tells the handler which verb was chosen.
cli::Command cap_genkey() {
  cli::Command c("genkey");
  c.about(
      "Generate both the content-encryption secret and the vault-signing keypair. Emits to "
      "stdout exactly once");
  c.after_help(
      "Examples:\n"
      "  skav cap genkey                             Print SKAV_CAP_SECRET + signing key");
  return c;
}

// The first argument of each positional, option and flag is the id under which cap_nested reads
// the value back. The ids are plain strings, so renaming one here without changing it there still
// compiles and shows up only when the verb is run.
cli::Command cap_invite() {
  cli::Command c("invite");
  c.arg(positional("name", "NAME", "Human-readable invitee label (stored in grants.toml)").required());
  c.arg(option("cohort", "cohort", "ID", "Cohort id the grant belongs to").required());
  // Kept as raw text: a value such as "72h" reaches the record as those three characters, and no
  // duration is worked out in the definition or in the mapping.
  c.arg(option("expires", "expires", "DUR", "Expiry duration (e.g. \"72h\", \"7d\")"));
  c.arg(option("pages", "pages", "GLOB", "Page scope glob restricting what this grant decrypts"));
  c.arg(option("recipient", "recipient", "PUBKEY",
               "Pre-collected recipient pubkey (hardened mode — skip delegated URL generation). "
               "Must carry the `age-recipient-v1:` prefix"));
  // No value set is attached, so the text goes into the record as typed and the handler has to
  // interpret it.
  c.arg(option("via", "via", "MODE",
               "Print an `enrol.html` URL instead of generating the grant locally (hardened "
               "mode). Only valid value today is `enrol-page`"));
  c.arg(flag("split_key", "split-key", "Split the private key across URL + second factor"));
  // The variable is bound to the option itself, so the mapping reads site_url the same way whether
  // the value came from the command line or from the environment. With neither, the record's field
  // stays empty.
  c.arg(option("site_url", "site-url", "URL",
               "Canonical site URL (scheme + host) used to render the invite URL. Falls back to "
               "the `SKAV_CAP_SITE_URL` env var")
            .env("SKAV_CAP_SITE_URL"));
  // Because of this default the mapping can read slug as a required string: leaving out --slug
  // yields "welcome", not an error.
  c.arg(option("slug", "slug", "SLUG",
               "Landing slug the invite URL points at (the reader's first page). Defaults to "
               "`welcome`; operators rename their landing page by passing a different slug here")
            .default_value("welcome"));
  c.about("Issue an invitation grant for a new reader");
  c.after_help(
      "Examples:\n"
      "  skav cap invite alice --cohort eng --site-url https://wiki.example.org\n"
      "  skav cap invite bob --cohort ops --expires 7d --pages 'projects/*' --site-url "
      "https://wiki.example.org\n"
      "  skav cap invite carol --cohort eng --recipient age-recipient-v1:...   # hardened mode\n"
      "  skav cap invite dave --cohort eng --via enrol-page --site-url https://wiki.example.org");
  return c;
}

// This verb has its own --output beside the global --format. Its default is the name of
// OutputFormat::Auto, so the record carries a format even when the user gives none.
cli::Command cap_list() {
  cli::Command c("list");
  c.arg(option("cohort", "cohort", "ID", "Restrict output to one cohort"));
  // The parser and the default draw on the same enum, and cap_nested reads the value back as that
  // OutputFormat type. All three have to name the same type.
  c.arg(option("output", "output", "OUTPUT", "Output format for this verb (overrides the global --format)")
            .value_parser(value_set_parser<OutputFormat>())
            .default_value(cap_list_output_default()));
  c.about("List all issued grants");
  c.after_help(
      "Examples:\n"
      "  skav cap list\n"
      "  skav cap list --cohort eng\n"
      "  skav cap list --output json");
  return c;
}

// The id is only required to be present. Whether such a grant exists is not looked up while the
// arguments are parsed.
cli::Command cap_revoke() {
  cli::Command c("revoke");
  c.arg(positional("grant_id", "GRANT_ID", "Grant id to revoke (see `skav cap list`)").required());
  c.about("Revoke an issued grant by id");
  return c;
}

cli::Command cap_rotate() {
  cli::Command c("rotate");
  c.arg(option("cohort", "cohort", "ID", "Cohort id to rotate").required());
  c.about("Rotate a cohort's content-key salt (URLs remain stable)");
  return c;
}

// Spelled "finalise" here and in cap_nested. The two strings are compared exactly, so both must
// change together.
cli::Command cap_finalise() {
  cli::Command c("finalise");
  c.arg(positional("grant_id", "GRANT_ID", "Grant id to finalise").required());
  c.arg(flag("rotate_grant", "rotate-grant", "Reissue the delegated private key at finalisation time"));
  c.about("Mark a grant as operator-confirmed-onboarded (`bound=true`)");
  return c;
}

// Although the help calls it reserved, the verb parses and maps like the others: a grant id is
// required and ends up in a cap::Share record for the handler.
cli::Command cap_share() {
  cli::Command c("share");
  c.arg(positional("grant_id", "GRANT_ID", "Grant id whose invite artefacts should be re-emitted").required());
  c.about(
      "Share: not part of the verb set today; reserved for a future workflow that bundles an "
      "invite URL with auxiliary metadata for out-of-band delivery");
  return c;
}

// Without the flag the record holds public_safety = false, which by the help text means the full
// audit and not only the public-safety part.
cli::Command cap_check() {
  cli::Command c("check");
  c.arg(flag("public_safety", "public-safety", "Run the public-safety audit only"));
  c.about("Stale-grant and public-safety audit");
  c.long_about(
      "Stale-grant and public-safety audit.\n\n"
      "Exits non-zero if any grant has expired since the last build or if a configured public "
      "cohort is missing the required guardrails.");
  return c;
}

cli::Command cap_sweep() {
  cli::Command c("sweep");
  c.about("Mark past-expiry grants as revoked in-place");
  return c;
}

// With neither role flag both booleans in the record are false, and it falls to the handler to
// apply the grantor default that the help promises.
cli::Command cap_pair() {
  cli::Command c("pair");
  c.arg(flag("grantor", "grantor",
             "Run the grantor side (default if neither flag is set). Blocks on stdin after "
             "printing phrase + handshake")
            .conflicts_with("grantee"));
  // The conflict is declared on both flags, so each definition shows the exclusion by itself. A
  // record that comes from parsed arguments therefore has at most one role set.
  c.arg(flag("grantee", "grantee", "Run the grantee side (one-shot). Requires `--peer`, `--phrase`, `--pubkey`")
            .conflicts_with("grantor"));
  c.arg(option("peer", "peer", "HANDSHAKE",
               "Peer's base64 SPAKE2 outbound message (grantor's handshake, from stdout of `skav "
               "cap pair --grantor`). Required by `--grantee`"));
  // The phrase is a pairing secret: help, completions and the man page name
  // the variable but never show its value.
  c.arg(option("phrase", "phrase", "PHRASE",
               "4-word BIP39 pairing phrase. Required by `--grantee`; optional for `--grantor` "
               "(test hook — seeds reuse a pinned phrase rather than drawing from the RNG)")
            .env("SKAV_CAP_PAIR_PHRASE")
            .hide_env_values());
  // Like --peer and --phrase, this is not marked required here, since the grantor side runs
  // without it. A value that was not given reaches the handler as an empty optional.
  c.arg(option("pubkey", "pubkey", "PUBKEY_B64",
               "32-byte raw pubkey as base64 (standard, no padding). Required by `--grantee` — "
               "the pubkey being authenticated into the grantor's cohort"));
  c.about("SPAKE2 pubkey handoff between two operators");
  c.long_about(
      "SPAKE2 pubkey handoff between two operators.\n"
      "\n"
      "Each side runs the whole pairing in one process, because the SPAKE2 session state cannot "
      "be serialised and has to stay resident across the three message exchanges. Two roles:\n"
      "\n"
      "* **Grantor** (`--grantor`, the default): generate a fresh 4-word BIP39 phrase, refuse "
      "reuse within 30 days (tracked in `.skav/caps/.pair-nonces`), start SPAKE2, print phrase + "
      "outbound handshake, then BLOCK reading three lines from stdin — peer handshake, peer "
      "pubkey (base64), peer HMAC tag (base64). Verifies the HMAC and prints the authenticated "
      "pubkey on success (exit 1 on mismatch).\n"
      "\n"
      "* **Grantee** (`--grantee`): one-shot. Takes the grantor's handshake + the phrase + the "
      "local pubkey, starts its own SPAKE2 session, derives the shared key, and prints its "
      "outbound handshake + HMAC tag of the pubkey. The operator relays those two strings back "
      "to the grantor.\n"
      "\n"
      "The handoff is authenticated by the phrase: if the phrase differs on the two sides, "
      "SPAKE2 derives different keys and the HMAC verification fails.");
  c.after_help(
      "Examples:\n"
      "  skav cap pair --grantor\n"
      "                                              Start a new pairing (interactive — reads "
      "stdin)\n"
      "  skav cap pair --grantee --peer <handshake> --phrase <4-words> --pubkey <b64>\n"
      "                                              Complete the pairing as the grantee");
  return c;
}

// Covers three ways to run: two git refs, one fixture directory, or a whole corpus root. The
// conflicts below keep them from being mixed, and cmd_cap_audit_diff picks one by which optional
// is set.
cli::Command cap_audit_diff() {
  cli::Command c("audit-diff");
  // Neither ref is marked required, because the corpus modes run without them. cmd_cap_audit_diff
  // reports a missing OLD_REF itself and fills in HEAD for a missing NEW_REF.
  c.arg(positional("old_ref", "OLD_REF", "Git ref for the baseline vault state"));
  c.arg(positional("new_ref", "NEW_REF", "Git ref for the new vault state (defaults to HEAD)"));
  // Conflicts with each ref separately, so a lone OLD_REF beside --corpus is already refused.
  c.arg(option("corpus", "corpus", "DIR",
               "Scan a single corpus fixture directory (must contain `new/`; `baseline/` is "
               "optional). Mutually exclusive with git refs")
            .value_parser(dir_path())
            .conflicts_with("old_ref")
            .conflicts_with("new_ref")
            .conflicts_with("corpus_root"));
  // Mirrors the conflicts of --corpus, so at most one of the two directory options reaches the
  // handler.
  c.arg(option("corpus_root", "corpus-root", "DIR",
               "Walk every fixture directory under a corpus root (as the CI `audit-corpus` job "
               "does). Fails on any fixture whose expected findings are missed")
            .value_parser(dir_path())
            .conflicts_with("old_ref")
            .conflicts_with("new_ref")
            .conflicts_with("corpus"));
  c.about("Scan a vault diff for malicious-content patterns");
  c.after_help(
      "Examples:\n"
      "  skav cap audit-diff main HEAD                Scan changes since main\n"
      "  skav cap audit-diff --corpus tools/audit-diff-corpus/fixtures/001-*\n"
      "                                              Run against a single corpus fixture\n"
      "  skav cap audit-diff --corpus-root tools/audit-diff-corpus\n"
      "                                              Walk every fixture under the corpus root");
  return c;
}

cli::Command cap_rotate_signing_key() {
  cli::Command c("rotate-signing-key");
  c.about(
      "Rotate the Ed25519 vault-signing key. Requires rebuilding every page so old signatures "
      "are re-issued under the new key");
  return c;
}

cli::Command cap_emergency_shutdown() {
  cli::Command c("emergency-shutdown");
  c.about(
      "Print the operator checklist for removing the wiki from service. Does not modify any "
      "files");
  return c;
}

// Turns the matches of one verb into its alternative of CapCommands. The strings compared here
// must equal the names given to the commands above, and the ids must equal those of their
// arguments. A new verb needs its builder, its registration in cap_command, a record in the
// variant and a branch here.
mapping::Mapped<CapCommands> cap_nested(std::string_view name, const cli::ArgMatches& m) {
  using namespace mapping;
  if (name == "genkey") return cap::Genkey{};
  if (name == "invite") {
    // The local is called label because name already holds the verb being compared in this chain.
    SKAV_MAP_TRY(label, required_string(m, "name"));
    SKAV_MAP_TRY(cohort, required_string(m, "cohort"));
    cap::Invite r;
    r.name = std::move(label);
    r.cohort = std::move(cohort);
    r.expires = optional_string(m, "expires");
    r.pages = optional_string(m, "pages");
    r.recipient = optional_string(m, "recipient");
    r.via = optional_string(m, "via");
    SKAV_MAP_TRY(split_key, required_flag(m, "split_key"));
    r.split_key = split_key;
    r.site_url = optional_string(m, "site_url");
    // Can be read as required although the user may omit it, since the definition supplies a
    // default.
    SKAV_MAP_TRY(slug, required_string(m, "slug"));
    r.slug = std::move(slug);
    return r;
  }
  if (name == "list") {
    auto cohort = optional_string(m, "cohort");
    // The text was already checked against the value set by the option's parser, so this reads a
    // typed OutputFormat and not a string to be parsed again.
    SKAV_MAP_TRY(output, required_value<OutputFormat>(m, "output"));
    return cap::List{.cohort = std::move(cohort), .output = output};
  }
  if (name == "revoke") {
    SKAV_MAP_TRY(grant_id, required_string(m, "grant_id"));
    // Revoke and Share have the same single field, so only the type of the record keeps them apart
    // in the variant. Returning the wrong one would compile.
    return cap::Revoke{std::move(grant_id)};
  }
  if (name == "rotate") {
    SKAV_MAP_TRY(cohort, required_string(m, "cohort"));
    return cap::Rotate{std::move(cohort)};
  }
  if (name == "finalise") {
    SKAV_MAP_TRY(grant_id, required_string(m, "grant_id"));
    SKAV_MAP_TRY(rotate_grant, required_flag(m, "rotate_grant"));
    return cap::Finalise{.grant_id = std::move(grant_id), .rotate_grant = rotate_grant};
  }
  if (name == "share") {
    SKAV_MAP_TRY(grant_id, required_string(m, "grant_id"));
    return cap::Share{std::move(grant_id)};
  }
  if (name == "check") {
    SKAV_MAP_TRY(public_safety, required_flag(m, "public_safety"));
    return cap::Check{public_safety};
  }
  if (name == "sweep") return cap::Sweep{};
  if (name == "pair") {
    // Both flags are copied as they are, without resolving the default role: plain `skav cap pair`
    // gives false and false.
    SKAV_MAP_TRY(grantor, required_flag(m, "grantor"));
    SKAV_MAP_TRY(grantee, required_flag(m, "grantee"));
    cap::Pair r;
    r.grantor = grantor;
    r.grantee = grantee;
    r.peer = optional_string(m, "peer");
    r.phrase = optional_string(m, "phrase");
    r.pubkey = optional_string(m, "pubkey");
    return r;
  }
  if (name == "audit-diff") {
    // The designated initialisers have to stay in the order in which the header declares the
    // fields, or this does not compile. All four are optional, so this branch has no missing-value
    // error of its own.
    return cap::AuditDiff{.old_ref = optional_string(m, "old_ref"),
                          .new_ref = optional_string(m, "new_ref"),
                          .corpus = optional_string(m, "corpus"),
                          .corpus_root = optional_string(m, "corpus_root")};
  }
  if (name == "rotate-signing-key") return cap::RotateSigningKey{};
  if (name == "emergency-shutdown") return cap::EmergencyShutdown{};
  // Reached when a name matches no branch, for example a verb registered in cap_command but not
  // mapped here. It becomes an ordinary error value rather than a default record.
  return tl::unexpected(invalid_subcommand(name));
}

}  // namespace

// Assembles the tree from the builders above. A builder that is not registered here cannot be
// reached from the command line, even if cap_nested has a branch for it.
cli::Command cap_command() {
  cli::Command c = group("cap");
  c.subcommand(cap_genkey());
  c.subcommand(cap_invite());
  c.subcommand(cap_list());
  c.subcommand(cap_revoke());
  c.subcommand(cap_rotate());
  c.subcommand(cap_finalise());
  c.subcommand(cap_share());
  c.subcommand(cap_check());
  c.subcommand(cap_sweep());
  c.subcommand(cap_pair());
  c.subcommand(cap_audit_diff());
  c.subcommand(cap_rotate_signing_key());
  c.subcommand(cap_emergency_shutdown());
  c.about("Capability-URL static-site mode operations");
  return c;
}

// Works in two steps: first it finds which verb was selected under `cap`, then it hands that
// verb's name and own matches to cap_nested. The group's matches are not enough for the second
// step, as the argument ids belong to the verb.
mapping::Mapped<Cap> cap_from_matches(const cli::ArgMatches& m) {
  auto sel = build::nested_subcommand(m);
  // Without a selected verb there is nothing to map, so the error is passed on before sel is
  // dereferenced.
  if (!sel) return tl::unexpected(sel.error());
  SKAV_MAP_TRY(command, cap_nested(sel->name, sel->matches));
  return Cap{std::move(command)};
}

}  // namespace skav::main::cmd
