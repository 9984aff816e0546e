/*
 * Pins the JSON form of ResourceJob and its phase enum: the canonical object the writer emits, the
 * object and eleven-element array shapes the reader accepts, and the refusal messages. job_with
 * derives variant texts from kMiningJob by editing one member, so each case differs from the
 * canonical job in that member alone. mining_job() gives the value the canonical text stands for.
 * Round trips require equal values and identical rewritten bytes.
 */
#include "job_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevane_protocol {
namespace {

// Canonical text of mining_job(), with members in the order the writer emits them.
const char kMiningJob[] =
    R"({"controller":"ore_baron","id":4,"pilot":"deckhand_2","target_units":5000,"mined_units":1200,)"
    R"("stored_units":1000,"target_id":37,"phase":"mining",)"
    R"("message":"Mining with fixed-yield turrets and assigned drones","started_at_ms":5000,"updated_at_ms":65000})";

ResourceJob mining_job() {
  ResourceJob job;
  job.controller = "ore_baron";
  job.id = 4;
  job.pilot = "deckhand_2";
  job.target_units = 5000;
  job.mined_units = 1200;
  job.stored_units = 1000;
  job.target_id = 37;
  job.phase = ResourceJobPhase::mining;
  job.message = "Mining with fixed-yield turrets and assigned drones";
  job.started_at_ms = 5000;
  job.updated_at_ms = 65000;
  return job;
}

// The canonical job with `member`'s value replaced, or the member left out when value is null.
std::string job_with(const std::string& member, const char* value) {
  // member must be present in kMiningJob. The leading quote in key keeps "id" from matching inside
  // "target_id".
  std::string text = kMiningJob;
  const std::string key = "\"" + member + "\":";
  const std::size_t start = text.find(key);
  // Searching for a comma followed by a quote finds the start of the next member, since no value
  // in kMiningJob contains that pair.
  std::size_t end = text.find(",\"", start);      // the comma after the member
  if (end == std::string::npos) end = text.size() - 1;  // or the closing brace
  if (value != nullptr) {
    // Only the text between the colon and the following comma or brace is swapped, so a value may
    // carry extra members, as the extra and duplicate cases do.
    text.replace(start + key.size(), end - (start + key.size()), value);
  } else if (end == text.size() - 1) {
    // For the last member, the comma before it must go too. For updated_at_ms, erasing end - start
    // + 1 bytes from start - 1 removes that comma and the member and stops just before the closing
    // brace.
    text.erase(start - 1, end - start + 1);
  } else {
    // Otherwise the key, the value and the trailing comma go, leaving the next member's opening
    // quote in place.
    text.erase(start, end - start + 1);
  }
  return text;
}

TEST(ResourceJobTest, WritesTheCanonicalObject) {
  EXPECT_EQ(to_json(mining_job()), kMiningJob);
  ResourceJob fresh = mining_job();
  // A cleared target_id is written as null rather than left out, and the phase is written as its
  // snake_case name.
  fresh.target_id.reset();
  fresh.phase = ResourceJobPhase::returning_to_station;
  EXPECT_EQ(to_json(fresh),
            R"({"controller":"ore_baron","id":4,"pilot":"deckhand_2","target_units":5000,"mined_units":1200,)"
            R"("stored_units":1000,"target_id":null,"phase":"returning_to_station",)"
            R"("message":"Mining with fixed-yield turrets and assigned drones","started_at_ms":5000,)"
            R"("updated_at_ms":65000})");
  CappedBuffer sink;
  ASSERT_TRUE(write_resource_job_json(sink, mining_job()).ok());
  EXPECT_EQ(sink.data(), kMiningJob);
  // The phase writer on its own emits just the quoted name.
  CappedBuffer phase_sink;
  ASSERT_TRUE(write_resource_job_phase_json(phase_sink, ResourceJobPhase::travel_to_belt).ok());
  EXPECT_EQ(phase_sink.data(), R"("travel_to_belt")");
}

TEST(ResourceJobTest, AcceptedDocuments) {
  // target_id may be absent, null or a number. The phase also reads as a single-key object whose
  // value is null, with whitespace allowed. Unknown members are skipped even when repeated, while
  // repeats of known members are refused in the next test.
  const struct {
    std::string text;
    std::optional<std::uint64_t> target_id;
    ResourceJobPhase phase;
  } cases[] = {
      {kMiningJob, 37, ResourceJobPhase::mining},
      {job_with("target_id", nullptr), std::nullopt, ResourceJobPhase::mining},
      {job_with("target_id", "null"), std::nullopt, ResourceJobPhase::mining},
      {job_with("target_id", "17"), 17, ResourceJobPhase::mining},
      {job_with("phase", R"({"completed":null})"), 37, ResourceJobPhase::completed},
      {job_with("phase", R"( { "blocked" : null } )"), 37, ResourceJobPhase::blocked},
      {job_with("target_units", R"(5000,"extra":{"a":[1,2]},"extra":7)"), 37, ResourceJobPhase::mining},
      {R"(["ore_baron",4,"deckhand_2",5000,1200,1000,37,"mining",)"
       R"("Mining with fixed-yield turrets and assigned drones",5000,65000])",
       37, ResourceJobPhase::mining},
      {R"(["ore_baron",4,"deckhand_2",5000,1200,1000,null,"mining",)"
       R"("Mining with fixed-yield turrets and assigned drones",5000,65000])",
       std::nullopt, ResourceJobPhase::mining},
  };
  for (const auto& c : cases) {
    auto r = read_document<ResourceJob>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    ResourceJob expected = mining_job();
    expected.target_id = c.target_id;
    expected.phase = c.phase;
    // Each case differs from mining_job() only in target_id and phase.
    EXPECT_EQ(*r, expected) << c.text;
  }
  // Zero id and zero target are left to the server's validation.
  auto zeros = read_document<ResourceJob>(job_with("id", "0"));
  ASSERT_TRUE(zeros.ok());
  EXPECT_EQ(zeros->id, 0u);
  auto zero_target = read_document<ResourceJob>(job_with("target_units", "0"));
  ASSERT_TRUE(zero_target.ok());
  EXPECT_EQ(zero_target->target_units, 0u);
}

TEST(ResourceJobTest, RefusedDocuments) {
  // Phases are checked strictly: names are case-sensitive, numbers and null are refused, an empty
  // object names no variant, a unit variant's value must be null, and a second key is refused.
  // ResourceJob has no defaulted members, so an array's invalid length is simply the number of
  // elements given.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {job_with("target_id", "-1"), "invalid value: integer `-1`, expected a 64-bit unsigned integer"},
      {job_with("target_id", R"("17")"), "invalid type: string \"17\", expected a 64-bit unsigned integer"},
      {job_with("message", nullptr), "missing field `message`"},
      {job_with("updated_at_ms", nullptr), "missing field `updated_at_ms`"},
      {R"({"id":4,"pilot":"p","target_units":1,"mined_units":0,"stored_units":0,"phase":"mining",)"
       R"("message":"m","started_at_ms":0})",
       "missing field `controller`"},
      {R"({})", "missing field `controller`"},
      {job_with("phase", R"("Completed")"), "unknown variant `Completed`, expected one of `undocking`, "
                                            "`travel_to_belt`, `acquiring_target`, `mining`, "
                                            "`returning_to_station`, `docking`, `depositing`, `completed`, "
                                            "`blocked`, `cancelled`"},
      {job_with("phase", "7"), "invalid type: integer `7`, expected enum"},
      {job_with("phase", "{}"), "expected value"},
      {job_with("phase", R"({"completed":{}})"), "invalid type: map, expected unit variant"},
      {job_with("phase", R"({"completed":null,"blocked":null})"), "expected `}`"},
      {job_with("phase", "null"), "invalid type: null, expected enum"},
      {job_with("id", R"(4,"id":4)"), "duplicate field `id`"},
      {R"(["ore_baron",4,"deckhand_2",5000,1200,1000,37,"mining","m",5000])",
       "invalid length 10, expected struct ResourceJob with 11 elements"},
      {R"(["ore_baron",4,"deckhand_2",5000,1200,1000])",
       "invalid length 6, expected struct ResourceJob with 11 elements"},
      {R"(["ore_baron",4,"deckhand_2",5000,1200,1000,37,"mining","m",5000,6000,1])", "trailing characters"},
      {R"("job")", "invalid type: string \"job\", expected struct ResourceJob"},
  };
  for (const auto& c : cases) {
    auto r = read_document<ResourceJob>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Only the start of each message is compared, since the reader appends the position of the
    // error.
    EXPECT_EQ(r.error().message().substr(0, std::string(c.message).size()), c.message) << c.text;
  }
}

TEST(ResourceJobPhaseTest, EveryPhaseRoundTripsAndOnlyTheLastThreeAreFinal) {
  // Casting each index to the enum relies on the phases being numbered from 0 in the order of
  // RESOURCE_JOB_PHASE_NAMES. The variant list in the refusal message puts completed, blocked and
  // cancelled at 7 to 9.
  for (std::size_t i = 0; i < RESOURCE_JOB_PHASE_COUNT; ++i) {
    const auto phase = static_cast<ResourceJobPhase>(i);
    const std::string text = "\"" + std::string(RESOURCE_JOB_PHASE_NAMES[i]) + "\"";
    EXPECT_EQ(to_json(phase), text);
    JsonReader r(text);
    auto back = read_resource_job_phase_json(r);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, phase);
    EXPECT_EQ(is_final_phase(phase), i >= 7) << text;
  }
  EXPECT_EQ(to_json(ResourceJobPhase::returning_to_station), R"("returning_to_station")");
}

TEST(ResourceJobTest, RoundTripsByteForByte) {
  ResourceJob edge = mining_job();
  edge.controller = "ctl";
  edge.pilot = "worker-1";
  edge.id = UINT64_MAX;
  edge.target_id.reset();
  edge.phase = ResourceJobPhase::blocked;
  // The message carries a quote, a backslash, a newline, a tab and a control byte, so escaping on
  // write and unescaping on read are both covered. id and updated_at_ms sit at UINT64_MAX.
  edge.message = "Command rejected: \"insufficient\\ credits\"\n\t\x1f";
  edge.updated_at_ms = UINT64_MAX;
  for (const ResourceJob& job : {mining_job(), edge}) {
    const std::string text = to_json(job);
    JsonReader r(text);
    auto back = read_resource_job_json(r);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
    EXPECT_EQ(*back, job);
    EXPECT_EQ(to_json(*back), text);
  }
  // Inequality is checked too, down to a single differing target_id.
  EXPECT_NE(edge, mining_job());
  ResourceJob other_target = mining_job();
  other_target.target_id = 38;
  EXPECT_NE(other_target, mining_job());
}

}  // namespace
}  // namespace brevane_protocol
