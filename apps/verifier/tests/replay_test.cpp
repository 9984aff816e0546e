/*
 * Tests for the replay verifier and the economy model it drives. The generator's full export is
 * the baseline, with snapshot figures worked out by hand. The replay tests check that `verify`
 * accepts it under several pins. They then check that each tampered copy fails with one exact
 * joined error: `rehashed` cases re-chain after the edit so only an economic rule can fail,
 * `plain` cases leave the chain broken, and `pinned` cases also set a checkpoint. The economy
 * tests build model states directly, then check refused events, conservation totals, hold capacity
 * per hull and the accepted storage systems.
 */
#include "replay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "economy.hpp"
#include "export_generator.hpp"

namespace brevane_verifier {
namespace {

namespace bp = brevane_protocol;
using bp::LedgerExport;
using bp::ShipClass;
using generator::append;
using generator::kCorporation;
using generator::mine;
using generator::rechain;

// Used to force overflow: for example 2 × (kMax / 2 + 1) is kMax + 1, one past the largest value.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sequences count from 1, so entry n sits at index n - 1. `at` throws on a sequence past the end
// and `std::get` throws if that entry holds another kind of event, so a wrong number fails the
// test instead of editing the wrong entry.
template <class Kind>
Kind& event_at(LedgerExport& ledger, std::size_t sequence) {
  return std::get<Kind>(ledger.entries.at(sequence - 1).event);
}

// The joined error of an economic rule failure. For example rule(17, "x") gives "entry 17 economic
// rule violation: x"; it has no colon after the number, unlike chain errors such as "entry 3:
// event hash mismatch".
std::string rule(int sequence, const std::string& message) {
  return "entry " + std::to_string(sequence) + " economic rule violation: " + message;
}

const std::string kInsufficient = "insufficient balance or quantity";

TEST(Replay, FullExportVerifiesWithItsCountsAndHead) {
  const LedgerExport ledger = generator::full_export();
  // A set of variant indices, so kinds used twice count once; equality with the kind count shows
  // the full export exercises every event kind.
  std::set<std::size_t> kinds;
  for (const bp::LedgerEntry& entry : ledger.entries) kinds.insert(entry.event.index());
  ASSERT_EQ(kinds.size(), bp::ECONOMIC_EVENT_KIND_COUNT);

  // The full export has 19 entries, so its head is sequence 19 with the last entry's hash.
  const Checkpoint head{19, ledger.entries.back().hash};
  // No pin, a pin at genesis, a pin mid-chain at sequence 10 (index 9) and a pin at the head
  // itself must all give the same head and counts.
  for (const std::optional<Checkpoint>& pin :
       {std::optional<Checkpoint>{}, std::optional<Checkpoint>{Checkpoint{0, std::string(bp::genesis_hash)}},
        std::optional<Checkpoint>{Checkpoint{10, ledger.entries[9].hash}}, std::optional<Checkpoint>{head}}) {
    const auto verified = verify(ledger, pin);
    ASSERT_TRUE(verified.ok()) << verified.error().joined();
    EXPECT_EQ(verified->head, head);
    // 2000 is ada's 1100 credits plus bob's 900, 99620 is the belt after 380 units mined (100 +
    // 100 + 80 + 100), and 180 is the stored ore: 120 parked, 30 personal and 30 in the
    // corporation.
    EXPECT_EQ(verified->counts, (ReplayCounts{2, 1, 2000, 99620, 180}));
  }
}

TEST(Replay, EmptyExportVerifiesAtGenesis) {
  // With no entries, a pin at sequence 0 must carry the genesis hash, and the head reported back
  // is that same genesis checkpoint.
  const auto verified = verify(generator::empty_export(), Checkpoint{0, std::string(bp::genesis_hash)});
  ASSERT_TRUE(verified.ok()) << verified.error().joined();
  EXPECT_EQ(verified->head, (Checkpoint{0, std::string(bp::genesis_hash)}));
  EXPECT_EQ(verified->counts, (ReplayCounts{0, 0, 0, 100000, 0}));
}

TEST(Replay, BoardingBackIntoAParkedHullLoadsItsOre) {
  LedgerExport ledger = generator::full_export();
  // Entry 20 takes ada from the prospector back to her pioneer at s1, storing the prospector's 100
  // ore and loading the 120 parked there.
  append(ledger, bp::ShipBoarded{ShipClass::prospector, "ada", ShipClass::pioneer, 1, 100, 120});
  ledger.snapshot.pilots[0] = generator::pilot_view("ada", ShipClass::pioneer, 1100, 120);
  // Stored ore becomes 180 - 120 + 100 = 160, and ada now holds the 120 she loaded.
  ledger.snapshot.stored_ore = 160;
  const auto verified = verify(ledger, std::nullopt);
  ASSERT_TRUE(verified.ok()) << verified.error().joined();
  EXPECT_EQ(verified->counts.stored_ore, 160u);
}

// One tampering case: the exact joined error that `verify` must return, and the edit that provokes
// it.
struct Tamper {
  std::string expected;
  // Edits a copy of the full export; may set a pin.
  std::function<void(LedgerExport&, std::optional<Checkpoint>&)> edit;
};

// An edit of the events after which the chain is re-hashed, so only the economic rule fails.
Tamper rehashed(std::string expected, std::function<void(LedgerExport&)> edit) {
  // The pin argument is ignored, so these cases verify with no pin. Re-chaining renumbers and
  // re-hashes the entries, so sequence, hash and head checks all pass.
  return {std::move(expected), [edit](LedgerExport& l, std::optional<Checkpoint>&) {
            edit(l);
            rechain(l);
          }};
}

// An edit that leaves the chain and the pin as they are.
Tamper plain(std::string expected, std::function<void(LedgerExport&)> edit) {
  // Nothing is re-hashed afterwards, so edits to events or order trip the chain checks before any
  // economic rule runs.
  return {std::move(expected), [edit](LedgerExport& l, std::optional<Checkpoint>&) { edit(l); }};
}

// The edit sets the pin itself and decides on its own whether to re-chain.
Tamper pinned(std::string expected, std::function<void(LedgerExport&, std::optional<Checkpoint>&)> edit) {
  return {std::move(expected), std::move(edit)};
}

TEST(Replay, TamperedExportsFailWithTheirMessage) {
  using L = LedgerExport;
  using Pin = std::optional<Checkpoint>;
  const std::vector<Tamper> cases = {
      // The export and the pin.
      plain("unsupported protocol version", [](L& l) { l.protocol_version = 2; }),
      pinned("invalid genesis checkpoint",
             [](L&, Pin& p) {
               // A pin at sequence 0 is only valid with the genesis hash; 64 'f's is a well-formed
               // hash that differs from it.
               p = Checkpoint{0, std::string(64, 'f')};
             }),
      pinned("rollback: export ends before pinned checkpoint",
             [](L& l, Pin& p) {
               // The pin is taken from the untouched export, before entries are cut.
               p = Checkpoint{10, l.entries[9].hash};
               // Nine entries remain, so the export ends before the pinned sequence 10.
               l.entries.resize(9);
               // Re-chaining keeps the shortened chain valid, so the only failure left is the
               // rollback.
               rechain(l);
             }),
      pinned("history rewrite: pinned checkpoint differs",
             [](L& l, Pin& p) {
               p = Checkpoint{10, l.entries[9].hash};
               // One millisecond later still precedes entry 11, which is 1000 ms after entry 10,
               // so the timestamp order holds.
               l.entries[9].timestamp_ms += 1;
               // The re-hashed entry 10 no longer matches the hash pinned before the edit, so the
               // history counts as rewritten.
               rechain(l);
             }),
      // The chain.
      plain("entry 3: event hash mismatch", [](L& l) { event_at<bp::OreMined>(l, 3).units = 99; }),
      plain("entry 5: previous hash mismatch", [](L& l) { l.entries[4].previous_hash = l.entries[2].hash; }),
      plain("entry 5: missing or reordered sequence", [](L& l) { l.entries.erase(l.entries.begin() + 3); }),
      plain("entry 5: missing or reordered sequence", [](L& l) { std::swap(l.entries[3], l.entries[4]); }),
      plain("entry 2: unsupported ruleset version", [](L& l) { l.entries[1].ruleset_version = 2; }),
      plain("entry 6: timestamp moved backwards",
            [](L& l) { l.entries[5].timestamp_ms = l.entries[4].timestamp_ms - 1; }),

      // ship_boarded (entry 17: ada from pioneer to prospector at s1, parking 120).
      rehashed(rule(17, "unknown storage system"), [](L& l) { event_at<bp::ShipBoarded>(l, 17).system_id = 4; }),
      rehashed(rule(17, "boarding active hull is not a transfer"),
               [](L& l) { event_at<bp::ShipBoarded>(l, 17).ship_class = ShipClass::pioneer; }),
      rehashed(rule(17, "unknown boarding pilot"), [](L& l) { event_at<bp::ShipBoarded>(l, 17).pilot = "zed"; }),
      rehashed(rule(20, "boarding source hull mismatch"),
               [](L& l) {
                 // After entry 17 ada's active hull is a prospector, so a boarding that claims to
                 // leave a hauler names the wrong source.
                 append(l, bp::ShipBoarded{ShipClass::hauler, "ada", ShipClass::pioneer, 1, 100, 120});
               }),
      rehashed(rule(17, "boarding stores incorrect cargo"),
               [](L& l) { event_at<bp::ShipBoarded>(l, 17).stored_units = 119; }),
      rehashed(rule(17, "unrecorded hull cargo fabricated"),
               [](L& l) { event_at<bp::ShipBoarded>(l, 17).loaded_units = 5; }),
      rehashed(rule(17, "unmoved starter hull boarded away from home"),
               [](L& l) { event_at<bp::ShipBoarded>(l, 17).system_id = 2; }),
      rehashed(rule(20, "boarding loads wrong hull cargo or station"),
               [](L& l) {
                 // Her pioneer was parked with 120 units, so loading 121 does not match the parked
                 // cargo.
                 append(l, bp::ShipBoarded{ShipClass::prospector, "ada", ShipClass::pioneer, 1, 100, 121});
               }),
      rehashed(rule(20, "boarding loads wrong hull cargo or station"),
               [](L& l) {
                 // The pioneer is parked at s1, not s2, so boarding it at system 2 names the wrong
                 // station.
                 append(l, bp::ShipBoarded{ShipClass::prospector, "ada", ShipClass::pioneer, 2, 100, 120});
               }),

      // personal_ore_deposited (entry 6: ada s1 50 of 200) and _withdrawn (entry 7: 20 of 50).
      rehashed(rule(6, "unknown storage system"), [](L& l) { event_at<bp::PersonalOreDeposited>(l, 6).system_id = 0; }),
      rehashed(rule(6, "zero storage transfer"), [](L& l) { event_at<bp::PersonalOreDeposited>(l, 6).units = 0; }),
      rehashed(rule(6, "unknown storage pilot"), [](L& l) { event_at<bp::PersonalOreDeposited>(l, 6).pilot = "zed"; }),
      rehashed(rule(6, kInsufficient), [](L& l) { event_at<bp::PersonalOreDeposited>(l, 6).units = 201; }),
      rehashed(rule(7, "unknown storage system"), [](L& l) { event_at<bp::PersonalOreWithdrawn>(l, 7).system_id = 9; }),
      rehashed(rule(7, "zero storage transfer"), [](L& l) { event_at<bp::PersonalOreWithdrawn>(l, 7).units = 0; }),
      rehashed(rule(7, "unknown storage pilot"), [](L& l) { event_at<bp::PersonalOreWithdrawn>(l, 7).pilot = "zed"; }),
      rehashed(rule(7, kInsufficient), [](L& l) { event_at<bp::PersonalOreWithdrawn>(l, 7).units = 51; }),
      rehashed(rule(7, kInsufficient), [](L& l) { event_at<bp::PersonalOreWithdrawn>(l, 7).system_id = 2; }),
      rehashed(rule(31, "withdrawal exceeds cargo capacity"),
               [](L& l) {
                 // Bob held 50 after entry 19, so depositing 50 empties his hold.
                 append(l, bp::PersonalOreDeposited{"bob", 1, 50});  // 20: bob's hold empty
                 // Ten cycles of 100 fill the pioneer's 1000-unit hold exactly, at entries 21 to
                 // 30.
                 mine(l, "bob", 1000);                               // 21-30: full pioneer
                 // Entry 31: s1 holds bob's 50, so storage is not short; the single unit has no
                 // room in his full hold.
                 append(l, bp::PersonalOreWithdrawn{"bob", 1, 1});
               }),

      // corporation_created (entry 8), _invited (9), _joined (10).
      rehashed(rule(8, "invalid corporation name"),
               [](L& l) { event_at<bp::CorporationCreated>(l, 8).corporation = "Deep Core"; }),
      rehashed(rule(8, "invalid corporation name"),
               [](L& l) { event_at<bp::CorporationCreated>(l, 8).corporation = std::string(kCorporation) + "x"; }),
      rehashed(rule(8, "invalid corporation name"),
               [](L& l) { event_at<bp::CorporationCreated>(l, 8).corporation = ""; }),
      rehashed(rule(8, "unknown corporation owner"),
               [](L& l) { event_at<bp::CorporationCreated>(l, 8).owner = "zed"; }),
      rehashed(rule(20, "duplicate corporation"),
               [](L& l) {
                 // The same name again. Bob is also already a member, but the expected text shows
                 // the duplicate name is reported.
                 append(l, bp::CorporationCreated{kCorporation, "bob"});
               }),
      rehashed(rule(20, "pilot already belongs to corporation"),
               [](L& l) {
                 // Bob joined at entry 10, so he cannot found another corporation.
                 append(l, bp::CorporationCreated{"Other", "bob"});
               }),
      rehashed(rule(9, "unknown invitee"), [](L& l) { event_at<bp::CorporationInvited>(l, 9).pilot = "zed"; }),
      rehashed(rule(20, "invitee already belongs to corporation"),
               [](L& l) {
                 // Bob has been a member since entry 10, so he cannot be invited again.
                 append(l, bp::CorporationInvited{"ada", kCorporation, "bob"});
               }),
      rehashed(rule(9, "unknown corporation"),
               [](L& l) { event_at<bp::CorporationInvited>(l, 9).corporation = "Nope"; }),
      rehashed(rule(9, "invitation by nonowner"), [](L& l) { event_at<bp::CorporationInvited>(l, 9).inviter = "bob"; }),
      rehashed(rule(10, "duplicate invitation"),
               [](L& l) {
                 // A copy of the invitation at entry 9 (index 8).
                 const bp::LedgerEntry invitation = l.entries[8];
                 // Inserted at index 9, it becomes entry 10 after re-chaining, and the join moves
                 // to 11. The repeat is refused at 10.
                 l.entries.insert(l.entries.begin() + 9, invitation);
               }),
      rehashed(rule(10, "unknown joiner"), [](L& l) { event_at<bp::CorporationJoined>(l, 10).pilot = "zed"; }),
      rehashed(rule(20, "pilot already belongs to corporation"),
               [](L& l) {
                 // Ada founded the corporation at entry 8 and is already in it.
                 append(l, bp::CorporationJoined{kCorporation, "ada"});
               }),
      rehashed(rule(10, "unknown corporation"),
               [](L& l) { event_at<bp::CorporationJoined>(l, 10).corporation = "Nope"; }),
      rehashed(rule(9, "joining without invitation"), [](L& l) { l.entries.erase(l.entries.begin() + 8); }),

      // corporation_ore_deposited (entry 11: bob s2 40 of 80) and _withdrawn (12: ada 10 of 40).
      rehashed(rule(11, "unknown storage system"),
               [](L& l) { event_at<bp::CorporationOreDeposited>(l, 11).system_id = 4; }),
      rehashed(rule(11, "zero corporation transfer"),
               [](L& l) { event_at<bp::CorporationOreDeposited>(l, 11).units = 0; }),
      rehashed(rule(11, "unknown corporation"),
               [](L& l) { event_at<bp::CorporationOreDeposited>(l, 11).corporation = "Nope"; }),
      rehashed(rule(11, "corporation storage by nonmember"),
               [](L& l) { event_at<bp::CorporationOreDeposited>(l, 11).pilot = "zed"; }),
      rehashed(rule(11, kInsufficient), [](L& l) { event_at<bp::CorporationOreDeposited>(l, 11).units = 81; }),
      rehashed(rule(12, "zero corporation transfer"),
               [](L& l) { event_at<bp::CorporationOreWithdrawn>(l, 12).units = 0; }),
      rehashed(rule(12, "corporation storage by nonmember"),
               [](L& l) { event_at<bp::CorporationOreWithdrawn>(l, 12).pilot = "zed"; }),
      rehashed(rule(12, kInsufficient), [](L& l) { event_at<bp::CorporationOreWithdrawn>(l, 12).units = 41; }),
      rehashed(rule(31, "corporation withdrawal exceeds cargo capacity"),
               [](L& l) {
                 // Bob's 50 units go into corporation storage at s2, emptying his hold; the 1000
                 // mined next fill it.
                 append(l, bp::CorporationOreDeposited{kCorporation, "bob", 2, 50});  // 20
                 mine(l, "bob", 1000);                                                // 21-30
                 // Entry 31: the corporation has the units at s2, but bob's full hold has no room
                 // for one more.
                 append(l, bp::CorporationOreWithdrawn{kCorporation, "bob", 2, 1});
               }),

      // pilot_created (entries 1 and 2).
      rehashed(rule(1, "invalid pilot name"), [](L& l) { event_at<bp::PilotCreated>(l, 1).pilot = ""; }),
      rehashed(rule(1, "invalid pilot name"), [](L& l) { event_at<bp::PilotCreated>(l, 1).pilot = "ada!"; }),
      rehashed(rule(1, "invalid pilot name"),
               [](L& l) { event_at<bp::PilotCreated>(l, 1).pilot = std::string(25, 'a'); }),
      rehashed(rule(2, "duplicate pilot creation"), [](L& l) { event_at<bp::PilotCreated>(l, 2).pilot = "ada"; }),

      // ore_mined (entry 3: ada 100).
      rehashed(rule(3, "invalid mining quantity"), [](L& l) { event_at<bp::OreMined>(l, 3).units = 0; }),
      rehashed(rule(3, "invalid mining quantity"), [](L& l) { event_at<bp::OreMined>(l, 3).units = 101; }),
      rehashed(rule(3, "unknown pilot"), [](L& l) { event_at<bp::OreMined>(l, 3).pilot = "zed"; }),
      // bob's pioneer holds 950 after entry 28; 100 more do not fit.
      rehashed(rule(29, "cargo capacity exceeded"), [](L& l) { mine(l, "bob", 1000); }),
      // cyd's monolith empties the belt (99620 left) and finds nothing more.
      rehashed(rule(1019, kInsufficient),
               [](L& l) {
                 // The snapshot gains cyd, though the replay fails before the snapshot is
                 // compared.
                 l.snapshot.pilots.push_back(generator::pilot_view("cyd", ShipClass::monolith, 1000, 0));
                 append(l, bp::PilotCreated{"cyd"});                    // 20
                 // 800 cycles of 100 units.
                 mine(l, "cyd", 80000);                                 // 21-820
                 // 80000 units go into personal storage at s1.
                 append(l, bp::PersonalOreDeposited{"cyd", 1, 80000});  // 821
                 // 196 cycles of 100 and one of 20 mine the last 19620, leaving the belt at 99620
                 // - 80000 - 19620 = 0.
                 mine(l, "cyd", 19620);                                 // 822-1018
                 // Entry 1019 asks for one unit from an empty belt.
                 mine(l, "cyd", 1);
               }),

      // sell_placed (entry 13: #1 ada 60@5 of 180), trade_executed (14: bob 20), sell_cancelled (16: #2).
      rehashed(rule(13, "order ID zero or reused"), [](L& l) { event_at<bp::SellPlaced>(l, 13).order_id = 0; }),
      rehashed(rule(15, "order ID zero or reused"), [](L& l) { event_at<bp::SellPlaced>(l, 15).order_id = 1; }),
      rehashed(rule(21, "order ID zero or reused"),
               [](L& l) {
                 // Bob buys the 40 left on order #1, which closes it.
                 append(l, bp::TradeExecuted{1, "bob", 40});  // fills and closes #1
                 // Order IDs may not be reused even after their order closes, so ID 1 is refused
                 // at entry 21.
                 append(l, bp::SellPlaced{1, "bob", 10, 1});
               }),
      rehashed(rule(13, "zero order quantity or price"), [](L& l) { event_at<bp::SellPlaced>(l, 13).units = 0; }),
      rehashed(rule(13, "zero order quantity or price"), [](L& l) { event_at<bp::SellPlaced>(l, 13).unit_price = 0; }),
      rehashed(rule(13, "order value overflow"),
               [](L& l) {
                 // With the price below, 2 units are worth kMax + 1.
                 event_at<bp::SellPlaced>(l, 13).units = 2;
                 // kMax / 2 + 1 doubled is one past kMax.
                 event_at<bp::SellPlaced>(l, 13).unit_price = kMax / 2 + 1;
               }),
      rehashed(rule(13, "unknown seller"), [](L& l) { event_at<bp::SellPlaced>(l, 13).seller = "zed"; }),
      rehashed(rule(13, kInsufficient), [](L& l) { event_at<bp::SellPlaced>(l, 13).units = 181; }),
      rehashed(rule(14, "unknown order"), [](L& l) { event_at<bp::TradeExecuted>(l, 14).order_id = 2; }),
      rehashed(rule(14, "invalid trade quantity"), [](L& l) { event_at<bp::TradeExecuted>(l, 14).units = 0; }),
      rehashed(rule(14, "invalid trade quantity"), [](L& l) { event_at<bp::TradeExecuted>(l, 14).units = 61; }),
      rehashed(rule(14, "self trade"), [](L& l) { event_at<bp::TradeExecuted>(l, 14).buyer = "ada"; }),
      rehashed(rule(14, "unknown pilot"), [](L& l) { event_at<bp::TradeExecuted>(l, 14).buyer = "zed"; }),
      rehashed(rule(30, "cargo capacity exceeded"),
               [](L& l) {
                 // Nine cycles of 100 bring ada from 100 to 1000, within her prospector's 2500.
                 mine(l, "ada", 900);                           // 20-28: her prospector holds 1000
                 append(l, bp::SellPlaced{4, "ada", 1000, 1});  // 29
                 // Bob's 50 plus 1000 exceeds his pioneer's 1000. His 900 credits could not pay
                 // the 1000 either, but the expected text shows capacity is checked first.
                 append(l, bp::TradeExecuted{4, "bob", 1000});  // bob's pioneer holds 50
               }),
      rehashed(rule(14, kInsufficient), [](L& l) { event_at<bp::SellPlaced>(l, 13).unit_price = 51; }),
      rehashed(rule(21, "unknown order"),
               [](L& l) {
                 // Bob's purchase of the last 40 closes order #1.
                 append(l, bp::TradeExecuted{1, "bob", 40});
                 // A closed order cannot be cancelled; it is unknown by entry 21.
                 append(l, bp::SellCancelled{1, "ada"});
               }),
      rehashed(rule(16, "unknown order"), [](L& l) { event_at<bp::SellCancelled>(l, 16).order_id = 9; }),
      rehashed(rule(16, "cancellation by nonowner"), [](L& l) { event_at<bp::SellCancelled>(l, 16).seller = "bob"; }),
      rehashed(rule(30, "cancel exceeds cargo capacity"),
               [](L& l) {
                 // Bob's 50 plus 950 fills his pioneer; this takes nine cycles of 100 and one of
                 // 50, at entries 20 to 29.
                 mine(l, "bob", 950);  // 20-29: full pioneer
                 // Cancelling #3 would return its 10 units to a full hold.
                 append(l, bp::SellCancelled{3, "bob"});
               }),

      // The snapshot against the replayed model.
      plain("snapshot head mismatch", [](L& l) { l.snapshot.ledger_sequence = 18; }),
      plain("snapshot head mismatch", [](L& l) { l.snapshot.ledger_hash = l.entries[17].hash; }),
      plain("snapshot belt mismatch", [](L& l) { l.snapshot.belt_ore += 1; }),
      plain("duplicate asteroid ID", [](L& l) { l.snapshot.asteroids[5].id = l.snapshot.asteroids[2].id; }),
      plain("asteroid reserve mismatch", [](L& l) { l.snapshot.asteroids[0].ore += 1; }),
      plain("integer addition overflow", [](L& l) { l.snapshot.asteroids[0].ore = kMax; }),
      plain("snapshot pilot count mismatch", [](L& l) { l.snapshot.pilots.pop_back(); }),
      plain("duplicate snapshot pilot", [](L& l) { l.snapshot.pilots[1] = l.snapshot.pilots[0]; }),
      plain("unknown snapshot pilot", [](L& l) { l.snapshot.pilots[1].name = "zed"; }),
      plain("snapshot active hull mismatch", [](L& l) { l.snapshot.pilots[0].ship_class = ShipClass::pioneer; }),
      plain("snapshot balance mismatch for bob", [](L& l) { l.snapshot.pilots[1].credits += 1; }),
      plain("snapshot balance mismatch for ada", [](L& l) { l.snapshot.pilots[0].ore -= 1; }),
      plain("snapshot order count mismatch", [](L& l) { l.snapshot.orders.pop_back(); }),
      plain("duplicate snapshot order", [](L& l) { l.snapshot.orders[1] = l.snapshot.orders[0]; }),
      plain("snapshot order mismatch", [](L& l) { l.snapshot.orders[1].id = 2; }),
      plain("snapshot order mismatch", [](L& l) { l.snapshot.orders[1].units = 11; }),
      plain("snapshot order mismatch", [](L& l) { l.snapshot.orders[1].seller = "ada"; }),
      plain("snapshot order mismatch", [](L& l) { l.snapshot.orders[0].unit_price = 6; }),
      plain("snapshot stored ore mismatch", [](L& l) { l.snapshot.stored_ore = 179; }),
  };

  // The untouched export must verify first, so each failure below comes from its edit.
  const LedgerExport base = generator::full_export();
  ASSERT_TRUE(verify(base, std::nullopt).ok());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case edits a fresh copy and starts with no pin.
    LedgerExport ledger = base;
    std::optional<Checkpoint> pin;
    cases[i].edit(ledger, pin);
    const auto verified = verify(ledger, pin);
    ASSERT_FALSE(verified.ok()) << "case " << i << ": " << cases[i].expected;
    // The whole joined text is compared, so a case passes only if verify fails for that exact
    // reason.
    EXPECT_EQ(verified.error().joined(), cases[i].expected) << "case " << i;
  }
}

// Guards that no valid history can reach: a model state is set up directly, and a refused
// event must leave it exactly as it was.
TEST(Economy, GuardsBeyondValidHistoriesRefuseAndChangeNothing) {
  struct Case {
    std::string expected;
    std::function<void(Economy&)> setup;
    bp::EconomicEvent event;
  };
  // Ada and bob sit in pioneers, and the corporation includes "ghost", who has no account.
  const auto base = [] {
    Economy e;
    e.accounts["ada"].active_hull = ShipClass::pioneer;
    e.accounts["bob"].active_hull = ShipClass::pioneer;
    e.corporations[kCorporation] = Corporation{"ada", {"ada", "ghost"}, {}, {{1, 5}}};
    return e;
  };
  const std::vector<Case> cases = {
      {"boarded cargo over capacity",
       [](Economy& e) {
         // Ada is in a prospector with her pioneer parked at s1 holding 1001 units, more than a
         // pioneer's 1000.
         e.accounts["ada"].active_hull = ShipClass::prospector;
         // No valid history parks more ore than a hull holds.
         e.accounts["ada"].stored_hulls[ShipClass::pioneer] = StoredHull{1, 1001};
       },
       bp::ShipBoarded{ShipClass::prospector, "ada", ShipClass::pioneer, 1, 0, 1001}},
      {"source hull already inactive",
       [](Economy& e) {
         // The pioneer is both active and listed as parked; boarding away from it must be refused.
         e.accounts["ada"].stored_hulls[ShipClass::pioneer] = StoredHull{1, 0};
       },
       bp::ShipBoarded{ShipClass::pioneer, "ada", ShipClass::hauler, 1, 0, 0}},
      {"unknown corporation pilot", [](Economy&) {}, bp::CorporationOreWithdrawn{kCorporation, "ghost", 1, 1}},
      {"integer addition overflow", [](Economy& e) { e.accounts["ada"].cargo = kMax; }, bp::OreMined{"ada", 1}},
      {"integer addition overflow",
       [](Economy& e) {
         // One unit to deposit, into a stored total that is already kMax.
         e.accounts["ada"].cargo = 1;
         e.personal_storage[{"ada", 1}] = kMax;
       },
       bp::PersonalOreDeposited{"ada", 1, 1}},
      {"integer addition overflow",
       [](Economy& e) {
         // Same as above, but for the corporation's storage at system 1.
         e.accounts["ada"].cargo = 1;
         e.corporations[kCorporation].storage[1] = kMax;
       },
       bp::CorporationOreDeposited{kCorporation, "ada", 1, 1}},
      {"integer addition overflow",
       [](Economy& e) {
         // Ada's credits are already kMax, so being paid for the one unit at price 1 would
         // overflow them.
         e.accounts["ada"].credits = kMax;
         e.open_orders[1] = OpenOrder{"ada", 1, 5, 1};
       },
       bp::TradeExecuted{1, "bob", 1}},
      {"trade value overflow",
       [](Economy& e) {
         // The order's unit price is kMax / 2 + 1, so buying 2 units overflows the trade value.
         e.open_orders[1] = OpenOrder{"ada", 1, 4, kMax / 2 + 1};
       },
       bp::TradeExecuted{1, "bob", 2}},
      {"unknown seller",
       [](Economy& e) {
         // The order's seller has no account, so the trade has nobody to pay.
         e.open_orders[1] = OpenOrder{"ghost", 1, 5, 1};
       },
       bp::TradeExecuted{1, "bob", 1}},
      {"unknown seller",
       [](Economy& e) {
         // A cancellation by that same accountless seller is refused too.
         e.open_orders[1] = OpenOrder{"ghost", 1, 5, 1};
       },
       bp::SellCancelled{1, "ghost"}},
      {kInsufficient, [](Economy& e) { e.belt_ore = 5; }, bp::OreMined{"ada", 6}},
  };
  for (const Case& c : cases) {
    Economy economy = base();
    c.setup(economy);
    // A copy of the state before the event; the equality check below proves the refused event
    // changed nothing at all.
    const Economy before = economy;
    const auto applied = apply_event(economy, c.event);
    ASSERT_FALSE(applied.ok()) << c.expected;
    EXPECT_EQ(applied.error().joined(), c.expected);
    EXPECT_TRUE(economy == before) << c.expected;
  }
}

TEST(Economy, ConservationChecks) {
  struct Case {
    std::string expected;
    std::function<void(Economy&)> setup;
  };
  const std::vector<Case> cases = {
      {"credit conservation failed", [](Economy& e) { e.accounts["ada"].credits = 1001; }},
      {"integer addition overflow",
       [](Economy& e) {
         // kMax + 1 overflows while credits are totalled, before any comparison.
         e.accounts["ada"].credits = kMax;
         e.accounts["bob"].credits = 1;
       }},
      {"ore conservation failed", [](Economy& e) { e.belt_ore -= 1; }},
      {"ore conservation failed", [](Economy& e) { e.accounts["ada"].cargo = 1; }},
      {"integer addition overflow",
       [](Economy& e) {
         // With the belt at 0, the two orders' units are kMax and 1, and their sum overflows.
         e.belt_ore = 0;
         e.open_orders[1] = OpenOrder{"ada", 1, kMax, 1};
         e.open_orders[2] = OpenOrder{"ada", 2, 1, 1};
       }},
  };
  for (const Case& c : cases) {
    // Each case starts from a default economy with two default accounts, which `operator[]`
    // creates.
    Economy economy;
    economy.accounts["ada"];
    economy.accounts["bob"];
    c.setup(economy);
    const auto totals = check_conservation(economy, 0);
    ASSERT_FALSE(totals.ok()) << c.expected;
    EXPECT_EQ(totals.error().joined(), c.expected);
  }
}

TEST(Economy, HoldCapacityFollowsTheActiveHull) {
  // The hold size of each active hull class.
  const std::vector<std::pair<ShipClass, std::uint64_t>> table = {
      {ShipClass::pioneer, 1000},  {ShipClass::prospector, 2500}, {ShipClass::hauler, 16000},
      {ShipClass::vanguard, 4000}, {ShipClass::borealis, 8000},   {ShipClass::stratum, 24000},
      {ShipClass::monolith, 80000}};
  for (const auto& [ship_class, capacity] : table) {
    Account account;
    account.active_hull = ship_class;
    EXPECT_EQ(hold_capacity(account), capacity) << bp::ship_class_name(ship_class);
    // One unit short of full, so mining 1 fills the hold exactly and the next unit is refused.
    account.cargo = capacity - 1;
    Economy economy;
    economy.accounts["ada"] = account;
    EXPECT_TRUE(apply_event(economy, bp::OreMined{"ada", 1}).ok());
    // Runs on the same economy, after the first mining succeeded.
    EXPECT_EQ(apply_event(economy, bp::OreMined{"ada", 1}).error().joined(), "cargo capacity exceeded");
  }
  // A default account has a pioneer's 1000-unit hold.
  EXPECT_EQ(hold_capacity(Account{}), 1000u);
}

TEST(Replay, ValidSystemAcceptsOnlyCatalogSystems) {
  // Only systems 1 to 3 exist; 0, 4, 101 and the largest 32-bit value are all refused with the
  // same message.
  for (const std::uint32_t id : {1u, 2u, 3u}) EXPECT_TRUE(valid_system(id).ok()) << id;
  for (const std::uint32_t id : {0u, 4u, 101u, 4294967295u}) {
    const auto status = valid_system(id);
    ASSERT_FALSE(status.ok()) << id;
    EXPECT_EQ(status.error().joined(), "unknown storage system");
  }
}

}  // namespace
}  // namespace brevane_verifier
