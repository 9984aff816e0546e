// What the line-protocol tests share: a stored world seeded before the server opens it, the
// rows the database holds beside a running server, and replies read as parsed JSON.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_support.hpp"
#include "fixtures.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "reply.hpp"
#include "frame/sqlite.hpp"
#include "frame/store.hpp"
#include "world/world.hpp"

namespace brevane_server::testing {

using brevane_protocol::JsonKind;
using brevane_protocol::JsonValue;

inline const JsonValue* member(const JsonValue& object, std::string_view key) {
  for (std::size_t i = 0; i < object.keys.size(); ++i) {
    if (object.keys[i] == key) return &object.items[i];
  }
  return nullptr;
}

// A reply, parsed, with helpers for the members the tests look at.
struct Reply {
  explicit Reply(const std::string& line) : text(line) {
    auto parsed = brevane_protocol::read_document<JsonValue>(line);
    if (parsed.ok()) value = std::move(parsed).value();
  }
  bool ok() const {
    const JsonValue* v = member(value, "ok");
    return v != nullptr && v->kind == JsonKind::Bool && v->boolean;
  }
  std::string message() const {
    const JsonValue* v = member(value, "message");
    return v != nullptr ? v->text : "<no message>";
  }
  const JsonValue* snapshot() const { return member(value, "snapshot"); }
  std::string token() const {
    const JsonValue* v = member(value, "resume_token");
    return v != nullptr && v->kind == JsonKind::String ? v->text : "";
  }
  // The snapshot's view of one pilot.
  const JsonValue* pilot(const std::string& name) const {
    const JsonValue* pilots = snapshot() ? member(*snapshot(), "pilots") : nullptr;
    if (pilots == nullptr) return nullptr;
    for (const JsonValue& p : pilots->items) {
      const JsonValue* n = member(p, "name");
      if (n != nullptr && n->text == name) return &p;
    }
    return nullptr;
  }
  std::uint64_t pilot_number(const std::string& name, std::string_view key) const {
    const JsonValue* p = pilot(name);
    const JsonValue* v = p != nullptr ? member(*p, key) : nullptr;
    return v != nullptr ? std::stoull(v->text) : UINT64_MAX;
  }
  std::vector<std::string> online() const {
    std::vector<std::string> names;
    const JsonValue* list = snapshot() ? member(*snapshot(), "online_pilots") : nullptr;
    if (list != nullptr) {
      for (const JsonValue& n : list->items) names.push_back(n.text);
    }
    return names;
  }

  std::string text;
  JsonValue value;
};

inline std::string connect_line(const std::string& pilot, const std::string& token = "", bool interior = true) {
  std::string line = R"({"command":"connect","supports_pioneer_interior":)" + std::string(interior ? "true" : "false") +
                     R"(,"protocol_version":1,"pilot":")" + pilot + "\"";
  if (!token.empty()) line += R"(,"resume_token":")" + token + "\"";
  return line + "}";
}

// Writes `world` as the stored world row of a database that no server has opened yet.
inline void store_world(const std::filesystem::path& db, const World& world) {
  std::filesystem::create_directories(db.parent_path());
  auto database = open_database(db.string());
  ASSERT_TRUE(database.ok());
  auto insert = database->prepare("INSERT INTO world(id,json) VALUES(1,?1)");
  ASSERT_TRUE(insert.ok());
  ASSERT_TRUE(insert->bind_text(1, write_world_json(world)).ok());
  ASSERT_TRUE(insert->run().ok());
}

// Appends `events` to the ledger of a database that no server has opened yet, all at instant 1,
// so that what a seeded world holds has the history that the ledger verifier replays.
inline void store_ledger(const std::filesystem::path& db, std::vector<brevane_protocol::EconomicEvent> events) {
  auto database = open_database(db.string());
  ASSERT_TRUE(database.ok());
  std::vector<brevane_protocol::LedgerEntry> entries;
  const auto appended = fixtures::committed(*database, [&]() -> brevane_protocol::Status {
    for (auto& event : events) BREVANE_TRY(append_event(*database, entries, std::move(event), 1));
    return brevane_protocol::ok_status();
  });
  ASSERT_TRUE(appended.ok()) << appended.error().joined();
}

// A docked pilot whose resume token is `token`.
inline Pilot seeded_pilot(const std::string& name, const std::string& token, std::uint64_t ore = 0) {
  Pilot pilot = fixtures::docked_pilot(name);
  pilot.view.ore = ore;
  pilot.token_hash = token_hash(token);
  return pilot;
}

// Takes `units` of ore out of the belt, asteroid by asteroid, so that a seeded hold or order
// keeps the world's ore conserved.
inline void take_from_belt(World& world, std::uint64_t units) {
  world.belt_ore -= units;
  for (auto& asteroid : world.asteroids) {
    const std::uint64_t taken = std::min(asteroid.ore, units);
    asteroid.ore -= taken;
    units -= taken;
  }
}

// What the database file holds, read beside the running server (or after it stopped).
struct StoredRows {
  std::string world;
  std::vector<std::pair<std::int64_t, std::string>> ledger;  // sequence and json, in sequence order
  bool operator==(const StoredRows&) const = default;
};

inline StoredRows read_stored_rows(const std::filesystem::path& db) {
  StoredRows rows;
  auto database = Database::open(db.string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(database.ok()) << database.error().message();
  if (!database.ok()) return rows;
  auto world = read_world_row(*database);
  EXPECT_TRUE(world.ok());
  if (world.ok()) rows.world = *world;
  auto select = database->prepare("SELECT sequence, json FROM ledger ORDER BY sequence");
  EXPECT_TRUE(select.ok());
  if (!select.ok()) return rows;
  for (auto step = select->step(); step.ok() && *step == StepResult::kRow; step = select->step()) {
    rows.ledger.emplace_back(select->column_int64(0), std::string(select->column_text(1)));
  }
  return rows;
}

// The flight of `pilot` as the database file holds it, read beside the running server; an empty
// one when the world or the pilot is not there.
inline brevane_protocol::FlightState stored_flight(const std::filesystem::path& db, const std::string& pilot) {
  auto world = read_world_json(read_stored_rows(db).world);
  EXPECT_TRUE(world.ok()) << world.error().joined();
  if (!world.ok() || !world->pilots.contains(pilot)) return {};
  return world->pilots.at(pilot).view.flight.value_or(brevane_protocol::FlightState{});
}

// Polls `holds` until it is true or a generous deadline passes; returns whether it came true.
template <class Condition>
bool eventually(Condition holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The reply to one request, read as the protocol's record; a reply that does not read is an
// empty refusal naming the line.
inline brevane_protocol::Response ask(brevane_testing::LineClient& client, const std::string& line) {
  const std::string text = client.request(line);
  auto reply = brevane_protocol::read_response_json(text);
  if (!reply.ok()) return brevane_protocol::Response::error("unreadable reply: " + text);
  return std::move(reply).value();
}

// The snapshot's view of one pilot; an empty view when it is not there.
inline const brevane_protocol::PilotView& view_of(const brevane_protocol::Response& reply, const std::string& name) {
  static const brevane_protocol::PilotView missing;
  if (!reply.snapshot) return missing;
  for (const auto& pilot : reply.snapshot->pilots) {
    if (pilot.name == name) return pilot;
  }
  return missing;
}

inline std::uint64_t server_time(const brevane_protocol::Response& reply) {
  return reply.snapshot ? reply.snapshot->server_time_ms : 0;
}

// Asks for snapshots until `done` holds for one; that reply, or none after a generous wait.
template <class Done>
std::optional<brevane_protocol::Response> poll(brevane_testing::LineClient& client, Done done) {
  std::optional<brevane_protocol::Response> seen;
  const bool held = eventually([&] {
    seen = ask(client, R"({"command":"snapshot"})");
    return done(*seen);
  });
  if (!held) return std::nullopt;
  return seen;
}

}  // namespace brevane_server::testing
