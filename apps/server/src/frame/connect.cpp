/*
 * Admits a connection as a pilot: it checks the protocol version and name, then either proves an
 * existing pilot's resume token against the stored hash or creates a new pilot with a fresh random
 * token, returned once with a PilotCreated event. Both paths then reset the pilot's control state:
 * remote control is released, walking and jumping are stopped, and its resource jobs are
 * cancelled.
 */
#include "frame/connect.hpp"

#include <openssl/crypto.h>

#include "names.hpp"
#include "sha256.hpp"
#include "station_geometry.hpp"
#include "frame/secure_random.hpp"
#include "sim/remote_control.hpp"
#include "sim/resource_jobs.hpp"

namespace brevane_server {

using brevane_protocol::Error;
using brevane_protocol::Result;

namespace {

constexpr std::size_t kTokenBytes = 32;

// Compares two digests without revealing where they differ.
bool same_hash(const std::string& a, const std::string& b) {
  // Sizes are compared first because CRYPTO_memcmp needs equal lengths; only the byte comparison
  // runs in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Pilot new_pilot(const std::string& name, const std::string& token) {
  Pilot pilot;
  pilot.view.name = name;
  pilot.view.credits = STARTING_CREDITS;
  pilot.view.ore = 0;
  pilot.view.system_id = 1;
  pilot.view.ship_class = brevane_protocol::ShipClass::pioneer;
  pilot.view.location = brevane_protocol::Location::Docked{};
  // Only the hash is kept; the plain token leaves the server once, in the outcome.
  pilot.token_hash = token_hash(token);
  return pilot;
}

// A client that cannot show the ship interior finds its pilot back in the hangar.
void leave_interior(Pilot& pilot, std::uint64_t now_ms) {
  // Assumes the avatar exists; connect calls this only after checking it.
  auto& avatar = *pilot.view.station_avatar;
  avatar.position = brevane_protocol::hangar_layout(pilot.view.ship_class).boarding_marker;
  avatar.heading = 0.0;
  avatar.updated_at_ms = now_ms;
  avatar.onboard_interior = false;
  avatar.seated = false;
  avatar.moving = false;
  avatar.interior_deck = 1;
  avatar.jump_started_ms.reset();
  pilot.walk_input.reset();
}

}  // namespace

Result<ConnectOutcome> connect(World& world, const brevane_protocol::Request::Connect& command,
                               std::uint64_t now_ms) {
  if (command.protocol_version != 1) return Error("unsupported protocol version");
  if (!brevane_protocol::is_valid_name(command.pilot)) {
    return Error("pilot name must be 1-24 ASCII letters, digits, underscore or hyphen");
  }
  ConnectOutcome outcome;
  outcome.pilot = command.pilot;
  auto existing = world.pilots.find(command.pilot);
  if (existing != world.pilots.end()) {
    // An existing name cannot be claimed without its token, and below an unknown name cannot be
    // created with one, so a mistyped name fails instead of making a new pilot.
    if (!command.resume_token) return Error("resume token required for existing pilot");
    if (!same_hash(token_hash(*command.resume_token), existing->second.token_hash)) {
      return Error("invalid resume token");
    }
    Pilot& pilot = existing->second;
    if (!command.supports_pioneer_interior && pilot.view.station_avatar &&
        pilot.view.station_avatar->onboard_interior) {
      leave_interior(pilot, now_ms);
    }
  } else {
    if (command.resume_token) return Error("unknown pilot; omit resume token to create");
    auto bytes = secure_random_bytes(kTokenBytes);
    // Fails before the pilot is inserted, so no pilot is ever stored without a token hash.
    if (!bytes.ok()) return std::move(bytes).error().context("secure random generator unavailable");
    std::string token = brevane_protocol::to_hex(*bytes);
    world.pilots.emplace(command.pilot, new_pilot(command.pilot, token));
    outcome.resume_token = std::move(token);
    outcome.event = brevane_protocol::PilotCreated{command.pilot};
  }
  remote_control::release_worker(world, command.pilot);
  // Both branches leave an entry under this name, so at() finds it here.
  Pilot& pilot = world.pilots.at(command.pilot);
  pilot.walk_input.reset();
  if (pilot.view.station_avatar) {
    pilot.view.station_avatar->moving = false;
    pilot.view.station_avatar->jump_started_ms.reset();
    pilot.view.station_avatar->position[1] = 0.0;
  }
  resource_jobs::cancel(world, command.pilot, now_ms, "Pilot reconnected and took control");
  return outcome;
}

}  // namespace brevane_server
