// The page comment store: one JSON array of signed comments per page in
// `.skav/comments/<stem>.json`, oldest first. Each comment carries an
// HMAC-SHA256 of its page's stem, user, text and at under the server key,
// so a comment written or changed in the file by anything but the server,
// or moved to another page's file, shows as unverified. Comments signed
// before the page was part of the message load as they are and show as
// unverified; the prune drops them within its age.
//
// Nothing is kept in memory: every call reads and writes whole files. An
// add and a prune of one page hold that page's lock file
// (`<stem>.json.lock`) across their read and atomic replace, so two calls
// at one moment never lose each other's comments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace skav::web::comments {

// How old a comment may grow before the prune drops it: 30 days.
inline constexpr std::uint64_t kDefaultMaxAgeSeconds = 2592000;

struct Comment {
  std::string user;
  std::string text;
  std::string at;                   // YYYY-MM-DDTHH:MM:SSZ
  std::optional<std::string> hmac;  // 64 lower-case hex digits; none: never signed
  friend bool operator==(const Comment&, const Comment&) = default;
};
constexpr auto json_shape(json::Of<Comment>) {
  return json::record<Comment>("Comment", json::field("user", &Comment::user), json::field("text", &Comment::text),
                               json::field("at", &Comment::at), json::field("hmac", &Comment::hmac).omit_if_none());
}

struct CommentView {
  std::string user;
  std::string text;
  std::string at;
  bool verified = false;
  friend bool operator==(const CommentView&, const CommentView&) = default;
};
constexpr auto json_shape(json::Of<CommentView>) {
  return json::record<CommentView>("CommentView", json::field("user", &CommentView::user),
                                   json::field("text", &CommentView::text), json::field("at", &CommentView::at),
                                   json::field("verified", &CommentView::verified));
}

// What the signed message starts with, before its parts.
inline constexpr std::string_view kSignedForm = "skav-comment-2\n";
// HMAC-SHA256, as 64 lower-case hex digits, of kSignedForm and then the
// page's comment_stem, user, text and at, each as its length in bytes
// (decimal), ":" and its bytes.
std::string compute_hmac(std::string_view key, std::string_view page, std::string_view user, std::string_view text,
                         std::string_view at);

// The file name (without ".json") of a page's comments. Comments belong to
// the canonical page (scanner::page_slug), so names that differ in case
// share a file; "%" and "_" are escaped as %25 and %5F and "\" as %5C
// before each "/" becomes "_", so names that differ only there do not. A
// name holding a ".." component (split at "/" and "\"), a NUL, or nothing
// gives "invalid".
std::string comment_stem(std::string_view page);
// `<vault>/.skav/comments`
std::string comments_dir(const std::string& vault_root);
// `<vault>/.skav/comments/<stem>.json`
std::string comments_path(const std::string& vault_root, std::string_view page);

Result<std::vector<Comment>> load(const std::string& vault_root, std::string_view page);
// Replaces the page's file with the list; an empty list removes it.
Status save(const std::string& vault_root, std::string_view page, const std::vector<Comment>& comments);
// Signs and appends a comment stamped with the current UTC time.
Result<Comment> add(const std::string& vault_root, std::string_view page, std::string_view user, std::string_view text,
                    std::string_view key);
// The same at a given time (whole seconds since 1970).
Result<Comment> add_at(const std::string& vault_root, std::string_view page, std::string_view user,
                       std::string_view text, std::string_view key, std::int64_t now);

// The stored signature is the one the key gives, compared in constant time;
// upper-case hex does not verify.
// `page` is the page whose file holds the comment.
bool verify(std::string_view key, std::string_view page, const Comment& comment);
std::vector<CommentView> to_views(const std::vector<Comment>& comments, std::string_view page, std::string_view key);

// The cutoff text of a prune at `now`: now minus the age (0 at the least)
// in the `at` form. Comments whose `at` sorts before it, byte by byte, go.
std::string prune_cutoff(std::int64_t now, std::uint64_t max_age_seconds);

// Every "<stem>.json" file of the comments directory, pruned by its path;
// the first failure ends the walk. How many comments were dropped; a
// page where none expired is not rewritten.
Result<std::uint64_t> prune_all(const std::string& vault_root, std::uint64_t max_age_seconds);
Result<std::uint64_t> prune_all_at(const std::string& vault_root, std::uint64_t max_age_seconds, std::int64_t now);

}  // namespace skav::web::comments
