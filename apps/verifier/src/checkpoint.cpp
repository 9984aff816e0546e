#include "checkpoint.hpp"

#include "json_indent.hpp"

namespace brevane_verifier {

void write_json(brevane_protocol::JsonWriter& w, const Checkpoint& v) {
  w.begin_object();
  w.member("sequence", v.sequence);
  w.member("hash", v.hash);
  w.end_object();
}

brevane_protocol::Result<Checkpoint> read_checkpoint_json(std::string_view text) {
  return brevane_protocol::read_document<Checkpoint>(text);
}

std::string checkpoint_file_text(const Checkpoint& checkpoint) {
  return brevane_protocol::indent_json(brevane_protocol::to_json(checkpoint));
}

}  // namespace brevane_verifier
