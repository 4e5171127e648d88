/*
 * Collects the details of a shutdown runbook from a vault directory and renders them as plain text
 * or JSON; it carries out none of the steps. gather_runbook comes first and fills in the vault's
 * name and, where recipients.toml can be read and parsed, its cohorts and signing public key.
 * Either renderer then works from that runbook alone, without touching the disk. A file that
 * cannot be used does not stop the run but leaves the runbook with fewer details.
 */
#include "cap/emergency_shutdown.hpp"

#include <array>
#include <string_view>

#include "base/fs/state_file.hpp"
#include "base/text/utf8.hpp"
#include "config/caps.hpp"
#include "config/common.hpp"

namespace skav::cap::emergency_shutdown {

namespace {

constexpr std::string_view kSpecText = "skav capability-URL mode: emergency-shutdown runbook";

struct Step {
  int n;
  std::string_view title;
  std::string_view summary;
};
// The steps as the JSON form gives them. render_runbook_text holds its own longer wording of the
// same five, so a change here has to be carried over there, with numbers and order kept in line.
constexpr std::array<Step, 5> kSteps = {{
    {1, "Remove or redirect DNS",
     "Point the deployment's DNS record at a holding page or delete it; wait for TTL propagation."},
    {2, "CDN: purge /c/* objects", "Purge or delete every object under /c/* and invalidate /assets/shim.js."},
    {3, "Rotate SKAV_CAP_SECRET + SKAV_CAP_SIGNING_KEY",
     "Run `skav cap genkey` for fresh secrets; discard the compromised pair."},
    {4, "Announce to readers", "Notify every affected cohort; expect re-enrolment per device on resumption."},
    {5, "Re-enrolment", "Issue fresh grants with `skav cap invite`; do not reuse old URLs or salts."},
}};

// Trailing slashes go first, so "/srv/wiki/" gives "wiki"; "/" itself gives an empty name. A name
// that is not valid UTF-8 also becomes empty, which keeps broken bytes out of the text and JSON
// output.
std::string last_component(const std::string& dir) {
  std::string_view s = dir;
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  std::size_t slash = s.rfind('/');
  std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (!text::is_valid_utf8(name)) return {};
  return std::string(name);
}

// A heading and its underline of as many characters.
void heading(std::string& out, std::string_view title, char rule) {
  out.append(title).append("\n");
  // Counted in code points because step titles hold a "—", three bytes in UTF-8; a byte count
  // would draw the line two characters too long.
  out.append(text::count_code_points(title), rule).append("\n");
}

}  // namespace

// Returns a runbook in every case, complete or partial. The vault name is set before the file is
// read, so the early returns still carry it.
Gathered gather_runbook(const std::string& canonical_dir) {
  Gathered g;
  g.runbook.vault_name = last_component(canonical_dir);
  std::string path = config::join_path(canonical_dir, "recipients.toml");
  auto bytes = fs::read_state_file(path);
  // These cases return without a warning, which is kept for text that fails to parse. The order
  // matters: the first two tests make the double dereference in the third valid.
  if (!bytes || !*bytes || !text::is_valid_utf8(**bytes)) return g;
  auto parsed = config::RecipientsFile::parse(**bytes);
  if (!parsed) {
    // The warning travels in the result and nothing is printed here. The cohorts and the signing
    // key stay unset.
    g.warning = "[skav cap emergency-shutdown] warning: " + path + " is unparseable (" + parsed.error().display() +
                "); continuing without cohort enumeration.";
    return g;
  }
  for (const config::Cohort& c : parsed->cohort) g.runbook.cohorts.push_back({c.id, c.name});
  g.runbook.signing_pubkey = parsed->vault.signing_pubkey;
  return g;
}

// The wording is fixed apart from the vault name, the signing key and the cohort list. Each line
// ends in a line feed, the last one included.
std::string render_runbook_text(const ShutdownRunbook& r) {
  std::string out;
  auto line = [&](std::string_view s) { out.append(s).append("\n"); };
  heading(out, "skav cap emergency-shutdown", '=');
  line("vault:  " + r.vault_name);
  line("deploy: <not configured — substitute your hostname>");
  line("");
  line("This command does NOT modify any files, purge any CDN, or rotate any");
  line("key material. It prints the operator actions required to take the");
  line("wiki offline at the host level. Work");
  line("through the steps in order; none of them are reversible.");
  line("");
  heading(out, "Step 1 — Remove or redirect DNS", '-');
  line("  * Point the deployment's DNS record at a holding page, or delete");
  line("    it entirely. Wait for TTL propagation before declaring the");
  line("    site offline.");
  line("");
  heading(out, "Step 2 — CDN: purge /c/* objects", '-');
  line("  * Instruct the CDN to purge or delete every object under `/c/*` so");
  line("    cached encrypted pages can no longer be served. This also");
  line("    invalidates any `/assets/shim.js` cache entries.");
  line("  * Keep purge receipts; readers surfacing cached pages from a");
  line("    mirror will need evidence that the origin was flushed.");
  line("");
  heading(out, "Step 3 — Rotate SKAV_CAP_SECRET + SKAV_CAP_SIGNING_KEY", '-');
  line("  * Run `skav cap genkey` to produce fresh encryption and signing");
  line("    secrets. Store them in the password manager; the old values are");
  line("    now considered compromised.");
  line("  * Any subsequent rebuild SHALL use the new secrets. Readers will");
  line("    need to re-enrol per device (TOFU) once service resumes.");
  if (r.signing_pubkey) {
    line("  * Current `[vault].signing_pubkey` on disk: " + *r.signing_pubkey);
    line("    (discard after rotation.)");
  }
  line("");
  heading(out, "Step 4 — Announce to readers", '-');
  if (!r.cohorts.empty()) {
    line("  * Announce the shutdown to every affected cohort. Readers");
    line("    whose devices retain decrypted content should be told the");
    line("    vault-signing key has been rotated; they will need to");
    line("    re-enrol per device when (and if) service is restored.");
    line("  * Cohorts on record:");
    for (const CohortSummary& c : r.cohorts) {
      std::string item = "      - " + c.id;
      // A missing or empty name leaves the id alone, without empty brackets. The JSON form keeps
      // the two apart, as null and an empty string.
      if (c.name && !c.name->empty()) item += " (" + *c.name + ")";
      line(item);
    }
  } else {
    line("  * `recipients.toml` was not found or parseable — announce");
    line("    through every reader channel you have on record.");
  }
  line("");
  heading(out, "Step 5 — Re-enrolment (when service resumes)", '-');
  line("  * Issue fresh `skav cap invite` grants for returning readers.");
  line("  * Do NOT reuse any old invite URL, grant id, or cohort salt.");
  line("  * The new deployment starts from a clean TOFU state.");
  return out;
}

// The top-level keys are the same for every runbook: an absent optional value is written as null
// and a lack of cohorts as an empty array, so a consumer need not test whether a key exists.
json::Value runbook_json(const ShutdownRunbook& r) {
  json::Value::Array cohorts;
  for (const CohortSummary& c : r.cohorts) {
    json::Value::Object o;
    o["id"] = c.id;
    o["name"] = c.name ? json::Value(*c.name) : json::Value(nullptr);
    cohorts.emplace_back(std::move(o));
  }
  json::Value::Array steps;
  for (const Step& s : kSteps) {
    json::Value::Object o;
    o["n"] = s.n;
    o["summary"] = s.summary;
    o["title"] = s.title;
    steps.emplace_back(std::move(o));
  }
  json::Value::Object root;
  root["automated"] = false;
  root["cohorts"] = std::move(cohorts);
  root["command"] = "skav cap emergency-shutdown";
  root["deploy_target"] = r.deploy_target ? json::Value(*r.deploy_target) : json::Value(nullptr);
  root["signing_pubkey"] = r.signing_pubkey ? json::Value(*r.signing_pubkey) : json::Value(nullptr);
  root["spec"] = kSpecText;
  root["steps"] = std::move(steps);
  root["vault_name"] = r.vault_name;
  return root;
}

}  // namespace skav::cap::emergency_shutdown
