/*
 * Holds page prose in memory between the walk that reads the pages and the search build that takes
 * it. Pages are spread by path hash over stripes, each with its own lock, and packing is done
 * outside the locks. Prose stays plain until a shared budget is spent; from then on new pages are
 * packed, and older plain ones with them.
 */
#include <mutex>
#include <string>
#include <string_view>

#include "base/compress/compress.hpp"
#include "vault/vault.hpp"

namespace skav::vault {

bool PageProse::claim_plain(std::size_t size) {
  std::size_t left = plain_left_.load(std::memory_order_relaxed);
  // A failed exchange reloads left, so the size is tested again and the subtraction cannot wrap:
  // with 100 left, a claim of 60 leaves 40 and the next 60 is refused.
  while (left >= size) {
    if (plain_left_.compare_exchange_weak(left, left - size, std::memory_order_relaxed)) return true;
  }
  return false;
}

namespace {

// The fastest level: the walk's threads pack it while reading pages.
bool pack(std::string& bytes) {
  auto packed = compress::zstd_compress(bytes, 1);
  if (packed) bytes = std::move(*packed);
  return bool(packed);
}

}  // namespace

PageProse::Stripe& PageProse::stripe_of(std::string_view path) { return stripes_[StringHash{}(path) % kStripes]; }

void PageProse::keep(std::string_view path, std::string prose) {
  // A frame would not make a few bytes any smaller.
  constexpr std::size_t kPackFrom = 64;
  Kept kept;
  kept.size = prose.size();
  kept.bytes = std::move(prose);
  // Small prose stays plain without drawing on the budget or being listed for packing.
  const bool small = kept.size < kPackFrom;
  const bool plain = small || claim_plain(kept.size);
  if (!plain) kept.packed = pack(kept.bytes);
  // The keys are made before the lock is taken.
  std::string key(path);
  std::string listed = plain && !small ? key : std::string();
  Stripe& stripe = stripe_of(path);
  {
    std::lock_guard held(stripe.lock);
    stripe.by_path.insert_or_assign(std::move(key), std::move(kept));
    if (plain && !small) {
      stripe.plain.push_back(std::move(listed));
      plain_listed_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Each page past the budget also packs one older plain page, starting at its own stripe.
  if (!plain) pack_one_plain(static_cast<std::size_t>(&stripe - stripes_.data()));
}

void PageProse::pack_one_plain(std::size_t from) {
  std::string path;
  Kept kept;
  Stripe* found = nullptr;
  for (std::size_t k = 0; k < kStripes && !found; ++k) {
    if (plain_listed_.load(std::memory_order_relaxed) == 0) return;
    Stripe& stripe = stripes_[(from + k) % kStripes];
    std::lock_guard held(stripe.lock);
    while (!found && !stripe.plain.empty()) {
      std::string next = std::move(stripe.plain.back());
      stripe.plain.pop_back();
      plain_listed_.fetch_sub(1, std::memory_order_relaxed);
      const auto it = stripe.by_path.find(next);
      // The list may name pages since taken or already packed; those are skipped.
      if (it == stripe.by_path.end() || it->second.packed) continue;
      // Moved out so that packing needs no lock; until it is put back, take finds nothing for this
      // page.
      kept = std::move(it->second);
      stripe.by_path.erase(it);
      path = std::move(next);
      found = &stripe;
    }
    if (stripe.plain.empty()) std::vector<std::string>().swap(stripe.plain);
  }
  if (!found) return;
  kept.packed = pack(kept.bytes);
  std::lock_guard held(found->lock);
  found->by_path.try_emplace(std::move(path), std::move(kept));  // a later keep of the page wins
}

std::optional<std::string> PageProse::take(const std::string& path) {
  Kept kept;
  {
    Stripe& stripe = stripe_of(path);
    std::lock_guard held(stripe.lock);
    const auto it = stripe.by_path.find(path);
    if (it == stripe.by_path.end()) return std::nullopt;
    kept = std::move(it->second);
    stripe.by_path.erase(it);
  }
  if (!kept.packed) return std::move(kept.bytes);
  auto prose = compress::zstd_decompress(kept.bytes, kept.size);
  // Prose that does not unpack to its recorded size counts as not kept.
  if (!prose || prose->size() != kept.size) return std::nullopt;
  return std::move(*prose);
}

}  // namespace skav::vault
