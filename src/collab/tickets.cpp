/*
 * Issues and redeems tickets through one map, guarded by a mutex, from the ticket's text to its
 * user and issue time. Outdated entries are swept only when a new ticket is issued, so redeeming
 * has to check the age itself.
 */
#include "collab/tickets.hpp"

#include <array>
#include <cstdint>

#include "base/crypto/crypto.hpp"
#include "merkle/blake3.hpp"

namespace skav::collab {

TicketStore::TicketStore() : now_([] { return Clock::now(); }) {}

Result<std::string> TicketStore::issue(std::string_view user_id) {
  std::array<std::uint8_t, 16> uuid{};
  if (auto st = crypto::random_bytes(uuid); !st) return fail(st.error());
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // variant 10
  std::string ticket =
      merkle::blake3(std::string_view(reinterpret_cast<const char*>(uuid.data()), uuid.size())).to_hex();
  const auto now = now_();
  std::lock_guard lock(mu_);
  // Strictly greater, as in redeem: a ticket exactly 30 seconds old is kept and can still be
  // redeemed.
  std::erase_if(tickets_, [&](const auto& kv) { return now - kv.second.at > kLifetime; });
  tickets_.insert_or_assign(ticket, Issued{std::string(user_id), now});
  return ticket;
}

std::optional<std::string> TicketStore::redeem(std::string_view ticket) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return std::nullopt;
  Issued issued = std::move(it->second);
  // Erased before the age is checked, so a late attempt uses the ticket up too and a second one
  // finds nothing.
  tickets_.erase(it);
  const auto age = now - issued.at;
  if (age > kLifetime) return std::nullopt;
  return std::move(issued.user);
}

std::size_t TicketStore::size() const {
  std::lock_guard lock(mu_);
  return tickets_.size();
}

}  // namespace skav::collab
