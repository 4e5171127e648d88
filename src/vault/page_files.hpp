// The page texts that belong with a loaded vault's records: today's files
// for a scanned vault; for one loaded at a past snapshot, the copies that
// snapshot recorded, so that excerpts and snippets never pair a past
// state's line ranges with today's text.
#pragma once

#include "graph/export.hpp"
#include "scanner/page_reader.hpp"
#include "vault/vault.hpp"

namespace skav::vault {

// A reader for `vault`'s page files. At a snapshot, a page the snapshot
// lacks, one that is not UTF-8, or a snapshot store that cannot be read
// reads as nothing, as an unreadable file on disk does. Copies share one
// store handle: one reader per thread.
scanner::PageReader page_reader(const LoadedVault& vault);

// The frontmatter tags of `vault`'s pages (graph::page_tags), from the
// texts `page_reader` gives. At a snapshot, a page whose content hash is
// the one today's index cache records, in a file untouched since, is read
// from disk instead: same leaves, same frontmatter, and far cheaper than
// the store.
graph::TagsMap page_tags(const LoadedVault& vault);

}  // namespace skav::vault
