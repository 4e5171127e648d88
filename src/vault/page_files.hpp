// The page texts that belong with a loaded vault's records: today's files
// for a scanned vault; for one loaded at a past snapshot, the copies that
// snapshot recorded, so that excerpts and snippets never pair a past
// state's line ranges with today's text.
#pragma once

#include "scanner/page_reader.hpp"
#include "vault/vault.hpp"

namespace skav::vault {

// A reader for `vault`'s page files. At a snapshot, a page the snapshot
// lacks, one that is not UTF-8, or a snapshot store that cannot be read
// reads as nothing, as an unreadable file on disk does. Copies share one
// store handle: one reader per thread.
scanner::PageReader page_reader(const LoadedVault& vault);

}  // namespace skav::vault
