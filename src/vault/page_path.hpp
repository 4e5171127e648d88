// Whether a vault-relative path may stand for a page file: the checks
// every road that names a page makes before it touches a file, on the name
// as written and on where its symbolic links lead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/fs/confined.hpp"

namespace skav::vault {

// Not empty, not absolute, no NUL or backslash, no empty, "." or ".."
// segment, and no ".skav" or ".git" segment (ASCII case folded).
bool plain_page_name(std::string_view rel);

// Why a page name a request carries can name no page, or none when it can:
// a control character (tab and line breaks too), a line or paragraph
// separator or a bidirectional control would make a file whose name reads
// as another one, or as several lines. One text for every road:
// "page name holds the control character U+000A".
std::optional<std::string> page_name_fault(std::string_view name);
// The same for the name of a page about to be made, which must also not
// read as another name: no character shown as nothing (a byte order mark,
// a zero-width space, joiner or non-joiner, a word joiner, a soft hyphen:
// the default-ignorable ones, the variation selectors aside, which only
// pick how the character before them is drawn), and no white space at
// either end of the name or of a folder's. Names of pages already there
// are only held to page_name_fault: their files can still be read.
std::optional<std::string> new_page_name_fault(std::string_view name);

// plain_page_name, and the path, or the nearest of its parents that
// exists, resolves (through symbolic links) to a place inside the root and
// outside ".skav", ".git" and any folder holding a site written by
// `skav build`. A link that resolves nowhere does not stay.
bool stays_in_vault(const std::string& root, std::string_view rel);
// The same below a root a front holds open: the path's parts are looked up
// from it, not from "/" through the root's own path on every call.
bool stays_in_vault(const fs::ConfinedRoot& root, std::string_view rel);

// The text of page file `rel` (as ConfinedRoot::read_text gives it) when it
// stays in the vault, nothing when it does not. A path with no link on it
// is judged by the open that reads it, not by a walk of its own first.
std::optional<Result<std::string>> read_if_stays(const fs::ConfinedRoot& root, std::string_view rel);

}  // namespace skav::vault
