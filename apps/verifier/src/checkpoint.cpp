/*
 * Converts a Checkpoint, a sequence and a hash, to and from JSON. Both fields are required when
 * reading. The file form is the object indented by indent_json, and a whole file is parsed through
 * read_document.
 */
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

// ---- Readers ----------------------------------------------------------------------------

// The header only declares these, so that each is compiled here once, for both readers.

template <class R>
brevane_protocol::Status read_json(R& r, Checkpoint& v) {
  // v is reset first, so no field of an earlier value carries over into this read.
  v = Checkpoint{};
  return brevane_protocol::read_record(r, "struct Checkpoint", brevane_protocol::required("sequence", v.sequence),
                                       brevane_protocol::required("hash", v.hash));
}
// These explicit instantiations are the only read_json<R> bodies for Checkpoint, one for each
// reader type.
template brevane_protocol::Status read_json(brevane_protocol::JsonReader&, Checkpoint&);
template brevane_protocol::Status read_json(brevane_protocol::ValueReader&, Checkpoint&);

}  // namespace brevane_verifier
