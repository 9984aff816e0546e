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

// Trials that answer as scripted, in order, and note each call: "store a,b" or "judge a". An
// unscripted call stores.
class ScriptedTrials final : public EndTrials {
 public:
  std::deque<EndsTried> stores;
  std::deque<Judgement> judgements;
  std::vector<std::string> calls;

  EndsTried store_alone(std::span<const KeptEnd> ends) override {
    std::string call = "store ";
    for (const KeptEnd& end : ends) call += (&end == ends.data() ? "" : ",") + end.pilot;
    calls.push_back(call);
    return next(stores, EndsTried{});
  }
  Judgement judge(const KeptEnd& end) override {
    calls.push_back("judge " + end.pilot);
    return next(judgements, Judgement{});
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

EndsTried failed(const char* why, Blame blame) { return EndsTried{Error(why), blame}; }
Judgement judged(Verdict verdict, const char* why = "") {
  return verdict == Verdict::kStored ? Judgement{verdict, ok_status(), false} : Judgement{verdict, Error(why), false};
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
    std::deque<EndsTried> stores;
    std::deque<Judgement> judgements;
    std::vector<std::string> calls;
    std::vector<std::string> still_kept;
    std::string said;
    bool dropped;
  };
  const std::vector<std::string> all = {"a", "b", "c"};
  const Case cases[] = {
      {"another program's lock", Blame::kLock, {}, {}, {}, all, "", false},
      {"a disk that fails or is full", Blame::kDatabase, {}, {}, {}, all, "", false},
      {"the work's own refusal; the ends alone are stored", Blame::kWork, {}, {}, {"store a,b,c"}, {}, "", false},
      {"the ends alone meet the disk", Blame::kWork, {failed("disk I/O error", Blame::kDatabase)}, {},
       {"store a,b,c"}, all, "", false},
      {"the ends alone meet a lock", Blame::kWork, {failed("database is locked", Blame::kLock)}, {},
       {"store a,b,c"}, all, "", false},
      {"one refused by itself between two that are not", Blame::kWork, {failed("no", Blame::kWork)},
       {judged(Verdict::kStored), judged(Verdict::kRefused, "no"), judged(Verdict::kStored)},
       {"store a,b,c", "judge a", "judge b", "judge c"}, {}, dropped_line("b", "no"), true},
      {"the first refused by itself does not take those after it along", Blame::kWork,
       {failed("no", Blame::kWork)}, {judged(Verdict::kRefused, "no")},
       {"store a,b,c", "judge a", "judge b", "judge c"}, {}, dropped_line("a", "no"), true},
      {"the database fails while they are judged: that end and those after it are kept", Blame::kWork,
       {failed("no", Blame::kWork)}, {judged(Verdict::kRefused, "no"), judged(Verdict::kDatabaseFails, "disk I/O error")},
       {"store a,b,c", "judge a", "judge b"}, {"b", "c"}, dropped_line("a", "no"), true},
      {"the stored world fails the first judgement", Blame::kWork, {failed("asteroid reserve mismatch", Blame::kWork)},
       {judged(Verdict::kDatabaseFails, "asteroid reserve mismatch")}, {"store a,b,c", "judge a"}, all, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptEnds ends = three_kept();
    ScriptedTrials trials;
    trials.stores = c.stores;
    trials.judgements = c.judgements;
    ::testing::internal::CaptureStderr();
    const Settled settled = ends.settle(c.failure, trials, kAt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said);
    EXPECT_EQ(trials.calls, c.calls);
    EXPECT_EQ(pilots_of(ends), c.still_kept);
    EXPECT_EQ(settled.none_kept, c.still_kept.empty());
    EXPECT_EQ(settled.dropped.has_value(), c.dropped);
  }
}

// Once a try of the rule's own has found the database failing (the ends stored alone meet the
// disk, or a judgement finds the stored world broken, or a session's own try meets the disk),
// for a second a failed transaction tries the ends no more: what every transaction would pay
// while the database fails.
TEST(KeptEndsTest, ATryThatFoundTheDatabaseFailingStandsForASecond) {
  struct Found {
    const char* how;
    std::function<void(KeptEnds&, ScriptedTrials&)> find;
    std::size_t calls;
  };
  const Found ways[] = {
      {"the ends stored alone meet the disk",
       [](KeptEnds& ends, ScriptedTrials& trials) {
         trials.stores = {failed("disk I/O error", Blame::kDatabase)};
         EXPECT_FALSE(ends.settle(Blame::kWork, trials, kAt).none_kept);
       },
       1},
      {"a judgement finds the stored world broken",
       [](KeptEnds& ends, ScriptedTrials& trials) {
         trials.stores = {failed("asteroid reserve mismatch", Blame::kWork)};
         trials.judgements = {judged(Verdict::kDatabaseFails, "asteroid reserve mismatch")};
         EXPECT_FALSE(ends.settle(Blame::kWork, trials, kAt).none_kept);
       },
       2},
      {"a session's own try meets the disk",
       [](KeptEnds& ends, ScriptedTrials& trials) {
         trials.stores = {failed("disk I/O error", Blame::kDatabase)};
         ::testing::internal::CaptureStderr();
         ends.try_own(trials, kAt);
         (void)::testing::internal::GetCapturedStderr();
       },
       1},
  };
  for (const Found& way : ways) {
    SCOPED_TRACE(way.how);
    KeptEnds ends = three_kept();
    ScriptedTrials trials;
    way.find(ends, trials);
    ASSERT_EQ(trials.calls.size(), way.calls);
    for (std::uint64_t at : {kAt, kAt + 1, kAt + TRY_AGAIN_AFTER_MS - 1}) {
      EXPECT_FALSE(ends.settle(Blame::kWork, trials, at).none_kept);
      EXPECT_EQ(trials.calls.size(), way.calls) << "tried again " << at - kAt << " ms after";
    }
    EXPECT_TRUE(ends.settle(Blame::kWork, trials, kAt + TRY_AGAIN_AFTER_MS).none_kept) << "not tried after a second";
  }
  // A lock was waited for, and a transaction that got past it shows it gone: no pause after it.
  for (bool own_try : {true, false}) {
    SCOPED_TRACE(own_try ? "a session's own try meets a lock" : "a judgement meets a lock");
    KeptEnds ends = three_kept();
    ScriptedTrials trials;
    if (own_try) {
      trials.stores = {failed("database is locked", Blame::kLock)};
      ::testing::internal::CaptureStderr();
      ends.try_own(trials, kAt);
      (void)::testing::internal::GetCapturedStderr();
    } else {
      trials.stores = {failed("no", Blame::kWork)};
      trials.judgements = {Judgement{Verdict::kDatabaseFails, Error("database is locked"), true}};
      EXPECT_FALSE(ends.settle(Blame::kWork, trials, kAt).none_kept);
    }
    const std::size_t before = trials.calls.size();
    EXPECT_TRUE(ends.settle(Blame::kWork, trials, kAt + 1).none_kept);
    EXPECT_EQ(trials.calls.size(), before + 1);
  }

  KeptEnds ends = three_kept();
  ScriptedTrials trials;
  trials.stores = {failed("asteroid reserve mismatch", Blame::kWork)};
  trials.judgements = {judged(Verdict::kDatabaseFails, "asteroid reserve mismatch")};
  EXPECT_FALSE(ends.settle(Blame::kWork, trials, kAt).none_kept);
  // A session's own try still stores them alone, and keeps them without a judgement; none of
  // them had met its own try yet.
  ends.add("d", kAt + 10);
  trials.stores = {failed("asteroid reserve mismatch", Blame::kWork)};
  ::testing::internal::CaptureStderr();
  ends.try_own(trials, kAt + 10);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Could not persist disconnected flight stop: asteroid reserve mismatch\n" +
                                                          kept_line("a") + kept_line("b") + kept_line("c") +
                                                          kept_line("d"));
  EXPECT_EQ(trials.calls.back(), "store a,b,c,d");

  // Once it has stood its time, or when the clock went back, they are tried again.
  for (std::uint64_t at : {kAt + TRY_AGAIN_AFTER_MS, kAt - 1}) {
    trials.calls.clear();
    trials.stores = {failed("asteroid reserve mismatch", Blame::kWork)};
    trials.judgements = {judged(Verdict::kDatabaseFails, "asteroid reserve mismatch")};
    EXPECT_FALSE(ends.settle(Blame::kWork, trials, at).none_kept);
    EXPECT_EQ(trials.calls, (std::vector<std::string>{"store a,b,c,d", "judge a"})) << at;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ends.settle(Blame::kWork, trials, kAt + 5000).none_kept);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            stored_line("a") + stored_line("b") + stored_line("c") + stored_line("d"));
}

// From standard error alone, an operator tells whose end met a failure, and whether it was in the
// end stored or dropped: five ends kept through a failing disk, then stored; one refused by
// itself beside one stored by its judgement.
TEST(KeptEndsTest, WhatBecomesOfEachEndWhoseStoreFailedIsSaidWithItsPilot) {
  const std::string disk = "Could not persist disconnected flight stop: disk I/O error\n";
  KeptEnds ends;
  ScriptedTrials trials;
  std::string said;
  ::testing::internal::CaptureStderr();
  for (const char* pilot : {"p1", "p2", "p3", "p4", "p5"}) {
    ends.add(pilot, kAt);
    trials.stores.push_back(failed("disk I/O error", Blame::kDatabase));
    ends.try_own(trials, kAt);
    said += disk + kept_line(pilot);
  }
  // A later session's end with no pilot of its own tries nothing and says nothing.
  ends.try_own(trials, kAt);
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
  ends.try_own(trials, kAt);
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
