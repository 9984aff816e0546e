/*
 * Replays economic events against an Economy and checks that credits and ore are conserved.
 * apply_event hands each event to the apply overload for its type. Each overload runs all of its
 * checks, including overflow-checked sums, before it changes anything, so a rejected event leaves
 * the state as it was. Ore moves between the belt, pilots' cargo, order escrow, parked hulls,
 * personal storage and corporation storage, and credits move only between accounts.
 * check_conservation sums all of these and compares them with the fixed starting amounts.
 */
#include "economy.hpp"

#include <limits>
#include <variant>

#include "names.hpp"
#include "replay.hpp"

namespace brevane_verifier {

using brevane_protocol::Error;
using brevane_protocol::Result;
using brevane_protocol::Status;
namespace bp = brevane_protocol;

namespace {

// Shared by every shortfall: cargo, stored ore, credits or belt ore.
constexpr std::string_view kInsufficient = "insufficient balance or quantity";
Error fail(std::string_view message) { return Error(std::string(message)); }

Account* find_account(Economy& economy, const std::string& pilot) {
  const auto it = economy.accounts.find(pilot);
  return it == economy.accounts.end() ? nullptr : &it->second;
}

bool in_any_corporation(const Economy& economy, const std::string& pilot) {
  for (const auto& [name, corporation] : economy.corporations) {
    if (corporation.members.count(pilot) != 0) return true;
  }
  return false;
}

// Uses find rather than operator[], so reading a missing key gives 0 without inserting an entry
// into the map.
std::uint64_t value_or_zero(const auto& map, const auto& key) {
  const auto it = map.find(key);
  return it == map.end() ? 0 : it->second;
}

// Swaps hulls. For example, the pilot is in a pioneer holding 300 ore and a hauler is parked in
// system 4 with 500 ore. The event must carry stored_units 300, loaded_units 500 and system 4.
// Afterwards the pioneer is parked in system 4 with 300, the hauler is active, and cargo is 500.
Status apply(Economy& economy, const bp::ShipBoarded& e) {
  BREVANE_TRY(valid_system(e.system_id));
  if (e.from_ship_class == e.ship_class) return fail("boarding active hull is not a transfer");
  Account* account = find_account(economy, e.pilot);
  if (account == nullptr) return fail("unknown boarding pilot");
  // An account with no active hull accepts any from_ship_class.
  if (account->active_hull.has_value() && *account->active_hull != e.from_ship_class) {
    return fail("boarding source hull mismatch");
  }
  // The whole cargo must go with the hull being left; a partial store is rejected.
  if (e.stored_units != account->cargo) return fail("boarding stores incorrect cargo");
  const auto target = account->stored_hulls.find(e.ship_class);
  if (target == account->stored_hulls.end()) {
    // A hull that was never parked is still fresh at home.
    if (e.loaded_units != 0) return fail("unrecorded hull cargo fabricated");
    if (e.system_id != 1) return fail("unmoved starter hull boarded away from home");
  } else if (target->second.system_id != e.system_id || target->second.ore != e.loaded_units) {
    return fail("boarding loads wrong hull cargo or station");
  }
  if (e.loaded_units > hull_capacity(e.ship_class)) return fail("boarded cargo over capacity");
  // Without this check, the insertion below would overwrite the record of a parked hull with the
  // same class and lose its ore.
  if (account->stored_hulls.count(e.from_ship_class) != 0) return fail("source hull already inactive");

  // The boarded hull is now active, so its parked record goes; its ore has become cargo.
  if (target != account->stored_hulls.end()) account->stored_hulls.erase(target);
  account->stored_hulls[e.from_ship_class] = StoredHull{e.system_id, e.stored_units};
  account->active_hull = e.ship_class;
  account->cargo = e.loaded_units;
  return {};
}

Status apply(Economy& economy, const bp::PersonalOreDeposited& e) {
  BREVANE_TRY(valid_system(e.system_id));
  if (e.units == 0) return fail("zero storage transfer");
  Account* account = find_account(economy, e.pilot);
  if (account == nullptr) return fail("unknown storage pilot");
  if (account->cargo < e.units) return fail(kInsufficient);
  // Personal storage is keyed by pilot and system, so each pilot has one separate pile per system.
  const auto key = std::make_pair(e.pilot, e.system_id);
  BREVANE_ASSIGN_OR_RETURN(const std::uint64_t stored,
                           checked_add(value_or_zero(economy.personal_storage, key), e.units));

  account->cargo -= e.units;
  economy.personal_storage[key] = stored;
  return {};
}

Status apply(Economy& economy, const bp::PersonalOreWithdrawn& e) {
  BREVANE_TRY(valid_system(e.system_id));
  if (e.units == 0) return fail("zero storage transfer");
  Account* account = find_account(economy, e.pilot);
  if (account == nullptr) return fail("unknown storage pilot");
  const auto key = std::make_pair(e.pilot, e.system_id);
  const std::uint64_t stored = value_or_zero(economy.personal_storage, key);
  if (stored < e.units) return fail(kInsufficient);
  BREVANE_ASSIGN_OR_RETURN(const std::uint64_t cargo, checked_add(account->cargo, e.units));
  // hold_capacity depends on the active hull, so a withdrawal can fail after a pilot has boarded a
  // smaller hull.
  if (cargo > hold_capacity(*account)) return fail("withdrawal exceeds cargo capacity");

  economy.personal_storage[key] = stored - e.units;
  account->cargo = cargo;
  return {};
}

Status apply(Economy& economy, const bp::CorporationCreated& e) {
  if (!bp::is_valid_name(e.corporation)) return fail("invalid corporation name");
  if (economy.accounts.count(e.owner) == 0) return fail("unknown corporation owner");
  if (economy.corporations.count(e.corporation) != 0) return fail("duplicate corporation");
  // A pilot belongs to at most one corporation. in_any_corporation scans every corporation to
  // check this.
  if (in_any_corporation(economy, e.owner)) return fail("pilot already belongs to corporation");

  Corporation corporation;
  corporation.owner = e.owner;
  corporation.members.insert(e.owner);
  economy.corporations.emplace(e.corporation, std::move(corporation));
  return {};
}

Status apply(Economy& economy, const bp::CorporationInvited& e) {
  if (economy.accounts.count(e.pilot) == 0) return fail("unknown invitee");
  // A pilot may hold invitations from several corporations at once. Joining one does not clear the
  // others, but the membership check on joining keeps them unusable.
  if (in_any_corporation(economy, e.pilot)) return fail("invitee already belongs to corporation");
  const auto it = economy.corporations.find(e.corporation);
  if (it == economy.corporations.end()) return fail("unknown corporation");
  if (it->second.owner != e.inviter) return fail("invitation by nonowner");
  if (it->second.invitations.count(e.pilot) != 0) return fail("duplicate invitation");

  it->second.invitations.insert(e.pilot);
  return {};
}

Status apply(Economy& economy, const bp::CorporationJoined& e) {
  if (economy.accounts.count(e.pilot) == 0) return fail("unknown joiner");
  if (in_any_corporation(economy, e.pilot)) return fail("pilot already belongs to corporation");
  const auto it = economy.corporations.find(e.corporation);
  if (it == economy.corporations.end()) return fail("unknown corporation");
  if (it->second.invitations.count(e.pilot) == 0) return fail("joining without invitation");

  // The invitation is used up, so the pilot would need a new one to join again.
  it->second.invitations.erase(e.pilot);
  it->second.members.insert(e.pilot);
  return {};
}

// The checks shared by both directions of corporation storage, up to the pilot's account.
Result<std::pair<Corporation*, Account*>> corporation_transfer(Economy& economy, const std::string& corporation,
                                                               const std::string& pilot, std::uint32_t system_id,
                                                               std::uint64_t units) {
  BREVANE_TRY(valid_system(system_id));
  if (units == 0) return fail("zero corporation transfer");
  const auto it = economy.corporations.find(corporation);
  if (it == economy.corporations.end()) return fail("unknown corporation");
  // Membership is checked before the account lookup, so a nonmember gets the nonmember error.
  if (it->second.members.count(pilot) == 0) return fail("corporation storage by nonmember");
  Account* account = find_account(economy, pilot);
  if (account == nullptr) return fail("unknown corporation pilot");
  // The pointers refer to elements of economy's maps. The callers use them only for lookups and
  // value updates inside those elements.
  return std::make_pair(&it->second, account);
}

Status apply(Economy& economy, const bp::CorporationOreDeposited& e) {
  BREVANE_ASSIGN_OR_RETURN(const auto parties,
                           corporation_transfer(economy, e.corporation, e.pilot, e.system_id, e.units));
  auto [corporation, account] = parties;
  if (account->cargo < e.units) return fail(kInsufficient);
  BREVANE_ASSIGN_OR_RETURN(const std::uint64_t stored,
                           checked_add(value_or_zero(corporation->storage, e.system_id), e.units));

  account->cargo -= e.units;
  corporation->storage[e.system_id] = stored;
  return {};
}

Status apply(Economy& economy, const bp::CorporationOreWithdrawn& e) {
  BREVANE_ASSIGN_OR_RETURN(const auto parties,
                           corporation_transfer(economy, e.corporation, e.pilot, e.system_id, e.units));
  auto [corporation, account] = parties;
  const std::uint64_t stored = value_or_zero(corporation->storage, e.system_id);
  if (stored < e.units) return fail(kInsufficient);
  BREVANE_ASSIGN_OR_RETURN(const std::uint64_t cargo, checked_add(account->cargo, e.units));
  if (cargo > hold_capacity(*account)) return fail("corporation withdrawal exceeds cargo capacity");

  corporation->storage[e.system_id] = stored - e.units;
  account->cargo = cargo;
  return {};
}

Status apply(Economy& economy, const bp::PilotCreated& e) {
  if (!bp::is_valid_name(e.pilot)) return fail("invalid pilot name");
  if (economy.accounts.count(e.pilot) != 0) return fail("duplicate pilot creation");

  Account account;
  // Pilots without an entry in starter_hulls start with no active hull, and hold_capacity then
  // uses pioneer capacity.
  const auto starter = economy.starter_hulls.find(e.pilot);
  if (starter != economy.starter_hulls.end()) account.active_hull = starter->second;
  economy.accounts.emplace(e.pilot, std::move(account));
  return {};
}

Status apply(Economy& economy, const bp::OreMined& e) {
  // Each mining event takes between 1 and 100 units inclusive.
  if (e.units < 1 || e.units > 100) return fail("invalid mining quantity");
  Account* account = find_account(economy, e.pilot);
  if (account == nullptr) return fail("unknown pilot");
  BREVANE_ASSIGN_OR_RETURN(const std::uint64_t cargo, checked_add(account->cargo, e.units));
  // Capacity is checked before the belt, so an event that fails both checks reports the capacity
  // error.
  if (cargo > hold_capacity(*account)) return fail("cargo capacity exceeded");
  if (economy.belt_ore < e.units) return fail(kInsufficient);

  economy.belt_ore -= e.units;
  account->cargo = cargo;
  return {};
}

Status apply(Economy& economy, const bp::SellPlaced& e) {
  // used_order_ids keeps every ID ever placed, so an ID stays taken after its order is filled or
  // cancelled.
  if (e.order_id == 0 || economy.used_order_ids.count(e.order_id) != 0) return fail("order ID zero or reused");
  if (e.units == 0 || e.unit_price == 0) return fail("zero order quantity or price");
  std::uint64_t value = 0;
  // The whole order's value must fit in 64 bits. The later trade price, units times unit_price for
  // at most the remaining units, is still checked again there.
  if (__builtin_mul_overflow(e.units, e.unit_price, &value)) return fail("order value overflow");
  Account* account = find_account(economy, e.seller);
  if (account == nullptr) return fail("unknown seller");
  if (account->cargo < e.units) return fail(kInsufficient);

  // The units leave cargo and sit in escrow, which total_escrow counts toward conserved ore.
  account->cargo -= e.units;
  economy.open_orders[e.order_id] = OpenOrder{e.seller, e.order_id, e.units, e.unit_price};
  economy.used_order_ids.insert(e.order_id);
  return {};
}

// Fills all or part of an order. For example, with 10 units at 5 each, a trade of 4 costs the
// buyer 20 credits and adds 4 to the buyer's cargo. The seller gains 20 and 6 units stay open. A
// second trade of 6 empties the order and removes it.
Status apply(Economy& economy, const bp::TradeExecuted& e) {
  const auto order = economy.open_orders.find(e.order_id);
  if (order == economy.open_orders.end()) return fail("unknown order");
  if (e.units == 0 || e.units > order->second.units) return fail("invalid trade quantity");
  if (e.buyer == order->second.seller) return fail("self trade");
  Account* buyer = find_account(economy, e.buyer);
  if (buyer == nullptr) return fail("unknown pilot");
  BREVANE_ASSIGN_OR_RETURN(const std::uint64_t buyer_cargo, checked_add(buyer->cargo, e.units));
  if (buyer_cargo > hold_capacity(*buyer)) return fail("cargo capacity exceeded");
  std::uint64_t price = 0;
  // The buyer's capacity is checked before the price, so an event failing both checks reports the
  // capacity error.
  if (__builtin_mul_overflow(e.units, order->second.unit_price, &price)) return fail("trade value overflow");
  if (buyer->credits < price) return fail(kInsufficient);
  Account* seller = find_account(economy, order->second.seller);
  if (seller == nullptr) return fail("unknown seller");
  BREVANE_ASSIGN_OR_RETURN(const std::uint64_t seller_credits, checked_add(seller->credits, price));

  buyer->credits -= price;
  buyer->cargo = buyer_cargo;
  seller->credits = seller_credits;
  order->second.units -= e.units;
  // The order ID stays in used_order_ids after the order is removed.
  if (order->second.units == 0) economy.open_orders.erase(order);
  ++economy.trades;
  return {};
}

Status apply(Economy& economy, const bp::SellCancelled& e) {
  const auto order = economy.open_orders.find(e.order_id);
  if (order == economy.open_orders.end()) return fail("unknown order");
  if (e.seller != order->second.seller) return fail("cancellation by nonowner");
  Account* account = find_account(economy, e.seller);
  if (account == nullptr) return fail("unknown seller");
  // All remaining escrowed units go back to the seller's cargo. If the current hold cannot take
  // them, the cancel fails and the order stays open.
  BREVANE_ASSIGN_OR_RETURN(const std::uint64_t cargo, checked_add(account->cargo, order->second.units));
  if (cargo > hold_capacity(*account)) return fail("cancel exceeds cargo capacity");

  account->cargo = cargo;
  economy.open_orders.erase(order);
  return {};
}

}  // namespace

std::uint64_t hull_capacity(ShipClass ship_class) {
  switch (ship_class) {
    case ShipClass::pioneer: return 1000;
    case ShipClass::prospector: return 2500;
    case ShipClass::hauler: return 16000;
    case ShipClass::vanguard: return 4000;
    case ShipClass::borealis: return 8000;
    case ShipClass::stratum: return 24000;
    case ShipClass::monolith: return 80000;
  }
  // Reached only for a ship_class value outside the listed enumerators; such a value gets pioneer
  // capacity.
  return 1000;
}

std::uint64_t hold_capacity(const Account& account) {
  // An account with no active hull holds as much as a pioneer.
  return account.active_hull.has_value() ? hull_capacity(*account.active_hull) : hull_capacity(ShipClass::pioneer);
}

Result<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  // Tests against the headroom left above a, so the sum itself never wraps. For example, a = max -
  // 5 with b = 6 fails, while b = 5 gives exactly max.
  if (b > std::numeric_limits<std::uint64_t>::max() - a) return Error("integer addition overflow");
  return a + b;
}

Status apply_event(Economy& economy, const bp::EconomicEvent& event) {
  // std::visit picks the apply overload for the variant's current alternative, so every
  // alternative of EconomicEvent needs an overload here.
  return std::visit([&](const auto& kind) { return apply(economy, kind); }, event);
}

// This sum and those below fail on overflow instead of wrapping.
Result<std::uint64_t> total_credits(const Economy& economy) {
  std::uint64_t total = 0;
  for (const auto& [name, account] : economy.accounts) {
    BREVANE_ASSIGN_OR_RETURN(total, checked_add(total, account.credits));
  }
  return total;
}

Result<std::uint64_t> total_cargo(const Economy& economy) {
  std::uint64_t total = 0;
  for (const auto& [name, account] : economy.accounts) {
    BREVANE_ASSIGN_OR_RETURN(total, checked_add(total, account.cargo));
  }
  return total;
}

Result<std::uint64_t> total_escrow(const Economy& economy) {
  std::uint64_t total = 0;
  for (const auto& [id, order] : economy.open_orders) {
    BREVANE_ASSIGN_OR_RETURN(total, checked_add(total, order.units));
  }
  return total;
}

// Stored ore is counted in three places: parked hulls, personal storage and corporation storage.
Result<std::uint64_t> total_stored_ore(const Economy& economy) {
  std::uint64_t total = 0;
  for (const auto& [name, account] : economy.accounts) {
    for (const auto& [ship_class, hull] : account.stored_hulls) {
      BREVANE_ASSIGN_OR_RETURN(total, checked_add(total, hull.ore));
    }
  }
  for (const auto& [key, ore] : economy.personal_storage) {
    BREVANE_ASSIGN_OR_RETURN(total, checked_add(total, ore));
  }
  for (const auto& [name, corporation] : economy.corporations) {
    for (const auto& [system_id, ore] : corporation.storage) {
      BREVANE_ASSIGN_OR_RETURN(total, checked_add(total, ore));
    }
  }
  return total;
}

Result<Totals> check_conservation(const Economy& economy, std::uint64_t snapshot_stored_ore) {
  Totals totals;
  BREVANE_ASSIGN_OR_RETURN(totals.credits, total_credits(economy));
  std::uint64_t expected_credits = 0;
  // Credits are expected to equal STARTING_CREDITS times the number of accounts. For example, 3
  // accounts expect three times STARTING_CREDITS, since trades only move credits between accounts.
  if (__builtin_mul_overflow(STARTING_CREDITS, static_cast<std::uint64_t>(economy.accounts.size()),
                             &expected_credits)) {
    return Error("total credit overflow");
  }
  if (totals.credits != expected_credits) return Error("credit conservation failed");

  BREVANE_ASSIGN_OR_RETURN(totals.stored_ore, total_stored_ore(economy));
  // The stored ore must match the caller's snapshot value before the total ore is checked.
  if (totals.stored_ore != snapshot_stored_ore) return Error("snapshot stored ore mismatch");

  BREVANE_ASSIGN_OR_RETURN(const std::uint64_t cargo, total_cargo(economy));
  BREVANE_ASSIGN_OR_RETURN(const std::uint64_t escrow, total_escrow(economy));
  // Every unit of ore must lie in exactly one of these places: the belt, storage, cargo or escrow.
  // Together they must add up to INITIAL_BELT_ORE.
  BREVANE_ASSIGN_OR_RETURN(std::uint64_t ore, checked_add(economy.belt_ore, totals.stored_ore));
  BREVANE_ASSIGN_OR_RETURN(ore, checked_add(ore, cargo));
  BREVANE_ASSIGN_OR_RETURN(ore, checked_add(ore, escrow));
  if (ore != INITIAL_BELT_ORE) return Error("ore conservation failed");
  return totals;
}

}  // namespace brevane_verifier
