/*
 * Tests the JSON shapes of PowerState, TargetLock, MiningModule and HangarShip. Each record writes
 * one canonical object with its members in declaration order. It reads that object back in any
 * member order, skipping unknown keys, and it also reads a positional array of the same values.
 * expect_reads lists texts that must parse to a given value, and expect_refusals lists texts that
 * must fail with a given message. Only type and range rules are enforced at read time, so values
 * that break game rules still read here.
 */
#include "ship_state.hpp"

#include <gtest/gtest.h>

#include "refusals.hpp"

#include <string>
#include <vector>

namespace brevane_protocol {
namespace {

// ASSERT_TRUE ends the current test at the first text that fails to read, and it prints the text
// with the reader's message. Later texts in the list are then not checked.
template <class T>
void expect_reads(const std::vector<const char*>& texts, const T& expected) {
  for (const char* text : texts) {
    auto r = read_document<T>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(*r, expected) << text;
  }
}

TEST(PowerStateTest, Shapes) {
  // Members in order: charge_j, capacity_j, regen_w, updated_at_ms, regen_remainder_mj, as the
  // canonical text shows.
  const PowerState power{5, 10, 3, 7, 0};
  const char* canonical = R"({"charge_j":5,"capacity_j":10,"regen_w":3,"updated_at_ms":7,"regen_remainder_mj":0})";
  EXPECT_EQ(to_json(power), canonical);
  expect_reads<PowerState>(
      {
          canonical,
          R"({"regen_remainder_mj":0,"updated_at_ms":7,"regen_w":3,"capacity_j":10,"charge_j":5})",
          R"({"charge_j":5,"note":"x","capacity_j":10,"regen_w":3,"updated_at_ms":7,"regen_remainder_mj":0})",
          R"([5,10,3,7,0])",
      },
      power);
  // A charge above capacity is the server's validation's to refuse.
  expect_reads<PowerState>({R"([18446744073709551615,1,0,0,5000])"}, PowerState{UINT64_MAX, 1, 0, 0, 5000});
  // The array form needs exactly five elements: four reports the length, and six stops at trailing
  // characters. A repeated key is refused rather than the last one winning.
  expect_refusals<PowerState>({
      {R"([5,10,3,7])", "invalid length 4, expected struct PowerState with 5 elements"},
      {R"([5,10,3,7,0,1])", "trailing characters"},
      {R"([5,10,3,7,0,])", "trailing comma"},
      {R"({"charge_j":5,"updated_at_ms":7,"regen_remainder_mj":0})", "missing field `capacity_j`"},
      {R"({"charge_j":5,"charge_j":5,"capacity_j":10,"regen_w":3,"updated_at_ms":7,"regen_remainder_mj":0})",
       "duplicate field `charge_j`"},
      {R"({"charge_j":18446744073709551616,"capacity_j":10,"regen_w":3,"updated_at_ms":7,"regen_remainder_mj":0})",
       "invalid type: floating point `18446744073709551616`"},
      {R"({"charge_j":-1,"capacity_j":10,"regen_w":3,"updated_at_ms":7,"regen_remainder_mj":0})",
       "invalid value: integer `-1`"},
      {R"({"charge_j":1e3,"capacity_j":10,"regen_w":3,"updated_at_ms":7,"regen_remainder_mj":0})",
       "invalid type: floating point `1e3`"},
      {R"(5)", "invalid type: integer `5`, expected struct PowerState"},
  });
}

TEST(TargetLockTest, Shapes) {
  // Members in order: asteroid_id, started_at_ms, completes_at_ms.
  const TargetLock lock{17, 1000, 4000};
  EXPECT_EQ(to_json(lock), R"({"asteroid_id":17,"started_at_ms":1000,"completes_at_ms":4000})");
  // Unknown keys are skipped even when their value is an object.
  expect_reads<TargetLock>(
      {
          R"({"asteroid_id":17,"started_at_ms":1000,"completes_at_ms":4000})",
          R"({"x":1,"completes_at_ms":4000,"asteroid_id":17,"y":{},"started_at_ms":1000})",
          R"([17,1000,4000])",
      },
      lock);
  // A completion before the start reads; validation refuses it later.
  expect_reads<TargetLock>({R"([1,9,2])"}, TargetLock{1, 9, 2});
  // Missing members are reported in declaration order: with only asteroid_id present, the first
  // missing one is started_at_ms.
  expect_refusals<TargetLock>({
      {R"({"asteroid_id":17})", "missing field `started_at_ms`"},
      {R"({"asteroid_id":17,"started_at_ms":1})", "missing field `completes_at_ms`"},
      {R"([17,1000])", "invalid length 2, expected struct TargetLock with 3 elements"},
      {R"(null)", "invalid type: null, expected struct TargetLock"},
  });
}

TEST(MiningModuleTest, Shapes) {
  // A default-constructed module has all four optional members empty. They are written as explicit
  // nulls, not left out.
  MiningModule idle;
  idle.module_id = 1;
  idle.stop_reason = "Cargo full";
  EXPECT_EQ(to_json(idle), R"({"module_id":1,"target_id":null,"cycle_started_at_ms":null,)"
                           R"("cycle_completes_at_ms":null,"stop_reason":"Cargo full"})");
  // The c_str pointer stays valid because the temporary string lives until the end of this full
  // expression, which includes the call.
  expect_reads<MiningModule>({to_json(idle).c_str(), R"([1,null,null,null,"Cargo full"])"}, idle);

  MiningModule bare;
  bare.module_id = 1;
  // In object form the optional members may be left out or given as null, and both read as empty.
  expect_reads<MiningModule>({R"({"module_id":1})", R"([1,null,null,null,null])",
                              R"({"module_id":1,"target_id":null,"stop_reason":null})"},
                             bare);

  const MiningModule active{0, 17, 1000, 6000, std::nullopt};
  const char* active_text =
      R"({"module_id":0,"target_id":17,"cycle_started_at_ms":1000,"cycle_completes_at_ms":6000,"stop_reason":null})";
  EXPECT_EQ(to_json(active), active_text);
  expect_reads<MiningModule>({active_text, R"([0,17,1000,6000,null])"}, active);

  // module_id is 8-bit, so 256 is refused. stop_reason must be a string or null.
  expect_refusals<MiningModule>({
      {R"({"module_id":256})", "invalid value: integer `256`, expected an 8-bit unsigned integer"},
      {R"({"module_id":-1})", "invalid value: integer `-1`"},
      {R"({"target_id":17})", "missing field `module_id`"},
      // In the array form none of the optional members may be left off.
      {R"([1])", "invalid length 1, expected struct MiningModule with 5 elements"},
      {R"([1,null,null,null])", "invalid length 4, expected struct MiningModule with 5 elements"},
      {R"([1,null,null,null,null,null])", "trailing characters"},
      {R"({"module_id":1,"stop_reason":7})", "invalid type: integer `7`, expected a string"},
      {R"({"module_id":1,"target_id":null,"target_id":null})", "duplicate field `target_id`"},
  });
}

TEST(HangarShipTest, Shapes) {
  // Members in order: power, ship_class, system_id, ore.
  const HangarShip stored{std::nullopt, ShipClass::hauler, 1, 0};
  EXPECT_EQ(to_json(stored), R"({"power":null,"ship_class":"hauler","system_id":1,"ore":0})");
  // power may be left out of the object and reads as empty. ship_class inside a record also takes
  // the {"name":null} map shape.
  expect_reads<HangarShip>({R"({"ship_class":"hauler","system_id":1,"ore":0})",
                            R"({"power":null,"ship_class":"hauler","system_id":1,"ore":0})",
                            R"([null,"hauler",1,0])", R"({"ship_class":{"hauler":null},"system_id":1,"ore":0})"},
                           stored);

  // 4294967295 is the largest 32-bit unsigned value, so it reads; the next value up is refused
  // below.
  const HangarShip charged{PowerState{1, 2, 3, 4, 5}, ShipClass::monolith, 4294967295, 12};
  const char* charged_text =
      R"({"power":{"charge_j":1,"capacity_j":2,"regen_w":3,"updated_at_ms":4,"regen_remainder_mj":5},)"
      R"("ship_class":"monolith","system_id":4294967295,"ore":12})";
  EXPECT_EQ(to_json(charged), charged_text);
  expect_reads<HangarShip>({charged_text, R"([[1,2,3,4,5],"monolith",4294967295,12])"}, charged);

  // A nested PowerState that is missing capacity_j fails the whole HangarShip read with the inner
  // message.
  expect_refusals<HangarShip>({
      {R"({"power":null})", "missing field `ship_class`"},
      {R"({"ship_class":"hauler","ore":0})", "missing field `system_id`"},
      {R"({"ship_class":"hauler","system_id":4294967296,"ore":0})",
       "invalid value: integer `4294967296`, expected a 32-bit unsigned integer"},
      {R"({"ship_class":"Hauler","system_id":1,"ore":0})", "unknown variant `Hauler`"},
      {R"({"ship_class":2,"system_id":1,"ore":0})", "invalid type: integer `2`"},
      // "power" counts as defaulted in the array form: the first missing required member is at 1.
      {R"([])", "invalid length 1, expected struct HangarShip with 4 elements"},
      {R"([null,"hauler",1])", "invalid length 3, expected struct HangarShip with 4 elements"},
      {R"([null,"hauler",1,0,0])", "trailing characters"},
      {R"({"power":{"charge_j":1},"ship_class":"hauler","system_id":1,"ore":0})", "missing field `capacity_j`"},
  });
}

}  // namespace
}  // namespace brevane_protocol
