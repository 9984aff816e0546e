// The public view of a hauling job that a controller runs through a worker's ship, and the
// job's phases, with their one JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "result.hpp"

namespace brevane_protocol {

// Phases up to `depositing` are active; the last three are final and never change again.
enum class ResourceJobPhase : std::uint8_t {
  undocking,
  travel_to_belt,
  acquiring_target,
  mining,
  returning_to_station,
  docking,
  depositing,
  completed,
  blocked,
  cancelled,
};

inline constexpr std::size_t RESOURCE_JOB_PHASE_COUNT = 10;

inline constexpr std::string_view RESOURCE_JOB_PHASE_NAMES[RESOURCE_JOB_PHASE_COUNT] = {
    "undocking", "travel_to_belt", "acquiring_target", "mining",  "returning_to_station",
    "docking",   "depositing",     "completed",        "blocked", "cancelled",
};

inline std::string_view resource_job_phase_name(ResourceJobPhase phase) {
  return RESOURCE_JOB_PHASE_NAMES[static_cast<std::size_t>(phase)];
}

constexpr bool is_final_phase(ResourceJobPhase phase) {
  return phase == ResourceJobPhase::completed || phase == ResourceJobPhase::blocked ||
         phase == ResourceJobPhase::cancelled;
}

struct ResourceJob {
  std::string controller;
  std::uint64_t id = 0;
  std::string pilot;  // the worker, under whose name the world keeps the job
  std::uint64_t target_units = 0;
  std::uint64_t mined_units = 0;
  std::uint64_t stored_units = 0;
  std::optional<std::uint64_t> target_id;
  ResourceJobPhase phase = ResourceJobPhase::undocking;
  std::string message;
  std::uint64_t started_at_ms = 0;
  std::uint64_t updated_at_ms = 0;

  friend bool operator==(const ResourceJob&, const ResourceJob&) = default;
};

inline void write_json(JsonWriter& w, ResourceJobPhase phase) { w.string(resource_job_phase_name(phase)); }

template <class R>
Status read_json(R& r, ResourceJobPhase& phase) {
  return read_enum(r, RESOURCE_JOB_PHASE_NAMES, phase);
}

void write_json(JsonWriter& w, const ResourceJob& v);

// `target_id` may be left out of the object form (none) but not out of the array form.
template <class R>
Status read_json(R& r, ResourceJob& v);

// The named entry points of the job records.
Status write_resource_job_json(ByteSink& sink, const ResourceJob& job);
Result<ResourceJob> read_resource_job_json(JsonReader& r);
Status write_resource_job_phase_json(ByteSink& sink, ResourceJobPhase phase);
Result<ResourceJobPhase> read_resource_job_phase_json(JsonReader& r);

}  // namespace brevane_protocol
