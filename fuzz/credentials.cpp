// The client's credentials file, which it reads from wherever --credentials points.
#include "credentials.hpp"
#include "fuzz_support.hpp"

using brevane::Credentials;

// Any input the reader refuses must name its place; an accepted one must survive the JSON round
// trip and the saved file's text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = brevane_fuzz::as_text(data, size);
  const auto credentials = brevane::read_credentials_json(text);
  brevane_fuzz::check_refusal(credentials, text);
  if (!credentials.ok()) return 0;
  const auto write = [](const Credentials& v) { return brevane_protocol::to_json(v); };
  brevane_fuzz::check_round_trip(*credentials, brevane::read_credentials_json, write);
  // Unlike check_round_trip, which lets floats drift, the saved file text must read back exactly
  // equal.
  const std::string saved = brevane::credentials_file_text(*credentials);
  const auto reread = brevane::read_credentials_json(saved);
  if (!reread.ok()) brevane_fuzz::fail("saved file is refused: " + reread.error().message(), saved);
  brevane_fuzz::require(*reread == *credentials, "saved file reads back differently", saved);
  return 0;
}
