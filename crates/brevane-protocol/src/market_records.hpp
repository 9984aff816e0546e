// The market's open sell orders and the props placed on the planet surface, with their one
// JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json_reader.hpp"
#include "json_value.hpp"
#include "json_writer.hpp"
#include "result.hpp"

namespace brevane_protocol {

// One open order; its `units` are ore held in escrow until bought or cancelled.
struct SellOrder {
  std::uint64_t id = 0;
  std::string seller;
  std::uint64_t units = 0;
  std::uint64_t unit_price = 0;

  friend bool operator==(const SellOrder&, const SellOrder&) = default;
};

enum class SurfacePropKind : std::uint8_t { crate, pylon, platform };

inline constexpr std::size_t SURFACE_PROP_KIND_COUNT = 3;

inline constexpr std::string_view SURFACE_PROP_KIND_NAMES[SURFACE_PROP_KIND_COUNT] = {
    "crate", "pylon", "platform"};

inline std::string_view surface_prop_kind_name(SurfacePropKind kind) {
  return SURFACE_PROP_KIND_NAMES[static_cast<std::size_t>(kind)];
}

// Height of a prop's centre above the planet's surface, in metres.
constexpr double surface_prop_height_m(SurfacePropKind kind) {
  switch (kind) {
    case SurfacePropKind::crate: return 4.0;
    case SurfacePropKind::pylon: return 10.0;
    case SurfacePropKind::platform: return 1.0;
  }
  return 0.0;
}

// A prop resting on the planet of star system 1.
struct SurfaceProp {
  std::uint64_t id = 0;
  std::string owner;
  std::uint32_t system_id = 0;
  SurfacePropKind kind = SurfacePropKind::crate;
  Vec3 position{};

  friend bool operator==(const SurfaceProp&, const SurfaceProp&) = default;
};

inline void write_json(JsonWriter& w, SurfacePropKind kind) { w.string(surface_prop_kind_name(kind)); }

// Read directly: a name or {"name":null}; read buffered: also {"name":{}}. Never an index.
template <class R>
Status read_json(R& r, SurfacePropKind& kind) {
  return read_enum(r, SURFACE_PROP_KIND_NAMES, kind);
}

void write_json(JsonWriter& w, const SellOrder& v);
void write_json(JsonWriter& w, const SurfaceProp& v);

template <class R>
Status read_json(R& r, SellOrder& v);

template <class R>
Status read_json(R& r, SurfaceProp& v);

// The named entry points of the market and surface records.
Status write_sell_order_json(ByteSink& sink, const SellOrder& order);
Result<SellOrder> read_sell_order_json(JsonReader& r);
Status write_surface_prop_json(ByteSink& sink, const SurfaceProp& prop);
Result<SurfaceProp> read_surface_prop_json(JsonReader& r);
Result<SurfacePropKind> read_surface_prop_kind_json(JsonReader& r);
// For a command member that the request reader has already buffered.
Result<SurfacePropKind> read_surface_prop_kind_buffered(const JsonValue& value);

}  // namespace brevane_protocol
