// Small builders of stored records for the server's module tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "flight_state.hpp"
#include "navigation.hpp"
#include "result.hpp"
#include "ship_class.hpp"
#include "frame/sqlite.hpp"
#include "world/world.hpp"

namespace brevane_server::fixtures {

// One row of a validation table: success when `error` is empty, else exactly that message.
inline void expect_validation(const brevane_protocol::Status& status, const std::string& error,
                              const std::string& name) {
  if (error.empty()) {
    EXPECT_TRUE(status.ok()) << name << ": " << status.error().message();
  } else {
    ASSERT_FALSE(status.ok()) << name;
    EXPECT_EQ(status.error().message(), error) << name;
  }
}

// Runs `write` (of the world row, of ledger rows) in a transaction of its own and commits it:
// the store writes nothing outside one.
template <class Write>
brevane_protocol::Status committed(Database& db, Write write) {
  BREVANE_ASSIGN_OR_RETURN(Transaction transaction, Transaction::begin(db, TransactionKind::kImmediate));
  BREVANE_TRY(write());
  return transaction.commit();
}

// A docked pilot in system 1 with the starting credits, an empty hold and nothing else.
inline Pilot docked_pilot(const std::string& name,
                          brevane_protocol::ShipClass ship_class = brevane_protocol::ShipClass::pioneer) {
  Pilot pilot;
  pilot.view.name = name;
  pilot.view.ship_class = ship_class;
  pilot.view.credits = 1000;
  pilot.view.location = brevane_protocol::Location::Docked{};
  pilot.view.system_id = 1;
  return pilot;
}

// A pilot at the belt of system 1 whose ship rests at `position`, otherwise like docked_pilot.
inline Pilot belt_pilot(const std::string& name, const brevane_protocol::Vec3& position,
                        brevane_protocol::ShipClass ship_class = brevane_protocol::ShipClass::pioneer) {
  Pilot pilot = docked_pilot(name, ship_class);
  pilot.view.location = brevane_protocol::Location::Belt{};
  pilot.view.flight = brevane_protocol::FlightState{};
  pilot.view.flight->position = position;
  return pilot;
}

}  // namespace brevane_server::fixtures
