// The ledger export, the verifier's input: compact from a server's reply, or the indented file
// that the client saves and the verifier reads back.
#include "fuzz_support.hpp"
#include "json_indent.hpp"
#include "json_writer.hpp"
#include "reply.hpp"

using brevane_protocol::LedgerExport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = brevane_fuzz::as_text(data, size);
  const auto ledger = brevane_protocol::read_ledger_export_json(text);
  brevane_fuzz::check_refusal(ledger, text);
  if (!ledger.ok()) return 0;
  const auto write = [](const LedgerExport& v) { return brevane_protocol::to_json(v); };
  brevane_fuzz::check_round_trip(*ledger, brevane_protocol::read_ledger_export_json, write);
  // The indented file reads as its compact text does (which may differ from `ledger` in a
  // float's last digits).
  const std::string compact = write(*ledger);
  const auto from_compact = brevane_protocol::read_ledger_export_json(compact);
  const std::string saved = brevane_protocol::indent_json(compact);
  const auto reread = brevane_protocol::read_ledger_export_json(saved);
  if (!reread.ok()) brevane_fuzz::fail("saved file is refused: " + reread.error().message(), saved);
  brevane_fuzz::require(*reread == *from_compact, "saved file reads back differently", saved);
  return 0;
}
