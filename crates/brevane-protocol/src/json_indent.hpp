// The two-space indented form of compact JSON text, as the client and the verifier print and
// save it.
#pragma once

#include <string>
#include <string_view>

namespace brevane_protocol {

// Re-indents valid compact JSON text (as the writer produces it): one member or element per
// line, two spaces per level, ": " after keys, empty arrays and objects kept as [] and {}.
std::string indent_json(std::string_view compact);

}  // namespace brevane_protocol
