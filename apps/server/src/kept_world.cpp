#include "kept_world.hpp"

#include <utility>

#include "store.hpp"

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
  if (valid_) before_ = world_;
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
      wrote_(other.wrote_) {}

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
    return brevane_protocol::ok_status();
  }
  BREVANE_TRY(serialize_world_into(kept.world_, kept.written_, keeping ? &kept.read_backs_ : nullptr));
  stored_ = true;
  if (kept.written_ == kept.text_) return brevane_protocol::ok_status();
  // Set first: a write that fails part way is not trusted to have left the row alone.
  wrote_ = true;
  return write_world_row(db, kept.written_);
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
  // A float moved by its read-back writes another text next time, so that text must be made.
  kept.stable_ = kept.read_backs_.changed.empty();
  std::swap(kept.float_bits_, kept.read_backs_.bits);
  kept.read_backs_.clear();
  if (wrote_) std::swap(kept.text_, kept.written_);
}

}  // namespace brevane_server
