// The global order book: sell orders escrow ore from a docked seller's hold until buyers pay
// for it or the seller takes it back. Each change is one economic event.
#pragma once

#include <string>

#include "ledger.hpp"
#include "request.hpp"
#include "result.hpp"
#include "world/world.hpp"

namespace brevane_server::market {

using brevane_protocol::EconomicEvent;
using brevane_protocol::Request;
using brevane_protocol::Result;

// Each takes the acting pilot, which exists; refusals change nothing the caller keeps.
Result<EconomicEvent> place_sell(World& world, const std::string& seller, const Request::PlaceSell& command);
Result<EconomicEvent> buy(World& world, const std::string& buyer, const Request::Buy& command);
Result<EconomicEvent> cancel_sell(World& world, const std::string& seller, const Request::CancelSell& command);

}  // namespace brevane_server::market
