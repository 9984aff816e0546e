// The rule replay: checks an export's hash chain, re-applies every economic event to the
// verifier's own model of the economy, and checks the export's snapshot against that model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ledger.hpp"
#include "result.hpp"

namespace brevane_verifier {

// The pinned head of a verified ledger: sequence 0 and the genesis hash while it is empty.
struct Checkpoint {
  std::uint64_t sequence = 0;
  std::string hash;

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// What the report shows of a verified export.
struct ReplayCounts {
  std::uint64_t accounts = 0;
  std::uint64_t trades = 0;
  std::uint64_t credits = 0;
  std::uint64_t belt_ore = 0;
  std::uint64_t stored_ore = 0;

  friend bool operator==(const ReplayCounts&, const ReplayCounts&) = default;
};

struct Verified {
  Checkpoint head;
  ReplayCounts counts;
};

// Replays `ledger` from the genesis hash; with a pin, the pinned entry must still be there,
// unchanged. The first broken rule ends the replay with its message and contexts.
brevane_protocol::Result<Verified> verify(const brevane_protocol::LedgerExport& ledger,
                                          const std::optional<Checkpoint>& pin);

// Success when `system_id` names a star system of the catalog, else "unknown storage system".
brevane_protocol::Status valid_system(std::uint32_t system_id);

}  // namespace brevane_verifier
