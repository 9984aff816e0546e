// The economic ledger's records: the thirteen kinds of economic event, the hash-chained
// ledger entry with its entry hash, the rule by which the next entry is chained on, and the
// export that pairs the whole ledger with a snapshot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "result.hpp"
#include "ship_class.hpp"
#include "snapshot.hpp"

namespace brevane_protocol {

// Each kind lists its members once, in declaration order, through `fields`; the reader and
// the writer both walk that list, so the JSON form cannot drift from the declaration.

struct ShipBoarded {
  static constexpr std::string_view kTag = "ship_boarded";
  static constexpr std::string_view kExpecting = "struct variant EconomicEvent::ShipBoarded";
  ShipClass from_ship_class = ShipClass::pioneer;
  std::string pilot;
  ShipClass ship_class = ShipClass::pioneer;
  std::uint32_t system_id = 0;
  std::uint64_t stored_units = 0;
  std::uint64_t loaded_units = 0;

  template <class Self, class F>
  static auto fields(Self& s, F&& f) {
    return f(required("from_ship_class", s.from_ship_class), required("pilot", s.pilot),
             required("ship_class", s.ship_class), required("system_id", s.system_id),
             required("stored_units", s.stored_units), required("loaded_units", s.loaded_units));
  }
  friend bool operator==(const ShipBoarded&, const ShipBoarded&) = default;
};

struct PersonalOreDeposited {
  static constexpr std::string_view kTag = "personal_ore_deposited";
  static constexpr std::string_view kExpecting = "struct variant EconomicEvent::PersonalOreDeposited";
  std::string pilot;
  std::uint32_t system_id = 0;
  std::uint64_t units = 0;

  template <class Self, class F>
  static auto fields(Self& s, F&& f) {
    return f(required("pilot", s.pilot), required("system_id", s.system_id), required("units", s.units));
  }
  friend bool operator==(const PersonalOreDeposited&, const PersonalOreDeposited&) = default;
};

struct PersonalOreWithdrawn {
  static constexpr std::string_view kTag = "personal_ore_withdrawn";
  static constexpr std::string_view kExpecting = "struct variant EconomicEvent::PersonalOreWithdrawn";
  std::string pilot;
  std::uint32_t system_id = 0;
  std::uint64_t units = 0;

  template <class Self, class F>
  static auto fields(Self& s, F&& f) {
    return f(required("pilot", s.pilot), required("system_id", s.system_id), required("units", s.units));
  }
  friend bool operator==(const PersonalOreWithdrawn&, const PersonalOreWithdrawn&) = default;
};

struct CorporationCreated {
  static constexpr std::string_view kTag = "corporation_created";
  static constexpr std::string_view kExpecting = "struct variant EconomicEvent::CorporationCreated";
  std::string corporation;
  std::string owner;

  template <class Self, class F>
  static auto fields(Self& s, F&& f) {
    return f(required("corporation", s.corporation), required("owner", s.owner));
  }
  friend bool operator==(const CorporationCreated&, const CorporationCreated&) = default;
};

struct CorporationInvited {
  static constexpr std::string_view kTag = "corporation_invited";
  static constexpr std::string_view kExpecting = "struct variant EconomicEvent::CorporationInvited";
  std::string inviter;
  std::string corporation;
  std::string pilot;

  template <class Self, class F>
  static auto fields(Self& s, F&& f) {
    return f(required("inviter", s.inviter), required("corporation", s.corporation), required("pilot", s.pilot));
  }
  friend bool operator==(const CorporationInvited&, const CorporationInvited&) = default;
};

struct CorporationJoined {
  static constexpr std::string_view kTag = "corporation_joined";
  static constexpr std::string_view kExpecting = "struct variant EconomicEvent::CorporationJoined";
  std::string corporation;
  std::string pilot;

  template <class Self, class F>
  static auto fields(Self& s, F&& f) {
    return f(required("corporation", s.corporation), required("pilot", s.pilot));
  }
  friend bool operator==(const CorporationJoined&, const CorporationJoined&) = default;
};

struct CorporationOreDeposited {
  static constexpr std::string_view kTag = "corporation_ore_deposited";
  static constexpr std::string_view kExpecting = "struct variant EconomicEvent::CorporationOreDeposited";
  std::string corporation;
  std::string pilot;
  std::uint32_t system_id = 0;
  std::uint64_t units = 0;

  template <class Self, class F>
  static auto fields(Self& s, F&& f) {
    return f(required("corporation", s.corporation), required("pilot", s.pilot),
             required("system_id", s.system_id), required("units", s.units));
  }
  friend bool operator==(const CorporationOreDeposited&, const CorporationOreDeposited&) = default;
};

struct CorporationOreWithdrawn {
  static constexpr std::string_view kTag = "corporation_ore_withdrawn";
  static constexpr std::string_view kExpecting = "struct variant EconomicEvent::CorporationOreWithdrawn";
  std::string corporation;
  std::string pilot;
  std::uint32_t system_id = 0;
  std::uint64_t units = 0;

  template <class Self, class F>
  static auto fields(Self& s, F&& f) {
    return f(required("corporation", s.corporation), required("pilot", s.pilot),
             required("system_id", s.system_id), required("units", s.units));
  }
  friend bool operator==(const CorporationOreWithdrawn&, const CorporationOreWithdrawn&) = default;
};

struct PilotCreated {
  static constexpr std::string_view kTag = "pilot_created";
  static constexpr std::string_view kExpecting = "struct variant EconomicEvent::PilotCreated";
  std::string pilot;

  template <class Self, class F>
  static auto fields(Self& s, F&& f) {
    return f(required("pilot", s.pilot));
  }
  friend bool operator==(const PilotCreated&, const PilotCreated&) = default;
};

struct OreMined {
  static constexpr std::string_view kTag = "ore_mined";
  static constexpr std::string_view kExpecting = "struct variant EconomicEvent::OreMined";
  std::string pilot;
  std::uint64_t units = 0;

  template <class Self, class F>
  static auto fields(Self& s, F&& f) {
    return f(required("pilot", s.pilot), required("units", s.units));
  }
  friend bool operator==(const OreMined&, const OreMined&) = default;
};

struct SellPlaced {
  static constexpr std::string_view kTag = "sell_placed";
  static constexpr std::string_view kExpecting = "struct variant EconomicEvent::SellPlaced";
  std::uint64_t order_id = 0;
  std::string seller;
  std::uint64_t units = 0;
  std::uint64_t unit_price = 0;

  template <class Self, class F>
  static auto fields(Self& s, F&& f) {
    return f(required("order_id", s.order_id), required("seller", s.seller), required("units", s.units),
             required("unit_price", s.unit_price));
  }
  friend bool operator==(const SellPlaced&, const SellPlaced&) = default;
};

struct TradeExecuted {
  static constexpr std::string_view kTag = "trade_executed";
  static constexpr std::string_view kExpecting = "struct variant EconomicEvent::TradeExecuted";
  std::uint64_t order_id = 0;
  std::string buyer;
  std::uint64_t units = 0;

  template <class Self, class F>
  static auto fields(Self& s, F&& f) {
    return f(required("order_id", s.order_id), required("buyer", s.buyer), required("units", s.units));
  }
  friend bool operator==(const TradeExecuted&, const TradeExecuted&) = default;
};

struct SellCancelled {
  static constexpr std::string_view kTag = "sell_cancelled";
  static constexpr std::string_view kExpecting = "struct variant EconomicEvent::SellCancelled";
  std::uint64_t order_id = 0;
  std::string seller;

  template <class Self, class F>
  static auto fields(Self& s, F&& f) {
    return f(required("order_id", s.order_id), required("seller", s.seller));
  }
  friend bool operator==(const SellCancelled&, const SellCancelled&) = default;
};

// One economic fact. The alternative's index (0 to 12) is the kind's index; the verifier
// dispatches its replay rules on it.
using EconomicEvent =
    std::variant<ShipBoarded, PersonalOreDeposited, PersonalOreWithdrawn, CorporationCreated, CorporationInvited,
                 CorporationJoined, CorporationOreDeposited, CorporationOreWithdrawn, PilotCreated, OreMined,
                 SellPlaced, TradeExecuted, SellCancelled>;

inline constexpr std::size_t ECONOMIC_EVENT_KIND_COUNT = std::variant_size_v<EconomicEvent>;

namespace detail {
template <class V>
struct EventTags;
template <class... Kinds>
struct EventTags<std::variant<Kinds...>> {
  static constexpr std::array<std::string_view, sizeof...(Kinds)> value{Kinds::kTag...};
};
}  // namespace detail

// The tags in index order, from "ship_boarded" to "sell_cancelled".
inline constexpr std::array<std::string_view, ECONOMIC_EVENT_KIND_COUNT> ECONOMIC_EVENT_TAGS =
    detail::EventTags<EconomicEvent>::value;

inline std::string_view economic_event_tag(const EconomicEvent& event) { return ECONOMIC_EVENT_TAGS[event.index()]; }

// The tag first, then the kind's members in declaration order.
void write_json(JsonWriter& w, const EconomicEvent& event);

// Reads the members that remained after the tag into the kind selected by it.
Status read_economic_event_members(ValueReader& r, std::size_t kind, EconomicEvent& event);

// The tag may stand anywhere in the object, so the object is buffered before its kind is known.
template <class R>
Status read_json(R& r, EconomicEvent& event);

// `previous_hash` of entry 1, and the ledger head while the ledger is empty.
inline constexpr std::string_view genesis_hash = "0000000000000000000000000000000000000000000000000000000000000000";

// The only version of the economic rules so far.
inline constexpr std::uint32_t LEDGER_RULESET_VERSION = 1;

struct LedgerEntry {
  std::uint64_t sequence = 0;
  std::uint32_t ruleset_version = 0;
  std::uint64_t timestamp_ms = 0;
  std::string previous_hash;
  EconomicEvent event;
  std::string hash;

  // Lowercase hex SHA-256 of entry_hash_input(); `hash` itself is never read, so the result
  // is the same before and after it is filled in.
  std::string calculate_hash() const;

  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

// The bytes an entry's hash covers: the compact array [sequence, ruleset_version,
// timestamp_ms, previous_hash, event], written from the values and never taken from a text
// that was read, so member order, whitespace and escapes of a stored entry cannot matter.
std::string entry_hash_input(const LedgerEntry& entry);

void write_json(JsonWriter& w, const LedgerEntry& entry);

template <class R>
Status read_json(R& r, LedgerEntry& v);

// The hashed entry that records `event` after `last`, the ledger's last entry (nullptr while
// the ledger is empty). Its time never falls below `last`'s, even when the clock steps back.
// Fails with "ledger sequence overflow" when `last` holds the largest sequence.
Result<LedgerEntry> next_ledger_entry(const LedgerEntry* last, EconomicEvent event, std::uint64_t now_ms);

// Shows `last` as the snapshot's ledger head, or sequence 0 and the genesis hash while the
// ledger is empty.
void set_ledger_head(Snapshot& snapshot, const LedgerEntry* last);

inline constexpr std::uint32_t LEDGER_PROTOCOL_VERSION = 1;

// The whole ledger with the snapshot that must agree with it.
struct LedgerExport {
  std::uint32_t protocol_version = LEDGER_PROTOCOL_VERSION;
  std::vector<LedgerEntry> entries;  // ascending sequence from 1
  Snapshot snapshot;

  friend bool operator==(const LedgerExport&, const LedgerExport&) = default;
};

void write_json(JsonWriter& w, const LedgerExport& v);

template <class R>
Status read_json(R& r, LedgerExport& v);

}  // namespace brevane_protocol
