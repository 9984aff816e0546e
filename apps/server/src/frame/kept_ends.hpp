// The ends of pilots' last sessions that are not stored yet, and the one rule that keeps or
// drops each. An end is stored by its session's own transaction or, when that fails, by
// whichever transaction gets the world next, before it advances the world. When a transaction
// that carried ends fails:
//
//   1. A failure of the database's own (another program's lock; a disk that fails or is full; a
//      read-only file: Blame::kLock or kDatabase) keeps every end, with no further try: every
//      transaction meets it alike until it passes, and the first that gets past it stores them.
//   2. Any other failure: the ends are stored alone. A failure of the database's own keeps
//      them, as in 1.
//   3. Refused otherwise, each end is judged by itself, in one transaction that holds the write
//      lock: the stored world is read, validated and written back as it was, then the end alone
//      is applied and stored. Should that first half fail (another program left the stored world
//      unreadable or invalid, or refuses every write), or the judgement fail as in 1, this end
//      and those after it are kept.
//   4. An end is dropped only when the database took that write and then refused the end
//      itself, for its own reason: kept, it would fail every transaction. Its ship flies on
//      as if its pilot had stayed, and the file still has its session open.
//
// No failure starts a pause: each failed transaction is judged afresh, so a failure that has
// passed holds up nothing, and a refused end fails only the transaction that meets it, which
// then runs once more without it. One shortcut stands only while what it rests on still holds:
// once a judgement found the stored world itself refused for the work's reason, a failed
// transaction does not try the ends again while
//   - the stored world, found unreadable or invalid, is unchanged: nobody has committed since
//     (data_version, or a commit of ours), for only a commit changes the row; or
//   - the stored world, found refused every write, still refuses one: a write of it, rolled
//     back, is tried first, for such a refusal may end with no commit (by the clock, by chance).
// Trying the ends again meanwhile would only meet the same refusal, at three times the cost of
// each failing transaction; the one write costs a fraction of that.
//
// The stop is the last transaction, whatever came before: the ends kept, the ends dropped while
// serving (unless their pilot came back since) and every session still open are stored in one
// transaction; refused for the work's reason, each is judged as in 3. An end the database fails
// is left to the next start, which ends every session the file still has open.
//
// So nothing that passes, at any moment between the tries, drops an end. A failed transaction
// that does not run once more reports what stopped it last: what kept the ends (the database
// failing, or the stored world's refusal still standing), or else its own failure. What becomes
// of an end whose store met a failure (kept, stored, dropped, or left to the next start) is said
// on standard error, with its pilot's name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "result.hpp"
#include "frame/sqlite.hpp"

namespace brevane_server {

// A last session's end not stored yet: its pilot, and when the session ended. Ends are kept in
// the order their sessions ended, and each is applied seeing the pilots of those after it still
// online, as it would have had it been stored the moment it came.
struct KeptEnd {
  std::string pilot;
  std::uint64_t at_ms = 0;
  // What standard error has said of it: nothing; that its store failed, in this very try; or
  // that it was kept or dropped. Once its failure is said, what becomes of it is said too.
  enum class Said { kNothing, kFailureThisTry, kKeptOrDropped };
  Said said = Said::kNothing;
};

// How a transaction that stores ends went: stored, or why not and whose the failure is.
struct StoreOutcome {
  brevane_protocol::Status status;
  Blame blame = Blame::kWork;
};

// What a judgement found refused of the stored world itself, for the work's reason, and so what
// tells that it is no longer so (see the shortcut above).
struct RefusedWorld {
  enum class Found {
    // Unreadable or invalid as stored: it stays so until something is committed.
    kUnreadable,
    // Every write of it refused: that may end at any moment.
    kWritesRefused,
  };
  Found found = Found::kUnreadable;
  // With kUnreadable: the count of other programs' commits (data_version) the judgement saw.
  std::int64_t commits_seen = 0;
};

// How one end's judgement went (rule 3): stored; the database failing; or the end refused by
// itself, with why.
struct Judgement {
  enum class Verdict { kStored, kDatabaseFails, kRefused };
  Verdict verdict = Verdict::kStored;
  brevane_protocol::Status status;
  // Set when the database fails because it refuses the stored world itself for the work's reason.
  std::optional<RefusedWorld> refused_world;

  static Judgement stored() { return {Verdict::kStored, brevane_protocol::ok_status(), std::nullopt}; }
  static Judgement database_fails(brevane_protocol::Status why, std::optional<RefusedWorld> refused = std::nullopt) {
    return {Verdict::kDatabaseFails, std::move(why), refused};
  }
  static Judgement refused(brevane_protocol::Status why) { return {Verdict::kRefused, std::move(why), std::nullopt}; }
};

// The transactions that the rule asks for, each of its own, on the server's database.
class EndTransactions {
 public:
  virtual ~EndTransactions() = default;
  // The ends alone applied to the stored world, validated, stored and committed (rule 2).
  virtual StoreOutcome store_alone(std::span<const KeptEnd> ends) = 0;
  // The first of `ends` judged by itself (rule 3); those after it end after it.
  virtual Judgement judge(std::span<const KeptEnd> ends) = 0;
  // Whether no other program has committed since the count of their commits was `commits_seen`.
  virtual bool unchanged_since(std::int64_t commits_seen) = 0;
  // Whether the database takes a write of the stored world now: written otherwise and back as it
  // was, and rolled back. A failure for the work's reason is the refusal standing.
  virtual StoreOutcome write_world_back() = 0;
};

class KeptEnds {
 public:
  // A pilot's last session ended at `at_ms`, after every end added before it.
  void add(std::string pilot, std::uint64_t at_ms) { ends_.push_back(KeptEnd{std::move(pilot), at_ms}); }
  bool empty() const { return ends_.empty(); }
  // In the order the sessions ended.
  const std::vector<KeptEnd>& ends() const { return ends_; }
  // The pilot is online again: a session of its that the file still has open because its end
  // was dropped is the one it now flies in, and its next end ends it.
  void returned(const std::string& pilot);

  // A transaction that carried them committed.
  void stored();
  // A session's own try, when it brings an end whose store has not failed yet: all of them
  // stored alone; a failure is said in the words that a failed end of a session has always had,
  // then settled, and each end's fate said.
  void try_own(EndTransactions& transactions);
  // A transaction that carried them failed with `failed`, blamed on `blame`. Success when none
  // is kept any more, so the failed work may run once more without them; otherwise what stopped
  // it last, for the work to report: what kept them, or `failed`.
  brevane_protocol::Status settle(brevane_protocol::Error failed, Blame blame, EndTransactions& transactions);
  // The stop (see above), after the sessions still open were added: every end stored, or which
  // sessions the next start ends and why (the first end dropped, and what failed those left).
  // None is kept after it.
  brevane_protocol::Status settle_at_stop(EndTransactions& transactions);

 private:
  // Rules 3 and 4, in the order the sessions ended: why the ends still kept are, if any are.
  brevane_protocol::Status judge_each(EndTransactions& transactions);
  // What a judgement found refused of the stored world, when it still stands: the failure that
  // says so (`failed` where nothing is tried to tell). None when the ends are to be tried.
  std::optional<brevane_protocol::Error> world_still_refused(const brevane_protocol::Error& failed,
                                                             EndTransactions& transactions);

  // An end dropped, and why.
  struct Dropped {
    KeptEnd end;
    std::string why;
  };

  std::vector<KeptEnd> ends_;
  // Dropped while serving: sessions the file still has open, tried once more at the stop.
  std::vector<Dropped> dropped_;
  // What the last judgement found refused of the stored world, while it may still stand.
  std::optional<RefusedWorld> refused_world_;
};

}  // namespace brevane_server
