// The rule that keeps or drops a pilot's end whose store failed, on transactions whose outcomes
// the test scripts: which tries it makes, which ends it keeps, stores or drops, what it reports
// and what it says. The same rule on the real database is in server_test.cpp's leavers table.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "frame/kept_ends.hpp"

namespace brevane_server {
namespace {

using brevane_protocol::Error;
using brevane_protocol::ok_status;
using Verdict = Judgement::Verdict;

constexpr std::uint64_t kAt = 1800000000000;

// Transactions that answer as scripted, in order, and note each call that tries the ends:
// "store a,b" or "judge a". An unscripted call stores, or finds the world taking writes.
class ScriptedTransactions final : public EndTransactions {
 public:
  std::deque<StoreOutcome> stores;
  std::deque<Judgement> judgements;
  std::deque<StoreOutcome> writes_back;
  std::vector<std::string> calls;
  // The count of other programs' commits now.
  std::int64_t version = 7;

  StoreOutcome store_alone(std::span<const KeptEnd> ends) override {
    std::string call = "store ";
    for (const KeptEnd& end : ends) call += (&end == ends.data() ? "" : ",") + end.pilot;
    calls.push_back(call);
    return next(stores, StoreOutcome{});
  }
  Judgement judge(std::span<const KeptEnd> ends) override {
    calls.push_back("judge " + ends.front().pilot);
    return next(judgements, Judgement{});
  }
  bool unchanged_since(std::int64_t seen) override { return seen == version; }
  StoreOutcome write_world_back() override { return next(writes_back, StoreOutcome{}); }

 private:
  template <class T>
  static T next(std::deque<T>& script, T otherwise) {
    if (script.empty()) return otherwise;
    T front = std::move(script.front());
    script.pop_front();
    return front;
  }
};

StoreOutcome failed(const char* why, Blame blame) { return StoreOutcome{Error(why), blame}; }
Judgement judged(Verdict verdict, const char* why = "") {
  switch (verdict) {
    case Verdict::kStored: return Judgement::stored();
    case Verdict::kDatabaseFails: return Judgement::database_fails(Error(why));
    case Verdict::kRefused: break;
  }
  return Judgement::refused(Error(why));
}

std::vector<std::string> pilots_of(const KeptEnds& ends) {
  std::vector<std::string> pilots;
  for (const KeptEnd& end : ends.ends()) pilots.push_back(end.pilot);
  return pilots;
}

KeptEnds three_kept() {
  KeptEnds ends;
  for (const char* pilot : {"a", "b", "c"}) ends.add(pilot, kAt);
  return ends;
}

std::string kept_line(const std::string& pilot) {
  return "Disconnected flight stop of " + pilot + " kept, to be stored by the next transaction on the world\n";
}
std::string stored_line(const std::string& pilot) { return "Disconnected flight stop of " + pilot + " stored\n"; }
std::string dropped_line(const std::string& pilot, const std::string& why) {
  return "Disconnected flight stop of " + pilot + " dropped, refused by itself: " + why + "\n";
}

// What a failed transaction reports when it does not run once more: the work's own failure.
const char* const kOwn = "the work's own failure";

// A transaction that carried three ends failed: what the rule tries, keeps, drops, says and
// reports.
TEST(KeptEndsTest, OnlyAnEndRefusedByItselfOnADatabaseThatTakesWritesIsDropped) {
  struct Case {
    const char* name;
    Blame failure;  // of the transaction that carried them
    std::deque<StoreOutcome> stores;
    std::deque<Judgement> judgements;
    std::vector<std::string> calls;
    std::vector<std::string> still_kept;
    std::string said;
    std::string reported;  // empty when the work may run once more
  };
  const std::vector<std::string> all = {"a", "b", "c"};
  const Case cases[] = {
      {"another program's lock", Blame::kLock, {}, {}, {}, all, "", kOwn},
      {"a disk that fails or is full", Blame::kDatabase, {}, {}, {}, all, "", kOwn},
      {"the work's own refusal; the ends alone are stored", Blame::kWork, {}, {}, {"store a,b,c"}, {}, "", ""},
      {"the ends alone meet the disk", Blame::kWork, {failed("disk I/O error", Blame::kDatabase)}, {},
       {"store a,b,c"}, all, "", "disk I/O error"},
      {"the ends alone meet a lock", Blame::kWork, {failed("database is locked", Blame::kLock)}, {},
       {"store a,b,c"}, all, "", "database is locked"},
      {"one refused by itself between two that are not", Blame::kWork, {failed("no", Blame::kWork)},
       {judged(Verdict::kStored), judged(Verdict::kRefused, "no"), judged(Verdict::kStored)},
       {"store a,b,c", "judge a", "judge b", "judge c"}, {}, dropped_line("b", "no"), ""},
      {"the first refused by itself does not take those after it along", Blame::kWork,
       {failed("no", Blame::kWork)}, {judged(Verdict::kRefused, "no")},
       {"store a,b,c", "judge a", "judge b", "judge c"}, {}, dropped_line("a", "no"), ""},
      {"the database fails while they are judged: that end and those after it are kept", Blame::kWork,
       {failed("no", Blame::kWork)}, {judged(Verdict::kRefused, "no"), judged(Verdict::kDatabaseFails, "disk I/O error")},
       {"store a,b,c", "judge a", "judge b"}, {"b", "c"}, dropped_line("a", "no"), "disk I/O error"},
      {"the stored world fails the first judgement", Blame::kWork, {failed("asteroid reserve mismatch", Blame::kWork)},
       {judged(Verdict::kDatabaseFails, "asteroid reserve mismatch")}, {"store a,b,c", "judge a"}, all, "",
       "asteroid reserve mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptEnds ends = three_kept();
    ScriptedTransactions transactions;
    transactions.stores = c.stores;
    transactions.judgements = c.judgements;
    ::testing::internal::CaptureStderr();
    const brevane_protocol::Status settled = ends.settle(Error(kOwn), c.failure, transactions);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said);
    EXPECT_EQ(transactions.calls, c.calls);
    EXPECT_EQ(pilots_of(ends), c.still_kept);
    EXPECT_EQ(settled.ok() ? "" : settled.error().message(), c.reported);
    EXPECT_EQ(settled.ok(), c.still_kept.empty());
  }
}

// However a try of the rule's own found the database failing (the ends stored alone meet the
// disk, a judgement meets the disk or a lock, a session's own try meets the disk), the very next
// failed transaction tries the ends again: a failure that has passed holds nothing up, and an
// end refused by itself is dropped by the first transaction it fails.
TEST(KeptEndsTest, NoFailureHoldsUpTheNextTry) {
  struct Found {
    const char* how;
    std::function<void(KeptEnds&, ScriptedTransactions&)> find;
  };
  const Found ways[] = {
      {"the ends stored alone meet the disk",
       [](KeptEnds& ends, ScriptedTransactions& transactions) {
         transactions.stores = {failed("disk I/O error", Blame::kDatabase)};
         EXPECT_FALSE(ends.settle(Error(kOwn), Blame::kWork, transactions).ok());
       }},
      {"a judgement meets the disk",
       [](KeptEnds& ends, ScriptedTransactions& transactions) {
         transactions.stores = {failed("no", Blame::kWork)};
         transactions.judgements = {judged(Verdict::kDatabaseFails, "disk I/O error")};
         EXPECT_FALSE(ends.settle(Error(kOwn), Blame::kWork, transactions).ok());
       }},
      {"a judgement meets a lock",
       [](KeptEnds& ends, ScriptedTransactions& transactions) {
         transactions.stores = {failed("no", Blame::kWork)};
         transactions.judgements = {judged(Verdict::kDatabaseFails, "database is locked")};
         EXPECT_FALSE(ends.settle(Error(kOwn), Blame::kWork, transactions).ok());
       }},
      {"a session's own try meets the disk",
       [](KeptEnds& ends, ScriptedTransactions& transactions) {
         transactions.stores = {failed("disk I/O error", Blame::kDatabase)};
         ::testing::internal::CaptureStderr();
         ends.try_own(transactions);
         (void)::testing::internal::GetCapturedStderr();
       }},
  };
  for (const Found& way : ways) {
    SCOPED_TRACE(way.how);
    KeptEnds ends = three_kept();
    ScriptedTransactions transactions;
    way.find(ends, transactions);
    ASSERT_EQ(pilots_of(ends), (std::vector<std::string>{"a", "b", "c"}));
    // The next transaction fails for the work's reason: one of them is refused by itself.
    transactions.calls.clear();
    transactions.stores = {failed("no", Blame::kWork)};
    transactions.judgements = {judged(Verdict::kStored), judged(Verdict::kRefused, "no"), judged(Verdict::kStored)};
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(ends.settle(Error(kOwn), Blame::kWork, transactions).ok())
        << "the failed work may not run again without them";
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(transactions.calls, (std::vector<std::string>{"store a,b,c", "judge a", "judge b", "judge c"}));
    EXPECT_TRUE(ends.empty());
  }
}

// A judgement that found the stored world itself refused stands only while what it found does:
// meanwhile a failed transaction tries the ends no more, and a session's own try stores them
// alone but judges none. A stored world found invalid stands until something is committed,
// another program's commit or one of ours; every write of it found refused stands while a write
// of it is still refused, which may end with no commit at all. Then the next failed transaction
// tries the ends. The stop judges them whatever was found.
TEST(KeptEndsTest, AStoredWorldFoundRefusedStandsOnlyWhileItIsStillRefused) {
  struct Kind {
    const char* name;
    Judgement found;
    // What ends it with nothing of ours committed.
    std::function<void(ScriptedTransactions&)> ends_it;
  };
  const Kind kinds[] = {
      {"invalid as stored",
       Judgement::database_fails(Error("asteroid reserve mismatch"), RefusedWorld{RefusedWorld::Found::kUnreadable, 7}),
       [](ScriptedTransactions& transactions) { transactions.version = 8; }},
      {"every write refused",
       Judgement::database_fails(Error("every write is refused"), RefusedWorld{RefusedWorld::Found::kWritesRefused}),
       [](ScriptedTransactions& transactions) { transactions.writes_back = {StoreOutcome{}}; }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Found by a failed transaction's judgement; while it stands, the database still refuses.
    const auto find = [&](KeptEnds& ends, ScriptedTransactions& transactions) {
      transactions = ScriptedTransactions{};
      transactions.stores = {failed("no", Blame::kWork)};
      transactions.judgements = {kind.found};
      const brevane_protocol::Status settled = ends.settle(Error(kOwn), Blame::kWork, transactions);
      ASSERT_FALSE(settled.ok());
      EXPECT_EQ(settled.error().message(), kind.found.status.error().message());
      transactions.calls.clear();
      for (int i = 0; i < 3; ++i) transactions.writes_back.push_back(failed("every write is refused", Blame::kWork));
    };
    KeptEnds ends = three_kept();
    ScriptedTransactions transactions;
    find(ends, transactions);
    const brevane_protocol::Status standing = ends.settle(Error(kOwn), Blame::kWork, transactions);
    EXPECT_FALSE(standing.ok());
    EXPECT_TRUE(transactions.calls.empty()) << "tried again while it stands";
    EXPECT_FALSE(ends.settle(Error(kOwn), Blame::kDatabase, transactions).ok());
    ends.add("d", kAt);
    ::testing::internal::CaptureStderr();
    transactions.stores = {failed("no", Blame::kWork)};
    ends.try_own(transactions);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Could not persist disconnected flight stop: no\n" +
                                                            kept_line("a") + kept_line("b") + kept_line("c") +
                                                            kept_line("d"));
    EXPECT_EQ(transactions.calls, (std::vector<std::string>{"store a,b,c,d"})) << "judged while it stands";

    // It ends with nothing committed: the next failed transaction tries them.
    transactions.calls.clear();
    transactions.writes_back.clear();
    kind.ends_it(transactions);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(ends.settle(Error(kOwn), Blame::kWork, transactions).ok());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(transactions.calls, (std::vector<std::string>{"store a,b,c,d"}));

    // A commit of ours ends it too.
    ends = three_kept();
    find(ends, transactions);
    ::testing::internal::CaptureStderr();
    ends.stored();
    (void)::testing::internal::GetCapturedStderr();
    ends.add("e", kAt);
    transactions.stores = {failed("no", Blame::kWork)};
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(ends.settle(Error(kOwn), Blame::kWork, transactions).ok());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(transactions.calls, (std::vector<std::string>{"store e", "judge e"}));

    // The stop judges them whatever was found, and leaves nothing found for ends after it.
    ends = three_kept();
    find(ends, transactions);
    transactions.stores = {failed("no", Blame::kWork)};
    transactions.judgements = {kind.found};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ends.settle_at_stop(transactions).ok());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(transactions.calls, (std::vector<std::string>{"store a,b,c", "judge a"}));
    ends.add("f", kAt);
    transactions.calls.clear();
    transactions.stores = {failed("no", Blame::kWork)};
    EXPECT_TRUE(ends.settle(Error(kOwn), Blame::kWork, transactions).ok());
    EXPECT_EQ(transactions.calls, (std::vector<std::string>{"store f", "judge f"}));
  }
}

// While every write of the stored world is found refused, a failed transaction reports what the
// database says now: the refusal, or a failure of the database's own that came meanwhile.
TEST(KeptEndsTest, WhileEveryWriteIsRefusedAFailedTransactionReportsWhatTheWriteMet) {
  KeptEnds ends = three_kept();
  ScriptedTransactions transactions;
  transactions.stores = {failed("no", Blame::kWork)};
  transactions.judgements = {Judgement::database_fails(Error("every write is refused"),
                                                       RefusedWorld{RefusedWorld::Found::kWritesRefused})};
  ASSERT_FALSE(ends.settle(Error(kOwn), Blame::kWork, transactions).ok());
  transactions.calls.clear();
  transactions.writes_back = {failed("every write is refused", Blame::kWork), failed("disk I/O error", Blame::kDatabase)};
  for (const char* reported : {"every write is refused", "disk I/O error"}) {
    const brevane_protocol::Status settled = ends.settle(Error(kOwn), Blame::kWork, transactions);
    ASSERT_FALSE(settled.ok());
    EXPECT_EQ(settled.error().message(), reported);
  }
  EXPECT_TRUE(transactions.calls.empty());
  EXPECT_EQ(pilots_of(ends), (std::vector<std::string>{"a", "b", "c"}));
}

// The stop stores every end it can: those kept, those dropped while serving (tried once more,
// first, unless their pilot came back), and the sessions still open. Refused for the work's
// reason, each is judged by itself; what it cannot store is named, each end's fate said, and
// what it returns names every session the next start ends, in the order they ended, and why:
// the first end dropped, and what failed those left.
TEST(KeptEndsTest, TheStopStoresEveryEndItCanAndNamesEachItCannot) {
  struct Case {
    const char* name;
    std::deque<StoreOutcome> stores;
    std::deque<Judgement> judgements;
    std::vector<std::string> calls;
    std::string said;
    std::string status;  // empty when every end was stored
  };
  const std::string left = " left to the next start\n";
  const Case cases[] = {
      {"all stored at once", {}, {}, {"store d,a,b"}, stored_line("d") + stored_line("a"), ""},
      {"another program's lock", {failed("database is locked", Blame::kLock)}, {}, {"store d,a,b"},
       "Disconnected flight stop of d" + left + "Disconnected flight stop of a" + left +
           "Disconnected flight stop of b" + left,
       "the sessions of d, a and b could not be ended; the next start ends them: database is locked"},
      {"one refused by itself", {failed("no", Blame::kWork)},
       {judged(Verdict::kStored), judged(Verdict::kRefused, "no"), judged(Verdict::kStored)},
       {"store d,a,b", "judge d", "judge a", "judge b"}, stored_line("d") + dropped_line("a", "no") + stored_line("b"),
       "the session of a could not be ended; the next start ends it: the end of a's session was refused: no"},
      {"two refused: the first is named", {failed("no", Blame::kWork)},
       {judged(Verdict::kRefused, "first"), judged(Verdict::kStored), judged(Verdict::kRefused, "second")},
       {"store d,a,b", "judge d", "judge a", "judge b"},
       dropped_line("d", "first") + stored_line("a") + dropped_line("b", "second"),
       "the sessions of d and b could not be ended; the next start ends them: the end of d's session was refused: "
       "first"},
      {"the disk fails after one is refused", {failed("no", Blame::kWork)},
       {judged(Verdict::kRefused, "no"), judged(Verdict::kDatabaseFails, "disk I/O error")},
       {"store d,a,b", "judge d", "judge a"},
       dropped_line("d", "no") + "Disconnected flight stop of a" + left + "Disconnected flight stop of b" + left,
       "the sessions of d, a and b could not be ended; the next start ends them: the end of d's session was "
       "refused: no; disk I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // d's end was dropped while serving; a's is kept; b's session is still open at the stop. So
    // was e's end dropped, but e came back.
    KeptEnds ends;
    ScriptedTransactions transactions;
    ::testing::internal::CaptureStderr();
    for (const char* pilot : {"d", "e"}) {
      ends.add(pilot, kAt);
      transactions.stores = {failed("no", Blame::kWork)};
      transactions.judgements = {judged(Verdict::kRefused, "no")};
      ends.try_own(transactions);
    }
    ends.returned("e");
    ends.add("a", kAt + 1);
    transactions.stores = {failed("disk I/O error", Blame::kDatabase)};
    ends.try_own(transactions);
    ends.add("b", kAt + 2);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(pilots_of(ends), (std::vector<std::string>{"a", "b"}));

    transactions.calls.clear();
    transactions.stores = c.stores;
    transactions.judgements = c.judgements;
    ::testing::internal::CaptureStderr();
    const brevane_protocol::Status status = ends.settle_at_stop(transactions);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said);
    EXPECT_EQ(transactions.calls, c.calls);
    EXPECT_EQ(status.ok() ? "" : status.error().message(), c.status);
    EXPECT_TRUE(ends.empty());
    // Nothing is left for a later stop.
    transactions.calls.clear();
    EXPECT_TRUE(ends.settle_at_stop(transactions).ok());
    EXPECT_TRUE(transactions.calls.empty());
  }
}

// From standard error alone, an operator tells whose end met a failure, and whether it was in the
// end stored or dropped: five ends kept through a failing disk, then stored; one refused by
// itself beside one stored by its judgement.
TEST(KeptEndsTest, WhatBecomesOfEachEndWhoseStoreFailedIsSaidWithItsPilot) {
  const std::string disk = "Could not persist disconnected flight stop: disk I/O error\n";
  KeptEnds ends;
  ScriptedTransactions transactions;
  std::string said;
  ::testing::internal::CaptureStderr();
  for (const char* pilot : {"p1", "p2", "p3", "p4", "p5"}) {
    ends.add(pilot, kAt);
    transactions.stores.push_back(failed("disk I/O error", Blame::kDatabase));
    ends.try_own(transactions);
    said += disk + kept_line(pilot);
  }
  // A later session's end with no pilot of its own tries nothing and says nothing.
  ends.try_own(transactions);
  EXPECT_EQ(transactions.calls.size(), 5u);
  ends.stored();
  for (const char* pilot : {"p1", "p2", "p3", "p4", "p5"}) said += stored_line(pilot);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), said);
  EXPECT_TRUE(ends.empty());

  // Two leave together; their own try is refused, and each is judged by itself.
  ends.add("good", kAt);
  ends.add("bad", kAt);
  transactions.stores = {failed("the end is refused", Blame::kWork)};
  transactions.judgements = {judged(Verdict::kStored), judged(Verdict::kRefused, "the end is refused")};
  ::testing::internal::CaptureStderr();
  ends.try_own(transactions);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Could not persist disconnected flight stop: the end is refused\n" + stored_line("good") +
                dropped_line("bad", "the end is refused"));
  EXPECT_TRUE(ends.empty());

  // An end stored by the transaction that carried it, its store never failed, says nothing.
  ends.add("quiet", kAt);
  ::testing::internal::CaptureStderr();
  ends.stored();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace brevane_server
