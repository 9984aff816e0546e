// The public door's budgets: token buckets, the ones the whole WebSocket front end shares,
// and each client address's own, which stand in front of the shared ones so that one client
// cannot spend what every other client needs.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>

namespace brevane_server {

using MonotonicTime = std::chrono::steady_clock::time_point;

// What one client address may take: a quarter of the shared accept rate, an eighth of the
// 64 session slots and a fifth of the shared message rate. One browser tab, a few reconnects
// and a readiness check every second stay well within it.
inline constexpr double ADDRESS_ACCEPT_BURST = 4;
inline constexpr double ADDRESS_ACCEPTS_PER_S = 1;
inline constexpr std::uint32_t ADDRESS_LIVE_CONNECTIONS = 8;
inline constexpr double ADDRESS_MESSAGE_BURST = 120;
inline constexpr double ADDRESS_MESSAGES_PER_S = 60;
// Sign-ups: five pilots in a row, as one client may make at the shared bucket's full burst (a
// player trying names, a household), then one every ten minutes, a fiftieth of the shared 5 a
// minute. So one address that asks without pause leaves newcomers all the shared refill but
// that fiftieth, and would take some 42 hours, not 51 minutes, to fill a world of 256 pilots.
inline constexpr double ADDRESS_SIGNUP_BURST = 5;
inline constexpr double ADDRESS_SIGNUPS_PER_S = 1.0 / 600;
// Ledger exports: two at once, then a quarter of the shared rate, however many connections
// the address opens (each connection brings a fresh export token of its own).
inline constexpr double ADDRESS_EXPORT_BURST = 2;
inline constexpr double ADDRESS_EXPORTS_PER_S = 0.25;

// The kinds of token an address spends beside its accepts.
enum class AddressBucket { messages, signups, exports };

// A token bucket: `capacity` tokens at most, `refill_per_s` more every second.
class Bucket {
 public:
  // A full bucket.
  Bucket(double capacity, double refill_per_s, MonotonicTime now)
      : tokens_(capacity), capacity_(capacity), refill_per_s_(refill_per_s), last_refill_(now) {}

  // Refills for the time since the last take, then spends one token if there is one.
  bool take(MonotonicTime now);
  // Returns a token spent on something that turned out not to need it.
  void give_back();
  // Whether the bucket would be full at `now`: it is then no different from a new one.
  bool full(MonotonicTime now) const;
  double tokens() const { return tokens_; }

 private:
  double tokens_;
  double capacity_;
  double refill_per_s_;
  MonotonicTime last_refill_;
};

// Who a connection comes from, as the budgets count it: an IPv4 address, or the /64 network of
// an IPv6 address (one host is commonly given a whole /64). An IPv4 client reaching an IPv6
// listener counts as its IPv4 address.
class ClientAddress {
 public:
  ClientAddress() = default;
  static ClientAddress of(const sockaddr* peer, socklen_t length);
  auto operator<=>(const ClientAddress&) const = default;

 private:
  std::array<std::uint8_t, 9> key_{};  // the family, then 4 or 8 bytes of the address
};

// Each client address's own budget: its accept bucket, its live WebSocket connections, and its
// message, sign-up and export buckets. An address is remembered only while it has a live
// connection or a bucket that is not yet full again, so a client that stops costs nothing after
// a few seconds, or after at most 50 minutes once it has registered a pilot: the shared
// registration bucket lets at most 255 addresses do that within 50 minutes.
class AddressBudgets {
 public:
  // Counts a new connection from `address` and spends one of its accept tokens, unless it is
  // at its live-connection cap or has no token (then nothing is spent).
  bool admit(const ClientAddress& address, MonotonicTime now);
  // A connection that `admit` counted has ended.
  void leave(const ClientAddress& address);
  // Spends one of the address's tokens of that kind.
  bool take(const ClientAddress& address, AddressBucket kind, MonotonicTime now);
  // Returns a token that `take` spent, to an address still remembered.
  void give_back(const ClientAddress& address, AddressBucket kind);

  std::size_t remembered() const { return budgets_.size(); }

  // Past this many remembered addresses a new one is turned away until some settle: the
  // shared budgets are spent long before, and memory stays bounded.
  static constexpr std::size_t MAX_REMEMBERED = 16384;

 private:
  struct Budget {
    explicit Budget(MonotonicTime now)
        : accepts(ADDRESS_ACCEPT_BURST, ADDRESS_ACCEPTS_PER_S, now),
          messages(ADDRESS_MESSAGE_BURST, ADDRESS_MESSAGES_PER_S, now),
          signups(ADDRESS_SIGNUP_BURST, ADDRESS_SIGNUPS_PER_S, now),
          exports(ADDRESS_EXPORT_BURST, ADDRESS_EXPORTS_PER_S, now) {}
    Bucket& of(AddressBucket kind);
    bool settled(MonotonicTime now) const;
    Bucket accepts;
    Bucket messages;
    Bucket signups;
    Bucket exports;
    std::uint32_t live = 0;
  };

  // The address's budget, a new full one when it is not remembered; none when too many are.
  Budget* budget_of(const ClientAddress& address, MonotonicTime now);
  // Forgets every address without a live connection whose buckets are full again.
  void forget_settled(MonotonicTime now);

  static constexpr std::size_t FIRST_SWEEP = 256;

  std::map<ClientAddress, Budget> budgets_;
  std::size_t sweep_at_ = FIRST_SWEEP;  // the next sweep when this many are remembered
  MonotonicTime next_full_sweep_{};     // at MAX_REMEMBERED, sweeps are this far apart
};

// The buckets that the whole front end shares, and the per-address budgets in front of them,
// behind the Limits lock. When the server lock is held too, it was taken first.
struct Limits {
  // Every bucket full.
  explicit Limits(MonotonicTime now)
      : accept(16, 4, now), messages(600, 300, now), registrations(5, 1.0 / 12, now), exports(2, 1, now) {}

  Bucket accept;         // every accepted socket
  Bucket messages;       // every message of any connection
  Bucket registrations;  // every request that would register a pilot
  Bucket exports;        // every export_ledger request
  AddressBudgets addresses;

  // A registration's tokens, its address's and then the shared one, both or neither: an
  // address over its own budget spends nothing shared, and one that the shared bucket turns
  // away keeps its own token for when there is room again.
  bool take_registration(const ClientAddress& address, MonotonicTime now);
  // Returns both, for a registration that created no pilot.
  void give_back_registration(const ClientAddress& address);
  // An export's tokens, its address's and then the shared one, both or neither.
  bool take_export(const ClientAddress& address, MonotonicTime now);

 private:
  bool take_both(const ClientAddress& address, AddressBucket kind, Bucket& shared, MonotonicTime now);
};

}  // namespace brevane_server
