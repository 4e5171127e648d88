/*
 * Records the phrase of a pairing in a root's nonce store and hands back the phrase that was
 * recorded. Both entry points pass a callback to record_phrase, which takes the lock, loads the
 * store, lets the callback pick a phrase and build the updated store, and saves that. A phrase
 * reaches the caller only once the save has succeeded; a failure at any step gives an error
 * instead.
 */
#include "cap/pairing.hpp"

#include <utility>

#include "config/caps.hpp"

namespace skav::cap {

namespace {

constexpr int kPhraseAttempts = 3;

// Loads the store, lets `choose` pick and record a phrase in it, and writes
// it back, all under the capability-state lock.
template <class Choose>
Result<pair::Phrase> record_phrase(const std::string& root, Choose&& choose) {
  // Held until return, so no other holder of this lock can change the store between the load and
  // the save.
  auto lock = config::lock_cap_state(root);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  auto store = config::NonceStore::load(root);
  if (!store) return tl::unexpected(std::move(store.error()));
  std::optional<pair::Phrase> phrase;
  // The callback must set phrase whenever it returns a store, since the return below dereferences
  // it unchecked.
  auto updated = choose(*store, phrase);
  if (!updated) return tl::unexpected(std::move(updated.error()));
  if (auto saved = updated->save(root, *lock); !saved) return tl::unexpected(std::move(saved.error()));
  return *phrase;
}

// The loaded store stays const and the use goes into a new one, so after a refusal the caller can
// try another phrase against it.
Result<config::NonceStore> check_and_record(const config::NonceStore& store, const pair::Phrase& phrase,
                                            std::uint64_t now) {
  auto r = config::NonceStore::record_use(store, pair::phrase_hash(phrase), now);
  if (!r) return fail(r.error().to_error());
  return std::move(*r);
}

}  // namespace

Status record_pair_phrase(const std::string& root, const pair::Phrase& phrase, std::uint64_t now) {
  auto recorded = record_phrase(root, [&](const config::NonceStore& store, std::optional<pair::Phrase>& chosen) {
    chosen = phrase;
    return check_and_record(store, phrase, now);
  });
  if (!recorded) return tl::unexpected(std::move(recorded.error()));
  return {};
}

Result<pair::Phrase> choose_pair_phrase(const std::string& root, const std::optional<pair::Phrase>& fixed,
                                        std::uint64_t now) {
  return record_phrase(
      root, [&](const config::NonceStore& store, std::optional<pair::Phrase>& chosen) -> Result<config::NonceStore> {
        if (fixed) {
          chosen = *fixed;
          return check_and_record(store, *fixed, now);
        }
        // Four words of 11 bits make 2^44 phrases, so even one draw that the store already holds
        // is very unlikely.
        for (int i = 0; i < kPhraseAttempts; ++i) {
          pair::Phrase drawn = pair::generate_phrase();
          auto r = check_and_record(store, drawn, now);
          if (r) {
            chosen = drawn;
            return r;
          }
        }
        return fail("could not generate an unused phrase after 3 attempts — nonce store may be corrupt");
      });
}

}  // namespace skav::cap
