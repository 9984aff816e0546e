#include "frame/kept_world.hpp"

#include <bit>
#include <cmath>
#include <algorithm>
#include <utility>

#include "json_reader.hpp"
#include "frame/store.hpp"

namespace brevane_server {

using brevane_protocol::Result;
using brevane_protocol::Status;

Result<KeptWorld::Lease> KeptWorld::lease(Database& db, std::string_view parse_context) {
  // Inside the transaction, so that the version is that of what the transaction sees.
  BREVANE_ASSIGN_OR_RETURN(std::int64_t version, data_version(db));
  if (!valid_ || version != data_version_) {
    forget();
    BREVANE_TRY(read_world_row_into(db, text_));
    ++rows_parsed_;
    auto read = read_world_json(text_);
    if (!read.ok()) {
      if (parse_context.empty()) return std::move(read).error();
      return std::move(read).error().context(std::string(parse_context));
    }
    world_ = std::move(read).value();
    data_version_ = version;
    valid_ = keeping_ == WorldKeeping::kKeep;
  }
  // The world as leased, to go back to when the transaction fails, and to tell whether it
  // changed. Assigned node for node into the old copy, so it allocates little once warm.
  if (valid_) assign_world(before_, world_);
  return Lease(this);
}

const World* KeptWorld::current(Database& db) {
  if (!valid_) return nullptr;
  // Asked before the caller would read the row: a commit in between makes the version differ
  // next time, never the other way round.
  auto version = data_version(db);
  if (!version.ok() || *version != data_version_) return nullptr;
  return &world_;
}

bool KeptWorld::unchanged() {
  if (!stable_ || !(world_ == before_)) return false;
  // Equal floats may still differ in the sign of a zero, which their text shows.
  bits_now_.clear();
  brevane_protocol::JsonWriter w(bits_now_);
  write_json(w, world_);
  return bits_now_ == float_bits_;
}

KeptWorld::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      stored_(other.stored_),
      unchanged_(other.unchanged_),
      wrote_(other.wrote_),
      pieces_(other.pieces_) {}

KeptWorld::Lease::~Lease() {
  if (owner_ == nullptr) return;
  KeptWorld& kept = *owner_;
  // Ended without a commit. Unless it wrote the row, the row still holds the world as leased.
  if (kept.valid_ && !wrote_) {
    std::swap(kept.world_, kept.before_);
  } else {
    kept.forget();
  }
}

Status KeptWorld::Lease::store(Database& db) {
  KeptWorld& kept = *owner_;
  const bool keeping = kept.keeping_ == WorldKeeping::kKeep;
  if (keeping && kept.unchanged()) {
    stored_ = true;
    unchanged_ = true;
    pieces_ = kept.pieces_match_;
    return brevane_protocol::ok_status();
  }
  // Until this transaction keeps, the pieces are of a world that may yet be undone.
  kept.pieces_match_ = false;
  kept.pilots_json_.reset();
  BREVANE_TRY(serialize_world_into(kept.world_, kept.written_, keeping ? &kept.read_backs_ : nullptr,
                                   keeping ? &kept.pieces_ : nullptr));
  pieces_ = keeping;
  stored_ = true;
  if (kept.written_ == kept.text_) return brevane_protocol::ok_status();
  // Set first: a write that fails part way is not trusted to have left the row alone.
  wrote_ = true;
  return write_world_row(db, kept.written_);
}

namespace {

// No float of a world that can be stored is a NaN, so no float's bits are ever this.
constexpr std::uint64_t kUnsettled = 0x7ff8'0000'5e77'1eddULL;

// The error that writing the world out, or reading its text back, gives.
Status write_or_read_error(const World& world) {
  BREVANE_ASSIGN_OR_RETURN(std::string text, serialize_world(world));
  auto read = read_world_json(text);
  if (!read.ok()) return std::move(read).error();
  return brevane_protocol::Error("world text does not read back");
}

}  // namespace

// Shows each float beside what is known of the float at its place: one known to stay put is
// passed by; any other is written and read back, and where that moves it is listed. The
// entries become what is known after the listed moves.
class Settler final : public brevane_protocol::FloatVisitor {
 public:
  void begin(KeptWorld::KnownFloats& known) {
    known_ = &known;
    known.unsettled = false;
    at_ = 0;
  }
  void end() { known_->bits.resize(at_); }

  void visit(const double& value) override {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    std::vector<std::uint64_t>& known = known_->bits;
    if (at_ < known.size() && known[at_] == bits) {
      ++at_;
      return;
    }
    std::uint64_t entry = kUnsettled;
    if (!std::isfinite(value)) {
      failed = true;
    } else {
      text_.clear();
      brevane_protocol::append_float_text(text_, value);
      double back = 0.0;
      if (!brevane_protocol::convert_float(text_, back).ok()) {
        failed = true;
      } else if (std::bit_cast<std::uint64_t>(back) != bits) {
        // What it moves to may move again next time.
        moved.emplace_back(&value, back);
      } else {
        entry = bits;
      }
    }
    if (entry == kUnsettled) known_->unsettled = true;
    if (at_ < known.size()) {
      known[at_] = entry;
    } else {
      known.push_back(entry);
    }
    ++at_;
  }

  std::vector<std::pair<const double*, double>> moved;
  bool failed = false;  // a float that cannot be written, or whose text cannot be read

 private:
  KeptWorld::KnownFloats* known_ = nullptr;
  std::size_t at_ = 0;
  std::string text_;
};

void KeptWorld::walk_pilot(Settler& settler, const std::string& name, const Pilot& pilot) {
  KnownFloats& known = pilot_floats_[name];
  settler.begin(known);
  brevane_protocol::JsonWriter w(settler);
  write_json(w, pilot);
  settler.end();
  if (known.unsettled) {
    unsettled_pilots_.insert(name);
  } else {
    unsettled_pilots_.erase(name);
  }
}

template <class Changed>
Status KeptWorld::settle_where(Changed changed, bool others_changed) {
  const World& world = world_;
  Settler settler;
  // Those whose floats moved last time first: walking changes the list.
  const std::vector<std::string> unsettled(unsettled_pilots_.begin(), unsettled_pilots_.end());
  for (const std::string& name : unsettled) {
    const auto pilot = world.pilots.find(name);
    if (pilot != world.pilots.end()) walk_pilot(settler, name, pilot->second);
  }
  changed([&](const std::string& name, const Pilot& pilot) {
    if (!std::binary_search(unsettled.begin(), unsettled.end(), name)) walk_pilot(settler, name, pilot);
  });
  // Besides its pilots, a world holds floats only in its surface props and asteroids.
  if (others_changed || other_floats_.unsettled) {
    settler.begin(other_floats_);
    brevane_protocol::JsonWriter w(settler);
    write_json(w, world.surface_props);
    write_json(w, world.asteroids);
    settler.end();
  }
  if (settler.failed) return write_or_read_error(world);
  for (const auto& [place, value] : settler.moved) *const_cast<double*>(place) = value;
  return brevane_protocol::ok_status();
}

Status KeptWorld::Lease::settle() {
  KeptWorld& kept = *owner_;
  // What is known of pilots no longer in the world is dropped.
  std::erase_if(kept.pilot_floats_, [&](const auto& entry) { return !kept.world_.pilots.contains(entry.first); });
  std::erase_if(kept.unsettled_pilots_, [&](const std::string& name) { return !kept.world_.pilots.contains(name); });
  return kept.settle_where(
      [&](const auto& walk) {
        for (const auto& [name, pilot] : kept.world_.pilots) walk(name, pilot);
      },
      true);
}

Status KeptWorld::Lease::settle_pilot(const std::string& name) {
  KeptWorld& kept = *owner_;
  return kept.settle_where(
      [&](const auto& walk) {
        const auto pilot = kept.world_.pilots.find(name);
        if (pilot != kept.world_.pilots.end()) walk(pilot->first, pilot->second);
      },
      false);
}

Status KeptWorld::Lease::settle_since_mark() {
  KeptWorld& kept = *owner_;
  const World& marked = kept.marked_;
  return kept.settle_where(
      [&](const auto& walk) {
        // Both maps are in name order; a pilot the mark did not have is new.
        auto before = marked.pilots.begin();
        for (const auto& [name, pilot] : kept.world_.pilots) {
          while (before != marked.pilots.end() && before->first < name) ++before;
          const bool same = before != marked.pilots.end() && before->first == name && before->second == pilot;
          if (!same) walk(name, pilot);
        }
      },
      kept.world_.asteroids != marked.asteroids || kept.world_.surface_props != marked.surface_props);
}

std::shared_ptr<const std::string> KeptWorld::Lease::pilots_json() const {
  if (!pieces_) return nullptr;
  // Made once per write of the pieces: replies of commands that changed nothing share it.
  if (owner_->pilots_json_ == nullptr) {
    owner_->pilots_json_ = std::make_shared<const std::string>(owner_->pieces_.pilots_json());
  }
  return owner_->pilots_json_;
}

KeptWorld::Lease::Mark KeptWorld::Lease::mark() {
  assign_world(owner_->marked_, owner_->world_);
  return Mark(owner_);
}

KeptWorld::Lease::Mark::~Mark() {
  if (owner_ != nullptr) std::swap(owner_->world_, owner_->marked_);
}

void KeptWorld::Lease::keep() {
  KeptWorld& kept = *std::exchange(owner_, nullptr);
  if (kept.keeping_ != WorldKeeping::kKeep || !stored_ || kept.read_backs_.unreadable) {
    // A text the reader refuses must fail the next transaction as a reread would.
    kept.forget();
    return;
  }
  if (unchanged_) return;  // still stable
  // The places were listed in this very world, which nothing has changed since store().
  for (const auto& [place, value] : kept.read_backs_.changed) *const_cast<double*>(place) = value;
  kept.pieces_match_ = kept.read_backs_.changed.empty();
  // A float moved by its read-back writes another text next time, so that text must be made.
  kept.stable_ = kept.read_backs_.changed.empty();
  std::swap(kept.float_bits_, kept.read_backs_.bits);
  kept.read_backs_.clear();
  if (wrote_) std::swap(kept.text_, kept.written_);
}

}  // namespace brevane_server
