/*
 * Writes the ledger's records as JSON, reads them back and builds the hash chain. Each event is
 * written as one object: its tag under "event", then the kind's own members in the order `fields`
 * lists them. Reading goes the other way: the tag's position in ECONOMIC_EVENT_TAGS chooses which
 * variant alternative receives the remaining members. An entry's hash covers a compact array
 * written afresh from its values. next_ledger_entry chains each new entry onto the last one's
 * sequence and hash, and set_ledger_head copies that same head into a snapshot.
 */
#include "ledger.hpp"

#include <algorithm>
#include <utility>

#include "sha256.hpp"

namespace brevane_protocol {
namespace {

template <class Kind>
void write_kind(JsonWriter& w, const Kind& kind) {
  w.begin_object();
  w.member("event", Kind::kTag);
  // The fold writes every field in the order `fields` passes them, so the JSON member order
  // follows the struct declaration.
  Kind::fields(kind, [&](const auto&... field) { (w.member(field.name, *field.target), ...); });
  w.end_object();
}

template <std::size_t I>
Status read_kind(ValueReader& r, EconomicEvent& event) {
  using Kind = std::variant_alternative_t<I, EconomicEvent>;
  Kind kind;
  // `event` is replaced only after every member has been read, so a failed read leaves the
  // caller's event as it was.
  BREVANE_TRY(Kind::fields(kind, [&](auto... field) { return read_record(r, Kind::kExpecting, field...); }));
  event = std::move(kind);
  return ok_status();
}

template <std::size_t... I>
Status read_kind_at(ValueReader& r, std::size_t index, EconomicEvent& event, std::index_sequence<I...>) {
  Status status = Error("invalid economic event kind");
  ((index == I ? (void)(status = read_kind<I>(r, event)) : (void)0), ...);
  return status;
}

}  // namespace

void write_json(JsonWriter& w, const EconomicEvent& event) {
  std::visit([&](const auto& kind) { write_kind(w, kind); }, event);
}

Status read_economic_event_members(ValueReader& r, std::size_t kind, EconomicEvent& event) {
  return read_kind_at(r, kind, event, std::make_index_sequence<ECONOMIC_EVENT_KIND_COUNT>{});
}

std::string entry_hash_input(const LedgerEntry& entry) {
  std::string input;
  JsonWriter w(input);
  // The values go into a bare array without keys, so their positions alone fix the bytes.
  // Reordering these writes would change every entry's hash.
  w.begin_array();
  w.u64(entry.sequence);
  w.u64(entry.ruleset_version);
  w.u64(entry.timestamp_ms);
  w.string(entry.previous_hash);
  write_json(w, entry.event);
  w.end_array();
  return input;
}

std::string LedgerEntry::calculate_hash() const { return sha256_hex(entry_hash_input(*this)); }

void write_json(JsonWriter& w, const LedgerEntry& entry) {
  w.begin_object();
  w.member("sequence", entry.sequence);
  w.member("ruleset_version", entry.ruleset_version);
  w.member("timestamp_ms", entry.timestamp_ms);
  w.member("previous_hash", entry.previous_hash);
  w.member("event", entry.event);
  w.member("hash", entry.hash);
  w.end_object();
}

Result<LedgerEntry> next_ledger_entry(const LedgerEntry* last, EconomicEvent event, std::uint64_t now_ms) {
  LedgerEntry entry;
  if (last == nullptr) {
    entry.sequence = 1;
    entry.previous_hash = std::string(genesis_hash);
    entry.timestamp_ms = now_ms;
  } else {
    // This check comes before the increment so that the sequence can never wrap around to 0.
    if (last->sequence == UINT64_MAX) return Error("ledger sequence overflow");
    entry.sequence = last->sequence + 1;
    entry.previous_hash = last->hash;
    // If the last entry is at 5000 ms and the clock now reads 4900, the new entry gets 5000.
    entry.timestamp_ms = std::max(now_ms, last->timestamp_ms);
  }
  entry.ruleset_version = LEDGER_RULESET_VERSION;
  entry.event = std::move(event);
  // The hash is computed last because ruleset_version and event, which it covers, must already be
  // set.
  entry.hash = entry.calculate_hash();
  return entry;
}

void set_ledger_head(Snapshot& snapshot, const LedgerEntry* last) {
  if (last == nullptr) {
    snapshot.ledger_sequence = 0;
    snapshot.ledger_hash = std::string(genesis_hash);
  } else {
    snapshot.ledger_sequence = last->sequence;
    snapshot.ledger_hash = last->hash;
  }
}

void write_json(JsonWriter& w, const LedgerExport& v) {
  w.begin_object();
  w.member("protocol_version", v.protocol_version);
  w.member("entries", v.entries);
  w.member("snapshot", v.snapshot);
  w.end_object();
}

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
Status read_json(R& r, EconomicEvent& event) {
  TaggedParts parts;
  // parts.variant carries the tag's index in ECONOMIC_EVENT_TAGS, which is what
  // read_economic_event_members dispatches on.
  BREVANE_TRY(r.read_tagged("event", "internally tagged enum EconomicEvent", ECONOMIC_EVENT_TAGS, parts));
  return read_rest(r, parts.rest,
                   [&](ValueReader& v) { return read_economic_event_members(v, parts.variant, event); });
}
// These explicit instantiations compile the reader once for each reader type.
template Status read_json(JsonReader&, EconomicEvent&);
template Status read_json(ValueReader&, EconomicEvent&);

template <class R>
Status read_json(R& r, LedgerEntry& v) {
  // Reset first, so a reused value starts from its defaults before the members are read.
  v = LedgerEntry{};
  return read_record(r, "struct LedgerEntry", required("sequence", v.sequence),
                     required("ruleset_version", v.ruleset_version), required("timestamp_ms", v.timestamp_ms),
                     required("previous_hash", v.previous_hash), required("event", v.event), required("hash", v.hash));
}
template Status read_json(JsonReader&, LedgerEntry&);
template Status read_json(ValueReader&, LedgerEntry&);

template <class R>
Status read_json(R& r, LedgerExport& v) {
  v = LedgerExport{};
  return read_record(r, "struct LedgerExport", required("protocol_version", v.protocol_version),
                     required("entries", v.entries), required("snapshot", v.snapshot));
}
template Status read_json(JsonReader&, LedgerExport&);
template Status read_json(ValueReader&, LedgerExport&);

}  // namespace brevane_protocol
