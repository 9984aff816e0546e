/*
 * Writes a fresh world database for the load: the default world plus N docked pilots, each holding
 * ore taken out of the belt so the world's total ore is unchanged, and a ledger history of each
 * pilot's creation and mining. The world JSON row and the history go in one immediate transaction,
 * and the JSON's size in bytes is returned. pilot_name and pilot_token derive a pilot's name and
 * login token from its index alone, so anything holding the index can reproduce them.
 */
#include "seed.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ledger.hpp"
#include "frame/sqlite.hpp"
#include "frame/store.hpp"
#include "world/world.hpp"

namespace brevane_loadgen {

using brevane_protocol::EconomicEvent;
using brevane_protocol::Error;
using brevane_protocol::Status;
using brevane_server::Database;
using brevane_server::Transaction;
using brevane_server::TransactionKind;
using brevane_server::World;

namespace {

// One mining event carries at most this much ore.
constexpr std::uint64_t kOrePerEvent = 100;

brevane_server::Pilot docked_pilot(std::size_t index, std::uint64_t ore) {
  brevane_server::Pilot pilot;
  pilot.view.name = pilot_name(index);
  pilot.view.credits = 1000;
  pilot.view.location = brevane_protocol::Location::Docked{};
  pilot.view.system_id = 1;
  pilot.view.ore = ore;
  pilot.token_hash = brevane_server::token_hash(pilot_token(index));
  return pilot;
}

// Checks only the belt's total, then drains asteroids in order: asteroids of 60 and 50 giving 80
// units lose 60 and 20.
Status take_from_belt(World& world, std::uint64_t units) {
  if (world.belt_ore < units) return Error("the belt holds too little ore for these pilots");
  world.belt_ore -= units;
  for (auto& asteroid : world.asteroids) {
    const std::uint64_t taken = std::min(asteroid.ore, units);
    asteroid.ore -= taken;
    units -= taken;
  }
  return brevane_protocol::ok_status();
}

// Creation, then the ore mined in the largest amounts one event may carry.
void add_history(std::vector<EconomicEvent>& events, const std::string& pilot, std::uint64_t ore) {
  events.push_back(brevane_protocol::PilotCreated{pilot});
  // 250 ore becomes events of 100, 100 and 50; 0 ore adds only the creation.
  for (; ore > 0; ore -= std::min(ore, kOrePerEvent)) {
    events.push_back(brevane_protocol::OreMined{pilot, std::min(ore, kOrePerEvent)});
  }
}

}  // namespace

std::string pilot_name(std::size_t index) {
  char name[32];
  // Index 7 gives load-0007; past 9999 the name simply grows wider.
  std::snprintf(name, sizeof name, "load-%04zu", index);
  return name;
}

std::string pilot_token(std::size_t index) {
  char token[65];
  // Writes index + 1 as 64 zero-padded hex digits, so index 0 gives a token ending in 1; the
  // stored pilot keeps only its hash.
  std::snprintf(token, sizeof token, "%064zx", index + 1);
  return token;
}

brevane_protocol::Result<std::size_t> seed_database(const std::string& path, std::size_t pilots, std::uint64_t ore_each,
                                                    std::size_t workers) {
  // Pilots 1..workers are linked to pilot 0 as their controller, so the workers must leave pilot 0
  // over: 5 workers need at least 6 pilots.
  if (workers >= pilots && workers != 0) return Error("every worker needs a controller besides it: too few pilots");
  World world = brevane_server::default_world();
  for (std::size_t i = 1; i <= workers; ++i) world.fleet_links[pilot_name(i)] = pilot_name(0);
  std::vector<EconomicEvent> history;
  for (std::size_t i = 0; i < pilots; ++i) {
    world.pilots[pilot_name(i)] = docked_pilot(i, ore_each);
    add_history(history, pilot_name(i), ore_each);
  }
  // Refuses a total that would wrap: ore_each × pilots must fit in 64 bits before it is taken from
  // the belt.
  if (pilots != 0 && ore_each > UINT64_MAX / pilots) return Error("too much ore for these pilots");
  BREVANE_TRY(take_from_belt(world, ore_each * pilots));

  const std::string text = brevane_server::write_world_json(world);
  BREVANE_ASSIGN_OR_RETURN(Database db, brevane_server::open_database(path));
  BREVANE_ASSIGN_OR_RETURN(Transaction transaction, Transaction::begin(db, TransactionKind::kImmediate));
  {
    BREVANE_ASSIGN_OR_RETURN(brevane_server::Statement insert, db.prepare("INSERT INTO world(id,json) VALUES(1,?1)"));
    BREVANE_TRY(insert.bind_text(1, text));
    BREVANE_TRY(insert.run());
  }
  std::vector<brevane_protocol::LedgerEntry> entries;
  // The instant of the seeded history: long before any command the server will take.
  for (EconomicEvent& event : history) BREVANE_TRY(brevane_server::append_event(db, entries, std::move(event), 1));
  BREVANE_TRY(transaction.commit());
  return text.size();
}

}  // namespace brevane_loadgen
