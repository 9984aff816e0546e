// The JSON reader as the client meets it: a server's reply, whose records hold every kind the
// reader knows. The same text is read once more through a buffered value, whose rules differ
// (tags may be indices); what either accepts must write a text that the text reader accepts.
#include "fuzz_support.hpp"
#include "json_reader.hpp"
#include "json_writer.hpp"
#include "reply.hpp"

using brevane_protocol::JsonValue;
using brevane_protocol::Response;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = brevane_fuzz::as_text(data, size);
  const auto write = [](const Response& reply) { return brevane_protocol::to_json(reply); };

  const auto reply = brevane_protocol::read_response_json(text);
  brevane_fuzz::check_refusal(reply, text);
  if (reply.ok()) brevane_fuzz::check_round_trip(*reply, brevane_protocol::read_response_json, write);

  const auto value = brevane_protocol::read_document<JsonValue>(text);
  if (!value.ok()) {
    brevane_fuzz::require(!reply.ok(), "a reply is read from text that is no JSON value", text);
    return 0;
  }
  const auto buffered = brevane_protocol::read_buffered<Response>(*value);
  if (buffered.ok()) brevane_fuzz::check_round_trip(*buffered, brevane_protocol::read_response_json, write);
  return 0;
}
