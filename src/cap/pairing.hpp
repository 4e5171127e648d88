// `cap pair` as a transaction: the phrase a side uses recorded in
// .skav/caps/.pair-nonces under the capability-state lock, before its
// SPAKE2 message leaves, so that a phrase counts as used even when the
// pairing fails. An unreadable or malformed store stops here and is left as
// it is. No printing, no terminal: the verb's front has those.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "cap/pair.hpp"

namespace skav::cap {

// The grantee's side: `phrase`, the grantor's, recorded; refused when the
// store holds it already.
Status record_pair_phrase(const std::string& root, const pair::Phrase& phrase, std::uint64_t now);

// The grantor's side: `fixed` when given (refused as above when used),
// else a phrase drawn afresh that the store lacks (three draws at most),
// recorded.
Result<pair::Phrase> choose_pair_phrase(const std::string& root, const std::optional<pair::Phrase>& fixed,
                                        std::uint64_t now);

}  // namespace skav::cap
