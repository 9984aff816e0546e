// The durable game world and its stored records (pilots, accounts, corporations, hauling jobs),
// the one JSON text of the world document, and the small helpers every module shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog.hpp"
#include "job_records.hpp"
#include "json_reader.hpp"
#include "json_writer.hpp"
#include "market_records.hpp"
#include "pilot_view.hpp"
#include "result.hpp"
#include "ship_state.hpp"
#include "world/motion_records.hpp"

namespace brevane_server {

// Ore shared out over the asteroids of a new world; the economy's fixed ore total.
inline constexpr std::uint64_t WORLD_ORE_TOTAL = 100000;
// The hull catalog version that accounts are brought up to.
inline constexpr std::uint32_t HULL_CATALOG_VERSION = 1;
// The star-system layout version of a new world.
inline constexpr std::uint32_t SPATIAL_VERSION = 2;

// Ore units per star-system id, in ascending id order.
using StationOre = std::map<std::uint32_t, std::uint64_t>;

// A pilot's stored hulls, personal station storage and corporation membership.
struct Account {
  std::uint32_t hull_catalog_version = 0;  // 0: older than the current hull catalog
  std::vector<brevane_protocol::HangarShip> ships;
  StationOre storage;
  std::optional<std::string> corporation;

  friend bool operator==(const Account&, const Account&) = default;
};

struct Corporation {
  std::string owner;
  std::vector<std::string> members;      // in order of joining; the owner first
  std::vector<std::string> invitations;  // in order of invitation
  StationOre storage;

  friend bool operator==(const Corporation&, const Corporation&) = default;
};

// A hauling job: its public view and the driver's private progress.
struct Job {
  brevane_protocol::ResourceJob view;
  std::uint32_t home_system_id = 0;
  std::uint64_t stage_started_ms = 0;  // the stall timer counts from here
  std::uint8_t drones_launched = 0;
  std::uint64_t initial_cargo = 0;  // ore aboard at the start, which does not count as mined

  friend bool operator==(const Job&, const Job&) = default;
};

// A stored pilot: what clients see of it plus the state only the server keeps.
struct Pilot {
  brevane_protocol::PilotView view;
  std::string token_hash;
  std::optional<std::uint64_t> last_mine_ms;  // carried unchanged; nothing sets it
  std::optional<WarpPath> warp;
  std::optional<ControlInput> controls;
  std::optional<WalkInput> walk_input;

  // Defaulted in the .cpp: inline, these were compiled again in every file that copied,
  // moved, destroyed or compared one.
  Pilot() = default;
  Pilot(const Pilot&);
  Pilot(Pilot&&) noexcept;
  Pilot& operator=(const Pilot&);
  Pilot& operator=(Pilot&&) noexcept;
  ~Pilot();

  friend bool operator==(const Pilot&, const Pilot&);
};

// The whole durable world. The member initialisers are those of a new world except
// `asteroids`, which default_world() fills in; the reader's values for absent members differ.
struct World {
  std::map<std::string, std::string> remote_controls;  // controller -> worker
  std::map<std::string, std::string> fleet_links;      // worker -> permitted controller
  std::map<std::string, Job> resource_jobs;            // by worker
  std::uint64_t next_job_id = 1;
  std::vector<brevane_protocol::SurfaceProp> surface_props;
  std::uint64_t next_prop_id = 1;
  std::uint64_t next_drone_id = 1;
  std::map<std::string, Account> accounts;
  std::map<std::string, Corporation> corporations;
  std::map<std::string, Pilot> pilots;
  std::map<std::uint64_t, brevane_protocol::SellOrder> orders;
  std::uint64_t belt_ore = WORLD_ORE_TOTAL;
  std::uint64_t next_order = 1;
  std::vector<brevane_protocol::Asteroid> asteroids;
  std::uint32_t spatial_version = SPATIAL_VERSION;

  // Defaulted in the .cpp: inline, these were compiled again in every file that copied,
  // moved, destroyed or compared one.
  World() = default;
  World(const World&);
  World(World&&) noexcept;
  World& operator=(const World&);
  World& operator=(World&&) noexcept;
  ~World();

  friend bool operator==(const World&, const World&);
};

// The world written into a new database: no pilots, and the catalog asteroids sharing
// WORLD_ORE_TOTAL.
World default_world();

// Makes `to` equal to `from`, float bits included, as `to = from` does; but where both hold the
// same pilots and accounts, each is assigned over its namesake, which keeps the memory its
// strings and lists already have, instead of being built afresh in a reused node.
void assign_world(World& to, const World& from);

// The in-memory session bookkeeping of the server, lost on restart.
struct ServerState {
  std::map<std::string, std::uint64_t> presence;  // live sessions per pilot
  std::set<std::string> interior_blocked;          // pilots barred from the ship interior
};

// ---- The world document -------------------------------------------------------------------

// The compact world document. Callers store it only when it differs from the text they read.
// Values that were read write back to the same text, except floats: the float reader is not
// exactly rounded, so a float whose shortest digits do not read back to it moves by a unit or
// two in the last place on every round, and some swing between two neighbours for ever.
std::string write_world_json(const World& world);

// The texts of a world's pilots and accounts as last written, each beside the record it was
// written from: a record that is still exactly that record (floats bit for bit) is not written
// again. From one write of the world to the next, most pilots and accounts do not change.
class WorldPieces {
 public:
  // The pilots' views as the last write wrote them, as the JSON array a snapshot's `pilots`
  // is: exactly what writing those views again gives.
  std::string pilots_json() const;
  // The last write met a float it cannot write, and wrote the world whole to say which.
  bool failed() const { return failed_; }

 private:
  friend void write_world(brevane_protocol::JsonWriter&, const World&, WorldPieces*);
  struct PilotPiece {
    Pilot pilot;
    std::vector<std::uint64_t> bits;  // of its floats, in writing order
    std::string text;
    std::size_t view_end = 0;  // the view ends here; it begins after {"view":
    bool reusable = false;     // none of its floats reads back moved
  };
  struct AccountPiece {
    Account account;
    std::string text;
    bool reusable = false;
  };
  void write_pilots(brevane_protocol::JsonWriter& w, const std::map<std::string, Pilot>& pilots);
  void write_accounts(brevane_protocol::JsonWriter& w, const std::map<std::string, Account>& accounts);

  std::map<std::string, PilotPiece, std::less<>> pilots_;
  std::map<std::string, AccountPiece, std::less<>> accounts_;
  std::vector<std::uint64_t> bits_;  // reused
  bool failed_ = false;  // the last write met a float it cannot write
};

// The compact world document; refuses a world holding a non-finite float, which could never
// be read back.
brevane_protocol::Result<std::string> serialize_world(const World& world);
// The same into `text`, replacing what it held (its memory is reused); with `read_backs`, also
// lists the floats of `world` that the text reads back as other values; with `pieces`, reuses
// the texts of pilots and accounts that have not changed since they were last written there.
brevane_protocol::Status serialize_world_into(const World& world, std::string& text,
                                              brevane_protocol::FloatReadBacks* read_backs,
                                              WorldPieces* pieces = nullptr);
// The world document, its pilots and accounts through `pieces` when given.
void write_world(brevane_protocol::JsonWriter& w, const World& world, WorldPieces* pieces);

// Reads a whole world document: a world or an error, never a partly read world.
brevane_protocol::Result<World> read_world_json(std::string_view text);
// The same, for an operator's eyes: a failure has, above the reader's message, where in the
// document it failed, as a JSON path ("stored world cannot be read at $.pilots.\"Bob\"").
brevane_protocol::Result<World> read_world_json_located(std::string_view text);

// ---- Shared helpers -----------------------------------------------------------------------

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();
// The same for a given instant, rounded down.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point instant);

// The hash under which a resume token is stored: lowercase hex SHA-256 of its bytes.
std::string token_hash(std::string_view token);

// current + units when that fits the 64 bits and the capacity; changes nothing.
brevane_protocol::Result<std::uint64_t> add_cargo(std::uint64_t current, std::uint64_t units,
                                                  std::uint64_t capacity);

// ---- Record forms -------------------------------------------------------------------------

void write_json(brevane_protocol::JsonWriter& w, const Account& v);
void write_json(brevane_protocol::JsonWriter& w, const Corporation& v);
void write_json(brevane_protocol::JsonWriter& w, const Job& v);
void write_json(brevane_protocol::JsonWriter& w, const Pilot& v);
void write_json(brevane_protocol::JsonWriter& w, const World& v);

namespace detail {

// Reads a map whose keys are names or decimal numbers. A key given twice keeps its later value.
// With `where`, a value that fails to read leaves its key there as a JSON path step.
template <class Map>
struct LaterKeyWins {
  Map* map;
  std::string* where = nullptr;
};

template <class Map>
LaterKeyWins<Map> later_key_wins(Map& map, std::string* where = nullptr) {
  return {&map, where};
}

brevane_protocol::Status parse_key(std::string_view text, std::string& out);
brevane_protocol::Status parse_key(std::string_view text, std::uint64_t& out);
brevane_protocol::Status parse_key(std::string_view text, std::uint32_t& out);

template <class R, class Map>
brevane_protocol::Status read_json(R& r, LaterKeyWins<Map>& v) {
  using brevane_protocol::JsonKind;
  using brevane_protocol::Status;
  JsonKind kind{};
  BREVANE_TRY(r.peek(kind));
  if (kind != JsonKind::Object) return r.invalid_type("a map");
  BREVANE_TRY(r.begin_object());
  v.map->clear();
  std::string key_text;
  for (;;) {
    bool has = false;
    BREVANE_TRY(r.next_key(has, key_text));
    if (!has) return brevane_protocol::ok_status();
    typename Map::key_type key{};
    if (Status s = parse_key(key_text, key); !s.ok()) return r.locate(std::move(s).error());
    typename Map::mapped_type value{};
    Status read = read_json(r, value);
    if (!read.ok()) {
      if (v.where != nullptr) *v.where = ".\"" + key_text + "\"" + *v.where;
      return read;
    }
    // Stored keys arrive in order, so the end is the right place almost always.
    v.map->insert_or_assign(v.map->end(), std::move(key), std::move(value));
  }
}

}  // namespace detail

// `corporation` may be left out of the object form only.
template <class R>
brevane_protocol::Status read_json(R& r, Account& v);

template <class R>
brevane_protocol::Status read_json(R& r, Corporation& v);

template <class R>
brevane_protocol::Status read_json(R& r, Job& v);

// `last_mine_ms` may be left out of the object form only; the three motion records may also
// be left off the end of the array form.
template <class R>
brevane_protocol::Status read_json(R& r, Pilot& v);

template <class R>
brevane_protocol::Status read_json(R& r, World& v);

}  // namespace brevane_server
