// The messages of a page's live-editing websocket: ClientMsg from the
// browser, ServerMsg from the server, one JSON object per text frame, and
// OpEntry, which is also the element of a write-ahead log batch.
//
// Positions and lengths count Unicode scalar values of the plain text.
// Beyond the editor's base protocol the server sequences batches by
// version: a client's op may name the version it is based on and a
// client id, and the server's sync and op carry the version they stand
// for. A client that sends neither gets "latest" and never sees its own
// batches again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"

namespace skav::collab {

// --- edit operations --------------------------------------------------------

struct Splice {
  std::uint64_t pos = 0;
  std::uint64_t del = 0;
  std::string text;
  friend bool operator==(const Splice&, const Splice&) = default;
};
struct Mark {
  std::string name;
  json::Value value;  // any JSON value, null included; the key is required
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Mark&, const Mark&) = default;
};
struct Unmark {
  std::string name;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Unmark&, const Unmark&) = default;
};
struct OpEntry : std::variant<Splice, Mark, Unmark> {
  using variant::variant;
};
constexpr auto json_shape(json::Of<OpEntry>) {
  return json::tagged<OpEntry>(
      "OpEntry", "action",
      json::alt<Splice>("splice", json::field("pos", &Splice::pos).as<json::Usize>(),
                        json::field("del", &Splice::del).as<json::Usize>(), json::field("text", &Splice::text))
          .titled("Splice"),
      json::alt<Mark>("mark", json::field("name", &Mark::name), json::field("value", &Mark::value),
                      json::field("start", &Mark::start).as<json::Usize>(),
                      json::field("end", &Mark::end).as<json::Usize>())
          .titled("Mark"),
      json::alt<Unmark>("unmark", json::field("name", &Unmark::name),
                        json::field("start", &Unmark::start).as<json::Usize>(),
                        json::field("end", &Unmark::end).as<json::Usize>())
          .titled("Unmark"));
}

struct CursorPos {
  std::uint64_t index = 0;
  std::uint64_t head = 0;
  friend bool operator==(const CursorPos&, const CursorPos&) = default;
};
constexpr auto json_shape(json::Of<CursorPos>) {
  return json::record<CursorPos>("CursorPos", json::field("index", &CursorPos::index).as<json::Usize>(),
                                 json::field("head", &CursorPos::head).as<json::Usize>());
}

// --- client to server -------------------------------------------------------

struct ClientSync {
  std::string doc;  // standard padded base64 of a framed document
};
struct ClientOp {
  std::vector<OpEntry> ops;
  std::optional<std::uint64_t> version;  // none: based on the latest version
  std::optional<std::string> client_id;  // none: the sender wants no confirmation
};
struct ClientPresence {
  CursorPos cursor;
  std::optional<std::string> name;
};
struct ClientMsg : std::variant<ClientSync, ClientOp, ClientPresence> {
  using variant::variant;
};
constexpr auto json_shape(json::Of<ClientMsg>) {
  // version and client_id of an op are read apart (read_client_msg), so
  // that the array form and its length errors stay those of the base
  // protocol.
  return json::tagged<ClientMsg>("ClientMsg", "type",
                                 json::alt<ClientSync>("sync", json::field("doc", &ClientSync::doc)).titled("Sync"),
                                 json::alt<ClientOp>("op", json::field("ops", &ClientOp::ops)).titled("Op"),
                                 json::alt<ClientPresence>("presence", json::field("cursor", &ClientPresence::cursor),
                                                           json::field("name", &ClientPresence::name))
                                     .titled("Presence"));
}

// The longest client id, and the prefix of the ids the server uses itself.
inline constexpr std::size_t kMaxClientIdBytes = 64;
inline constexpr std::string_view kServerIdPrefix = "skav:";
// The client id of batches the server makes (outside edits, merges, saves).
inline constexpr std::string_view kServerClientId = "skav:server";

// 1 to 64 visible ASCII characters, not starting with "skav:".
bool valid_client_id(std::string_view id);

// Reads one frame. The error's message is the reader's text; what the
// client is told is refusal_text of it.
Result<ClientMsg> read_client_msg(std::string_view frame);

// --- server to client -------------------------------------------------------

struct Peer {
  std::string name;
  std::string id;
  bool is_agent = false;
  friend bool operator==(const Peer&, const Peer&) = default;
};
constexpr auto json_shape(json::Of<Peer>) {
  return json::record<Peer>("Peer", json::field("name", &Peer::name), json::field("id", &Peer::id),
                            json::field("is_agent", &Peer::is_agent));
}
// The author of merges of edits made on disk, and its id.
inline constexpr std::string_view kExternalFsId = "external:fs";
Peer external_peer();

// One changed paragraph of a merge, in characters of the merged text.
struct ChangedRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ChangedRange&, const ChangedRange&) = default;
};
constexpr auto json_shape(json::Of<ChangedRange>) {
  return json::record<ChangedRange>("ChangedRange", json::field("start", &ChangedRange::start).as<json::Usize>(),
                                    json::field("end", &ChangedRange::end).as<json::Usize>());
}

struct ServerSync {
  std::string doc;
  std::uint64_t version = 0;
  // The newest version a batch of the connection's client_id (named in the
  // upgrade's query) produced lately, 0 for none: after a reconnect the
  // editor learns whether its op in flight was applied.
  std::uint64_t confirmed = 0;
  // Set when the batches after this version follow the sync: those the
  // client missed since the version it named on reconnecting.
  std::optional<std::uint64_t> since{};
};
struct ServerOp {
  std::vector<OpEntry> ops;
  std::string user_id;
  std::uint64_t version = 0;  // the version this batch produced
  std::string client_id;      // the sender's, or kServerClientId
};
struct ServerPresence {
  std::string user_id;
  CursorPos cursor;
  std::optional<std::string> name;
};
struct ServerError {
  std::string message;
};
struct AccessRequest {
  std::string user;
  std::string page;
};
struct VisibilityModeChanged {
  std::string old_mode;  // lower-case, as the configuration writes them
  std::string new_mode;
  std::string changed_by;
};
struct CommentAdded {
  std::string slug;
  std::string user;
  std::string text;
  std::string at;
};
struct ExternalEdit {
  std::vector<std::string> files;
};
struct AclViolation {
  std::string page;
  std::string user_id;
  std::string reason;
};
struct ExternalMerge {
  std::string slug;
  std::string doc;
  Peer source;
  std::string summary;
  std::vector<ChangedRange> changed_ranges;
};
struct Deleted {
  std::string page;
};
struct ServerMsg : std::variant<ServerSync, ServerOp, ServerPresence, ServerError, AccessRequest, VisibilityModeChanged,
                                CommentAdded, ExternalEdit, AclViolation, ExternalMerge, Deleted> {
  using variant::variant;
};
constexpr auto json_shape(json::Of<ServerMsg>) {
  return json::tagged<ServerMsg>(
      "ServerMsg", "type",
      json::alt<ServerSync>("sync", json::field("doc", &ServerSync::doc), json::field("version", &ServerSync::version),
                            json::field("confirmed", &ServerSync::confirmed),
                            json::field("since", &ServerSync::since).omit_if_none()),
      json::alt<ServerOp>("op", json::field("ops", &ServerOp::ops), json::field("user_id", &ServerOp::user_id),
                          json::field("version", &ServerOp::version), json::field("client_id", &ServerOp::client_id)),
      json::alt<ServerPresence>("presence", json::field("user_id", &ServerPresence::user_id),
                                json::field("cursor", &ServerPresence::cursor),
                                json::field("name", &ServerPresence::name)),
      json::alt<ServerError>("error", json::field("message", &ServerError::message)),
      json::alt<AccessRequest>("access_request", json::field("user", &AccessRequest::user),
                               json::field("page", &AccessRequest::page)),
      json::alt<VisibilityModeChanged>("visibility_mode_changed",
                                       json::field("old_mode", &VisibilityModeChanged::old_mode),
                                       json::field("new_mode", &VisibilityModeChanged::new_mode),
                                       json::field("changed_by", &VisibilityModeChanged::changed_by)),
      json::alt<CommentAdded>("comment", json::field("slug", &CommentAdded::slug),
                              json::field("user", &CommentAdded::user), json::field("text", &CommentAdded::text),
                              json::field("at", &CommentAdded::at)),
      json::alt<ExternalEdit>("external_edit", json::field("files", &ExternalEdit::files)),
      json::alt<AclViolation>("acl_violation", json::field("page", &AclViolation::page),
                              json::field("user_id", &AclViolation::user_id),
                              json::field("reason", &AclViolation::reason)),
      json::alt<ExternalMerge>("external_merge", json::field("slug", &ExternalMerge::slug),
                               json::field("doc", &ExternalMerge::doc), json::field("source", &ExternalMerge::source),
                               json::field("summary", &ExternalMerge::summary),
                               json::field("changed_ranges", &ExternalMerge::changed_ranges)),
      json::alt<Deleted>("deleted", json::field("page", &Deleted::page)));
}

// Compact JSON, tag first, every key written.
Result<std::string> write_server_msg(const ServerMsg& msg);
// A batch as one compact JSON array: the write-ahead log's line.
Result<std::string> write_batch(const std::vector<OpEntry>& ops);
Result<std::vector<OpEntry>> read_batch(std::string_view text);

// --- what the server tells one client ---------------------------------------

// A frame that does not read.
std::string refusal_text(const Error& reader_error);
inline constexpr std::string_view kInvalidMessage = "invalid message: ";
inline constexpr std::string_view kRateLimited = "rate limit exceeded (max 100 msg/s)";
inline constexpr std::string_view kLoadFailed = "failed to load document: ";
inline constexpr std::string_view kPageFileGone =
    "the page's file is gone (moved or deleted outside the editor); open the page again";

// How the page socket closes (RFC 6455 codes), the reason beside it.
inline constexpr std::uint16_t kCloseNormal = 1000;       // the page was deleted
inline constexpr std::uint16_t kClosePolicy = 1008;       // a refused batch, a removed user
inline constexpr std::uint16_t kCloseServerError = 1011;  // the page could not be loaded
inline constexpr std::uint16_t kCloseTryAgain = 1013;     // too far behind the page's broadcasts
inline constexpr std::string_view kPageDeletedReason = "the page was deleted";
inline constexpr std::string_view kUserRemovedReason = "the user was removed";
inline constexpr std::string_view kNotSaved = "edit not saved: ";
inline constexpr std::string_view kInvalidOp = "invalid op: ";
inline constexpr std::string_view kSyncRefused = "sync refused: unrelated document";

// --- merges of outside edits ------------------------------------------------

struct MergeSummary {
  std::string summary;
  std::vector<ChangedRange> changed_ranges;
};
// Compares the texts paragraph by paragraph (split at blank lines), by
// position: "1 paragraph added, 2 paragraphs modified", or "content
// updated" when no paragraph differs.
MergeSummary summarize_merge(std::string_view old_text, std::string_view new_text);

}  // namespace skav::collab
