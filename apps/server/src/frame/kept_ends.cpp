#include "frame/kept_ends.hpp"

#include <cstdio>

#include <algorithm>
#include <utility>

namespace brevane_server {

using brevane_protocol::Error;

namespace {

// The words a session's end that could not be stored has always printed; operators' filters
// may know them.
void say_not_stored(const brevane_protocol::Status& why) {
  std::fprintf(stderr, "Could not persist disconnected flight stop: %s\n", why.error().message().c_str());
}

void say_kept(const KeptEnd& end) {
  std::fprintf(stderr, "Disconnected flight stop of %s kept, to be stored by the next transaction on the world\n",
               end.pilot.c_str());
}

void say_stored(const KeptEnd& end) {
  if (end.said != KeptEnd::Said::kNothing) std::fprintf(stderr, "Disconnected flight stop of %s stored\n", end.pilot.c_str());
}

void say_dropped(const KeptEnd& end, const std::string& why) {
  std::fprintf(stderr, "Disconnected flight stop of %s dropped, refused by itself: %s\n", end.pilot.c_str(),
               why.c_str());
}

Settled all_stored() {
  Settled settled;
  settled.none_kept = true;
  return settled;
}

}  // namespace

void KeptEnds::stored() {
  for (const KeptEnd& end : ends_) say_stored(end);
  ends_.clear();
  failing_at_ms_.reset();
}

void KeptEnds::try_own(EndTrials& trials, std::uint64_t now_ms) {
  // Ends whose store failed already are kept for whatever gets the world next.
  const bool untried = std::any_of(ends_.begin(), ends_.end(),
                                   [](const KeptEnd& end) { return end.said == KeptEnd::Said::kNothing; });
  if (!untried) return;
  EndsTried tried = trials.store_alone(ends_);
  if (tried.status.ok()) {
    stored();
    return;
  }
  if (tried.blame == Blame::kDatabase) failing_at_ms_ = now_ms;
  say_not_stored(tried.status);
  for (KeptEnd& end : ends_) {
    if (end.said == KeptEnd::Said::kNothing) end.said = KeptEnd::Said::kFailure;
  }
  // The try was rule 2 already.
  if (tried.blame == Blame::kWork && !found_failing(now_ms)) (void)judge_each(trials, now_ms);
  for (KeptEnd& end : ends_) {
    if (end.said != KeptEnd::Said::kFailure) continue;
    say_kept(end);
    end.said = KeptEnd::Said::kKept;
  }
}

Settled KeptEnds::settle(Blame blame, EndTrials& trials, std::uint64_t now_ms) {
  if (ends_.empty()) return all_stored();
  if (blame != Blame::kWork || found_failing(now_ms)) return {};
  EndsTried alone = trials.store_alone(ends_);
  if (alone.status.ok()) {
    stored();
    return all_stored();
  }
  if (alone.blame != Blame::kWork) {
    if (alone.blame == Blame::kDatabase) failing_at_ms_ = now_ms;
    return {};
  }
  return judge_each(trials, now_ms);
}

Settled KeptEnds::judge_each(EndTrials& trials, std::uint64_t now_ms) {
  Settled settled;
  while (!ends_.empty()) {
    Judgement judged = trials.judge(ends_.front());
    if (judged.verdict == Judgement::Verdict::kDatabaseFails) {
      if (!judged.locked) failing_at_ms_ = now_ms;
      return settled;
    }
    const KeptEnd end = std::move(ends_.front());
    ends_.erase(ends_.begin());
    if (judged.verdict == Judgement::Verdict::kStored) {
      say_stored(end);
      continue;
    }
    const std::string& why = judged.status.error().message();
    say_dropped(end, why);
    if (!settled.dropped) settled.dropped = Error("the end of " + end.pilot + "'s session was refused: " + why);
  }
  failing_at_ms_.reset();
  settled.none_kept = true;
  return settled;
}

bool KeptEnds::found_failing(std::uint64_t now_ms) const {
  return failing_at_ms_ && now_ms >= *failing_at_ms_ && now_ms - *failing_at_ms_ < TRY_AGAIN_AFTER_MS;
}

}  // namespace brevane_server
