/*
 * Implements token buckets and the per-address budgets that stand in front of the shared ones.
 * Limits::take_both spends an address token first and a shared token second, and gives the address
 * token back when the shared bucket is empty. AddressBudgets keeps one Budget per ClientAddress in
 * a map. It creates a full one on first sight and sweeps out settled entries once the map has
 * grown to twice its size after the last sweep, so the map never exceeds MAX_REMEMBERED.
 */
#include "net/rate_limits.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brevane_server {

namespace {

// How long a sweep at MAX_REMEMBERED holds off the next: a sweep then costs a pass over
// every address, which a flood of new addresses must not trigger at every accept.
constexpr auto FULL_SWEEP_INTERVAL = std::chrono::milliseconds(250);

double seconds_between(MonotonicTime from, MonotonicTime to) {
  // A clock reading earlier than the last refill counts as zero elapsed, so a refill is never
  // negative.
  const auto elapsed = to > from ? to - from : MonotonicTime::duration::zero();
  return std::chrono::duration<double>(elapsed).count();
}

}  // namespace

bool Bucket::take(MonotonicTime at) {
  const double refilled = tokens_ + seconds_between(last_refill_, at) * refill_per_s_;
  // A NaN sum fills the bucket; otherwise tokens are capped at capacity. For example, with
  // capacity 4, 1 per second and 0.5 tokens, two seconds later this gives min(4, 2.5) = 2.5, and a
  // take leaves 1.5.
  tokens_ = std::isnan(refilled) ? capacity_ : std::min(capacity_, refilled);
  // A thread that read the clock before another's take must not move the stamp back, or
  // the time between the two readings would be refilled twice.
  last_refill_ = std::max(last_refill_, at);
  // The refill and the new stamp are kept even when the take is refused.
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// The cap matters because a refill since the take may already have brought the bucket back to
// capacity.
void Bucket::give_back() { tokens_ = std::min(capacity_, tokens_ + 1); }

bool Bucket::full(MonotonicTime at) const {
  // This computes the refill without storing it, so checking never moves the stamp.
  return tokens_ + seconds_between(last_refill_, at) * refill_per_s_ >= capacity_;
}

ClientAddress ClientAddress::of(const sockaddr* peer, socklen_t length) {
  ClientAddress address;
  // A null peer, an unknown family or a too-short length returns the default ClientAddress, so all
  // such peers share one budget.
  if (peer == nullptr) return address;
  if (peer->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4{};
    // Copied into a local struct rather than cast, since peer need not be aligned for sockaddr_in.
    std::memcpy(&v4, peer, sizeof v4);
    address.key_[0] = 4;
    std::memcpy(&address.key_[1], &v4.sin_addr, 4);
  } else if (peer->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, peer, sizeof v6);
    const std::uint8_t* bytes = v6.sin6_addr.s6_addr;
    // An IPv4-mapped address keeps only its last four bytes under tag 4, so it shares the key the
    // same client has over IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      address.key_[0] = 4;
      std::memcpy(&address.key_[1], bytes + 12, 4);
    } else {
      address.key_[0] = 6;
      // Only the first 8 bytes, the /64 prefix, are kept; the rest of key_ stays zero.
      std::memcpy(&address.key_[1], bytes, 8);
    }
  }
  return address;
}

bool AddressBudgets::admit(const ClientAddress& address, MonotonicTime now) {
  Budget* budget = budget_of(address, now);
  // The live cap is checked before any token is taken, so a refusal here spends nothing.
  if (budget == nullptr || budget->live >= ADDRESS_LIVE_CONNECTIONS) return false;
  if (!budget->accepts.take(now)) return false;
  ++budget->live;
  return true;
}

void AddressBudgets::leave(const ClientAddress& address) {
  const auto found = budgets_.find(address);
  // The guard stops live from wrapping below zero on an extra leave and ignores addresses already
  // forgotten.
  if (found != budgets_.end() && found->second.live > 0) --found->second.live;
}

bool AddressBudgets::take(const ClientAddress& address, AddressBucket kind, MonotonicTime now) {
  Budget* budget = budget_of(address, now);
  return budget != nullptr && budget->of(kind).take(now);
}

void AddressBudgets::give_back(const ClientAddress& address, AddressBucket kind) {
  const auto found = budgets_.find(address);
  if (found != budgets_.end()) found->second.of(kind).give_back();
}

Bucket& AddressBudgets::Budget::of(AddressBucket kind) {
  switch (kind) {
    case AddressBucket::messages:
      return messages;
    case AddressBucket::signups:
      return signups;
    case AddressBucket::exports:
      return exports;
  }
  // Reached only for a value outside the enum's three kinds; it falls back to messages.
  return messages;
}

bool AddressBudgets::Budget::settled(MonotonicTime now) const {
  // Settled means the budget is no different from a new full one, so forgetting it loses nothing.
  return live == 0 && accepts.full(now) && messages.full(now) && signups.full(now) && exports.full(now);
}

AddressBudgets::Budget* AddressBudgets::budget_of(const ClientAddress& address, MonotonicTime now) {
  const auto found = budgets_.find(address);
  if (found != budgets_.end()) return &found->second;
  const bool crowded = budgets_.size() >= sweep_at_;
  const bool at_most = budgets_.size() >= MAX_REMEMBERED;
  // A sweep runs when the map reaches sweep_at_, or, once at the cap, no more than once per
  // FULL_SWEEP_INTERVAL.
  if (crowded || (at_most && now >= next_full_sweep_)) {
    forget_settled(now);
    // Sweeping again only once as many have come again keeps the cost per address constant.
    sweep_at_ = std::max(FIRST_SWEEP, 2 * budgets_.size());
    next_full_sweep_ = now + FULL_SWEEP_INTERVAL;
  }
  // If the map is still at the cap after any sweep, the new address is refused; a null budget
  // means refusal to every caller here.
  if (budgets_.size() >= MAX_REMEMBERED) return nullptr;
  return &budgets_.emplace(address, Budget(now)).first->second;
}

void AddressBudgets::forget_settled(MonotonicTime now) {
  std::erase_if(budgets_, [now](const auto& entry) { return entry.second.settled(now); });
}

bool Limits::take_both(const ClientAddress& address, AddressBucket kind, Bucket& shared, MonotonicTime now) {
  if (!addresses.take(address, kind, now)) return false;
  // When the shared bucket refuses, the address token goes back, so both are spent or neither.
  if (shared.take(now)) return true;
  addresses.give_back(address, kind);
  return false;
}

bool Limits::take_registration(const ClientAddress& address, MonotonicTime now) {
  return take_both(address, AddressBucket::signups, registrations, now);
}

void Limits::give_back_registration(const ClientAddress& address) {
  // Both tokens are returned without a check; each give_back caps at its bucket's capacity.
  addresses.give_back(address, AddressBucket::signups);
  registrations.give_back();
}

bool Limits::take_export(const ClientAddress& address, MonotonicTime now) {
  return take_both(address, AddressBucket::exports, exports, now);
}

}  // namespace brevane_server
