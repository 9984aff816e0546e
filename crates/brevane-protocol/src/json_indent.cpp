/*
 * Re-indents compact JSON in one left-to-right pass. A counter tracks nesting depth, and string
 * literals are copied verbatim so that brackets, commas and colons inside them are not taken as
 * structure.
 */
#include "json_indent.hpp"

namespace brevane_protocol {

namespace {

// Starts a new line indented two spaces per level, so level 2 gives four spaces.
void newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

}  // namespace

std::string indent_json(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  int level = 0;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Copy the whole string, escapes included, untouched.
        const std::size_t start = i++;
        // Skipping the byte after a backslash keeps an escaped quote from ending the string early.
        while (i < compact.size() && compact[i] != '"') {
          if (compact[i] == '\\') ++i;
          ++i;
        }
        out.append(compact.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        // A bracket followed at once by its closer becomes [] or {} with no line break, and the
        // closer is consumed so the closing case never sees it.
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out.push_back(c);
          out.push_back(close);
          ++i;
        } else {
          out.push_back(c);
          newline(out, ++level);
        }
        break;
      }
      case '}':
      case ']':
        newline(out, --level);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline(out, level);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace brevane_protocol
