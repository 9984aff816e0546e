/*
 * Gives Snapshot its out-of-line copy, move, destruction and equality, puts its lists into the
 * fixed order clients expect, and serializes and reads the whole snapshot as one JSON object.
 * sort_snapshot_lists must run before write_json whenever pilots changes order, because it also
 * drops the cached pilots_json that write_json would otherwise emit verbatim in place of pilots.
 */
#include "snapshot.hpp"

#include <algorithm>

namespace brevane_protocol {
namespace {

template <class T, class Key>
void sort_by(std::vector<T>& list, Key key) {
  // Stable, so elements with equal keys keep their order: fleet links for pilots "b", "a", "b"
  // become "a", then the two "b" links in their original order.
  std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

}  // namespace

Snapshot::Snapshot(const Snapshot&) = default;
Snapshot::Snapshot(Snapshot&&) noexcept = default;
Snapshot& Snapshot::operator=(const Snapshot&) = default;
Snapshot& Snapshot::operator=(Snapshot&&) noexcept = default;
Snapshot::~Snapshot() = default;
// pilots_json is left out, so two snapshots with equal pilots compare equal whether or not either
// holds cached JSON.
bool operator==(const Snapshot& a, const Snapshot& b) {
  return a.remote_controls == b.remote_controls && a.fleet_links == b.fleet_links &&
         a.resource_jobs == b.resource_jobs && a.surface_props == b.surface_props && a.traffic == b.traffic &&
         a.stored_ore == b.stored_ore && a.server_time_ms == b.server_time_ms && a.online_pilots == b.online_pilots &&
         a.asteroids == b.asteroids && a.pilots == b.pilots && a.orders == b.orders && a.belt_ore == b.belt_ore &&
         a.ledger_sequence == b.ledger_sequence && a.ledger_hash == b.ledger_hash;
}

// Only the leases, links, jobs, online pilots, pilots and orders are sorted; surface_props,
// traffic and asteroids keep their given order.
void sort_snapshot_lists(Snapshot& s) {
  // std::string compares as unsigned bytes, which is the order the clients rely on.
  sort_by(s.remote_controls, [](const RemoteControlLease& v) -> const std::string& { return v.controller; });
  sort_by(s.fleet_links, [](const FleetLink& v) -> const std::string& { return v.pilot; });
  sort_by(s.resource_jobs, [](const ResourceJob& v) -> const std::string& { return v.pilot; });
  std::sort(s.online_pilots.begin(), s.online_pilots.end());
  sort_by(s.pilots, [](const PilotView& v) -> const std::string& { return v.name; });
  // The cached text was written from the old order of pilots, so it is dropped and write_json
  // serializes the sorted list instead.
  s.pilots_json.reset();
  sort_by(s.orders, [](const SellOrder& v) { return v.id; });
}

Result<std::uint64_t> StoredOreTotal::total() const {
  // A nonzero high_ part means the total does not fit in 64 bits, which is refused with an error
  // rather than cut down to low_.
  if (high_ != 0) return Error("stored ore overflow");
  return low_;
}

void write_json(JsonWriter& w, const Snapshot& v) {
  w.begin_object();
  w.member("remote_controls", v.remote_controls);
  w.member("fleet_links", v.fleet_links);
  w.member("resource_jobs", v.resource_jobs);
  w.member("surface_props", v.surface_props);
  w.member("traffic", v.traffic);
  w.member("stored_ore", v.stored_ore);
  w.member("server_time_ms", v.server_time_ms);
  w.member("online_pilots", v.online_pilots);
  w.member("asteroids", v.asteroids);
  // Cached JSON goes out as raw text under the pilots key, without serializing the pilots list
  // again.
  if (v.pilots_json) {
    w.key("pilots");
    w.raw_value(*v.pilots_json);
  } else {
    w.member("pilots", v.pilots);
  }
  w.member("orders", v.orders);
  w.member("belt_ore", v.belt_ore);
  w.member("ledger_sequence", v.ledger_sequence);
  w.member("ledger_hash", v.ledger_hash);
  w.end_object();
}

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
Status read_json(R& r, Snapshot& v) {
  v = Snapshot{};
  // server_time_ms, pilots, orders, belt_ore, ledger_sequence and ledger_hash must be present; the
  // other eight members may be absent and keep the values of the reset above, and pilots_json
  // stays empty.
  return read_record(r, "struct Snapshot", defaulted("remote_controls", v.remote_controls),
                     defaulted("fleet_links", v.fleet_links), defaulted("resource_jobs", v.resource_jobs),
                     defaulted("surface_props", v.surface_props), defaulted("traffic", v.traffic),
                     defaulted("stored_ore", v.stored_ore), required("server_time_ms", v.server_time_ms),
                     defaulted("online_pilots", v.online_pilots), defaulted("asteroids", v.asteroids),
                     required("pilots", v.pilots), required("orders", v.orders), required("belt_ore", v.belt_ore),
                     required("ledger_sequence", v.ledger_sequence), required("ledger_hash", v.ledger_hash));
}
template Status read_json(JsonReader&, Snapshot&);
template Status read_json(ValueReader&, Snapshot&);

}  // namespace brevane_protocol
