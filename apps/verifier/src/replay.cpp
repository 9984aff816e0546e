/*
 * Verifies a ledger export in one pass over its entries. An optional pinned checkpoint is checked
 * first. Starter hulls are then gathered from the whole export into a fresh Economy. Each entry is
 * checked for its link to the running Head and its event is applied to that model, with the first
 * failure returned under the entry's number. The Head left by the last entry must match the
 * snapshot's sequence and hash. The snapshot's belt, asteroids, pilots, open orders and conserved
 * totals are then compared with the replayed model, whose figures become the report's counts.
 */
#include "replay.hpp"

#include <limits>
#include <map>
#include <set>
#include <string>
#include <variant>

#include "catalog.hpp"
#include "economy.hpp"

namespace brevane_verifier {

using brevane_protocol::Error;
using brevane_protocol::Result;
using brevane_protocol::Status;
namespace bp = brevane_protocol;

namespace {

// Sequence 0 names the empty ledger, so only the genesis hash can match it. Any other pin is
// looked up at index sequence - 1, so a pin at 5 in a three-entry export is a rollback. The stored
// sequence is compared too, because the chain has not been checked yet and the entry at that index
// may carry another number.
Status check_pin(const bp::LedgerExport& ledger, const Checkpoint& pin) {
  if (pin.sequence == 0) {
    if (pin.hash != bp::genesis_hash) return Error("invalid genesis checkpoint");
    return {};
  }
  if (ledger.entries.size() < pin.sequence) return Error("rollback: export ends before pinned checkpoint");
  const bp::LedgerEntry& pinned = ledger.entries[static_cast<std::size_t>(pin.sequence - 1)];
  if (pinned.sequence != pin.sequence || pinned.hash != pin.hash) {
    return Error("history rewrite: pinned checkpoint differs");
  }
  return {};
}

// A pilot's starter hull is the hull it sat in before it first changed hulls: the one its
// first boarding left, or, for a pilot that never boarded, the one the snapshot shows.
std::map<std::string, ShipClass> starter_hulls(const bp::LedgerExport& ledger) {
  std::map<std::string, ShipClass> starters;
  for (const bp::PilotView& pilot : ledger.snapshot.pilots) starters.insert_or_assign(pilot.name, pilot.ship_class);
  std::set<std::string> boarded;
  for (const bp::LedgerEntry& entry : ledger.entries) {
    const auto* boarding = std::get_if<bp::ShipBoarded>(&entry.event);
    // Only a pilot's first boarding counts: later ones fail the insert into `boarded` and are
    // skipped, so the snapshot's class stays only for pilots that never boarded.
    if (boarding == nullptr || !boarded.insert(boarding->pilot).second) continue;
    starters.insert_or_assign(boarding->pilot, boarding->from_ship_class);
  }
  return starters;
}

// The running head of the chain, starting at the genesis hash with sequence 0 and time 0, so the
// first entry must be sequence 1.
struct Head {
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_ms = 0;
  std::string hash{bp::genesis_hash};
};

Status check_link(const bp::LedgerEntry& entry, const Head& head) {
  // The largest sequence has no successor; wrapping round to 0 must not pass as one.
  if (head.sequence == std::numeric_limits<std::uint64_t>::max() || entry.sequence != head.sequence + 1) {
    return Error("missing or reordered sequence");
  }
  if (entry.ruleset_version != bp::LEDGER_RULESET_VERSION) return Error("unsupported ruleset version");
  if (entry.timestamp_ms < head.timestamp_ms) return Error("timestamp moved backwards");
  if (entry.previous_hash != head.hash) return Error("previous hash mismatch");
  if (entry.calculate_hash() != entry.hash) return Error("event hash mismatch");
  return {};
}

Status replay_entries(const bp::LedgerExport& ledger, Economy& economy, Head& head) {
  for (const bp::LedgerEntry& entry : ledger.entries) {
    const std::string where = "entry " + std::to_string(entry.sequence);
    Status linked = check_link(entry, head);
    if (!linked.ok()) return std::move(linked).error().context(where);
    Status applied = apply_event(economy, entry.event);
    if (!applied.ok()) return std::move(applied).error().context(where + " economic rule violation");
    // The head moves only after both checks pass, because the next entry's sequence, timestamp and
    // previous hash are all checked against it.
    head.sequence = entry.sequence;
    head.timestamp_ms = entry.timestamp_ms;
    head.hash = entry.hash;
  }
  return {};
}

Status check_asteroids(const bp::Snapshot& snapshot, std::uint64_t belt_ore) {
  std::set<std::uint64_t> ids;
  std::uint64_t reserve = 0;
  for (const bp::Asteroid& asteroid : snapshot.asteroids) {
    // Duplicate IDs are refused before summing, so one asteroid cannot be counted twice towards
    // the reserve.
    if (!ids.insert(asteroid.id).second) return Error("duplicate asteroid ID");
    BREVANE_ASSIGN_OR_RETURN(reserve, checked_add(reserve, asteroid.ore));
  }
  if (reserve != belt_ore) return Error("asteroid reserve mismatch");
  return {};
}

Status check_pilots(const bp::Snapshot& snapshot, const Economy& economy) {
  // Equal counts, no duplicate names and every name found together mean the snapshot lists exactly
  // the replayed accounts.
  if (snapshot.pilots.size() != economy.accounts.size()) return Error("snapshot pilot count mismatch");
  std::set<std::string> seen;
  for (const bp::PilotView& pilot : snapshot.pilots) {
    if (!seen.insert(pilot.name).second) return Error("duplicate snapshot pilot");
    const auto it = economy.accounts.find(pilot.name);
    if (it == economy.accounts.end()) return Error("unknown snapshot pilot");
    const Account& account = it->second;
    // An account with no active hull has nothing to compare, so the snapshot's class is accepted
    // as it is.
    if (account.active_hull.has_value() && *account.active_hull != pilot.ship_class) {
      return Error("snapshot active hull mismatch");
    }
    if (pilot.credits != account.credits || pilot.ore != account.cargo) {
      return Error("snapshot balance mismatch for " + pilot.name);
    }
  }
  return {};
}

Status check_orders(const bp::Snapshot& snapshot, const Economy& economy) {
  // Same shape as the pilot check: the count, uniqueness and lookup together make the two order
  // sets identical.
  if (snapshot.orders.size() != economy.open_orders.size()) return Error("snapshot order count mismatch");
  std::set<std::uint64_t> seen;
  for (const bp::SellOrder& order : snapshot.orders) {
    if (!seen.insert(order.id).second) return Error("duplicate snapshot order");
    const auto it = economy.open_orders.find(order.id);
    if (it == economy.open_orders.end() || it->second.seller != order.seller || it->second.units != order.units ||
        it->second.unit_price != order.unit_price) {
      return Error("snapshot order mismatch");
    }
  }
  return {};
}

Result<ReplayCounts> check_snapshot(const bp::Snapshot& snapshot, const Economy& economy, const Head& head) {
  // Checked first: a snapshot taken at another head cannot be compared with this model at all.
  if (snapshot.ledger_sequence != head.sequence || snapshot.ledger_hash != head.hash) {
    return Error("snapshot head mismatch");
  }
  if (snapshot.belt_ore != economy.belt_ore) return Error("snapshot belt mismatch");
  BREVANE_TRY(check_asteroids(snapshot, economy.belt_ore));
  BREVANE_TRY(check_pilots(snapshot, economy));
  BREVANE_TRY(check_orders(snapshot, economy));
  // The snapshot's stored-ore figure is passed in for check_conservation to match against the
  // model.
  BREVANE_ASSIGN_OR_RETURN(const Totals totals, check_conservation(economy, snapshot.stored_ore));

  ReplayCounts counts;
  counts.accounts = economy.accounts.size();
  counts.trades = economy.trades;
  counts.credits = totals.credits;
  counts.belt_ore = economy.belt_ore;
  counts.stored_ore = totals.stored_ore;
  return counts;
}

}  // namespace

Status valid_system(std::uint32_t system_id) {
  // A linear scan of the catalog's systems; the first matching ID succeeds.
  for (const bp::StarSystem& system : bp::systems()) {
    if (system.id == system_id) return {};
  }
  return Error("unknown storage system");
}

Result<Verified> verify(const bp::LedgerExport& ledger, const std::optional<Checkpoint>& pin) {
  // The version is refused before any other check, since the rules below assume it.
  if (ledger.protocol_version != bp::LEDGER_PROTOCOL_VERSION) return Error("unsupported protocol version");
  if (pin.has_value()) BREVANE_TRY(check_pin(ledger, *pin));

  Economy economy;
  economy.starter_hulls = starter_hulls(ledger);
  Head head;
  BREVANE_TRY(replay_entries(ledger, economy, head));
  BREVANE_ASSIGN_OR_RETURN(const ReplayCounts counts, check_snapshot(ledger.snapshot, economy, head));
  return Verified{Checkpoint{head.sequence, head.hash}, counts};
}

}  // namespace brevane_verifier
