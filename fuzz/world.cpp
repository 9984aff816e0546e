// The stored world document, which the server reads back from its database on every command
// and tick: a file that anyone with the database in hand can edit.
#include "fuzz_support.hpp"
#include "world/world.hpp"

using brevane_server::World;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = brevane_fuzz::as_text(data, size);
  const auto world = brevane_server::read_world_json(text);
  brevane_fuzz::check_refusal(world, text);
  if (world.ok()) brevane_fuzz::check_round_trip(*world, brevane_server::read_world_json, brevane_server::write_world_json);
  return 0;
}
