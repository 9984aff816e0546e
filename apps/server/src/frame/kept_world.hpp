// The parsed world kept from one transaction to the next, so that the row this server wrote
// itself is not read and parsed again; the stored text beside it and the buffer the next text
// is written into. Kept only while no other connection has committed (PRAGMA data_version).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_writer.hpp"
#include "result.hpp"
#include "frame/sqlite.hpp"
#include "world/world.hpp"

namespace brevane_server {

class Settler;

// Whether the parsed world is kept between transactions; rereading on every one gives the
// same replies, rows and ledger and serves to check that.
enum class WorldKeeping { kKeep, kReread };

class KeptWorld {
 public:
  class Lease;

  explicit KeptWorld(WorldKeeping keeping) : keeping_(keeping) {}

  // The stored world for one transaction, which the caller has open: the kept one when nobody
  // else has committed since it was kept, else the row read and parsed now. A parse error
  // gets `parse_context` around it, when not empty.
  brevane_protocol::Result<Lease> lease(Database& db, std::string_view parse_context);
  // For a read outside any transaction: the kept world when it is still the stored one, else
  // null (the caller reads the row itself).
  const World* current(Database& db);
  // How many times the row was read and parsed, for tests that check the keeping.
  std::uint64_t rows_parsed() const { return rows_parsed_; }
  // The stored row may have changed behind our back: read it again next time.
  void forget() {
    valid_ = false;
    stable_ = false;
    pieces_match_ = false;
  }

 private:
  // Whether the world is still bit for bit what it was at the lease, so its text is the
  // stored text without writing it.
  bool unchanged();

  WorldKeeping keeping_;
  // world_ is what reading the stored row gives (during a lease: before_ is).
  bool valid_ = false;
  // world_ writes back to text_ exactly (no float of it reads back as another value), and
  // float_bits_ holds its floats.
  bool stable_ = false;
  std::int64_t data_version_ = 0;
  std::uint64_t rows_parsed_ = 0;
  World world_;
  World before_;  // world_ as it was at the lease
  World marked_;  // world_ as it was at the open mark
  // Bits of floats known to write and read back as themselves, in writing order; kUnsettled
  // where a float moved when last settled, and may move again. Every float whose bits equal the
  // entry at its place is known to stay put, whatever world it came from.
  struct KnownFloats {
    std::vector<std::uint64_t> bits;
    bool unsettled = false;  // some entry is kUnsettled
  };
  friend class Settler;
  // Settles the pilots that `changed` names, those with floats that moved when last settled,
  // and the rest of the world when `others_changed` or it has such floats.
  template <class Changed>
  brevane_protocol::Status settle_where(Changed changed, bool others_changed);
  void walk_pilot(Settler& settler, const std::string& name, const Pilot& pilot);

  std::map<std::string, KnownFloats, std::less<>> pilot_floats_;  // per pilot
  std::set<std::string, std::less<>> unsettled_pilots_;
  KnownFloats other_floats_;  // the surface props' and asteroids' floats
  std::vector<std::uint64_t> float_bits_;  // of world_ while stable_, in writing order
  std::vector<std::uint64_t> bits_now_;    // reused
  std::string text_;     // the stored row; world_ is what reading it gives, while valid_
  std::string written_;  // the text of the world after a transaction, reused
  brevane_protocol::FloatReadBacks read_backs_;
  // The texts of the pilots and accounts last written, reused for those that did not change.
  WorldPieces pieces_;
  // world_ is what the pieces were written from: no write since has been left without a keep,
  // and no float moved at the keep.
  bool pieces_match_ = false;
  // The pilots' views as text, made from the pieces since they were last written; shared by
  // the replies that carry it.
  std::shared_ptr<const std::string> pilots_json_;
};

// The world of one transaction, changed in place. Unless keep() follows a commit, the world
// goes back to what it was at the lease when the lease ends, or is forgotten if the row was
// written.
class KeptWorld::Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  class Mark;

  World& world() { return owner_->world_; }
  // The world becomes exactly what writing it out and reading that text back would give,
  // without making the text: what a reread between two steps of one transaction would see.
  // Fails, changing nothing, with the error the write or the read would give.
  brevane_protocol::Status settle();
  // The same, when the world was settled and since then only the named pilot changed.
  brevane_protocol::Status settle_pilot(const std::string& name);
  // The same, when the world was settled at the open mark and changed since.
  brevane_protocol::Status settle_since_mark();
  // A point inside the transaction that the world goes back to unless the mark is released.
  Mark mark();
  // Writes the world row when the world's text differs from the stored text. Until keep(),
  // the world may be read but not changed.
  brevane_protocol::Status store(Database& db);
  // After the commit: the kept world becomes what reading the stored text gives, float for
  // float, exactly as a reread would.
  void keep();
  // After store(), while the world is unchanged: its pilots' views as the JSON array of a
  // snapshot, from the pieces the world's text was written from; none when those pieces may
  // not be the world's (a reread world, or pieces written by a transaction that did not keep).
  std::shared_ptr<const std::string> pilots_json() const;

 private:
  friend class KeptWorld;
  explicit Lease(KeptWorld* owner) : owner_(owner) {}

  KeptWorld* owner_;
  bool stored_ = false;
  bool unchanged_ = false;  // store() found the world as it was and wrote no text
  bool wrote_ = false;
  bool pieces_ = false;  // the world is what the pieces were written from
};

// The world as it was at a point inside a lease; put back when the mark ends unreleased. One
// mark at a time.
class KeptWorld::Lease::Mark {
 public:
  Mark(Mark&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  Mark& operator=(Mark&&) = delete;
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;
  ~Mark();

  void release() { owner_ = nullptr; }

 private:
  friend class Lease;
  explicit Mark(KeptWorld* owner) : owner_(owner) {}

  KeptWorld* owner_;
};

}  // namespace brevane_server
