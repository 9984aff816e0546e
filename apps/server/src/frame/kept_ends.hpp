// The ends of pilots' last sessions that are not stored yet, and the one rule that keeps or
// drops each. An end is stored by its session's own transaction or, when that fails, by
// whichever transaction gets the world next, before it advances the world. When a transaction
// that carried ends fails:
//
//   1. A failure of the database's own (another program's lock; a disk that fails or is full; a
//      read-only file: Blame::kLock or kDatabase) keeps every end, with no further try: every
//      transaction meets it alike until it passes.
//   2. Any other failure: the ends are stored alone. A failure of the database's own keeps
//      them, as in 1, and the database is failing (below).
//   3. Refused otherwise, each end is judged by itself, in one transaction that holds the write
//      lock: the stored world is read, validated and written back as it was, then the end alone
//      is applied and stored. Should that first half fail (another program left the stored world
//      unreadable or invalid, or refuses every write), or the judgement fail as in 1, the
//      database is failing: this end and those after it are kept.
//      Once a try of its own (a session's own try, 2 or 3) has found the database failing for
//      another reason than a lock, for TRY_AGAIN_AFTER_MS no end is tried again after a failure
//      (2 and 3), which every transaction would otherwise pay for while the database fails. (A
//      lock is waited for; a transaction that got past it shows it gone.)
//   4. An end is dropped only when the database took that write and then refused the end
//      itself, for its own reason: kept, it would fail every transaction. Its ship flies on
//      as if its pilot had stayed.
//
// So nothing that passes, at any moment between the tries, drops an end. What becomes of an end
// whose store met a failure (kept, later stored, or dropped) is said on standard error, with its
// pilot's name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"
#include "frame/sqlite.hpp"

namespace brevane_server {

// How long a try that found the database failing stands.
inline constexpr std::uint64_t TRY_AGAIN_AFTER_MS = 1000;

// A last session's end not stored yet: its pilot, and when the session ended.
struct KeptEnd {
  std::string pilot;
  std::uint64_t at_ms = 0;
  // What standard error has said of it: nothing; that its store failed, in this very try; or
  // that it is kept. Once its failure is said, what becomes of it is said too.
  enum class Said { kNothing, kFailure, kKept };
  Said said = Said::kNothing;
};

// How a transaction that stores ends went: stored, or why not and whose the failure is.
struct EndsTried {
  brevane_protocol::Status status;
  Blame blame = Blame::kWork;
};

// How one end's judgement went (rule 3): stored; the database failing; or the end refused by
// itself, with why. When the database fails, `locked` says whether for another's lock.
struct Judgement {
  enum class Verdict { kStored, kDatabaseFails, kRefused };
  Verdict verdict = Verdict::kStored;
  brevane_protocol::Status status;
  bool locked = false;
};

// The transactions that the rule asks for, each of its own, on the server's database.
class EndTrials {
 public:
  virtual ~EndTrials() = default;
  // The ends alone applied to the stored world, validated, stored and committed (rule 2).
  virtual EndsTried store_alone(std::span<const KeptEnd> ends) = 0;
  // One end judged by itself (rule 3).
  virtual Judgement judge(const KeptEnd& end) = 0;
};

// What settling the ends after a failure came to.
struct Settled {
  // None is kept any more: the failed work may run once more without them.
  bool none_kept = false;
  // The first end dropped, with why.
  std::optional<brevane_protocol::Error> dropped;
};

class KeptEnds {
 public:
  // A pilot's last session ended at `at_ms`.
  void add(std::string pilot, std::uint64_t at_ms) { ends_.push_back(KeptEnd{std::move(pilot), at_ms}); }
  bool empty() const { return ends_.empty(); }
  // In the order the sessions ended.
  const std::vector<KeptEnd>& ends() const { return ends_; }

  // A transaction that carried them committed.
  void stored();
  // A session's own try, when it brings an end whose store has not failed yet: all of them
  // stored alone; a failure is said in the words that a failed end of a session has always had,
  // then settled, and each end's fate said.
  void try_own(EndTrials& trials, std::uint64_t now_ms);
  // A transaction that carried them failed at `now_ms`, the failure blamed on `blame`.
  Settled settle(Blame blame, EndTrials& trials, std::uint64_t now_ms);
  // The stop: the sessions are over, stored or not.
  void forget() { ends_.clear(); }

 private:
  // Rules 3 and 4, in the order the sessions ended.
  Settled judge_each(EndTrials& trials, std::uint64_t now_ms);
  bool found_failing(std::uint64_t now_ms) const;

  std::vector<KeptEnd> ends_;
  // When a try last found the database failing.
  std::optional<std::uint64_t> failing_at_ms_;
};

}  // namespace brevane_server
