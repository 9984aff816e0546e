// The request reader of both front ends: a line of the plain TCP protocol and a WebSocket text
// message. The two forms share one reader, so they must give the same verdict.
#include "fuzz_support.hpp"
#include "json_writer.hpp"
#include "request.hpp"

using brevane_protocol::Request;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = brevane_fuzz::as_text(data, size);
  const auto line = brevane_protocol::read_request_json(text);
  const auto message = brevane_protocol::read_request_json_text(text);
  brevane_fuzz::check_refusal(line, text);
  brevane_fuzz::check_refusal(message, text);
  brevane_fuzz::require(line.ok() == message.ok(), "the line and text forms disagree", text);
  if (!line.ok()) {
    brevane_fuzz::require(line.error() == message.error(), "the two forms refuse differently", text);
    return 0;
  }
  brevane_fuzz::require(*line == *message, "the two forms read different requests", text);
  const auto write = [](const Request& request) { return brevane_protocol::to_json(request); };
  brevane_fuzz::check_round_trip(*line, brevane_protocol::read_request_json, write);
  return 0;
}
