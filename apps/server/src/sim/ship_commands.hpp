// The commands that the frame runs itself on the acting pilot's ship: target locks, the gate
// jump, navigation, manual piloting, undocking, warping and docking, the refusal of the old
// manual mining commands, lending ships (fleet-control grants, the start and end of remote
// control) and starting and cancelling hauling jobs. None of them produces an economic event.
#pragma once

#include "request.hpp"
#include "result.hpp"
#include "world/command_context.hpp"
#include "world/world.hpp"

namespace brevane_server::ship_commands {

using brevane_protocol::Request;
using brevane_protocol::Status;

// The first steps of every command on the acting pilot's own records: its record, which gets
// a flight state if it had none. Fails with "pilot missing".
brevane_protocol::Result<Pilot*> acting_pilot(const CommandContext& context);

Status unlock_asteroid(const CommandContext& context, const Request::UnlockAsteroid& command);
Status unlock_target(const CommandContext& context, const Request::UnlockTarget& command);
Status lock_asteroid(const CommandContext& context, const Request::LockAsteroid& command);
Status mine_asteroid(const CommandContext& context, const Request::MineAsteroid& command);
Status mine(const CommandContext& context, const Request::Mine& command);
Status jump(const CommandContext& context, const Request::Jump& command);
Status navigate(const CommandContext& context, const Request::Navigate& command);
Status pilot_input(const CommandContext& context, const Request::PilotInput& command);
Status undock(const CommandContext& context, const Request::Undock& command);
Status warp(const CommandContext& context, const Request::Warp& command);
Status dock(const CommandContext& context, const Request::Dock& command);

// The acting pilot lets `controller` run its ship, or, without one, withdraws that right.
Status set_fleet_controller(const CommandContext& context, const Request::SetFleetController& command);
// The acting pilot takes the named worker's ship under remote control; the worker must be aboard.
Status begin_remote_control(const CommandContext& context, const Request::BeginRemoteControl& command);
// The acting pilot gives back the ship it flies by remote control, if any.
Status end_remote_control(const CommandContext& context, const Request::EndRemoteControl& command);

// The acting pilot, as controller, starts a hauling job on the named worker's ship, or its own.
Status start_resource_job(const CommandContext& context, const Request::StartResourceJob& command);
// The acting pilot ends the active hauling job on the named worker's ship, or its own.
Status cancel_resource_job(const CommandContext& context, const Request::CancelResourceJob& command);

}  // namespace brevane_server::ship_commands
