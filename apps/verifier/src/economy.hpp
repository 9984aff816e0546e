// The verifier's own model of the economy, rebuilt from ledger events alone: accounts,
// corporations, station storage and open orders, with the rule that applies each event.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "ledger.hpp"
#include "result.hpp"
#include "ship_class.hpp"

namespace brevane_verifier {

using brevane_protocol::ShipClass;

// Ore that the ledger starts with in the belt and that all holdings must always total.
inline constexpr std::uint64_t INITIAL_BELT_ORE = 100000;
inline constexpr std::uint64_t STARTING_CREDITS = 1000;

struct StoredHull {
  std::uint32_t system_id = 0;
  std::uint64_t ore = 0;

  friend bool operator==(const StoredHull&, const StoredHull&) = default;
};

struct Account {
  std::uint64_t credits = STARTING_CREDITS;
  std::uint64_t cargo = 0;  // ore in the active hull
  std::map<ShipClass, StoredHull> stored_hulls;
  std::optional<ShipClass> active_hull;

  friend bool operator==(const Account&, const Account&) = default;
};

struct Corporation {
  std::string owner;
  std::set<std::string> members;
  std::set<std::string> invitations;
  std::map<std::uint32_t, std::uint64_t> storage;  // by star-system id

  friend bool operator==(const Corporation&, const Corporation&) = default;
};

struct OpenOrder {
  std::string seller;
  std::uint64_t order_id = 0;
  std::uint64_t units = 0;  // still in escrow
  std::uint64_t unit_price = 0;

  friend bool operator==(const OpenOrder&, const OpenOrder&) = default;
};

struct Economy {
  std::map<std::string, Account> accounts;
  std::map<std::string, Corporation> corporations;
  std::map<std::pair<std::string, std::uint32_t>, std::uint64_t> personal_storage;
  std::map<std::uint64_t, OpenOrder> open_orders;
  std::set<std::uint64_t> used_order_ids;  // never handed out again, even once closed
  // The hull each pilot started in; a created pilot's account begins in it.
  std::map<std::string, ShipClass> starter_hulls;
  std::uint64_t belt_ore = INITIAL_BELT_ORE;
  std::uint64_t trades = 0;

  friend bool operator==(const Economy&, const Economy&) = default;
};

// Cargo capacity of a hull class.
std::uint64_t hull_capacity(ShipClass ship_class);
// Capacity of an account's hold: that of its active hull, or a pioneer's without one.
std::uint64_t hold_capacity(const Account& account);

// a + b, or "integer addition overflow".
brevane_protocol::Result<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b);

// Checks `event` against the model and applies it only when every check passes, so a
// refused event leaves the model as it was.
brevane_protocol::Status apply_event(Economy& economy, const brevane_protocol::EconomicEvent& event);

// Checked sums over the model.
brevane_protocol::Result<std::uint64_t> total_credits(const Economy& economy);
brevane_protocol::Result<std::uint64_t> total_cargo(const Economy& economy);
brevane_protocol::Result<std::uint64_t> total_escrow(const Economy& economy);
// Ore in stored hulls, personal storage and corporation storage.
brevane_protocol::Result<std::uint64_t> total_stored_ore(const Economy& economy);

struct Totals {
  std::uint64_t credits = 0;
  std::uint64_t stored_ore = 0;
};

// Credits must total the starting credits of every account, stored ore must match the
// snapshot's figure, and all ore together must be the initial belt.
brevane_protocol::Result<Totals> check_conservation(const Economy& economy, std::uint64_t snapshot_stored_ore);

}  // namespace brevane_verifier
