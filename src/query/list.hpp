// `list`: every page with its path, from a walk of its own (no index
// cache, no graph), or from the records of a history snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "scanner/walk.hpp"
#include "types/page.hpp"

namespace skav::query {

struct ListedPage {
  std::string page;
  std::string path;
};
constexpr auto json_shape(json::Of<ListedPage>) {
  return json::record<ListedPage>("PageEntry", json::field("page", &ListedPage::page),
                                  json::field("path", &ListedPage::path));
}

struct ListResult {
  std::vector<ListedPage> pages;
  std::uint64_t total = 0;
};
constexpr auto json_shape(json::Of<ListResult>) {
  return json::record<ListResult>("ListResult", json::field("pages", &ListResult::pages),
                                  json::field("total", &ListResult::total));
}

struct ListRequest {
  std::string root;  // the vault root, canonical
  scanner::ScanOptions scan{};
};

// The pages by name (case-insensitive, stable).
Result<ListResult> list(const ListRequest& request);
// The same over records already read (a snapshot's).
ListResult list_of(std::vector<types::ParsedFile> files);

}  // namespace skav::query
