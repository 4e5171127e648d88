// Where the texts of a vault's page files come from: today's files on
// disk, or the copies a past state of the vault recorded. Readers of page
// text (block excerpts, link snippets) take one, so that records loaded
// for a past state are shown beside that state's text.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace skav::scanner {

// The UTF-8 text of the page file at a vault-relative path; nothing when
// it cannot be read.
using PageReader = std::function<std::optional<std::string>(const std::string& path)>;

// The files under `root`, read only where the vault walk would read them.
PageReader disk_pages(std::string root);

}  // namespace skav::scanner
