/*
 * Writes sell orders and surface props as JSON objects with fixed member names and reads them back
 * through read_record, with every member required. The read_json templates are defined here and
 * explicitly instantiated for JsonReader and ValueReader, and the named entry points wrap them to
 * return a Result.
 */
#include "market_records.hpp"

namespace brevane_protocol {

namespace {

template <class T, class R>
Result<T> read_one(R& r) {
  // Starts from a default value; a failed read returns its error and the partly filled value is
  // dropped.
  T value{};
  BREVANE_TRY(read_json(r, value));
  return value;
}

}  // namespace

void write_json(JsonWriter& w, const SellOrder& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("seller", v.seller);
  w.member("units", v.units);
  w.member("unit_price", v.unit_price);
  w.end_object();
}

void write_json(JsonWriter& w, const SurfaceProp& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("owner", v.owner);
  w.member("system_id", v.system_id);
  w.member("kind", v.kind);
  w.member("position", v.position);
  w.end_object();
}

Status write_sell_order_json(ByteSink& sink, const SellOrder& order) { return write_json_to(sink, order); }

Result<SellOrder> read_sell_order_json(JsonReader& r) { return read_one<SellOrder>(r); }

Status write_surface_prop_json(ByteSink& sink, const SurfaceProp& prop) { return write_json_to(sink, prop); }

Result<SurfaceProp> read_surface_prop_json(JsonReader& r) { return read_one<SurfaceProp>(r); }

Result<SurfacePropKind> read_surface_prop_kind_json(JsonReader& r) { return read_one<SurfacePropKind>(r); }

Result<SurfacePropKind> read_surface_prop_kind_buffered(const JsonValue& value) {
  return read_buffered<SurfacePropKind>(value);
}

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
Status read_json(R& r, SellOrder& v) {
  // Reset first so no member of a reused object survives from an earlier value when read_record
  // fills it.
  v = SellOrder{};
  return read_record(r, "struct SellOrder", required("id", v.id), required("seller", v.seller),
                     required("units", v.units), required("unit_price", v.unit_price));
}
// The header only declares the template, so a reader type not listed here has no definition to
// link against.
template Status read_json(JsonReader&, SellOrder&);
template Status read_json(ValueReader&, SellOrder&);

template <class R>
Status read_json(R& r, SurfaceProp& v) {
  // Reset first for the same reason as SellOrder; the kind member is read by the SurfacePropKind
  // read_json from the header.
  v = SurfaceProp{};
  return read_record(r, "struct SurfaceProp", required("id", v.id), required("owner", v.owner),
                     required("system_id", v.system_id), required("kind", v.kind),
                     required("position", v.position));
}
template Status read_json(JsonReader&, SurfaceProp&);
template Status read_json(ValueReader&, SurfaceProp&);

}  // namespace brevane_protocol
