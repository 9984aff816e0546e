#include "reply.hpp"

#include <utility>

namespace brevane_protocol {

Response Response::error(std::string message) {
  Response response;
  response.ok = false;
  response.message = std::move(message);
  return response;
}

void write_json(JsonWriter& w, const Response& v) {
  w.begin_object();
  if (v.assets) w.member("assets", *v.assets);
  w.member("ok", v.ok);
  w.member("message", v.message);
  if (v.resume_token) w.member("resume_token", *v.resume_token);
  if (v.snapshot) w.member("snapshot", *v.snapshot);
  if (v.ledger) w.member("ledger", *v.ledger);
  w.end_object();
}

Status write_response_json(ByteSink& sink, const Response& response) { return write_json_to(sink, response); }

std::string capped_response_text(const Response& response) {
  CappedBuffer buffer;
  if (write_response_json(buffer, response).ok()) return buffer.take();
  // The partial text is dropped; the refusal is small and goes into a plain buffer.
  return to_json(Response::error(std::string(RESPONSE_TOO_LARGE_MESSAGE)));
}

}  // namespace brevane_protocol
