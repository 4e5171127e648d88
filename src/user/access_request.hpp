#pragma once
// Requests for access to a page: `.skav/collab/access-requests.json`, in
// recording order. Recording holds the collaboration lock, so that two
// requests at one moment both land.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"

namespace skav::user::access_request {

struct AccessRequest {
  std::string user;
  std::string name;
  std::string page;
  std::string requested_at;
  std::string status;  // "pending" when recorded
  friend bool operator==(const AccessRequest&, const AccessRequest&) = default;
};
constexpr auto json_shape(json::Of<AccessRequest>) {
  return json::record<AccessRequest>(
      "AccessRequest", json::field("user", &AccessRequest::user), json::field("name", &AccessRequest::name),
      json::field("page", &AccessRequest::page), json::field("requested_at", &AccessRequest::requested_at),
      json::field("status", &AccessRequest::status));
}

std::string requests_path(const std::string& vault_root);
Result<std::vector<AccessRequest>> load_all(const std::string& vault_root);
// False when the user already has a pending request for the page.
Result<bool> record(const std::string& vault_root, std::string_view user_id, std::string_view name,
                    std::string_view page);

}  // namespace skav::user::access_request
