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
    if (end.said == KeptEnd::Said::kNothing) end.said = KeptEnd::Said::kFailureThisTry;
  }
}

// "a", "a and b", "a, b and c".
std::string names_of(const std::vector<std::string>& pilots) {
  std::string names;
  for (std::size_t i = 0; i < pilots.size(); ++i) {
    if (i != 0) names += i + 1 == pilots.size() ? " and " : ", ";
    names += pilots[i];
  }
  return names;
}

// The stop's word for the sessions whose ends it could not store, and why.
Error not_ended(const std::vector<std::string>& pilots, const std::string& why) {
  const bool one = pilots.size() == 1;
  return Error(std::string(one ? "the session of " : "the sessions of ") + names_of(pilots) +
               " could not be ended; the next start ends " + (one ? "it: " : "them: ") + why);
}

}  // namespace

void KeptEnds::returned(const std::string& pilot) {
  std::erase_if(dropped_, [&](const Dropped& dropped) { return dropped.end.pilot == pilot; });
}

void KeptEnds::stored() {
  for (const KeptEnd& end : ends_) say_stored_if_failure_said(end);
  ends_.clear();
  refused_world_.reset();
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
  if (tried.blame == Blame::kWork && !world_still_refused(tried.status.error(), transactions)) {
    (void)judge_each(transactions);
  }
  for (KeptEnd& end : ends_) {
    if (end.said != KeptEnd::Said::kFailureThisTry) continue;
    say_kept(end);
    end.said = KeptEnd::Said::kKeptOrDropped;
  }
}

Status KeptEnds::settle(Error failed, Blame blame, EndTransactions& transactions) {
  if (ends_.empty()) return ok_status();
  if (blame != Blame::kWork) return failed;
  if (std::optional<Error> refused = world_still_refused(failed, transactions)) return std::move(*refused);
  StoreOutcome alone = transactions.store_alone(ends_);
  if (alone.status.ok()) {
    stored();
    return ok_status();
  }
  if (alone.blame != Blame::kWork) return alone.status;
  return judge_each(transactions);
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
  // Only those dropped here, in the order their sessions ended, and then those left.
  std::vector<std::string> pilots;
  for (const Dropped& dropped : dropped_) pilots.push_back(dropped.end.pilot);
  for (const KeptEnd& end : ends_) {
    say_left_to_the_next_start(end);
    pilots.push_back(end.pilot);
  }
  ends_.clear();
  refused_world_.reset();
  std::vector<Dropped> dropped = std::move(dropped_);
  dropped_.clear();
  if (dropped.empty()) return left.ok() ? ok_status() : not_ended(pilots, left.error().message());
  // The first dropped is named.
  std::string why = "the end of " + dropped.front().end.pilot + "'s session was refused: " + dropped.front().why;
  if (!left.ok()) why += "; " + left.error().message();
  return not_ended(pilots, why);
}

Status KeptEnds::judge_each(EndTransactions& transactions) {
  refused_world_.reset();
  while (!ends_.empty()) {
    Judgement judged = transactions.judge(ends_);
    if (judged.verdict == Judgement::Verdict::kDatabaseFails) {
      refused_world_ = judged.refused_world;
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
    end.said = KeptEnd::Said::kKeptOrDropped;
    dropped_.push_back(Dropped{std::move(end), std::move(why)});
  }
  return ok_status();
}

std::optional<Error> KeptEnds::world_still_refused(const Error& failed, EndTransactions& transactions) {
  if (!refused_world_) return std::nullopt;
  if (refused_world_->found == RefusedWorld::Found::kUnreadable) {
    if (transactions.unchanged_since(refused_world_->commits_seen)) return failed;
    refused_world_.reset();
    return std::nullopt;
  }
  StoreOutcome written = transactions.write_world_back();
  if (written.status.ok()) {
    refused_world_.reset();
    return std::nullopt;
  }
  // Refused still, or the database failing: either way what stops the work now.
  return std::move(written.status).error();
}

}  // namespace brevane_server
