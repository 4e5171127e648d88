// `cap invite`: one grant with its capability URL, or the enrolment link.
#include <fmt/format.h>

#include "base/output.hpp"
#include "cap/invite.hpp"
#include "cap/messages.hpp"
#include "config/common.hpp"
#include "main/commands/cap/verbs.hpp"

namespace skav::main {

namespace {

constexpr std::string_view kInvitePrefix = "[skav cap invite]";

void print_enrolment_link(const cmd::cap::Invite& a, const cap::EnrolmentLink& link) {
  write_stderr(cap::kSecurityWarning);
  write_stdout(link.url + "\n");
  write_stderr(cap::no_capability_site_warning(kInvitePrefix));
  write_stderr("After the reader sends back their `age-recipient-v1:` pubkey, re-run:\n");
  write_stderr(
      fmt::format("  skav cap invite {} --cohort {} --recipient <pubkey>\n", config::quoted(a.name), a.cohort));
}

void print_grant(const cap::IssuedGrant& issued) {
  // The warning on standard error, so that `URL=$(skav cap invite ...)`
  // takes the URL alone.
  write_stderr(cap::kSecurityWarning);
  // Written as it stands: growing it for the line feed would leave an
  // unwiped copy of the key behind.
  write_stdout(issued.url.text());
  write_stdout("\n");
  write_stderr(cap::no_capability_site_warning(kInvitePrefix));
  if (!issued.split_key_lines.empty()) write_stdout(issued.split_key_lines.text());
  write_stderr(fmt::format("{} grant id: {} (stored in {})\n", kInvitePrefix, issued.grant_id, issued.grants_path));
}

}  // namespace

Status cmd_cap_invite(const GlobalOptions& cli, const cmd::cap::Invite& a) {
  auto invitation = cap::issue_invite({.dir = cli.dir,
                                       .name = a.name,
                                       .cohort = a.cohort,
                                       .slug = a.slug,
                                       .site_url = a.site_url,
                                       .expires = a.expires,
                                       .pages = a.pages,
                                       .recipient = a.recipient,
                                       .via = a.via,
                                       .split_key = a.split_key});
  if (!invitation) return tl::unexpected(std::move(invitation.error()));
  if (const auto* link = std::get_if<cap::EnrolmentLink>(&*invitation)) {
    print_enrolment_link(a, *link);
  } else {
    print_grant(std::get<cap::IssuedGrant>(*invitation));
  }
  return {};
}

}  // namespace skav::main
