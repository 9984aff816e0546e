// Test-only builder of ledger exports: entries are chained with the shared entry rule and
// hash, so a valid export here is one the server could have written, and a tampered copy
// can be re-chained to reach a particular economic rule past the hash checks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "catalog.hpp"
#include "ledger.hpp"
#include "pilot_view.hpp"

namespace brevane_verifier::generator {

namespace bp = brevane_protocol;

inline constexpr std::uint64_t kStartMs = 1767225600000;
// Exactly the longest name that is allowed.
inline constexpr const char* kCorporation = "Deep-Core_Miners-Guild_1";

// Chains `event` onto the last entry, `step_ms` after it, and shows it as the snapshot's head.
inline void append(bp::LedgerExport& ledger, bp::EconomicEvent event, std::uint64_t step_ms = 1000) {
  const bp::LedgerEntry* last = ledger.entries.empty() ? nullptr : &ledger.entries.back();
  const std::uint64_t now_ms = last == nullptr ? kStartMs : last->timestamp_ms + step_ms;
  ledger.entries.push_back(bp::next_ledger_entry(last, std::move(event), now_ms).value());
  bp::set_ledger_head(ledger.snapshot, &ledger.entries.back());
}

// Mines `units` for `pilot` in the largest cycles a ledger accepts (100 units each).
inline void mine(bp::LedgerExport& ledger, const std::string& pilot, std::uint64_t units) {
  while (units > 0) {
    const std::uint64_t cycle = units < 100 ? units : 100;
    append(ledger, bp::OreMined{pilot, cycle});
    units -= cycle;
  }
}

// Renumbers the entries from 1 and re-hashes the whole chain as it now stands, keeping every
// event and timestamp, then shows the new head in the snapshot.
inline void rechain(bp::LedgerExport& ledger) {
  std::string previous(bp::genesis_hash);
  for (std::size_t i = 0; i < ledger.entries.size(); ++i) {
    bp::LedgerEntry& entry = ledger.entries[i];
    entry.sequence = i + 1;
    entry.previous_hash = previous;
    entry.hash = entry.calculate_hash();
    previous = entry.hash;
  }
  bp::set_ledger_head(ledger.snapshot, ledger.entries.empty() ? nullptr : &ledger.entries.back());
}

inline bp::PilotView pilot_view(std::string name, bp::ShipClass ship_class, std::uint64_t credits, std::uint64_t ore) {
  bp::PilotView view;
  view.name = std::move(name);
  view.ship_class = ship_class;
  view.credits = credits;
  view.ore = ore;
  return view;
}

// No entries: the whole ore reserve still in the belt.
inline bp::LedgerExport empty_export() {
  bp::LedgerExport ledger;
  ledger.snapshot.server_time_ms = kStartMs;
  ledger.snapshot.belt_ore = 100000;
  ledger.snapshot.asteroids = bp::asteroid_catalog(100000);
  bp::set_ledger_head(ledger.snapshot, nullptr);
  return ledger;
}

// Two pilots, ada and bob, through every kind of event; the snapshot holds the figures
// worked out by hand below, so it is an oracle independent of the replay.
//
//  1 pilot_created ada            2 pilot_created bob
//  3 ore_mined ada 100            4 ore_mined ada 100 (same instant as 3)
//  5 ore_mined bob 80             6 personal deposit ada s1 50
//  7 personal withdraw ada s1 20  8 corporation_created (ada)
//  9 invite bob                  10 bob joins
// 11 corp deposit bob s2 40      12 corp withdraw ada s2 10
// 13 sell #1 ada 60@5            14 bob buys 20 of #1
// 15 sell #2 ada 10@7            16 ada cancels #2
// 17 ada boards prospector, parking her pioneer at s1 with 120
// 18 ore_mined ada 100           19 sell #3 bob 10@9
//
// Ends with ada 1100 credits, 100 ore in a prospector; bob 900 credits, 50 ore in a pioneer;
// stored 180 (parked 120, personal 30, corporation 30); escrow 50; belt 99620.
inline bp::LedgerExport full_export() {
  bp::LedgerExport ledger = empty_export();
  append(ledger, bp::PilotCreated{"ada"});
  append(ledger, bp::PilotCreated{"bob"});
  append(ledger, bp::OreMined{"ada", 100});
  append(ledger, bp::OreMined{"ada", 100}, 0);
  append(ledger, bp::OreMined{"bob", 80});
  append(ledger, bp::PersonalOreDeposited{"ada", 1, 50});
  append(ledger, bp::PersonalOreWithdrawn{"ada", 1, 20});
  append(ledger, bp::CorporationCreated{kCorporation, "ada"});
  append(ledger, bp::CorporationInvited{"ada", kCorporation, "bob"});
  append(ledger, bp::CorporationJoined{kCorporation, "bob"});
  append(ledger, bp::CorporationOreDeposited{kCorporation, "bob", 2, 40});
  append(ledger, bp::CorporationOreWithdrawn{kCorporation, "ada", 2, 10});
  append(ledger, bp::SellPlaced{1, "ada", 60, 5});
  append(ledger, bp::TradeExecuted{1, "bob", 20});
  append(ledger, bp::SellPlaced{2, "ada", 10, 7});
  append(ledger, bp::SellCancelled{2, "ada"});
  append(ledger, bp::ShipBoarded{bp::ShipClass::pioneer, "ada", bp::ShipClass::prospector, 1, 120, 0});
  append(ledger, bp::OreMined{"ada", 100});
  append(ledger, bp::SellPlaced{3, "bob", 10, 9});

  bp::Snapshot& snapshot = ledger.snapshot;
  // The snapshot shows the hull ada sits in now; the replay must still start her in a pioneer.
  snapshot.pilots = {pilot_view("ada", bp::ShipClass::prospector, 1100, 100),
                     pilot_view("bob", bp::ShipClass::pioneer, 900, 50)};
  snapshot.orders = {bp::SellOrder{1, "ada", 40, 5}, bp::SellOrder{3, "bob", 10, 9}};
  snapshot.stored_ore = 180;
  snapshot.belt_ore = 99620;
  snapshot.asteroids = bp::asteroid_catalog(99620);
  return ledger;
}

}  // namespace brevane_verifier::generator
