// The seven hull classes; a class's index selects its row in every per-class table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_reader.hpp"
#include "json_writer.hpp"

namespace brevane_protocol {

// Seven hull classes with their lowercase names, where a class's enumerator value is its index
// into per-class tables such as SHIP_CLASS_NAMES, and JSON carries a class as its name string,
// read back by matching against that same table.
enum class ShipClass : std::uint8_t {
  pioneer,
  prospector,
  hauler,
  vanguard,
  borealis,
  stratum,
  monolith,
};

// Must equal the number of enumerators, since the name table is sized by it and indexed by
// enumerator value.
inline constexpr std::size_t SHIP_CLASS_COUNT = 7;

constexpr std::size_t ship_class_index(ShipClass ship_class) {
  return static_cast<std::size_t>(ship_class);
}

inline constexpr std::string_view SHIP_CLASS_NAMES[SHIP_CLASS_COUNT] = {
    "pioneer", "prospector", "hauler", "vanguard", "borealis", "stratum", "monolith",
};

inline std::string_view ship_class_name(ShipClass ship_class) {
  return SHIP_CLASS_NAMES[ship_class_index(ship_class)];
}

inline void write_json(JsonWriter& w, ShipClass ship_class) { w.string(ship_class_name(ship_class)); }

template <class R>
Status read_json(R& r, ShipClass& ship_class) {
  return read_enum(r, SHIP_CLASS_NAMES, ship_class);
}

}  // namespace brevane_protocol
