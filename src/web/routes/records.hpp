// The typed input of the web routes: query, form and JSON body records,
// read by the HTTP framework's extractors before a handler runs. Field
// names are the keys; std::optional fields may be left out (or be null in
// JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace skav::web {

// --- query records ---------------------------------------------------------

struct SearchParams {
  std::optional<std::string> q;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> mode;
};
// Found through the record's own namespace by argument-dependent lookup, so it belongs beside the
// struct. A new member must be listed here too, or the reader does not know its key. The same
// holds for each json_shape below.
constexpr auto json_shape(json::Of<SearchParams>) {
  using R = SearchParams;
  return json::record<R>("SearchParams", json::field("q", &R::q), json::field("limit", &R::limit),
                         json::field("mode", &R::mode));
}

struct HistoryLogParams {
  // Handed to the log job as it came, present or not; the handler makes no blank check as it does
  // for the other time parameters.
  std::optional<std::string> since;
  // Left out it means 50 entries, and 0 is raised to 1 (see limit_of).
  std::optional<std::uint64_t> limit;
};
constexpr auto json_shape(json::Of<HistoryLogParams>) {
  using R = HistoryLogParams;
  return json::record<R>("HistoryLogParams", json::field("since", &R::since), json::field("limit", &R::limit));
}

struct HistoryAtParams {
  // Needed by the handler although it is optional here: get_history_at refuses an absent or blank
  // value itself, and so can name the parameter in its answer.
  std::optional<std::string> t;
};
constexpr auto json_shape(json::Of<HistoryAtParams>) {
  return json::record<HistoryAtParams>("HistoryAtParams", json::field("t", &HistoryAtParams::t));
}

// Both ends are needed. They are optional so that get_history_diff can say which one is missing;
// it tests "from" first, so a request with neither hears of "from".
struct HistoryDiffParams {
  std::optional<std::string> from;
  std::optional<std::string> to;
};
constexpr auto json_shape(json::Of<HistoryDiffParams>) {
  using R = HistoryDiffParams;
  return json::record<R>("HistoryDiffParams", json::field("from", &R::from), json::field("to", &R::to));
}

// The page's name is not here: it comes from the path, and the query adds only the limit.
struct HistoryPageParams {
  std::optional<std::uint64_t> limit;
};
constexpr auto json_shape(json::Of<HistoryPageParams>) {
  return json::record<HistoryPageParams>("HistoryPageParams", json::field("limit", &HistoryPageParams::limit));
}

// Both are needed, and the handler refuses a blank one by name. It also drops trailing slashes
// from the slug before it looks for the page.
struct FileDiffParams {
  std::optional<std::string> commit;
  std::optional<std::string> slug;
};
constexpr auto json_shape(json::Of<FileDiffParams>) {
  using R = FileDiffParams;
  return json::record<R>("FileDiffParams", json::field("commit", &R::commit), json::field("slug", &R::slug));
}

struct AclExplainParams {
  // A plain string, so the request must carry it, while the action may be left out.
  std::string page;
  std::optional<std::string> action;
};
constexpr auto json_shape(json::Of<AclExplainParams>) {
  using R = AclExplainParams;
  return json::record<R>("AclExplainParams", json::field("page", &R::page), json::field("action", &R::action));
}

struct AcceptQuery {
  // Optional here but required in AcceptForm: the address may come without a token, the posted
  // form may not.
  std::optional<std::string> token;
};
constexpr auto json_shape(json::Of<AcceptQuery>) {
  return json::record<AcceptQuery>("AcceptQuery", json::field("token", &AcceptQuery::token));
}

// The owner's sign-in link: its token, in the address and in the page's form.
struct BootstrapQuery {
  std::optional<std::string> token;
};
constexpr auto json_shape(json::Of<BootstrapQuery>) {
  return json::record<BootstrapQuery>("BootstrapQuery", json::field("token", &BootstrapQuery::token));
}
// The posted half of the sign-in link. Unlike in the query, the token must be there.
struct BootstrapForm {
  std::string token;
};
constexpr auto json_shape(json::Of<BootstrapForm>) {
  return json::record<BootstrapForm>("BootstrapForm", json::field("token", &BootstrapForm::token));
}

// The key is "user" here and "user_id" in the other recovery records; links and forms must use the
// right one for each.
struct RecoverQuery {
  std::string user;
};
constexpr auto json_shape(json::Of<RecoverQuery>) {
  return json::record<RecoverQuery>("RecoverQuery", json::field("user", &RecoverQuery::user));
}

// A request without the key still passes extraction, so the handler has to deal with an absent
// user.
struct RecoveryShowParams {
  std::optional<std::string> user_id;
};
constexpr auto json_shape(json::Of<RecoveryShowParams>) {
  return json::record<RecoveryShowParams>("RecoveryShowParams", json::field("user_id", &RecoveryShowParams::user_id));
}

struct PasskeyRegisterParams {
  std::optional<std::string> user_id;
};
constexpr auto json_shape(json::Of<PasskeyRegisterParams>) {
  return json::record<PasskeyRegisterParams>("PasskeyRegisterParams",
                                             json::field("user_id", &PasskeyRegisterParams::user_id));
}

struct WsQuery {
  // Extraction lets a request without a ticket through, so refusing it is left to the code that
  // uses this record.
  std::optional<std::string> ticket;
};
constexpr auto json_shape(json::Of<WsQuery>) {
  return json::record<WsQuery>("WsQuery", json::field("ticket", &WsQuery::ticket));
}

// --- form records ----------------------------------------------------------

struct AcceptForm {
  std::string token;
  std::string name;
};
constexpr auto json_shape(json::Of<AcceptForm>) {
  return json::record<AcceptForm>("AcceptForm", json::field("token", &AcceptForm::token),
                                  json::field("name", &AcceptForm::name));
}

struct RecoveryFormData {
  std::string name;
  // It arrives as plain text in the form body, so the whole record must stay out of logs and error
  // texts, not just this field.
  std::string mnemonic;  // a recovery phrase: never log it
};
constexpr auto json_shape(json::Of<RecoveryFormData>) {
  return json::record<RecoveryFormData>("RecoveryFormData", json::field("name", &RecoveryFormData::name),
                                        json::field("mnemonic", &RecoveryFormData::mnemonic));
}

// All three must be sent. They are the client's own text: the record checks that they are there,
// not what they say.
struct RecoveryConfirmForm {
  std::string user_id;
  std::string recovery_pubkey;
  std::string continue_url;
};
constexpr auto json_shape(json::Of<RecoveryConfirmForm>) {
  using R = RecoveryConfirmForm;
  return json::record<R>("RecoveryConfirmForm", json::field("user_id", &R::user_id),
                         json::field("recovery_pubkey", &R::recovery_pubkey),
                         json::field("continue_url", &R::continue_url));
}

// --- JSON body records -----------------------------------------------------

struct RestoreBody {
  // The record makes sure that the key is there, not that it holds anything: post_history_restore
  // trims both fields and refuses an empty one.
  std::string commit;
  std::string slug;
};
constexpr auto json_shape(json::Of<RestoreBody>) {
  return json::record<RestoreBody>("RestoreBody", json::field("commit", &RestoreBody::commit),
                                   json::field("slug", &RestoreBody::slug));
}

struct AddCommentBody {
  std::string text;
};
constexpr auto json_shape(json::Of<AddCommentBody>) {
  return json::record<AddCommentBody>("AddCommentBody", json::field("text", &AddCommentBody::text));
}

struct AccessRequestBody {
  std::string page;
};
constexpr auto json_shape(json::Of<AccessRequestBody>) {
  return json::record<AccessRequestBody>("AccessRequestBody", json::field("page", &AccessRequestBody::page));
}

// The body may leave the query out or send null; both read as no value.
struct ApiReasonRequest {
  std::optional<std::string> query;
};
constexpr auto json_shape(json::Of<ApiReasonRequest>) {
  return json::record<ApiReasonRequest>("ApiReasonRequest", json::field("query", &ApiReasonRequest::query));
}

// Both strings are required, and the user goes under "user_id", not under "user" as in
// RecoverQuery.
struct RecoverRequest {
  std::string user_id;
  std::string challenge_response;
};
constexpr auto json_shape(json::Of<RecoverRequest>) {
  return json::record<RecoverRequest>("RecoverRequest", json::field("user_id", &RecoverRequest::user_id),
                                      json::field("challenge_response", &RecoverRequest::challenge_response));
}

struct PasskeyApiRequest {
  std::string user_id;
};
constexpr auto json_shape(json::Of<PasskeyApiRequest>) {
  return json::record<PasskeyApiRequest>("PasskeyApiRequest", json::field("user_id", &PasskeyApiRequest::user_id));
}

struct CreateInviteRequest {
  // Free text as far as the record goes: an unknown role passes extraction and must be caught by
  // the handler.
  std::string role;
  // One string, not a list, unlike the permissions in SavePermissionsRequest.
  std::optional<std::string> pages;
  // Whole hours. The type rules out negative values but sets no upper bound.
  std::optional<std::uint64_t> expiry_hours;
};
constexpr auto json_shape(json::Of<CreateInviteRequest>) {
  using R = CreateInviteRequest;
  return json::record<R>("CreateInviteRequest", json::field("role", &R::role), json::field("pages", &R::pages),
                         json::field("expiry_hours", &R::expiry_hours));
}

struct RevokeInviteRequest {
  std::string nonce;
};
constexpr auto json_shape(json::Of<RevokeInviteRequest>) {
  return json::record<RevokeInviteRequest>("RevokeInviteRequest", json::field("nonce", &RevokeInviteRequest::nonce));
}

// The element of SavePermissionsRequest's list. It needs its own json_shape for that list to be
// read; an entry must name a user and a role, while the scope may be left out.
struct PermissionEntry {
  std::string user_id;
  std::string role;
  std::optional<std::string> scope;
};
constexpr auto json_shape(json::Of<PermissionEntry>) {
  using R = PermissionEntry;
  return json::record<R>("PermissionEntry", json::field("user_id", &R::user_id), json::field("role", &R::role),
                         json::field("scope", &R::scope));
}

struct SavePermissionsRequest {
  // No value and an empty list are different: the first means that the key was left out or null,
  // the second that the client sent []. Code that reads this must keep the two apart.
  std::optional<std::vector<PermissionEntry>> permissions;
  std::optional<std::string> remove_user;
  // Each part of the request stands alone: {"remove_user": "u1"} leaves this and the list without
  // a value.
  std::optional<std::string> visibility_mode;
};
constexpr auto json_shape(json::Of<SavePermissionsRequest>) {
  using R = SavePermissionsRequest;
  return json::record<R>("SavePermissionsRequest", json::field("permissions", &R::permissions),
                         json::field("remove_user", &R::remove_user),
                         json::field("visibility_mode", &R::visibility_mode));
}

}  // namespace skav::web
