// The world as a reply shows it after a command: every list a client sees, the ore totals,
// the server time and the ledger head; also carried by the ledger export.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "assets_view.hpp"
#include "catalog.hpp"
#include "job_records.hpp"
#include "json_reader.hpp"
#include "json_writer.hpp"
#include "market_records.hpp"
#include "pilot_view.hpp"
#include "result.hpp"
#include "traffic_records.hpp"

namespace brevane_protocol {

// It refers to nothing in the world it was built from.
struct Snapshot {
  std::vector<RemoteControlLease> remote_controls;  // by controller name
  std::vector<FleetLink> fleet_links;               // by worker (`pilot`) name
  std::vector<ResourceJob> resource_jobs;           // by worker (`pilot`) name
  std::vector<SurfaceProp> surface_props;           // stored order
  std::vector<TrafficActor> traffic;                // scheduled at server_time_ms, never stored
  std::uint64_t stored_ore = 0;
  std::uint64_t server_time_ms = 0;
  std::vector<std::string> online_pilots;  // byte order
  std::vector<Asteroid> asteroids;         // stored order
  std::vector<PilotView> pilots;           // by name
  std::vector<SellOrder> orders;           // by id
  std::uint64_t belt_ore = 0;
  std::uint64_t ledger_sequence = 0;  // 0 while the ledger is empty
  std::string ledger_hash;            // then the genesis hash

  // Not part of the value: set only by a server that has just written exactly these `pilots`
  // into its stored world, their JSON array as written there, so that a reply writes that text
  // instead of writing every view again. Equality and the readers ignore it; whatever changes
  // `pilots` afterwards must drop it.
  std::shared_ptr<const std::string> pilots_json;

  Snapshot clone() const { return *this; }

  // Defaulted in the .cpp: inline, these were compiled again in every file that copied,
  // moved, destroyed or compared one.
  Snapshot() = default;
  Snapshot(const Snapshot&);
  Snapshot(Snapshot&&) noexcept;
  Snapshot& operator=(const Snapshot&);
  Snapshot& operator=(Snapshot&&) noexcept;
  ~Snapshot();

  friend bool operator==(const Snapshot&, const Snapshot&);
};

// Puts the lists that have a stated order into it; names compare by their bytes, so capitals
// come first. Props, traffic and asteroids keep the order they were given in.
void sort_snapshot_lists(Snapshot& snapshot);

// Adds up the ore of stored hulls and station storage wider than 64 bits: only the total has
// to fit, and it fails with "stored ore overflow" when it does not.
class StoredOreTotal {
 public:
  void add(std::uint64_t units) {
    const std::uint64_t sum = low_ + units;
    if (sum < low_) ++high_;
    low_ = sum;
  }
  Result<std::uint64_t> total() const;

 private:
  std::uint64_t low_ = 0;
  std::uint64_t high_ = 0;
};

void write_json(JsonWriter& w, const Snapshot& v);

template <class R>
Status read_json(R& r, Snapshot& v);

}  // namespace brevane_protocol
