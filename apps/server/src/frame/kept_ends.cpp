#include "frame/kept_ends.hpp"

#include <cstdio>

#include <algorithm>
#include <utility>

namespace brevane_server {

using brevane_protocol::Error;
using brevane_protocol::ok_status;
using brevane_protocol::Status;

namespace {

// The words a session's end that could not be stored has always printed; operators' filters
// may know them.
void say_not_stored(const Status& why) {
  std::fprintf(stderr, "Could not persist disconnected flight stop: %s\n", why.error().message().c_str());
}

void say_kept(const KeptEnd& end) {
  std::fprintf(stderr, "Disconnected flight stop of %s kept, to be stored by the next transaction on the world\n",
               end.pilot.c_str());
}

// Only an end whose failure was said: the others were stored as ends always are, unremarked.
void say_stored_if_failure_said(const KeptEnd& end) {
  if (end.said != KeptEnd::Said::kNothing) std::fprintf(stderr, "Disconnected flight stop of %s stored\n", end.pilot.c_str());
}

void say_dropped(const KeptEnd& end, const std::string& why) {
  std::fprintf(stderr, "Disconnected flight stop of %s dropped, refused by itself: %s\n", end.pilot.c_str(),
               why.c_str());
}

void say_left_to_the_next_start(const KeptEnd& end) {
  std::fprintf(stderr, "Disconnected flight stop of %s left to the next start\n", end.pilot.c_str());
}

void mark_failure_said(std::vector<KeptEnd>& ends) {
  for (KeptEnd& end : ends) {
    if (end.said == KeptEnd::Said::kNothing) end.said = KeptEnd::Said::kFailure;
  }
}

}  // namespace

void KeptEnds::returned(const std::string& pilot) {
  std::erase_if(dropped_, [&](const Dropped& dropped) { return dropped.end.pilot == pilot; });
}

void KeptEnds::stored() {
  for (const KeptEnd& end : ends_) say_stored_if_failure_said(end);
  ends_.clear();
  world_refused_at_.reset();
}

void KeptEnds::try_own(EndTransactions& transactions) {
  // Ends whose store failed already are kept for whatever gets the world next.
  const bool untried = std::any_of(ends_.begin(), ends_.end(),
                                   [](const KeptEnd& end) { return end.said == KeptEnd::Said::kNothing; });
  if (!untried) return;
  StoreOutcome tried = transactions.store_alone(ends_);
  if (tried.status.ok()) {
    stored();
    return;
  }
  say_not_stored(tried.status);
  mark_failure_said(ends_);
  // The try was rule 2 already.
  if (tried.blame == Blame::kWork && !world_still_refused(transactions)) (void)judge_each(transactions);
  for (KeptEnd& end : ends_) {
    if (end.said != KeptEnd::Said::kFailure) continue;
    say_kept(end);
    end.said = KeptEnd::Said::kFate;
  }
}

bool KeptEnds::settle(Blame blame, EndTransactions& transactions) {
  if (ends_.empty()) return true;
  if (blame != Blame::kWork || world_still_refused(transactions)) return false;
  StoreOutcome alone = transactions.store_alone(ends_);
  if (alone.status.ok()) {
    stored();
    return true;
  }
  if (alone.blame != Blame::kWork) return false;
  return judge_each(transactions).ok();
}

Status KeptEnds::settle_at_stop(EndTransactions& transactions) {
  // Dropped before any end still kept: they ended first.
  std::vector<KeptEnd> ends;
  for (Dropped& dropped : dropped_) ends.push_back(std::move(dropped.end));
  dropped_.clear();
  ends.insert(ends.end(), std::make_move_iterator(ends_.begin()), std::make_move_iterator(ends_.end()));
  ends_ = std::move(ends);
  if (ends_.empty()) return ok_status();
  StoreOutcome all = transactions.store_alone(ends_);
  if (all.status.ok()) {
    stored();
    return ok_status();
  }
  // Each end met the failure: its fate is said, though the stop's last line carries the reason.
  // Whatever a judgement found before, the stop judges them.
  mark_failure_said(ends_);
  Status left = std::move(all.status);
  if (all.blame == Blame::kWork) left = judge_each(transactions);
  for (const KeptEnd& end : ends_) say_left_to_the_next_start(end);
  ends_.clear();
  world_refused_at_.reset();
  // Only those dropped here: the first is named.
  std::vector<Dropped> dropped = std::move(dropped_);
  dropped_.clear();
  if (dropped.empty()) return left;
  std::string why = "the end of " + dropped.front().end.pilot + "'s session was refused: " + dropped.front().why;
  if (!left.ok()) why += "; " + left.error().message();
  return Error(why);
}

Status KeptEnds::judge_each(EndTransactions& transactions) {
  world_refused_at_.reset();
  while (!ends_.empty()) {
    Judgement judged = transactions.judge(ends_.front());
    if (judged.verdict == Judgement::Verdict::kDatabaseFails) {
      world_refused_at_ = judged.world_refused_at;
      return judged.status;
    }
    KeptEnd end = std::move(ends_.front());
    ends_.erase(ends_.begin());
    if (judged.verdict == Judgement::Verdict::kStored) {
      say_stored_if_failure_said(end);
      continue;
    }
    std::string why = judged.status.error().message();
    say_dropped(end, why);
    end.said = KeptEnd::Said::kFate;
    dropped_.push_back(Dropped{std::move(end), std::move(why)});
  }
  return ok_status();
}

bool KeptEnds::world_still_refused(EndTransactions& transactions) {
  if (!world_refused_at_) return false;
  if (transactions.unchanged_since(*world_refused_at_)) return true;
  world_refused_at_.reset();
  return false;
}

}  // namespace brevane_server
