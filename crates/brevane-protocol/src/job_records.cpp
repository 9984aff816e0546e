/*
 * Writes a ResourceJob as a JSON object of eleven members and reads it back through either
 * JsonReader or ValueReader. The named entry points are thin wrappers: writing goes through
 * write_json_to, and reading fills a fresh value and returns it once read_json succeeds.
 */
#include "job_records.hpp"

namespace brevane_protocol {

// Members are written in the same order in which read_json lists its required fields.
void write_json(JsonWriter& w, const ResourceJob& v) {
  w.begin_object();
  w.member("controller", v.controller);
  w.member("id", v.id);
  w.member("pilot", v.pilot);
  w.member("target_units", v.target_units);
  w.member("mined_units", v.mined_units);
  w.member("stored_units", v.stored_units);
  w.member("target_id", v.target_id);
  w.member("phase", v.phase);
  w.member("message", v.message);
  w.member("started_at_ms", v.started_at_ms);
  w.member("updated_at_ms", v.updated_at_ms);
  w.end_object();
}

Status write_resource_job_json(ByteSink& sink, const ResourceJob& job) { return write_json_to(sink, job); }

Result<ResourceJob> read_resource_job_json(JsonReader& r) {
  ResourceJob job;
  BREVANE_TRY(read_json(r, job));
  return job;
}

Status write_resource_job_phase_json(ByteSink& sink, ResourceJobPhase phase) {
  return write_json_to(sink, phase);
}

Result<ResourceJobPhase> read_resource_job_phase_json(JsonReader& r) {
  // phase starts as undocking, the first enumerator, until the read overwrites it.
  ResourceJobPhase phase{};
  BREVANE_TRY(read_json(r, phase));
  return phase;
}

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
Status read_json(R& r, ResourceJob& v) {
  // Resetting first means no field from an earlier use of v survives into the result, whichever
  // form the input takes.
  v = ResourceJob{};
  return read_record(r, "struct ResourceJob", required("controller", v.controller), required("id", v.id),
                     required("pilot", v.pilot), required("target_units", v.target_units),
                     required("mined_units", v.mined_units), required("stored_units", v.stored_units),
                     required("target_id", v.target_id), required("phase", v.phase),
                     required("message", v.message), required("started_at_ms", v.started_at_ms),
                     required("updated_at_ms", v.updated_at_ms));
}
template Status read_json(JsonReader&, ResourceJob&);
template Status read_json(ValueReader&, ResourceJob&);

}  // namespace brevane_protocol
