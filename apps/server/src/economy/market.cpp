/*
 * Runs the sell-order book. Placing an order takes ore out of the seller's hold into a new order
 * whose id comes from world.next_order. Buying pays the seller, loads the units into the buyer's
 * hold, and erases an order that is bought out. Cancelling puts all remaining units back into the
 * seller's hold. Every command requires the acting pilot to be docked, and world.pilots.at throws
 * if that pilot is absent.
 */
#include "economy/market.hpp"

#include "world/hull_tables.hpp"

namespace brevane_server::market {

using brevane_protocol::Error;
using brevane_protocol::Location;
using brevane_protocol::PilotView;

namespace {

std::uint64_t cargo_capacity(const PilotView& view) {
  return HULL_CARGO_CAPACITY[brevane_protocol::ship_class_index(view.ship_class)];
}

// Compiler builtin that stores the wrapped product and returns true on overflow; for example 2^32
// times 2^32 overflows 64 bits.
bool multiply_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& product) {
  return __builtin_mul_overflow(a, b, &product);
}

}  // namespace

// The full order value only has to fit in 64 bits. Because any later partial purchase costs at
// most units times price, that purchase's cost fits too.
Result<EconomicEvent> place_sell(World& world, const std::string& seller, const Request::PlaceSell& command) {
  PilotView& view = world.pilots.at(seller).view;
  if (!view.location.is<Location::Docked>()) return Error("must be docked");
  if (command.units == 0 || command.unit_price == 0) return Error("quantity and price must be positive");
  std::uint64_t total = 0;
  if (multiply_overflows(command.units, command.unit_price, total)) return Error("price overflow");
  if (view.ore < command.units) return Error("insufficient ore");
  view.ore -= command.units;
  const std::uint64_t id = world.next_order;
  if (id == UINT64_MAX) return Error("order id overflow");
  world.next_order = id + 1;
  world.orders[id] = brevane_protocol::SellOrder{id, seller, command.units, command.unit_price};
  return EconomicEvent(brevane_protocol::SellPlaced{id, seller, command.units, command.unit_price});
}

// The order must exist, belong to someone else, and have at least the requested units. The cost
// must fit in 64 bits and be covered by the buyer's credits. The hold's new total comes from
// add_cargo, which is bounded by the hull's capacity.
Result<EconomicEvent> buy(World& world, const std::string& buyer, const Request::Buy& command) {
  PilotView& view = world.pilots.at(buyer).view;
  if (!view.location.is<Location::Docked>()) return Error("must be docked");
  const auto order = world.orders.find(command.order_id);
  if (order == world.orders.end()) return Error("order not found");
  if (order->second.seller == buyer) return Error("cannot buy own order");
  if (command.units == 0 || command.units > order->second.units) return Error("invalid buy quantity");
  std::uint64_t cost = 0;
  if (multiply_overflows(command.units, order->second.unit_price, cost)) return Error("price overflow");
  if (view.credits < cost) return Error("insufficient credits");
  BREVANE_ASSIGN_OR_RETURN(std::uint64_t hold, add_cargo(view.ore, command.units, cargo_capacity(view)));
  view.ore = hold;
  view.credits -= cost;
  const auto seller = world.pilots.find(order->second.seller);
  if (seller == world.pilots.end()) return Error("seller missing");
  std::uint64_t& seller_credits = seller->second.view.credits;
  if (seller_credits > UINT64_MAX - cost) return Error("balance overflow");
  seller_credits += cost;
  // Example: buying 4 of a 10-unit order leaves 6 on the book; buying all 10 erases it.
  if (command.units == order->second.units) {
    world.orders.erase(order);
  } else {
    order->second.units -= command.units;
  }
  return EconomicEvent(brevane_protocol::TradeExecuted{command.order_id, buyer, command.units});
}

Result<EconomicEvent> cancel_sell(World& world, const std::string& seller, const Request::CancelSell& command) {
  PilotView& view = world.pilots.at(seller).view;
  if (!view.location.is<Location::Docked>()) return Error("must be docked");
  const auto order = world.orders.find(command.order_id);
  if (order == world.orders.end()) return Error("order not found");
  if (order->second.seller != seller) return Error("only seller can cancel");
  // The whole remainder must fit in the seller's hold now; otherwise the order stays on the book.
  BREVANE_ASSIGN_OR_RETURN(std::uint64_t hold, add_cargo(view.ore, order->second.units, cargo_capacity(view)));
  view.ore = hold;
  world.orders.erase(order);
  return EconomicEvent(brevane_protocol::SellCancelled{command.order_id, seller});
}

}  // namespace brevane_server::market
