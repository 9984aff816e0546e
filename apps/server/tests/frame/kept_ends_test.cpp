// The rule that keeps or drops a pilot's end whose store failed, on trials whose outcomes the
// test scripts: which tries it makes, which ends it keeps, stores or drops, and what it says.
// The same rule on the real database is in server_test.cpp's leavers table.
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

// Transactions that answer as scripted, in order, and note each call: "store a,b" or "judge a". An
// unscripted call stores.
class ScriptedTransactions final : public EndTransactions {
 public:
  std::deque<StoreOutcome> stores;
  std::deque<Judgement> judgements;
  std::vector<std::string> calls;

  StoreOutcome store_alone(std::span<const KeptEnd> ends) override {
    std::string call = "store ";
    for (const KeptEnd& end : ends) call += (&end == ends.data() ? "" : ",") + end.pilot;
    calls.push_back(call);
    return next(stores, StoreOutcome{});
  }
  Judgement judge(const KeptEnd& end) override {
    calls.push_back("judge " + end.pilot);
    return next(judgements, Judgement{});
  }
  // The count of other programs' commits now.
  std::int64_t version = 7;
  bool unchanged_since(std::int64_t seen) override {
    calls.push_back("unchanged?");
    return seen == version;
  }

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

// A transaction that carried three ends failed: what the rule tries, keeps, drops and says.
TEST(KeptEndsTest, OnlyAnEndRefusedByItselfOnADatabaseThatTakesWritesIsDropped) {
  struct Case {
    const char* name;
    Blame failure;  // of the transaction that carried them
    std::deque<StoreOutcome> stores;
    std::deque<Judgement> judgements;
    std::vector<std::string> calls;
    std::vector<std::string> still_kept;
    std::string said;
  };
  const std::vector<std::string> all = {"a", "b", "c"};
  const Case cases[] = {
      {"another program's lock", Blame::kLock, {}, {}, {}, all, ""},
      {"a disk that fails or is full", Blame::kDatabase, {}, {}, {}, all, ""},
      {"the work's own refusal; the ends alone are stored", Blame::kWork, {}, {}, {"store a,b,c"}, {}, ""},
      {"the ends alone meet the disk", Blame::kWork, {failed("disk I/O error", Blame::kDatabase)}, {},
       {"store a,b,c"}, all, ""},
      {"the ends alone meet a lock", Blame::kWork, {failed("database is locked", Blame::kLock)}, {},
       {"store a,b,c"}, all, ""},
      {"one refused by itself between two that are not", Blame::kWork, {failed("no", Blame::kWork)},
       {judged(Verdict::kStored), judged(Verdict::kRefused, "no"), judged(Verdict::kStored)},
       {"store a,b,c", "judge a", "judge b", "judge c"}, {}, dropped_line("b", "no")},
      {"the first refused by itself does not take those after it along", Blame::kWork,
       {failed("no", Blame::kWork)}, {judged(Verdict::kRefused, "no")},
       {"store a,b,c", "judge a", "judge b", "judge c"}, {}, dropped_line("a", "no")},
      {"the database fails while they are judged: that end and those after it are kept", Blame::kWork,
       {failed("no", Blame::kWork)}, {judged(Verdict::kRefused, "no"), judged(Verdict::kDatabaseFails, "disk I/O error")},
       {"store a,b,c", "judge a", "judge b"}, {"b", "c"}, dropped_line("a", "no")},
      {"the stored world fails the first judgement", Blame::kWork, {failed("asteroid reserve mismatch", Blame::kWork)},
       {judged(Verdict::kDatabaseFails, "asteroid reserve mismatch")}, {"store a,b,c", "judge a"}, all, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptEnds ends = three_kept();
    ScriptedTransactions trials;
    trials.stores = c.stores;
    trials.judgements = c.judgements;
    ::testing::internal::CaptureStderr();
    const bool none_kept = ends.settle(c.failure, trials);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said);
    EXPECT_EQ(trials.calls, c.calls);
    EXPECT_EQ(pilots_of(ends), c.still_kept);
    EXPECT_EQ(none_kept, c.still_kept.empty());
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
       [](KeptEnds& ends, ScriptedTransactions& trials) {
         trials.stores = {failed("disk I/O error", Blame::kDatabase)};
         EXPECT_FALSE(ends.settle(Blame::kWork, trials));
       }},
      {"a judgement meets the disk",
       [](KeptEnds& ends, ScriptedTransactions& trials) {
         trials.stores = {failed("no", Blame::kWork)};
         trials.judgements = {judged(Verdict::kDatabaseFails, "disk I/O error")};
         EXPECT_FALSE(ends.settle(Blame::kWork, trials));
       }},
      {"a judgement meets a lock",
       [](KeptEnds& ends, ScriptedTransactions& trials) {
         trials.stores = {failed("no", Blame::kWork)};
         trials.judgements = {judged(Verdict::kDatabaseFails, "database is locked")};
         EXPECT_FALSE(ends.settle(Blame::kWork, trials));
       }},
      {"a session's own try meets the disk",
       [](KeptEnds& ends, ScriptedTransactions& trials) {
         trials.stores = {failed("disk I/O error", Blame::kDatabase)};
         ::testing::internal::CaptureStderr();
         ends.try_own(trials);
         (void)::testing::internal::GetCapturedStderr();
       }},
  };
  for (const Found& way : ways) {
    SCOPED_TRACE(way.how);
    KeptEnds ends = three_kept();
    ScriptedTransactions trials;
    way.find(ends, trials);
    ASSERT_EQ(pilots_of(ends), (std::vector<std::string>{"a", "b", "c"}));
    // The next transaction fails for the work's reason: one of them is refused by itself.
    trials.calls.clear();
    trials.stores = {failed("no", Blame::kWork)};
    trials.judgements = {judged(Verdict::kStored), judged(Verdict::kRefused, "no"), judged(Verdict::kStored)};
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(ends.settle(Blame::kWork, trials)) << "the failed work may not run again without them";
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(trials.calls, (std::vector<std::string>{"store a,b,c", "judge a", "judge b", "judge c"}));
    EXPECT_TRUE(ends.empty());
  }
}

// A judgement that found the stored world itself refused (another program's trigger refuses
// every write of it, or left it invalid) stands while nothing is committed: a failed transaction
// tries the ends no more, and a session's own try stores them alone but judges none. Another
// program's commit ends it, as does one of ours, and the stop judges the ends whatever it found.
TEST(KeptEndsTest, AStoredWorldFoundRefusedIsNotTriedAgainUntilSomethingIsCommitted) {
  const auto refused_world = [] {
    Judgement judged = Judgement::database_fails(Error("every write is refused"));
    judged.world_refused_at = 7;
    return judged;
  };
  const auto find = [&](KeptEnds& ends, ScriptedTransactions& trials) {
    trials.calls.clear();
    trials.version = 7;
    trials.stores = {failed("every write is refused", Blame::kWork)};
    trials.judgements = {refused_world()};
    EXPECT_FALSE(ends.settle(Blame::kWork, trials));
    EXPECT_EQ(trials.calls, (std::vector<std::string>{"store a,b,c", "judge a"}));
    trials.calls.clear();
  };
  KeptEnds ends = three_kept();
  ScriptedTransactions trials;
  find(ends, trials);
  EXPECT_FALSE(ends.settle(Blame::kWork, trials));
  EXPECT_EQ(trials.calls, (std::vector<std::string>{"unchanged?"})) << "tried again with nothing committed";
  // A failure of the database's own asks nothing.
  EXPECT_FALSE(ends.settle(Blame::kDatabase, trials));
  EXPECT_EQ(trials.calls.size(), 1u);
  ends.add("d", kAt);
  trials.calls.clear();
  trials.stores = {failed("every write is refused", Blame::kWork)};
  ::testing::internal::CaptureStderr();
  ends.try_own(trials);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Could not persist disconnected flight stop: every write is refused\n" + kept_line("a") + kept_line("b") +
                kept_line("c") + kept_line("d"));
  EXPECT_EQ(trials.calls, (std::vector<std::string>{"store a,b,c,d", "unchanged?"}));

  // Another program commits (the trigger dropped): the next failed transaction tries them.
  trials.version = 8;
  trials.calls.clear();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ends.settle(Blame::kWork, trials));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(trials.calls, (std::vector<std::string>{"unchanged?", "store a,b,c,d"}));

  // A commit of ours (which leaves the count as it was) ends it too.
  ends = three_kept();
  find(ends, trials);
  ::testing::internal::CaptureStderr();
  ends.stored();
  (void)::testing::internal::GetCapturedStderr();
  ends.add("e", kAt);
  trials.stores = {failed("no", Blame::kWork)};
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ends.settle(Blame::kWork, trials));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(trials.calls, (std::vector<std::string>{"store e", "judge e"}));

  // The stop judges them whatever was found.
  ends = three_kept();
  find(ends, trials);
  trials.stores = {failed("every write is refused", Blame::kWork)};
  trials.judgements = {refused_world()};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ends.settle_at_stop(trials).ok());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(trials.calls, (std::vector<std::string>{"store a,b,c", "judge a"}));
  // And leaves nothing found for ends after it, which the count could not tell from ours.
  ends.add("f", kAt);
  trials.calls.clear();
  trials.stores = {failed("no", Blame::kWork)};
  EXPECT_TRUE(ends.settle(Blame::kWork, trials));
  EXPECT_EQ(trials.calls, (std::vector<std::string>{"store f", "judge f"}));
}

// The stop stores every end it can: those kept, those dropped while serving (tried once more,
// first, unless their pilot came back), and the sessions still open. Refused for the work's
// reason, each is judged by itself; what it cannot store is named, each end's fate said, and the
// first end dropped named in what it returns.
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
       "database is locked"},
      {"one refused by itself", {failed("no", Blame::kWork)},
       {judged(Verdict::kStored), judged(Verdict::kRefused, "no"), judged(Verdict::kStored)},
       {"store d,a,b", "judge d", "judge a", "judge b"}, stored_line("d") + dropped_line("a", "no") + stored_line("b"),
       "the end of a's session was refused: no"},
      {"two refused: the first is named", {failed("no", Blame::kWork)},
       {judged(Verdict::kRefused, "first"), judged(Verdict::kStored), judged(Verdict::kRefused, "second")},
       {"store d,a,b", "judge d", "judge a", "judge b"},
       dropped_line("d", "first") + stored_line("a") + dropped_line("b", "second"),
       "the end of d's session was refused: first"},
      {"the disk fails after one is refused", {failed("no", Blame::kWork)},
       {judged(Verdict::kRefused, "no"), judged(Verdict::kDatabaseFails, "disk I/O error")},
       {"store d,a,b", "judge d", "judge a"},
       dropped_line("d", "no") + "Disconnected flight stop of a" + left + "Disconnected flight stop of b" + left,
       "the end of d's session was refused: no; disk I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // d's end was dropped while serving; a's is kept; b's session is still open at the stop. So
    // was e's end dropped, but e came back.
    KeptEnds ends;
    ScriptedTransactions trials;
    ::testing::internal::CaptureStderr();
    for (const char* pilot : {"d", "e"}) {
      ends.add(pilot, kAt);
      trials.stores = {failed("no", Blame::kWork)};
      trials.judgements = {judged(Verdict::kRefused, "no")};
      ends.try_own(trials);
    }
    ends.returned("e");
    ends.add("a", kAt + 1);
    trials.stores = {failed("disk I/O error", Blame::kDatabase)};
    ends.try_own(trials);
    ends.add("b", kAt + 2, true);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(pilots_of(ends), (std::vector<std::string>{"a", "b"}));

    trials.calls.clear();
    trials.stores = c.stores;
    trials.judgements = c.judgements;
    ::testing::internal::CaptureStderr();
    const brevane_protocol::Status status = ends.settle_at_stop(trials);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said);
    EXPECT_EQ(trials.calls, c.calls);
    EXPECT_EQ(status.ok() ? "" : status.error().message(), c.status);
    EXPECT_TRUE(ends.empty());
    // Nothing is left for a later stop.
    trials.calls.clear();
    EXPECT_TRUE(ends.settle_at_stop(trials).ok());
    EXPECT_TRUE(trials.calls.empty());
  }
}

// From standard error alone, an operator tells whose end met a failure, and whether it was in the
// end stored or dropped: five ends kept through a failing disk, then stored; one refused by
// itself beside one stored by its judgement.
TEST(KeptEndsTest, WhatBecomesOfEachEndWhoseStoreFailedIsSaidWithItsPilot) {
  const std::string disk = "Could not persist disconnected flight stop: disk I/O error\n";
  KeptEnds ends;
  ScriptedTransactions trials;
  std::string said;
  ::testing::internal::CaptureStderr();
  for (const char* pilot : {"p1", "p2", "p3", "p4", "p5"}) {
    ends.add(pilot, kAt);
    trials.stores.push_back(failed("disk I/O error", Blame::kDatabase));
    ends.try_own(trials);
    said += disk + kept_line(pilot);
  }
  // A later session's end with no pilot of its own tries nothing and says nothing.
  ends.try_own(trials);
  EXPECT_EQ(trials.calls.size(), 5u);
  ends.stored();
  for (const char* pilot : {"p1", "p2", "p3", "p4", "p5"}) said += stored_line(pilot);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), said);
  EXPECT_TRUE(ends.empty());

  // Two leave together; their own try is refused, and each is judged by itself.
  ends.add("good", kAt);
  ends.add("bad", kAt);
  trials.stores = {failed("the end is refused", Blame::kWork)};
  trials.judgements = {judged(Verdict::kStored), judged(Verdict::kRefused, "the end is refused")};
  ::testing::internal::CaptureStderr();
  ends.try_own(trials);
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
