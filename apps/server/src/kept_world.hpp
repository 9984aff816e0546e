// The parsed world kept from one transaction to the next, so that the row this server wrote
// itself is not read and parsed again; the stored text beside it and the buffer the next text
// is written into. Kept only while no other connection has committed (PRAGMA data_version).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json_writer.hpp"
#include "result.hpp"
#include "sqlite.hpp"
#include "world.hpp"

namespace brevane_server {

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
  std::vector<std::uint64_t> float_bits_;  // of world_ while stable_, in writing order
  std::vector<std::uint64_t> bits_now_;    // reused
  std::string text_;     // the stored row; world_ is what reading it gives, while valid_
  std::string written_;  // the text of the world after a transaction, reused
  brevane_protocol::FloatReadBacks read_backs_;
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

  World& world() { return owner_->world_; }
  // Writes the world row when the world's text differs from the stored text. Until keep(),
  // the world may be read but not changed.
  brevane_protocol::Status store(Database& db);
  // After the commit: the kept world becomes what reading the stored text gives, float for
  // float, exactly as a reread would.
  void keep();

 private:
  friend class KeptWorld;
  explicit Lease(KeptWorld* owner) : owner_(owner) {}

  KeptWorld* owner_;
  bool stored_ = false;
  bool unchanged_ = false;  // store() found the world as it was and wrote no text
  bool wrote_ = false;
};

}  // namespace brevane_server
