// The checkpoint file: the JSON form in which a verified ledger head is pinned between runs.
#pragma once

#include <string>
#include <string_view>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "replay.hpp"
#include "result.hpp"

namespace brevane_verifier {

template <class R>
brevane_protocol::Status read_json(R& r, Checkpoint& v);

void write_json(brevane_protocol::JsonWriter& w, const Checkpoint& v);

// A whole checkpoint file: one Checkpoint and only whitespace after it.
brevane_protocol::Result<Checkpoint> read_checkpoint_json(std::string_view text);

// The file form: indented by two spaces, no newline after the closing brace.
std::string checkpoint_file_text(const Checkpoint& checkpoint);

}  // namespace brevane_verifier
